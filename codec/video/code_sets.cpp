/*
 * Builds the sixteen prefix codes from text at compile time, checks them, and reads a plane's code
 * description into a symbol map. The lookup tables sit back to back in one array, each 2^L entries
 * long. SymbolDecoder copies a set's table and swaps each code word number for its mapped symbol,
 * so a symbol decodes with one peek of L bits, one lookup and one skip.
 */
#include "codec/video/code_sets.h"

#include <string_view>

namespace zelk::video {
namespace {

// Code words in stream order: the leftmost digit is the first bit read.
constexpr std::string_view kCodeWords[kCodeSetCount] = {
    "0000 1000 0100 1100 0010 1010 0110 1110 0001 1001 0101 1101 0011 1011 0111 1111",
    "0 1000 11000 10100 11100 10010 11010 10110 11110 11001 10101 11101 10011 11011 10111 11111",
    "00 01 1000 1001 10100 10101 10110 10111 11000 11001 11010 11011 11100 11101 11110 11111",
    "00 010 011 1000 1001 1010 10110 10111 11000 11001 11010 11011 11100 11101 11110 11111",
    "000 001 010 011 1000 1001 1010 1011 11000 11001 11010 11011 11100 11101 11110 11111",
    "000 001 0100 0101 0110 0111 1000 1001 1010 1011 1100 1101 11100 11101 11110 11111",
    "00 0100 0101 0110 0111 1000 1001 1010 1011 1100 11010 11011 11100 11101 11110 11111",
    "0 100 101 11000 11001 11010 110110 110111 111000 111001 111010 111011 111100 111101 111110 111111",
    "0 10 11000 11001 110100 110101 110110 110111 111000 111001 111010 111011 111100 111101 111110 111111",
    "0 100 1010 1011 11000 11001 11010 11011 111000 111001 111010 111011 111100 111101 111110 111111",
    "00 01 100 1010 1011 11000 11001 11010 11011 11100 111010 111011 111100 111101 111110 111111",
    "0 1000 1001 1010 1011 11000 11001 11010 11011 11100 111010 111011 111100 111101 111110 111111",
    "00 01 10 11000 11001 11010 110110 110111 111000 111001 111010 111011 111100 111101 111110 111111",
    "0 100 101 110 111000 111001 111010 111011 1111000 1111001 1111010 1111011 1111100 1111101 1111110 1111111",
    "0 100 101 110 11100 111010 1110110 1110111 1111000 1111001 1111010 1111011 1111100 1111101 1111110 1111111",
    "00 01 100 101 110 111000 111001 111010 111011 111100 1111010 1111011 1111100 1111101 1111110 1111111",
};

struct CodeSetData {
  CodeWord words[kCodeSetCount][16]{};
  uint8_t maxLength[kCodeSetCount]{};
  uint32_t tableOffset[kCodeSetCount]{};
  // Sized for one set with L = 4, then six with 5, six with 6 and three with 7, as the offsets
  // checked below assume.
  uint8_t tables[16 + 6 * 32 + 6 * 64 + 3 * 128]{};
};

constexpr CodeSetData BuildCodeSets() {
  CodeSetData d{};
  uint32_t offset = 0;
  for (uint32_t s = 0; s < kCodeSetCount; ++s) {
    const std::string_view text = kCodeWords[s];
    uint32_t k = 0;
    uint8_t bits = 0, length = 0, longest = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == ' ') {
        d.words[s][k++] = CodeWord{bits, length};
        if (length > longest) longest = length;
        bits = 0;
        length = 0;
      } else {
        // The leftmost character becomes bit 0, so the text 110 gives bits = 3 and length 3, the
        // order in which BitReader delivers bits.
        if (text[i] == '1') bits = static_cast<uint8_t>(bits | (1u << length));
        ++length;
      }
    }
    d.maxLength[s] = longest;
    d.tableOffset[s] = offset;
    const uint32_t size = 1u << longest;
    for (uint32_t index = 0; index < size; ++index) {
      for (uint32_t w = 0; w < 16; ++w) {
        const CodeWord cw = d.words[s][w];
        // An index matches a word when its low length bits equal the word's bits; in a complete
        // prefix code exactly one word matches.
        if ((index & ((1u << cw.length) - 1)) == cw.bits) {
          d.tables[offset + index] = static_cast<uint8_t>((cw.length << 4) | w);
          break;
        }
      }
    }
    offset += size;
  }
  return d;
}

constexpr CodeSetData kSets = BuildCodeSets();

// Every set is complete (Kraft sum 1) and the table layout is as documented.
constexpr bool CheckSets() {
  for (uint32_t s = 0; s < kCodeSetCount; ++s) {
    uint32_t kraft = 0;  // in units of 2^-7
    // A word of length L adds 2^(7 - L); sixteen 4-bit words give 16 x 8 = 128, the full sum.
    for (uint32_t w = 0; w < 16; ++w) kraft += 1u << (kMaxCodeLength - kSets.words[s][w].length);
    if (kraft != (1u << kMaxCodeLength)) return false;
  }
  return kSets.maxLength[0] == 4 && kSets.tableOffset[1] == 16 && kSets.tableOffset[7] == 16 + 6 * 32 &&
         kSets.tableOffset[13] == 16 + 6 * 32 + 6 * 64;
}
static_assert(CheckSets(), "code set table is damaged");

}  // namespace

// Set and word numbers are masked to 0..15, so any argument indexes inside the tables.
CodeWord CodeSetWord(uint32_t set, uint32_t k) { return kSets.words[set & 15][k & 15]; }
uint32_t CodeSetMaxLength(uint32_t set) { return kSets.maxLength[set & 15]; }
const uint8_t* CodeSetTable(uint32_t set) { return kSets.tables + kSets.tableOffset[set & 15]; }

SymbolCode ReadSymbolCode(BitReader& reader) {
  SymbolCode code;
  code.set = static_cast<uint8_t>(reader.ReadBits(4));
  // Set 0 reads nothing more and keeps the identity map.
  if (code.set == 0) return code;
  if (reader.ReadBit()) {
    // Listed form: c + 1 symbols, then the unlisted values in increasing
    // order until slot 15 is filled.
    const uint32_t listed = reader.ReadBits(3) + 1;
    bool seen[16] = {};
    for (uint32_t i = 0; i < listed; ++i) {
      const uint32_t v = reader.ReadBits(4);
      code.map[i] = static_cast<uint8_t>(v);
      seen[v] = true;
    }
    uint32_t slot = listed;
    // Example: listing 5 then 3 gives the map 5, 3, 0, 1, 2, 4, 6 ... 15; filling stops once slot
    // 15 is set.
    for (uint32_t v = 0; v < 16 && slot < 16; ++v) {
      if (!seen[v]) code.map[slot++] = static_cast<uint8_t>(v);
    }
    return code;
  }
  // Merge form: d + 1 passes merging adjacent groups of 1, 2, 4, 8.
  const uint32_t passes = reader.ReadBits(2) + 1;
  std::array<uint8_t, 16> list = code.map;
  // Each pass merges neighbouring runs of length g = 1, 2, 4, 8 as a merge driven by the stream:
  // bit 1 takes the next element of the second run, bit 0 of the first, and once either run is
  // used up the rest is copied without reading bits. Fewer than four passes leave the map merged
  // only within blocks of 2^passes.
  for (uint32_t pass = 0; pass < passes; ++pass) {
    const uint32_t g = 1u << pass;
    std::array<uint8_t, 16> merged{};
    for (uint32_t start = 0; start < 16; start += 2 * g) {
      uint32_t a = start, b = start + g, out = start;
      const uint32_t aEnd = start + g, bEnd = start + 2 * g;
      while (a < aEnd && b < bEnd) merged[out++] = reader.ReadBit() ? list[b++] : list[a++];
      while (a < aEnd) merged[out++] = list[a++];
      while (b < bEnd) merged[out++] = list[b++];
    }
    list = merged;
  }
  code.map = list;
  return code;
}

void SymbolDecoder::Build(const SymbolCode& code) {
  const uint32_t set = code.set & 15u;
  peekBits = CodeSetMaxLength(set);
  const uint8_t* table = CodeSetTable(set);
  const uint32_t size = 1u << peekBits;
  for (uint32_t i = 0; i < size; ++i) {
    const uint8_t e = table[i];
    // The length nibble is kept and the word number is replaced by map[number]: entry 0x32 with
    // map[2] = 9 becomes 0x39.
    entries[i] = static_cast<uint8_t>((e & 0xF0) | (code.map[e & 15] & 15));
  }
}

}  // namespace zelk::video
