#pragma once
// Morvel video and delta-coded sound decoding. Standard C++ only.

#include <cstdint>
#include <vector>

#include "morvel/morv_trees.h"

namespace zelk::morvel {

// Destination kinds: 8-bit pixels (0), or 16-bit pixels through a colour
// table (5-5-5 or 5-6-5); bit 0 stores the frame bottom-up.
inline constexpr uint32_t kKindBottomUp = 1;
inline constexpr uint32_t kKind555 = 0x80000000u;
inline constexpr uint32_t kKind565 = 0xC0000000u;

enum class LineMode : uint8_t { kNormal, kAlternate, kDoubled };

// Where and how a frame is decoded.
struct MorvDestination {
  uint8_t* firstPixel = nullptr;  // the top-left pixel of decoded row 0
  intptr_t lineStep = 0;          // bytes from the line of decoded row r to that of row r + 1
  intptr_t secondLine = 0;        // doubled lines: bytes from a row's first line to its second
  uint32_t blocksPerRow = 0;
  uint32_t blockRows = 0;
  LineMode lineMode = LineMode::kNormal;
  uint32_t pixelSize = 1;          // 1 or 2
  uint16_t colourTable[256] = {};  // 2-byte destinations
  bool revision4 = false;          // "MRV4" full-block forms
  std::vector<uint8_t> changedMap;  // one byte per 16 blocks, then a 0 byte
};

// The run lengths indexed by bits 2-7 of a type value.
uint32_t RunLength(uint32_t index);

// Decodes a whole frame's video payload into the destination. Blocks the
// payload does not cover decode from zero bits; nothing is read outside
// [payload, end) or written outside the destination's frame area.
void MorvDecodeVideo(const uint8_t* payload, const uint8_t* end, MorvTrees& trees, MorvDestination& dst);

// Rebuilds a 16-bit colour table from a 768-byte palette.
void BuildColourTable(const uint8_t palette[768], uint32_t kind, uint16_t table[256]);

// Decodes a delta-coded sound chunk's bit stream, writing exactly `unpacked`
// bytes from `write` on, wrapping from ringEnd to ringStart. A chunk without
// data, or one that runs short, leaves silence (zero bytes) for the rest.
void MorvDecodeSound(const uint8_t* data, const uint8_t* end, uint32_t unpacked, uint8_t* ringStart, uint8_t* ringEnd,
                     uint8_t* write);

}  // namespace zelk::morvel
