// Bit reader, code sets and symbol codes.

#include <gtest/gtest.h>

#include <vector>

#include "codec/video/bit_reader.h"
#include "codec/video/code_sets.h"
#include "tests/video/stream_writer.h"

namespace zelk::video {
namespace {

using testing::BitWriter;
using testing::CodeChoice;
using testing::CodeForm;

BitReader ReaderOver(const std::vector<uint8_t>& bytes) {
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  return BitReader(bytes.data(), 0, size, size + 4);
}

TEST(BitReader, FieldsTakeBitsFromBitZeroOfLittleEndianWords) {
  const std::vector<uint8_t> bytes = {0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89};
  BitReader r = ReaderOver(bytes);
  EXPECT_EQ(r.ReadBits(4), 0x8u);
  EXPECT_EQ(r.ReadBits(8), 0x67u);
  EXPECT_EQ(r.ReadBits(16), 0x2345u);
  // A field across the word boundary: 4 bits of the first word, 8 of the next.
  EXPECT_EQ(r.ReadBits(12), 0xEF1u);
  EXPECT_EQ(r.ReadBit(), 1u);  // 0xCD = 1100 1101, bit 0
  EXPECT_EQ(r.PeekBits(7), 0x66u);
  r.SkipBits(3);
  EXPECT_EQ(r.ReadBits(4), 0xCu);
  EXPECT_EQ(r.ReadBits(16), 0x89ABu);
}

TEST(BitReader, WordPositionCountsOnlyWordsWithAConsumedBit) {
  std::vector<uint8_t> bytes(16, 0xFF);
  BitReader r = ReaderOver(bytes);
  EXPECT_EQ(r.WordPos(), 0u);
  r.ReadBits(1);
  EXPECT_EQ(r.WordPos(), 4u);
  r.ReadBits(31);
  EXPECT_EQ(r.WordPos(), 4u);  // the next word is not loaded until a bit of it is taken
  r.PeekBits(20);
  EXPECT_EQ(r.WordPos(), 4u);
  r.SkipBits(1);
  EXPECT_EQ(r.WordPos(), 8u);
  r.ReadBits(31);
  r.ReadBits(32);
  EXPECT_EQ(r.WordPos(), 12u);
}

TEST(BitReader, BytesPastTheEndReadAsZeroAndAreNeverTouched) {
  // A 6-byte buffer: the second word has two real bytes.
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 0xAA, 0xBB};
  BitReader r(bytes.data(), 0, 6, 10);
  EXPECT_EQ(r.ReadBits(32), 0x04030201u);
  EXPECT_EQ(r.ReadBits(32), 0x0000BBAAu);
  EXPECT_EQ(r.ReadBits(32), 0u);
  EXPECT_EQ(r.WordPos(), 12u);
  EXPECT_TRUE(r.AtOrPastLimit());
}

TEST(BitReader, GuardedLoadFailsOnlyWhenANewWordIsNeededPastTheLimit) {
  std::vector<uint8_t> bytes(8, 0);
  BitReader r(bytes.data(), 0, 8, 4);  // limit after the first word
  r.ReadBits(30);                       // word position 4, 2 bits left in the word
  EXPECT_FALSE(r.GuardedLoadFails(2));
  EXPECT_TRUE(r.GuardedLoadFails(3));
}

TEST(CodeSets, TablesDecodeEveryCodeWordOfEverySet) {
  for (uint32_t set = 0; set < kCodeSetCount; ++set) {
    const uint32_t longest = CodeSetMaxLength(set);
    const uint8_t* table = CodeSetTable(set);
    for (uint32_t k = 0; k < 16; ++k) {
      const CodeWord cw = CodeSetWord(set, k);
      ASSERT_LE(cw.length, longest);
      // Whatever follows the code word, the table finds it.
      for (uint32_t tail = 0; tail < (1u << (longest - cw.length)); ++tail) {
        const uint8_t e = table[cw.bits | (tail << cw.length)];
        EXPECT_EQ(e & 15, k) << "set " << set;
        EXPECT_EQ(e >> 4, cw.length) << "set " << set;
      }
    }
  }
  // Set 0 is the plain 4-bit field; spot checks of the others in stream order.
  EXPECT_EQ(CodeSetWord(0, 1).bits, 1);
  EXPECT_EQ(CodeSetWord(0, 1).length, 4);
  EXPECT_EQ(CodeSetWord(1, 2).bits, 0b00011);  // "11000"
  EXPECT_EQ(CodeSetWord(13, 15).length, 7);
  EXPECT_EQ(CodeSetMaxLength(12), 6u);
}

struct SymbolCodeCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> fields;  // value, bits
  uint8_t set;
  std::array<uint8_t, 16> map;
};

class SymbolCodeForms : public ::testing::TestWithParam<SymbolCodeCase> {};

TEST_P(SymbolCodeForms, ReadsTheMapAndExactlyItsBits) {
  const SymbolCodeCase& c = GetParam();
  BitWriter w;
  for (auto [value, bits] : c.fields) w.Put(value, bits);
  w.Put(0x5A5, 12);  // a marker after the description
  BitReader r = ReaderOver(w.bytes());
  const SymbolCode code = ReadSymbolCode(r);
  EXPECT_EQ(code.set, c.set);
  EXPECT_EQ(code.map, c.map);
  EXPECT_EQ(r.ReadBits(12), 0x5A5u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SymbolCodeForms,
    ::testing::Values(
        SymbolCodeCase{"set0", {{0, 4}}, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        SymbolCodeCase{"listed_three",
                       {{5, 4}, {1, 1}, {2, 3}, {9, 4}, {0, 4}, {15, 4}},
                       5,
                       {9, 0, 15, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14}},
        SymbolCodeCase{"listed_eight",
                       {{7, 4}, {1, 1}, {7, 3}, {15, 4}, {14, 4}, {13, 4}, {12, 4}, {11, 4}, {10, 4}, {9, 4}, {8, 4}},
                       7,
                       {15, 14, 13, 12, 11, 10, 9, 8, 0, 1, 2, 3, 4, 5, 6, 7}},
        // One merge pass of groups of one: bit 1 swaps a pair.
        SymbolCodeCase{"merge_one_pass",
                       {{3, 4}, {0, 1}, {0, 2}, {1, 1}, {0, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}},
                       3,
                       {1, 0, 2, 3, 5, 4, 6, 7, 8, 9, 10, 11, 12, 13, 15, 14}},
        // Two passes: the first keeps the order, the second merges {0,1} with
        // {2,3} taking 2, 0, 3 (then 1 follows without a bit).
        SymbolCodeCase{"merge_two_passes",
                       {{2, 4}, {0, 1}, {1, 2}, {0, 8}, {1, 1}, {0, 1}, {1, 1}, {0, 2}, {0, 2}, {0, 2}},
                       2,
                       {2, 0, 3, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}),
    [](const ::testing::TestParamInfo<SymbolCodeCase>& p) { return std::string(p.param.name); });

TEST(SymbolCode, FourMergePassesReachAnyMapAndSymbolsDecodeThroughIt) {
  CodeChoice choice;
  choice.code.set = 13;
  choice.form = CodeForm::kMerge;
  for (uint8_t k = 0; k < 16; ++k) choice.code.map[k] = static_cast<uint8_t>(15 - k);
  BitWriter w;
  testing::WriteSymbolCode(w, choice);
  w.Put(0x3, 2);
  BitReader r = ReaderOver(w.bytes());
  const SymbolCode code = ReadSymbolCode(r);
  EXPECT_EQ(code.map, choice.code.map);
  EXPECT_EQ(r.ReadBits(2), 3u);

  // Every symbol decodes through the table with the map folded in.
  SymbolDecoder decoder;
  decoder.Build(code);
  BitWriter symbols;
  for (uint32_t s = 0; s < 16; ++s) testing::WriteSymbol(symbols, code, s);
  BitReader sr = ReaderOver(symbols.bytes());
  for (uint32_t s = 0; s < 16; ++s) EXPECT_EQ(decoder.Decode(sr), s);
}

}  // namespace
}  // namespace zelk::video
