#pragma once
// The sixteen fixed prefix codes of the video stream (CodeSet), the way a
// plane transmits one of them together with a symbol map (SymbolCode), and
// table-driven decoding of a symbol.
//
// Shared with the encoder: CodeSetWord gives the code word the encoder must
// write for a code word number, and ReadSymbolCode lets it check that a
// code description it wrote reads back as intended.

#include <array>
#include <cstdint>

#include "codec/video/bit_reader.h"

namespace zelk::video {

inline constexpr uint32_t kCodeSetCount = 16;
inline constexpr uint32_t kMaxCodeLength = 7;

// One code word: its bits in stream order (the first bit read is bit 0) and
// its length.
struct CodeWord {
  uint8_t bits;
  uint8_t length;
};

// The code word number k (0..15) of code set `set` (0..15).
CodeWord CodeSetWord(uint32_t set, uint32_t k);
// L, the longest code word of the set (4 for set 0, 5, 6 or 7 for others).
uint32_t CodeSetMaxLength(uint32_t set);
// The set's lookup table: 2^L one-byte entries, indexed by the next L bits
// read as an L-bit field, each holding (code length << 4) | code word number.
const uint8_t* CodeSetTable(uint32_t set);

// A code set with its symbol map: decoding code word k yields map[k].
struct SymbolCode {
  uint8_t set = 0;
  std::array<uint8_t, 16> map{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
};

// Reads a code description: a 4-bit set number, then (for sets above 0) the
// listed form (bit 1) or the merge form (bit 0) of the symbol map.
SymbolCode ReadSymbolCode(BitReader& reader);

// A SymbolCode ready for decoding: the set's lookup table with the map
// folded in, so one peek, one lookup and one skip decode a symbol.
struct SymbolDecoder {
  std::array<uint8_t, 1u << kMaxCodeLength> entries{};  // (length << 4) | symbol
  uint32_t peekBits = 4;

  void Build(const SymbolCode& code);
  inline uint32_t Decode(BitReader& reader) const {
    const uint32_t e = entries[reader.PeekBits(peekBits)];
    reader.SkipBits(e >> 4);
    return e & 15u;
  }
};

}  // namespace zelk::video
