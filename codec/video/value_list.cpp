/*
 * Reads the per-plane value lists from a bit stream. It sizes each list from the plane width,
 * points it into one shared buffer block, reads the symbol codes, and refills a list with a fresh
 * batch whenever its elements are used up. The expected order of calls is CarveListBuffers,
 * PlaneLists::SetUp, ReadCodes, and then RefillList as decoding consumes elements. Each list kind
 * has its own batch reader; when a reader meets a guarded-load failure, RefillList marks the list
 * finished and discards its batch. Colour reads share colorContext across batches, and SetUp
 * resets it.
 */
#include "codec/video/value_list.h"

#include <algorithm>
#include <cstring>

namespace zelk::video {

// b is the number of 8-pixel blocks across. Width 640 gives 80 entries for each remaining kind, 40
// scaled types, 640 patterns, 3840 runs and 5120 colours.
uint32_t NominalCount(ListKind kind, uint32_t width) {
  const uint32_t b = width / 8;
  switch (kind) {
    case kScaledTypeList:
      return width / 16;
    case kColorList:
      return 64 * b;
    case kPatternList:
      return 8 * b;
    case kRunList:
      return 48 * b;
    default:
      return b;
  }
}

// The bit length of nominal + 511, which is enough to write any count up to nominal + 511. For
// example, nominal 80 gives 591, which needs 10 bits.
uint32_t CountBits(uint32_t nominal) {
  uint32_t v = nominal + 511, bits = 0;
  while (v != 0) {
    ++bits;
    v >>= 1;
  }
  return bits;
}

// At least nominal + 512 elements, rounded down to a multiple of 16; for wide lists the doubled
// byte size is rounded instead. Nominal 80 gives 607 & ~15 = 592 for byte lists and (1199 & ~15) /
// 2 = 592 for 16-bit lists.
uint32_t ListCapacity(ListKind kind, uint32_t nominal) {
  if (IsWideList(kind)) return ((2 * nominal + 1039) & ~15u) / 2;
  return (nominal + 527) & ~15u;
}

ListBuffers CarveListBuffers(uint8_t* block, uint32_t alignedWidth) {
  ListBuffers b;
  b.alignedWidth = alignedWidth;
  const auto sizes = ListBufferSizes(alignedWidth);
  uint8_t* p = block;
  // The slices lie back to back in ListKind order, so block must span the sum of all the sizes.
  for (int k = 0; k < kListKindCount; ++k) {
    b.buffer[k] = p;
    b.size[k] = sizes[k];
    p += sizes[k];  // every size is a multiple of 8: 16-bit lists stay aligned
  }
  return b;
}

bool PlaneLists::SetUp(const ListBuffers& buffers, uint32_t width, bool oldRevisionColors) {
  oldRevision = oldRevisionColors;
  colorContext = 0;
  for (int k = 0; k < kListKindCount; ++k) {
    const ListKind kind = static_cast<ListKind>(k);
    ValueList& l = list[k];
    const uint32_t nominal = NominalCount(kind, width);
    // Resets every field to its default, including the read position and the finished flag, so a
    // new plane starts with empty lists.
    l = ValueList{};
    l.countBits = CountBits(nominal);
    l.capacity = ListCapacity(kind, nominal);
    const uint32_t elementBytes = IsWideList(kind) ? 2 : 1;
    // Returns false at the first kind whose slice is missing or too small; the lists of later
    // kinds are left as they were.
    if (buffers.buffer[k] == nullptr || uint64_t{l.capacity} * elementBytes > buffers.size[k]) return false;
    if (IsWideList(kind)) {
      l.wide = reinterpret_cast<int16_t*>(buffers.buffer[k]);
    } else {
      l.bytes = buffers.buffer[k];
    }
  }
  return true;
}

// The codes are read in this fixed stream order; reordering these calls would misread every code
// that follows.
void PlaneLists::ReadCodes(BitReader& reader) {
  typeCode.Build(ReadSymbolCode(reader));
  scaledTypeCode.Build(ReadSymbolCode(reader));
  for (SymbolDecoder& d : colorHighCode) d.Build(ReadSymbolCode(reader));
  colorLowCode.Build(ReadSymbolCode(reader));
  patternCode.Build(ReadSymbolCode(reader));
  moveXCode.Build(ReadSymbolCode(reader));
  moveYCode.Build(ReadSymbolCode(reader));
  runCode.Build(ReadSymbolCode(reader));
}

namespace {

// Refill readers return false when a guarded load hit the limit.

bool ReadKinds(BitReader& r, const SymbolDecoder& code, uint8_t* out, uint32_t n) {
  // A set first bit fills all n kinds with one 4-bit value and reads no symbols.
  if (r.ReadBit()) {
    std::memset(out, static_cast<int>(r.ReadBits(4)), n);
    return true;
  }
  static constexpr uint32_t kRunLength[4] = {4, 8, 12, 32};
  uint8_t last = 0;
  uint32_t i = 0;
  while (i < n) {
    if (r.GuardedLoadFails(code.peekBits)) return false;
    const uint32_t s = code.Decode(r);
    // Symbols 0..11 are kinds, and 12..15 repeat the last kind 4, 8, 12 or 32 times. last starts
    // at 0, so a run before any kind repeats 0. For example, symbols 3 then 12 with n = 10 give
    // five 3s.
    if (s < 12) {
      out[i++] = static_cast<uint8_t>(s);
      last = static_cast<uint8_t>(s);
      continue;
    }
    const uint32_t run = kRunLength[s - 12];
    if (run > n - i) {
      // The stream stops here; the rest of the refill has no defined values.
      std::memset(out + i, 0, n - i);
      break;
    }
    std::memset(out + i, last, run);
    i += run;
  }
  return true;
}

bool ReadColors(BitReader& r, PlaneLists& lists, uint8_t* out, uint32_t n) {
  // One bit chooses between a single colour repeated over all n entries and n separate colours.
  const bool fill = r.ReadBit() != 0;
  const uint32_t count = fill ? 1 : n;
  for (uint32_t i = 0; i < count; ++i) {
    // The high-nibble code is chosen by the previous high nibble. That context carries across
    // refills until SetUp resets it.
    const SymbolDecoder& high = lists.colorHighCode[lists.colorContext];
    if (r.GuardedLoadFails(high.peekBits)) return false;
    const uint32_t h = high.Decode(r);
    const uint32_t v = h * 16 + lists.colorLowCode.Decode(r);
    out[i] = lists.oldRevision ? OldRevisionColor(v) : static_cast<uint8_t>(v);
    lists.colorContext = h;
  }
  // n is at least 1 because RefillList rejects a zero count, so n - 1 does not wrap.
  if (fill) std::memset(out + 1, out[0], n - 1);
  return true;
}

bool ReadPatterns(BitReader& r, const SymbolDecoder& code, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (r.GuardedLoadFails(code.peekBits)) return false;
    // The low nibble comes first: symbols 5 then 3 give 0x35.
    const uint32_t lo = code.Decode(r);
    const uint32_t hi = code.Decode(r);
    out[i] = static_cast<uint8_t>(lo | (hi << 4));
  }
  return true;
}

bool ReadMoves(BitReader& r, const SymbolDecoder& code, uint8_t* out, uint32_t n) {
  auto signedValue = [&](uint32_t m) {
    // The sign bit is read only for a nonzero magnitude. For example, m = 3 with the sign set is
    // stored as 253, which is -3 as a signed byte.
    const bool negative = m != 0 && r.ReadBit();
    return static_cast<uint8_t>(negative ? 0u - m : m);
  };
  if (r.ReadBit()) {
    const uint32_t m = r.ReadBits(4);
    std::memset(out, signedValue(m), n);
    return true;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (r.GuardedLoadFails(code.peekBits)) return false;
    out[i] = signedValue(code.Decode(r));
  }
  return true;
}

bool ReadDcValues(BitReader& r, bool intra, int16_t* out, uint32_t n) {
  uint16_t previous;
  if (intra) {
    // The first value is raw: 11 unsigned bits for intra, or a 10-bit magnitude with a sign bit
    // for inter.
    previous = static_cast<uint16_t>(r.ReadBits(11));
  } else {
    const uint32_t m = r.ReadBits(10);
    previous = static_cast<uint16_t>(m != 0 && r.ReadBit() ? 0u - m : m);
  }
  out[0] = static_cast<int16_t>(previous);
  uint32_t i = 1;
  while (i < n) {
    // Later values are deltas in groups of up to eight that share one 4-bit width k; k = 0 repeats
    // the previous value for the whole group. For example, n = 10 gives one group of 8 and one
    // group of 1.
    const uint32_t group = std::min<uint32_t>(8, n - i);
    if (r.GuardedLoadFails(4)) return false;
    const uint32_t k = r.ReadBits(4);
    for (uint32_t g = 0; g < group; ++g, ++i) {
      if (k != 0) {
        const uint32_t m = r.ReadBits(k);
        // The uint16 arithmetic wraps, and the cast at the store then gives the signed value.
        previous = static_cast<uint16_t>(m != 0 && r.ReadBit() ? previous - m : previous + m);
      }
      out[i] = static_cast<int16_t>(previous);
    }
  }
  return true;
}

bool ReadRuns(BitReader& r, const SymbolDecoder& code, uint8_t* out, uint32_t n) {
  if (r.ReadBit()) {
    std::memset(out, static_cast<int>(r.ReadBits(4)), n);
    return true;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (r.GuardedLoadFails(code.peekBits)) return false;
    out[i] = static_cast<uint8_t>(code.Decode(r));
  }
  return true;
}

}  // namespace

void RefillList(BitReader& r, PlaneLists& lists, ListKind kind) {
  ValueList& l = lists.list[kind];
  // A new batch is read only once the current one is used up, and a finished list never reads
  // again.
  if (l.finished || l.pos < l.end) return;
  const uint32_t n = r.ReadBits(l.countBits);
  // A zero or oversized count ends the list for the rest of the plane without reading any
  // elements.
  if (n == 0 || n > l.capacity) {
    l.finished = true;
    return;
  }
  bool ok = false;
  switch (kind) {
    case kTypeList:
      ok = ReadKinds(r, lists.typeCode, l.bytes, n);
      break;
    case kScaledTypeList:
      ok = ReadKinds(r, lists.scaledTypeCode, l.bytes, n);
      break;
    case kColorList:
      ok = ReadColors(r, lists, l.bytes, n);
      break;
    case kPatternList:
      ok = ReadPatterns(r, lists.patternCode, l.bytes, n);
      break;
    case kMoveXList:
      ok = ReadMoves(r, lists.moveXCode, l.bytes, n);
      break;
    case kMoveYList:
      ok = ReadMoves(r, lists.moveYCode, l.bytes, n);
      break;
    case kIntraDcList:
    case kInterDcList:
      ok = ReadDcValues(r, kind == kIntraDcList, l.wide, n);
      break;
    case kRunList:
      ok = ReadRuns(r, lists.runCode, l.bytes, n);
      break;
    // Any other kind leaves ok false, so the list is finished.
    default:
      break;
  }
  if (!ok) {
    // The data ran out: the list is finished and its elements discarded.
    l.finished = true;
    l.pos = l.end = 0;
    return;
  }
  l.pos = 0;
  l.end = n;
}

}  // namespace zelk::video
