// The Huffman encoder: exact tree output for the small cases, and trees and
// codes read back by the Morvel reader's tree decoder.

#include <gtest/gtest.h>

#include <random>

#include "morvel/morv_trees.h"
#include "morvel/morvel_test_util.h"

namespace zelk::morvel::test {
namespace {

struct SmallTreeCase {
  const char* name;
  std::vector<uint32_t> values;  // statistics, then the same values coded
  int32_t tableBytes;
  std::string bits;  // everything written, tree and codes
};

TEST(HuffEncoder, SmallTreesAreWrittenExactly) {
  const SmallTreeCase cases[] = {
      {"no statistics", {}, 12, "0"},
      {"one symbol codes in no bits", {0x41, 0x41, 0x41}, 20, "1" "0" + Bits(0x41, 8) + "0"},
      {"two symbols: the smaller goes left",
       {0x07, 0x30},
       24,
       "1" "1" "0" + Bits(0x07, 8) + "0" + Bits(0x30, 8) + "0" + "0" + "1"},
      // Five equal weights: each new branch takes the place of the first
      // of the equal-weight run, which moves to the end. The tree is
      // ((3, 1), 2), (4, 5).
      {"ties move the first of an equal run to the end",
       {1, 2, 3, 4, 5},
       48,
       "1" "1" "1" "1" "0" + Bits(3, 8) + "0" + Bits(1, 8) + "0" + Bits(2, 8) + "1" "0" + Bits(4, 8) + "0" +
           Bits(5, 8) + "0" + "001" "01" "000" "10" "11"},
  };
  for (const SmallTreeCase& c : cases) {
    int32_t size = 0;
    const std::vector<uint8_t> out = Capture([&](QelFile* f) {
      HuffEncoder* e = HuffOpen(1);
      HuffSetOutput(e, f);
      HuffInitStats(e);
      for (uint32_t v : c.values) HuffAddStat(e, v);
      size = HuffStartEncode(e);
      for (uint32_t v : c.values) HuffEncode(e, v);
      HuffClose(e);
    });
    EXPECT_EQ(size, c.tableBytes) << c.name;
    EXPECT_EQ(BitsOf(out, c.bits.size()), c.bits) << c.name;
    EXPECT_EQ(out.size(), (c.bits.size() + 7) / 8) << c.name;
  }
}

// Counts in the Fibonacci series make the most lopsided tree: n symbols
// need a code of n - 1 bits.
TEST(HuffEncoder, CodesLongerThanThirtyBitsAreRefused) {
  for (const uint32_t symbols : {31u, 32u}) {
    int32_t size = 0;
    Capture([&](QelFile* f) {
      HuffEncoder* e = HuffOpen(1);
      HuffSetOutput(e, f);
      HuffInitStats(e);
      uint32_t a = 1, b = 1;
      for (uint32_t s = 0; s < symbols; ++s) {
        for (uint32_t k = 0; k < a; ++k) HuffAddStat(e, s);
        const uint32_t next = a + b;
        a = b;
        b = next;
      }
      size = HuffStartEncode(e);
      HuffClose(e);
    });
    if (symbols == 31) {
      EXPECT_GT(size, 0);
    } else {
      EXPECT_EQ(size, -1);
    }
  }
}

// Writes a tree and codes for `values`, then reads both back.
void RoundTrip(bool eightBit, const std::vector<uint32_t>& values, int32_t* tableBytes = nullptr) {
  int32_t size = 0;
  const std::vector<uint8_t> out = Capture([&](QelFile* f) {
    HuffEncoder* e = HuffOpen(eightBit ? 1 : 0);
    HuffSetOutput(e, f);
    HuffInitStats(e);
    for (uint32_t v : values) HuffAddStat(e, v);
    size = HuffStartEncode(e);
    for (uint32_t v : values) HuffEncode(e, v);
    HuffClose(e);
  });
  if (tableBytes != nullptr) *tableBytes = size;
  ASSERT_GT(size, 0);
  BitReader br(out.data(), out.data() + out.size());
  MorvTree tree;
  if (eightBit) {
    ASSERT_TRUE(tree.Read8(br));
  } else {
    ASSERT_TRUE(tree.Read16(br, size >= 24 ? (size - 16) / 8 : 0, 12));
  }
  ASSERT_EQ(tree.present(), !values.empty());
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t got = eightBit ? tree.Decode8(br) : tree.Decode16(br);
    ASSERT_EQ(got, values[i]) << "value " << i;
  }
  EXPECT_FALSE(br.Exhausted());
}

TEST(HuffEncoder, RandomDistributionsReadBack) {
  std::mt19937 rng(17);
  for (uint32_t round = 0; round < 40; ++round) {
    const bool eightBit = round % 2 == 0;
    const uint32_t alphabet = 1 + rng() % (eightBit ? 256 : 3000);
    const uint32_t count = rng() % 4000;
    std::vector<uint32_t> symbols(alphabet);
    for (uint32_t& s : symbols) s = rng() & (eightBit ? 0xFF : 0xFFFF);
    std::vector<uint32_t> values;
    std::geometric_distribution<uint32_t> skew(0.05 + 0.3 * (round % 5) / 4.0);
    for (uint32_t i = 0; i < count; ++i) {
      // Runs of repeats and returns to recent values exercise the escapes.
      if (!values.empty() && rng() % 3 == 0) {
        values.push_back(values[values.size() - 1 - rng() % std::min<size_t>(3, values.size())]);
      } else {
        values.push_back(symbols[std::min(skew(rng), alphabet - 1)]);
      }
    }
    SCOPED_TRACE(round);
    RoundTrip(eightBit, values);
  }
}

TEST(HuffEncoder, SixteenBitEscapes) {
  int32_t size = 0;
  // The first value equals the empty cache's zeros, so it is an escape of
  // slot 0 from the start; each repeat of 0x1234 is a hit of slot 0 that
  // joins the tree after 31 of them.
  std::vector<uint32_t> zeros(40, 0);
  RoundTrip(false, zeros, &size);
  EXPECT_EQ(size, 24);  // the value's own leaf and the escape of slot 0
  std::vector<uint32_t> repeats(33, 0x1234);
  RoundTrip(false, repeats, &size);
  EXPECT_EQ(size, 24);
  // Below 32 hits the escape stays out of the tree: one leaf.
  std::vector<uint32_t> few(20, 0x1234);
  RoundTrip(false, few, &size);
  EXPECT_EQ(size, 20);
  // Alternating values hit slot 1.
  std::vector<uint32_t> alternating;
  for (int i = 0; i < 200; ++i) alternating.push_back(i % 2 ? 0x0102 : 0xBEEF);
  RoundTrip(false, alternating);
  RoundTrip(false, {});
}

}  // namespace
}  // namespace zelk::morvel::test
