// Frame analysis: motion search limits, the candidate lists' edge cases and
// the shape of the hulls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "codec/video/reconstruct.h"
#include "encoder/core/enc_analysis.h"
#include "encoder/core/enc_kernels.h"
#include "encoder/core/enc_quant.h"
#include "encoder_test_support.h"

namespace zelk::enc {
namespace {

using testing::FillPicture;
using testing::TestPlane;

PlaneRateModel LumaModel() {
  PlaneRateModel m;
  InitRateModel(m, PlaneKind::kLuma);
  m.cost[kColourCost] = 1200;
  return m;
}

void FillNoise(TestPlane& p, std::mt19937& rng) {
  for (auto& v : p.bytes) v = static_cast<uint8_t>(rng());
}

TEST(MotionSearch, FindsAShiftAndStaysInsideThePlane) {
  std::mt19937 rng(11);
  TestPlane reference(80, 64, 80), source(80, 64, 80);
  FillNoise(reference, rng);
  // Source = reference moved by (dx, dy) = (-3, 2): the block at (x, y) is
  // found at (x - 3, y + 2) in the reference.
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 80; ++x) {
      const int rx = static_cast<int>(x) - 3, ry = static_cast<int>(y) + 2;
      source.Row(y)[x] = (rx >= 0 && ry < 64) ? reference.Row(static_cast<uint32_t>(ry))[rx] : 0;
    }
  }
  std::vector<BlockRecord> blocks(10 * 8);
  SearchPlaneMotion(source.View(), reference.View(), blocks.data());
  for (uint32_t r = 0; r < 8; ++r) {
    for (uint32_t c = 0; c < 10; ++c) {
      const BlockRecord& b = blocks[r * 10 + c];
      ASSERT_TRUE(MotionInside(reference.View(), c * 8, r * 8, b.motionX, b.motionY)) << c << "," << r;
      if (c == 0 && r == 0) {
        EXPECT_GE(b.motionX, 0);  // the top-left block searches only non-negative offsets
        EXPECT_GE(b.motionY, 0);
      }
      if (c > 0 && r < 7) {
        EXPECT_EQ(b.motionX, -3) << c << "," << r;
        EXPECT_EQ(b.motionY, 2) << c << "," << r;
      }
    }
  }
}

// The search around given starts, on a smooth picture moved by (-3, 2):
// from a start two pixels off, or from no motion at all, the window steps
// reach the shift exactly (SAD 0). Every answer stays inside the plane.
TEST(MotionSearch, AroundStartsStepsToTheShiftAndStaysInside) {
  TestPlane reference(96, 64, 96), source(96, 64, 96);
  auto smooth = [](int x, int y) {
    return static_cast<uint8_t>(128 + 60 * std::sin(x / 5.0) + 50 * std::cos(y / 4.0));
  };
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 96; ++x) {
      reference.Row(y)[x] = smooth(static_cast<int>(x), static_cast<int>(y));
      source.Row(y)[x] = smooth(static_cast<int>(x) - 3, static_cast<int>(y) + 2);
    }
  }
  const int8_t nearby[1][2] = {{-1, 1}};
  for (uint32_t r = 0; r < 8; ++r) {
    for (uint32_t c = 0; c < 12; ++c) {
      for (uint32_t starts : {0u, 1u}) {
        BlockRecord b;
        const uint32_t sad = SearchBlockMotionAround(source.View(), reference.View(), c, r, nearby, starts, b);
        ASSERT_TRUE(MotionInside(reference.View(), c * 8, r * 8, b.motionX, b.motionY)) << c << "," << r;
        if (c > 0 && r < 7) {
          EXPECT_EQ(sad, 0u) << c << "," << r << " starts " << starts;
          EXPECT_EQ(b.motionX, -3);
          EXPECT_EQ(b.motionY, 2);
        }
      }
    }
  }
}

TEST(MotionSearch, EqualCostsKeepTheFirstVisitedOffset) {
  // A flat plane matches everywhere: the first offset visited, (0, 0), wins.
  TestPlane flat(64, 64, 64, 90);
  std::vector<BlockRecord> blocks(64);
  for (auto& b : blocks) b.motionX = b.motionY = 7;
  SearchPlaneMotion(flat.View(), flat.View(), blocks.data());
  for (const auto& b : blocks) {
    EXPECT_EQ(b.motionX, 0);
    EXPECT_EQ(b.motionY, 0);
  }
}

// Row agreement on a noise picture moved by (-3, 2), 12 x 6 blocks: every
// block starts at the shift except (1) a block of row 1 given a wrong
// offset, which joins at no SAD cost, (2) a block of row 3 whose content
// really moved by (4, -1), which joins only when the tolerance pays for
// its SAD, and (3) a block of row 4 that did not move at all, which takes
// the row's offset once the moving blocks agree.
class MotionAgreement : public ::testing::Test {
 protected:
  static constexpr uint32_t kAcross = 12, kDown = 6;
  TestPlane reference{96, 64, 96}, source{96, 64, 96};
  std::vector<BlockRecord> blocks = std::vector<BlockRecord>(kAcross * kDown);

  void SetUp() override {
    std::mt19937 rng(31);
    FillNoise(reference, rng);
    for (uint32_t y = 0; y < 64; ++y) {
      for (uint32_t x = 0; x < 96; ++x) {
        int dx = -3, dy = 2;
        if (x / 8 == 5 && y / 8 == 3) dx = 4, dy = -1;  // moved its own way
        if (x / 8 == 7 && y / 8 == 4) dx = dy = 0;      // did not move
        const int rx = static_cast<int>(x) + dx, ry = static_cast<int>(y) + dy;
        source.Row(y)[x] = (rx >= 0 && rx < 96 && ry >= 0 && ry < 64) ? reference.Row(static_cast<uint32_t>(ry))[rx] : 0;
      }
    }
    for (BlockRecord& b : blocks) b.motionX = -3, b.motionY = 2;
    At(4, 1).motionX = 6, At(4, 1).motionY = -5;
    At(5, 3).motionX = 4, At(5, 3).motionY = -1;
    At(7, 4).motionX = At(7, 4).motionY = 0;
  }
  BlockRecord& At(uint32_t column, uint32_t row) { return blocks[row * kAcross + column]; }
  PlaneView Source() const { return PlaneView{source.bytes.data(), 96, 96, kDown * 8}; }
  bool RowAgrees(uint32_t row) {
    for (uint32_t c = 0; c < kAcross; ++c) {
      if (At(c, row).motionX != -3 || At(c, row).motionY != 2) return false;
    }
    return true;
  }
};

TEST_F(MotionAgreement, RowsTakeOneOffsetWhereTheToleranceAllows) {
  AgreeRowMotion(Source(), reference.View(), 64, blocks.data());
  for (uint32_t row : {0u, 1u, 2u, 4u, 5u}) EXPECT_TRUE(RowAgrees(row)) << row;
  EXPECT_FALSE(RowAgrees(3));  // the block's own motion costs far more than 64 a moving block
  EXPECT_EQ(At(5, 3).motionX, 4);
  EXPECT_EQ(At(5, 3).motionY, -1);

  // A row priced by its agreement costs less per offset than a split one.
  std::vector<uint32_t> prices(kDown);
  PriceRowMotion(Source(), blocks.data(), prices.data());
  EXPECT_LT(prices[0], prices[3]);
  EXPECT_EQ(prices[0], prices[1]);

  // Enough tolerance brings the moved block into its row.
  AgreeRowMotion(Source(), reference.View(), 2000, blocks.data());
  EXPECT_TRUE(RowAgrees(3));
}

// Given an offset that leaves the plane (a row's agreed offset at the
// plane's edge), the improved decisions offer the block no motion coding.
TEST_F(MotionAgreement, AnOffsetOutsideThePlaneLeavesNoMotionCoding) {
  BlockRecord& b = At(0, 0);
  b.motionX = -3;  // x = 0 - 3 lies left of the plane
  ASSERT_FALSE(MotionInside(Source(), 0, 0, b.motionX, b.motionY));
  auto hasMotion = [](const BlockRecord& r) {
    for (uint32_t i = 0; i < r.hullCount; ++i) {
      if (r.hullTypes[i] == video::kBlockMove || r.hullTypes[i] == video::kBlockInter) return true;
    }
    return false;
  };
  AnalyseBlock(Source(), reference.View(), 0, 0, false, LumaModel(), b, true);
  EXPECT_FALSE(hasMotion(b));
  AnalyseBlock(Source(), reference.View(), 1, 0, false, LumaModel(), At(1, 0), true);
  EXPECT_TRUE(hasMotion(At(1, 0)));
}

// A block its copy already matches within `copiedBelow` is priced only as
// a copy or an inter transform; one that it does not match is priced every
// way.
TEST(BlockAnalysis, AWellCopiedBlockIsNotPricedAfresh) {
  // A flat block whose reference has one pixel off by 4 (squared error
  // 16): a fill matches it exactly.
  const TestPlane source(16, 16, 16, 100);
  TestPlane reference = source;
  reference.Row(9)[9] = 104;
  auto kinds = [](const BlockRecord& r) {
    std::set<uint8_t> seen;
    for (uint32_t i = 0; i < r.hullCount; ++i) seen.insert(r.hullTypes[i]);
    return seen;
  };
  const std::set<uint8_t> fresh = {video::kBlockSolid, video::kBlockTwoTone, video::kBlockIntra};
  auto anyFresh = [&](const BlockRecord& r) {
    for (uint8_t k : kinds(r)) {
      if (fresh.count(k) != 0) return true;
    }
    return false;
  };
  struct Case {
    uint32_t copiedBelow;
    bool pricedAfresh;
  };
  for (const Case& c : {Case{0, true}, Case{15, true}, Case{16, false}, Case{64, false}}) {
    BlockRecord b;
    AnalyseBlock(source.View(), reference.View(), 1, 1, false, LumaModel(), b, true, kModelMotionPrice,
                 c.copiedBelow);
    ASSERT_GT(b.hullCount, 0);
    EXPECT_TRUE(kinds(b).count(video::kBlockKeep) != 0) << c.copiedBelow;
    EXPECT_EQ(anyFresh(b), c.pricedAfresh) << c.copiedBelow;
  }
  // A key frame is priced every way whatever the bound.
  BlockRecord key;
  AnalyseBlock(source.View(), reference.View(), 1, 1, true, LumaModel(), key, true, kModelMotionPrice, 64);
  EXPECT_TRUE(anyFresh(key));
}

// The improved decisions price delta frames' transforms at the even levels
// only; a key frame's blocks are priced at every level, as the documented
// decisions price them, to the same hull.
TEST(BlockAnalysis, KeyFramesArePricedAtEveryLevel) {
  std::mt19937 rng(21);
  TestPlane source(64, 64, 64), reference(64, 64, 64);
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      source.Row(y)[x] = static_cast<uint8_t>(2 * x + y + rng() % (1 + y));
      reference.Row(y)[x] = static_cast<uint8_t>(source.Row(y)[x] + rng() % 9);
    }
  }
  bool oddLevelOnAKeyHull = false;
  for (uint32_t row = 0; row < 8; ++row) {
    for (uint32_t column = 0; column < 8; ++column) {
      BlockRecord improved, documented, delta;
      AnalyseBlock(source.View(), reference.View(), column, row, true, LumaModel(), improved, true);
      AnalyseBlock(source.View(), reference.View(), column, row, true, LumaModel(), documented, false);
      ASSERT_EQ(improved.hullCount, documented.hullCount) << column << "," << row;
      for (uint32_t i = 0; i < improved.hullCount; ++i) {
        EXPECT_EQ(improved.hullTypes[i], documented.hullTypes[i]);
        EXPECT_EQ(improved.hullParams[i], documented.hullParams[i]);
        EXPECT_EQ(improved.hullBits[i], documented.hullBits[i]);
        EXPECT_EQ(improved.hullErrors[i], documented.hullErrors[i]);
        if (improved.hullTypes[i] == video::kBlockIntra && (improved.hullParams[i] & 1) != 0) oddLevelOnAKeyHull = true;
      }
      AnalyseBlock(source.View(), reference.View(), column, row, false, LumaModel(), delta, true);
      for (uint32_t i = 0; i < delta.hullCount; ++i) {
        if (delta.hullTypes[i] == video::kBlockIntra || delta.hullTypes[i] == video::kBlockInter) {
          EXPECT_EQ(delta.hullParams[i] & 1, 0) << column << "," << row;
        }
      }
    }
  }
  EXPECT_TRUE(oddLevelOnAKeyHull);
}

TEST(BlockAnalysis, SingleCandidateCases) {
  const PlaneRateModel model = LumaModel();
  std::mt19937 rng(12);
  TestPlane picture(16, 16, 16);
  FillNoise(picture, rng);
  BlockRecord b;
  // Identical to the reference: skip only.
  AnalyseBlock(picture.View(), picture.View(), 1, 1, false, model, b);
  ASSERT_EQ(b.hullCount, 1);
  EXPECT_EQ(b.hullTypes[0], video::kBlockKeep);
  EXPECT_EQ(b.hullErrors[0], 0u);
  EXPECT_EQ(b.hullBits[0], model.typeCost());
  // Flat in a key frame: one fill.
  TestPlane flat(16, 16, 16, 201);
  AnalyseBlock(flat.View(), flat.View(), 0, 0, true, model, b);
  ASSERT_EQ(b.hullCount, 1);
  EXPECT_EQ(b.hullTypes[0], video::kBlockSolid);
  EXPECT_EQ(b.hullParams[0], 201);
  EXPECT_EQ(b.hullErrors[0], 0u);
  EXPECT_EQ(b.hullBits[0], model.colourCost() + model.typeCost());
}

TEST(BlockAnalysis, NoTransformCandidateWithoutAcAtLevelZero) {
  TestPlane nearlyFlat(8, 8, 8, 100);
  nearlyFlat.Row(3)[4] = 101;
  int16_t in[64];
  for (int i = 0; i < 64; ++i) in[i] = nearlyFlat.bytes[i];
  int32_t t[64];
  int16_t c[64];
  EncoderKernels().forwardTransform(in, t);
  ASSERT_FALSE(QuantiseIntra(t, 0, c));
  BlockRecord b;
  AnalyseBlock(nearlyFlat.View(), nearlyFlat.View(), 0, 0, true, LumaModel(), b);
  for (uint32_t i = 0; i < b.hullCount; ++i) EXPECT_NE(b.hullTypes[i], video::kBlockIntra);
}

// Hull points: strictly more bits, strictly less error, falling slopes; key
// frames offer no skip, motion or inter codings; at most 32 (31) points.
TEST(BlockAnalysis, HullsAreConvexAndKeyFramesUseNoReference) {
  const PlaneRateModel model = LumaModel();
  for (uint32_t seed = 0; seed < 6; ++seed) {
    std::mt19937 rng(100 + seed);
    TestPlane source(72, 40, 72), reference(72, 40, 72);
    FillPicture(source, rng);
    testing::FillMovedPicture(source, reference, rng);
    const bool key = seed % 2 == 0;
    std::vector<BlockRecord> blocks(9 * 5), areas(4 * 2);
    if (!key) SearchPlaneMotion(source.View(), reference.View(), blocks.data());
    AnalysePlaneBlocks(source.View(), reference.View(), key, model, blocks.data());
    AnalysePlaneAreas(source.View(), reference.View(), key, model, areas.data());
    for (const BlockRecord& b : blocks) {
      ASSERT_GE(b.hullCount, 1);
      ASSERT_LE(b.hullCount, kBlockHullMax);
      for (uint32_t i = 0; i < b.hullCount; ++i) {
        if (key) {
          EXPECT_NE(b.hullTypes[i], video::kBlockKeep);
          EXPECT_NE(b.hullTypes[i], video::kBlockMove);
          EXPECT_NE(b.hullTypes[i], video::kBlockInter);
        }
        if (i == 0) continue;
        ASSERT_GT(b.hullBits[i], b.hullBits[i - 1]);
        ASSERT_LT(b.hullErrors[i], b.hullErrors[i - 1]);
        if (i >= 2) {
          // slope(i-1, i) <= slope(i-2, i-1)
          const uint64_t lhs = uint64_t{b.hullErrors[i - 1] - b.hullErrors[i]} * (b.hullBits[i - 1] - b.hullBits[i - 2]);
          const uint64_t rhs = uint64_t{b.hullErrors[i - 2] - b.hullErrors[i - 1]} * (b.hullBits[i] - b.hullBits[i - 1]);
          ASSERT_LE(lhs, rhs);
        }
      }
    }
    for (const BlockRecord& a : areas) {
      ASSERT_LE(a.hullCount, kAreaHullMax);
      for (uint32_t i = 0; i < a.hullCount; ++i) {
        EXPECT_TRUE(video::IsScaledKind(a.hullTypes[i]));
        if (i == 0) continue;
        ASSERT_GT(a.hullBits[i], a.hullBits[i - 1]);
        ASSERT_LT(a.hullErrors[i], a.hullErrors[i - 1]);
      }
    }
  }
}

TEST(AreaAnalysis, AnAreaTheReferenceAlreadyShowsHasNoCandidates) {
  TestPlane picture(32, 32, 32);
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) picture.Row(y)[x] = static_cast<uint8_t>((x / 2) * 9 + (y / 2) * 3);
  }
  BlockRecord a;
  a.hullCount = 9;
  AnalyseArea(picture.View(), picture.View(), 1, 1, false, LumaModel(), a);
  EXPECT_EQ(a.hullCount, 0);
  AnalyseArea(picture.View(), picture.View(), 1, 1, true, LumaModel(), a);
  EXPECT_GT(a.hullCount, 0);
  EXPECT_EQ(a.hullErrors[a.hullCount - 1], 0u);  // raw at half resolution is exact here
}

// The sorted forms give exactly the points of the list walks: lists on a
// small grid (equal bits, equal errors, points on one line, shared pairs)
// and wide random ones.
// Improved decisions price run blocks only for areas of a few colours
// (such areas keep them, busy ones have none), and transforms at the even
// quantiser levels only.
// Each reduced value is the mean (rounded down) of the two middle values of
// its 2x2 group, whatever the order of the four: areas of few values (many
// ties), of all values and near 255, read with a pitch wider than the area.
TEST(AreaAnalysis, ReducedValuesAreTheMeanOfEachGroupsMiddleTwo) {
  std::mt19937 rng(17);
  constexpr uint32_t kPitch = 23;
  for (int n = 0; n < 3000; ++n) {
    std::vector<uint8_t> plane(kPitch * 16 + 16);
    const uint32_t span = n % 3 == 0 ? 3 : n % 3 == 1 ? 256 : 40;
    for (uint8_t& v : plane) v = static_cast<uint8_t>(n % 5 == 4 ? 255 - rng() % span : rng() % span);
    uint8_t reduced[64];
    ReduceArea(plane.data() + 1, kPitch, reduced);
    for (uint32_t r = 0; r < 8; ++r) {
      for (uint32_t c = 0; c < 8; ++c) {
        const uint8_t* p = plane.data() + 1 + 2 * r * kPitch + 2 * c;
        uint8_t v[4] = {p[0], p[1], p[kPitch], p[kPitch + 1]};
        std::sort(v, v + 4);
        ASSERT_EQ(reduced[8 * r + c], (v[1] + v[2]) / 2) << "case " << n << ", value " << 8 * r + c;
      }
    }
  }
}

TEST(AreaAnalysis, FewRunsKeepsRunsWhereColoursAreFewAndEvenLevels) {
  std::mt19937 rng(21);
  TestPlane few(32, 32, 32), busy(32, 32, 32), reference(32, 32, 32, 0);
  const uint8_t colours[4] = {20, 90, 160, 230};
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) few.Row(y)[x] = colours[(x / 5 + y / 3 + (x * y) / 40) % 4];
  }
  FillNoise(busy, rng);
  const PlaneRateModel model = LumaModel();
  uint32_t runsKept = 0, transforms = 0;
  for (uint32_t r = 0; r < 2; ++r) {
    for (uint32_t c = 0; c < 2; ++c) {
      BlockRecord fewer, noisy;
      AnalyseArea(few.View(), reference.View(), c, r, true, model, fewer, true);
      AnalyseArea(busy.View(), reference.View(), c, r, true, model, noisy, true);
      for (uint32_t i = 0; i < fewer.hullCount; ++i) runsKept += fewer.hullTypes[i] == video::kBlockRuns;
      for (uint32_t i = 0; i < noisy.hullCount; ++i) {
        EXPECT_NE(noisy.hullTypes[i], video::kBlockRuns);
        if (noisy.hullTypes[i] != video::kBlockIntra) continue;
        ++transforms;
        EXPECT_EQ(noisy.hullParams[i] % 2, 0);
      }
    }
  }
  EXPECT_GT(runsKept, 0u);
  EXPECT_GT(transforms, 0u);
}

TEST(Reductions, SortedFormsMatchTheListWalks) {
  std::mt19937 rng(14);
  for (int n = 0; n < 30000; ++n) {
    // Mostly (range 2^20 and below) the sorted forms' own path; bits from
    // 2^21 up take the walks.
    const uint32_t count = 1 + rng() % (n % 10 == 0 ? 300 : 40);
    const uint32_t range = n % 3 == 0 ? 8 : n % 3 == 1 ? 64 : 1u << 24;
    std::vector<BlockCandidate> list(count);
    for (uint32_t i = 0; i < count; ++i) {
      list[i] = {static_cast<uint32_t>(rng() % (range >> (n % 6 == 2 ? 4 : 0))), static_cast<uint32_t>(rng() % range),
                 static_cast<uint16_t>(i),
                 static_cast<uint8_t>(rng() % 10)};
    }
    if (n % 4 == 3) {
      // As the analysis builds them: stretches where bits fall and error
      // rises (quantiser levels), between single candidates.
      uint32_t i = 0;
      while (i < count) {
        const uint32_t stretch = std::min<uint32_t>(count - i, 1 + rng() % 17);
        uint32_t bits = rng() % range + 16 * stretch, error = rng() % (range / 2 + 1);
        for (uint32_t k = 0; k < stretch; ++k, ++i) {
          list[i].bits = bits;
          list[i].error = error;
          bits -= std::min<uint32_t>(bits, rng() % 16);
          error += rng() % 16;
        }
      }
    }
    for (int form = 0; form < 2; ++form) {
      std::vector<BlockCandidate> want = list, got = list;
      const uint32_t w = form ? StaircaseInOrder(want.data(), count) : ConvexHullInOrder(want.data(), count);
      const uint32_t g = form ? Staircase(got.data(), count) : ConvexHull(got.data(), count);
      ASSERT_EQ(g, w) << "case " << n << " form " << form;
      for (uint32_t i = 0; i < w; ++i) {
        ASSERT_EQ(got[i].bits, want[i].bits) << "case " << n << " form " << form << " point " << i;
        ASSERT_EQ(got[i].error, want[i].error);
        ASSERT_EQ(got[i].param, want[i].param);
        ASSERT_EQ(got[i].type, want[i].type);
      }
    }
  }
}

TEST(Reductions, HullThinningAndStaircase) {
  // Points on a strictly convex curve all stay on the hull.
  std::vector<BlockCandidate> list;
  for (uint32_t i = 0; i < 40; ++i) list.push_back({100 * i, (40 - i) * (40 - i) * 10, static_cast<uint16_t>(i), 5});
  std::mt19937 rng(13);
  std::shuffle(list.begin(), list.end(), rng);
  list.push_back({150, 100000, 99, 9});  // above the curve: dropped
  uint32_t n = ConvexHull(list.data(), static_cast<uint32_t>(list.size()));
  ASSERT_EQ(n, 40u);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(list[i].param, i);
  n = Thin(list.data(), n, 32);
  ASSERT_EQ(n, 32u);
  for (uint32_t k = 0; k < 32; ++k) EXPECT_EQ(list[k].param, k * 39 / 31);

  // The staircase keeps a point above the convex hull; the hull does not.
  std::vector<BlockCandidate> steps = {{0, 1000, 0, 6}, {10, 990, 1, 8}, {20, 0, 2, 9}};
  std::vector<BlockCandidate> hull = steps;
  EXPECT_EQ(Staircase(steps.data(), 3), 3u);
  EXPECT_EQ(ConvexHull(hull.data(), 3), 2u);
  EXPECT_EQ(hull[1].param, 2);
}

// The split search (plain, SIMD and dispatched) picks what summing every
// split picks.
TEST(TwoColours, PrefixSumSearchMatchesSummingEverySplit) {
  auto reference = [](const uint8_t* s, uint8_t* lo, uint8_t* hi) {
    auto median = [&](uint32_t from, uint32_t to) {
      const uint32_t n = to - from + 1;
      return n & 1 ? s[from + n / 2] : (static_cast<uint32_t>(s[from + n / 2 - 1]) + s[from + n / 2]) >> 1;
    };
    uint32_t i = 1;
    while (i < 64 && s[i] == s[0]) ++i;
    if (i == 64) return false;
    uint32_t best = UINT32_MAX, prevLo = 256, prevHi = 256;
    for (; i < 63;) {
      const uint32_t l = median(0, i), h = median(i, 63);
      if (l != prevLo || h != prevHi) {
        prevLo = l;
        prevHi = h;
        uint32_t cost = 0;
        for (uint32_t j = 0; j < 64; ++j) cost += static_cast<uint32_t>(std::abs(static_cast<int>(j < i ? l : h) - s[j]));
        if (cost < best) {
          best = cost;
          *lo = static_cast<uint8_t>(l);
          *hi = static_cast<uint8_t>(h);
          if (cost == 0) break;
        }
      }
      ++i;
      while (i < 63 && s[i] == s[i - 1]) ++i;
    }
    return best != UINT32_MAX;
  };
  std::vector<EncoderKernelTable> tables = {PlainEncoderKernels()};
  EncoderKernelTable avx2 = PlainEncoderKernels();
  if (Avx2EncoderKernels(&avx2)) tables.push_back(avx2);
  std::mt19937 rng(22);
  for (int n = 0; n < 20000; ++n) {
    uint8_t v[64];
    const uint32_t spread = 1 + rng() % (n % 3 == 0 ? 4 : 256), base = rng() % 256;
    for (auto& x : v) x = static_cast<uint8_t>(std::min<uint32_t>(255, base + rng() % spread));
    if (n % 7 == 0) std::fill(v, v + rng() % 64, v[0]);
    if (n % 11 == 0) {  // two or three levels in any proportion, extremes included
      const uint8_t levels[3] = {static_cast<uint8_t>(rng() % 2 ? 0 : rng()), static_cast<uint8_t>(rng()),
                                 static_cast<uint8_t>(rng() % 2 ? 255 : rng())};
      const uint32_t first = rng() % 64, second = first + rng() % (65 - first);
      for (uint32_t j = 0; j < 64; ++j) v[j] = levels[j < first ? 0 : j < second ? 1 : 2];
    }
    std::sort(v, v + 64);
    uint8_t wantLo = 0, wantHi = 0;
    const bool want = reference(v, &wantLo, &wantHi);
    for (size_t t = 0; t <= tables.size(); ++t) {  // each kernel set, then the dispatched search
      uint8_t lo = 0, hi = 0;
      const bool got = t < tables.size() ? tables[t].twoColours(v, &lo, &hi) : FindTwoColours(v, &lo, &hi);
      ASSERT_EQ(got, want) << "case " << n << " kernels " << t;
      if (want) {
        ASSERT_EQ(lo, wantLo) << "case " << n << " kernels " << t;
        ASSERT_EQ(hi, wantHi) << "case " << n << " kernels " << t;
      }
    }
  }
}

// The run candidates priced from runs and group sums equal those of
// building every block: medians, raster order, segments, enlarged error;
// and the scan choice.
TEST(RunBlocks, CandidatesMatchBuildingEachBlock) {
  std::mt19937 rng(21);
  PlaneRateModel model = LumaModel();
  model.cost[kColourCost] = 900;
  model.cost[kRunCost] = 400;
  // The structured kinds reach the rarer paths: stretches of equal medians
  // longer than 16 (and one pixel over), the lone last pixel, spreads of
  // 255, dozens of tolerances.
  bool sawLastAlone = false, sawLongRepeat = false, sawTolerance255 = false;
  for (int n = 0; n < 900; ++n) {
    uint8_t area[256];
    const int kind = n % 9;
    const int dotAt = static_cast<int>(rng() % 256);
    for (int i = 0; i < 256; ++i) {
      const int x = i % 16, y = i / 16;
      int v = static_cast<int>(rng() % 256);
      if (kind == 1) v = 100 + x * 3 + y + static_cast<int>(rng() % 3);
      if (kind == 2) v = (x + y) < 16 ? 30 : 220;
      if (kind == 3) v = 60 + static_cast<int>(rng() % 2) * (x / 4) * 10;
      if (kind == 4) v = (i / 37) % 2 ? 255 : 0;
      if (kind == 5) v = rng() % 9 ? 128 : (rng() % 2 ? 0 : 255);  // flat with dots of both extremes
      if (kind == 6) v = 40 + (x / 2 + y / 2) / 3 + ((i / 2) % 8 == dotAt % 8 ? static_cast<int>(rng() % 5) : 0);
      if (kind == 7) v = 70 + 20 * static_cast<int>(rng() % 3) + static_cast<int>(rng() % 2);
      if (kind == 8) v = (x >= 14 && y >= 14) || (x / 2 + y / 2 * 8) == dotAt % 64 ? 200 : 90;
      area[i] = static_cast<uint8_t>(v);
    }
    uint8_t r[64];
    ReduceArea(area, 16, r);
    uint32_t roughest = 0, wantScan = 0;
    for (uint32_t k = 0; k < 16; ++k) {  // the smoothest scan, the first on ties
      uint32_t cost = 0;
      for (int j = 1; j < 64; ++j) {
        const int d = r[video::kRunScanTable[k][j]] - r[video::kRunScanTable[k][j - 1]];
        cost += static_cast<uint32_t>(d * d) + (d != 0);
      }
      if (k == 0 || cost < roughest) {
        roughest = cost;
        wantScan = k;
      }
    }
    ASSERT_EQ(ChooseRunScan(r), wantScan) << "case " << n;
    for (uint32_t scan : {ChooseRunScan(r), static_cast<uint32_t>(n % 16)}) {
      BlockCandidate got[256];
      const uint32_t count = RunCandidates(r, area, scan, model, got);
      uint8_t scanned[64], medians[64], raster[64];
      for (int j = 0; j < 64; ++j) scanned[j] = r[video::kRunScanTable[scan][j]];
      uint32_t tolerance = 0, k = 0;
      for (;; ++k) {
        const uint32_t next = RunMedians(scanned, tolerance, medians);
        video::ScanToRaster(scan, medians, raster);
        uint32_t error = 0;
        for (int i = 0; i < 256; ++i) {
          const int d = raster[8 * (i / 32) + (i % 16) / 2] - area[i];
          error += static_cast<uint32_t>(d * d);
        }
        RunSegment segments[64];
        bool lastAlone = false;
        const uint32_t segmentCount = CutRunSegments(medians, segments, &lastAlone);
        uint32_t bits = 1024 + (lastAlone ? model.colourCost() : 0);
        for (uint32_t g = 0; g < segmentCount; ++g) {
          bits += 256 + model.runCost() + model.colourCost() * (segments[g].repeated ? 1u : segments[g].length);
          const bool nextSame = g + 1 < segmentCount && segments[g + 1].repeated &&
                                medians[segments[g + 1].start] == medians[segments[g].start];
          sawLongRepeat |= segments[g].repeated && segments[g].length == 16 && nextSame;
        }
        sawLastAlone |= lastAlone;
        sawTolerance255 |= tolerance == 255;
        ASSERT_LT(k, count);
        EXPECT_EQ(got[k].bits, bits) << "case " << n << " tolerance " << tolerance;
        EXPECT_EQ(got[k].error, error) << "case " << n << " tolerance " << tolerance;
        EXPECT_EQ(got[k].param, scan * 256 + tolerance);
        EXPECT_EQ(got[k].type, video::kBlockRuns);
        if (next >= 256) break;
        tolerance = next;
      }
      EXPECT_EQ(count, k + 1);
    }
  }
  EXPECT_TRUE(sawLastAlone);
  EXPECT_TRUE(sawLongRepeat);
  EXPECT_TRUE(sawTolerance255);
}

TEST(RunBlocks, TolerancesRiseUntilNoSpreadEndsARun) {
  uint8_t values[64];
  for (int i = 0; i < 64; ++i) values[i] = static_cast<uint8_t>((i / 4) * 3 + (i % 2));
  uint8_t medians[64];
  uint32_t tolerance = 0, steps = 0;
  for (;;) {
    const uint32_t next = RunMedians(values, tolerance, medians);
    ++steps;
    // Runs stay within the tolerance and at most 16 long: each median is
    // within the tolerance of its value.
    for (int i = 0; i < 64; ++i) ASSERT_LE(std::abs(medians[i] - values[i]), static_cast<int>(tolerance) + 1);
    if (next >= 256) break;
    ASSERT_GT(next, tolerance);
    tolerance = next;
  }
  EXPECT_GT(steps, 2u);
  RunSegment segments[64];
  bool lastAlone = true;
  std::vector<uint8_t> runs(64, 9);
  std::fill(runs.begin() + 40, runs.end(), 200);
  EXPECT_EQ(CutRunSegments(runs.data(), segments, &lastAlone), 5u);  // 16 + 16 + 8, then 16 + 8
  EXPECT_FALSE(lastAlone);
  runs[63] = 7;  // the last pixel differs: the segments stop at 63 and it follows alone
  CutRunSegments(runs.data(), segments, &lastAlone);
  EXPECT_TRUE(lastAlone);
}

}  // namespace
}  // namespace zelk::enc
