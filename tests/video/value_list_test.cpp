// Value lists: count widths, capacities, refill forms, guarded loads.

#include <gtest/gtest.h>

#include <vector>

#include "codec/video/value_list.h"
#include "tests/video/stream_writer.h"

namespace zelk::video {
namespace {

using testing::BitWriter;

TEST(ValueList, CountBitsAndCapacityFollowTheNominalCount) {
  struct Case {
    uint32_t nominal, bits;
  };
  for (const Case c : {Case{0, 9}, Case{1, 10}, Case{512, 10}, Case{513, 11}, Case{1536, 11}, Case{1537, 12},
                       Case{5120, 13}}) {
    EXPECT_EQ(CountBits(c.nominal), c.bits) << c.nominal;
  }
  // A 640-pixel plane: ColorList M = 64 * 80 = 5120, hence 13 bits.
  EXPECT_EQ(CountBits(NominalCount(kColorList, 640)), 13u);
  EXPECT_EQ(NominalCount(kScaledTypeList, 648), 40u);
  EXPECT_EQ(ListCapacity(kTypeList, 80), 592u);       // (80 + 527) & ~15
  EXPECT_EQ(ListCapacity(kIntraDcList, 80), 592u);    // ((160 + 1039) & ~15) / 2
  EXPECT_EQ(ListCapacity(kColorList, 5120), 5632u);
}

TEST(ListBuffers, WorkAreaHoldsTheListsUpTo2448Pixels) {
  EXPECT_LE(ListBufferTotal(2448), kListWorkAreaBytes);
  EXPECT_GT(ListBufferTotal(2464), kListWorkAreaBytes);
  // Every list of the widest plane fits its buffer.
  std::vector<uint8_t> block(ListBufferTotal(2448));
  PlaneLists lists;
  EXPECT_TRUE(lists.SetUp(CarveListBuffers(block.data(), 2448), 2448, false));
  // A buffer carved for a narrower stream refuses a wider plane.
  std::vector<uint8_t> small(ListBufferTotal(64));
  EXPECT_FALSE(lists.SetUp(CarveListBuffers(small.data(), 64), 2448, false));
}

// A plane of width 64 with identity codes, for driving single refills.
class RefillTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kWidth = 64;
  RefillTest() : block_(ListBufferTotal(kWidth)) {}

  void SetUpLists(bool oldRevision = false) {
    ASSERT_TRUE(lists_.SetUp(CarveListBuffers(block_.data(), kWidth), kWidth, oldRevision));
    BitWriter codes;
    for (int i = 0; i < 23; ++i) codes.Put(0, 4);
    BitReader r(codes.bytes().data(), 0, static_cast<uint32_t>(codes.bytes().size()), 1000);
    lists_.ReadCodes(r);
  }
  // Refills `kind` from the bits of w; returns the bits consumed.
  void Refill(ListKind kind, const BitWriter& w, uint32_t limit = 1000) {
    bytes_ = w.bytes();
    reader_ = BitReader(bytes_.data(), 0, static_cast<uint32_t>(bytes_.size()), limit);
    RefillList(reader_, lists_, kind);
  }
  std::vector<int32_t> Elements(ListKind kind) const {
    const ValueList& l = lists_.list[kind];
    std::vector<int32_t> out;
    for (uint32_t i = l.pos; i < l.end; ++i) out.push_back(l.wide ? l.wide[i] : l.bytes[i]);
    return out;
  }
  uint32_t CountField(ListKind kind) const { return lists_.list[kind].countBits; }

  std::vector<uint8_t> block_;
  std::vector<uint8_t> bytes_;
  PlaneLists lists_;
  BitReader reader_;
};

TEST_F(RefillTest, TypeListRunsRepeatTheLastKindAndStopWhenTooLong) {
  SetUpLists();
  {
    // n = 5: symbols 3 then 13 (a run of 8 with 4 left): 3, then the stream stops.
    BitWriter w;
    w.Put(5, CountField(kTypeList));
    w.PutBit(0);
    w.Put(3, 4);
    w.Put(13, 4);
    w.Put(0xF, 4);  // not read
    Refill(kTypeList, w);
    const auto e = Elements(kTypeList);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0], 3);
    EXPECT_EQ(reader_.ReadBits(4), 0xFu);
  }
  {
    // A run symbol first repeats kind 0; then 2, and a run of 4 twos.
    lists_.list[kTypeList].pos = lists_.list[kTypeList].end;
    BitWriter w;
    w.Put(9, CountField(kTypeList));
    w.PutBit(0);
    w.Put(12, 4);
    w.Put(2, 4);
    w.Put(12, 4);
    Refill(kTypeList, w);
    EXPECT_EQ(Elements(kTypeList), (std::vector<int32_t>{0, 0, 0, 0, 2, 2, 2, 2, 2}));
  }
  {
    // One-value form.
    lists_.list[kTypeList].pos = lists_.list[kTypeList].end;
    BitWriter w;
    w.Put(3, CountField(kTypeList));
    w.PutBit(1);
    w.Put(9, 4);
    Refill(kTypeList, w);
    EXPECT_EQ(Elements(kTypeList), (std::vector<int32_t>{9, 9, 9}));
  }
}

TEST_F(RefillTest, ZeroOrOversizedCountsFinishTheListForGood) {
  SetUpLists();
  for (uint32_t count : {0u, lists_.list[kRunList].capacity + 1}) {
    SetUpLists();
    BitWriter w;
    w.Put(count, CountField(kRunList));
    w.PutBit(1);
    w.Put(4, 4);
    Refill(kRunList, w);
    EXPECT_TRUE(lists_.list[kRunList].finished);
    EXPECT_TRUE(Elements(kRunList).empty());
    // A finished list reads nothing more.
    Refill(kRunList, w);
    EXPECT_EQ(reader_.WordPos(), 0u);
  }
}

TEST_F(RefillTest, DcListsReadFirstValueThenGroupsOfDeltas) {
  SetUpLists();
  {
    BitWriter w;  // n = 1 reads only the 11-bit first value
    w.Put(1, CountField(kIntraDcList));
    w.Put(2047, 11);
    w.Put(0x7, 3);
    Refill(kIntraDcList, w);
    EXPECT_EQ(Elements(kIntraDcList), (std::vector<int32_t>{2047}));
    EXPECT_EQ(reader_.ReadBits(3), 0x7u);
  }
  {
    // Inter: first -5; a group of 8 deltas of width 3 and one of width 0.
    BitWriter w;
    w.Put(11, CountField(kInterDcList));
    w.Put(5, 10);
    w.PutBit(1);
    w.Put(3, 4);
    const int deltas[8] = {1, -2, 0, 7, -7, 3, 0, -1};
    for (int d : deltas) {
      w.Put(static_cast<uint32_t>(std::abs(d)), 3);
      if (d != 0) w.PutBit(d < 0);
    }
    w.Put(0, 4);
    Refill(kInterDcList, w);
    EXPECT_EQ(Elements(kInterDcList), (std::vector<int32_t>{-5, -4, -6, -6, 1, -6, -3, -3, -4, -4, -4}));
  }
  {
    // 16-bit wrap: 2047 plus a delta of 32767 wraps past 32767.
    lists_.list[kIntraDcList].pos = lists_.list[kIntraDcList].end;
    BitWriter w;
    w.Put(2, CountField(kIntraDcList));
    w.Put(2047, 11);
    w.Put(15, 4);
    w.Put(32767, 15);
    w.PutBit(0);
    Refill(kIntraDcList, w);
    EXPECT_EQ(Elements(kIntraDcList), (std::vector<int32_t>{2047, static_cast<int16_t>(2047 + 32767)}));
  }
}

TEST_F(RefillTest, MotionListsTakeSignedMagnitudes) {
  SetUpLists();
  BitWriter w;
  w.Put(4, CountField(kMoveYList));
  w.PutBit(0);
  for (int m : {0, 15, -15, -1}) {
    w.Put(static_cast<uint32_t>(std::abs(m)), 4);
    if (m != 0) w.PutBit(m < 0);
  }
  Refill(kMoveYList, w);
  auto e = Elements(kMoveYList);
  std::vector<int32_t> signedValues;
  for (int32_t v : e) signedValues.push_back(static_cast<int8_t>(v));
  EXPECT_EQ(signedValues, (std::vector<int32_t>{0, 15, -15, -1}));

  BitWriter fill;  // one value for all: -7
  fill.Put(3, CountField(kMoveXList));
  fill.PutBit(1);
  fill.Put(7, 4);
  fill.PutBit(1);
  Refill(kMoveXList, fill);
  for (int32_t v : Elements(kMoveXList)) EXPECT_EQ(static_cast<int8_t>(v), -7);
}

TEST_F(RefillTest, OldRevisionColoursMapAroundMidGrey) {
  SetUpLists(true);
  BitWriter w;
  w.Put(4, CountField(kColorList));
  w.PutBit(0);
  for (uint32_t v : {0x85u, 0x05u, 0x80u, 0xFFu}) {
    w.Put(v >> 4, 4);
    w.Put(v & 15, 4);
  }
  Refill(kColorList, w);
  EXPECT_EQ(Elements(kColorList), (std::vector<int32_t>{123, 133, 128, 1}));
  EXPECT_EQ(lists_.colorContext, 0xFu);  // the context carries the last high nibble
}

TEST_F(RefillTest, GuardedLoadPastTheLimitFinishesAndDiscards) {
  SetUpLists();
  BitWriter w;
  w.Put(40, CountField(kRunList));
  w.PutBit(0);
  for (int i = 0; i < 20; ++i) w.Put(3, 4);  // the data ends before 40 symbols
  const uint32_t dataBytes = static_cast<uint32_t>(w.bytes().size());
  Refill(kRunList, w, dataBytes + 4);
  EXPECT_TRUE(lists_.list[kRunList].finished);
  EXPECT_TRUE(Elements(kRunList).empty());
}

}  // namespace
}  // namespace zelk::video
