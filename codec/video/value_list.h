#pragma once
// The nine value lists of a plane: block kinds, scaled block kinds, colours,
// two-tone patterns, motion offsets, DC values and run lengths. Each is
// refilled at the start of a block row when its previous refill is used up;
// the block loop then takes elements by index.

#include <cstdint>

#include "codec/video/bit_reader.h"
#include "codec/video/code_sets.h"
#include "codec/video/list_buffers.h"

namespace zelk::video {

// M, the nominal element count of a list for a plane of width W.
uint32_t NominalCount(ListKind kind, uint32_t width);
// Width of the count field: the number of binary digits of M + 511.
uint32_t CountBits(uint32_t nominal);
// Largest count accepted: (M + 527) rounded down to 16 for byte lists,
// ((2M + 1039) rounded down to 16) / 2 for the two 16-bit DC lists.
uint32_t ListCapacity(ListKind kind, uint32_t nominal);
inline bool IsWideList(ListKind kind) { return kind == kIntraDcList || kind == kInterDcList; }

struct ValueList {
  uint8_t* bytes = nullptr;   // byte lists
  int16_t* wide = nullptr;    // IntraDcList, InterDcList
  uint32_t pos = 0;           // next element to take (may run past end)
  uint32_t end = 0;           // elements of the last refill
  uint32_t countBits = 9;
  uint32_t capacity = 0;
  bool finished = false;

  bool HasUnread() const { return pos < end; }
  // Taking past the end gives 0 and never leaves the list's buffer.
  inline uint8_t Take() {
    const uint32_t p = pos++;
    return p < end ? bytes[p] : 0;
  }
  inline int16_t TakeWide() {
    const uint32_t p = pos++;
    return p < end ? wide[p] : 0;
  }
};

// The nine buffers, carved from one block of ListBufferTotal(A) bytes (A
// the stream width rounded up to 16).
struct ListBuffers {
  uint8_t* buffer[kListKindCount] = {};
  uint32_t size[kListKindCount] = {};  // bytes
  uint32_t alignedWidth = 0;
};
// `block` must be 2-byte aligned and hold ListBufferTotal(alignedWidth) bytes.
ListBuffers CarveListBuffers(uint8_t* block, uint32_t alignedWidth);

// Everything the lists of one plane share: their codes, the colour context
// and how colours are mapped.
struct PlaneLists {
  ValueList list[kListKindCount];
  SymbolDecoder typeCode, scaledTypeCode, colorHighCode[16], colorLowCode, patternCode, moveXCode, moveYCode,
      runCode;
  uint32_t colorContext = 0;
  bool oldRevision = false;  // colours of revisions "f", "g", "h"

  // Lists for a plane of width `width` over the given buffers. Returns false
  // when a buffer is too small for the plane (the caller decodes nothing).
  bool SetUp(const ListBuffers& buffers, uint32_t width, bool oldRevisionColors);
  // The codes at the start of a plane, in stream order.
  void ReadCodes(BitReader& reader);
};

// The refill of one list at the start of a block row.
void RefillList(BitReader& reader, PlaneLists& lists, ListKind kind);

// The colour an old-revision stream means by coded value v.
inline uint8_t OldRevisionColor(uint32_t v) {
  return static_cast<uint8_t>(v < 128 ? 128 + (v & 127) : 128 - (v & 127));
}

}  // namespace zelk::video
