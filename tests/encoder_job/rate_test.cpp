// Rate control: the greedy allocation and the frame budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <span>
#include <vector>

#include "encoder/job/enc_rate.h"
#include "encoder/job/enc_rate_alloc.h"
#include "encoder/job/enc_rate_bands.h"
#include "tests/encoder_job/job_test_support.h"

namespace zelk::enc {
namespace {

struct Hull {
  uint8_t hullCount = 0;
  uint8_t hullTypes[4] = {};
  uint16_t hullParams[4] = {};
  uint32_t hullBits[4] = {};
  uint32_t hullErrors[4] = {};
  uint8_t chosenIndex = 0;
  uint32_t step = 0;
  uint8_t chosenType = 0;
  uint16_t chosenParam = 0;
  uint32_t chosenBits = 0, chosenError = 0;
};

Hull MakeHull(std::initializer_list<std::pair<uint32_t, uint32_t>> points) {
  Hull h;
  for (auto [bits, error] : points) {
    h.hullTypes[h.hullCount] = h.hullCount;
    h.hullBits[h.hullCount] = bits;
    h.hullErrors[h.hullCount] = error;
    ++h.hullCount;
  }
  return h;
}

// The greedy purchase, or with `inBands` the purchase by slope bands.
std::vector<uint32_t> Allocate(std::vector<Hull>& hulls, uint64_t budgetBytes, bool inBands = false) {
  const std::span<Hull> groups[1] = {std::span<Hull>(hulls)};
  const std::span<const std::span<Hull>> all(groups, 1);
  if (inBands) {
    AllocateBySlopeBands<Hull>(budgetBytes, all);
  } else {
    AllocateGreedy<Hull>(budgetBytes, all);
  }
  std::vector<uint32_t> chosen;
  for (const Hull& h : hulls) chosen.push_back(h.chosenIndex);
  return chosen;
}

// Both purchases on three small hulls. The two steps of slope 500 / 2048
// share a slope band: the greedy purchase takes the most recently inserted
// first, the bands take them in record order.
TEST(Allocation, Cases) {
  struct Case {
    const char* what;
    uint64_t budgetBytes;
    std::vector<uint32_t> greedy, inBands;
  };
  // Budgets in bytes; one byte is 2048 units. Both first points cost 2048.
  const Case cases[] = {
      {"no budget: first points only", 0, {0, 0, 0}, {0, 0, 0}},
      {"one byte left after the first points buys the steepest step", 2, {0, 1, 0}, {0, 1, 0}},
      {"equal slopes", 3, {0, 1, 1}, {1, 1, 0}},
      {"the last step may overshoot", 4, {1, 1, 1}, {1, 1, 1}},
      {"a budget past every step walks every hull to its end", 40, {1, 2, 1}, {1, 2, 1}},
      {"unlimited budget walks every hull to its end", uint64_t{1} << 20, {1, 2, 1}, {1, 2, 1}},
  };
  for (const Case& c : cases) {
    for (const bool inBands : {false, true}) {
      std::vector<Hull> hulls = {MakeHull({{2048, 1000}, {4096, 500}}),           // slope 500 / 2048
                                 MakeHull({{0, 3000}, {2048, 1000}, {6144, 900}}),  // 2000 / 2048, then 100 / 4096
                                 MakeHull({{0, 800}, {2048, 300}})};                // 500 / 2048, after the first
      EXPECT_EQ(Allocate(hulls, c.budgetBytes, inBands), inBands ? c.inBands : c.greedy) << c.what << " " << inBands;
      for (const Hull& h : hulls) {
        EXPECT_EQ(h.chosenBits, h.hullBits[h.chosenIndex]);
        EXPECT_EQ(h.chosenError, h.hullErrors[h.chosenIndex]);
      }
    }
  }
}

// The heap takes the steps in the order of a search tree keyed by slope in
// which equal slopes queue behind those present and the largest is taken
// from the back: random hulls with many equal slopes, every budget size.
TEST(GreedyAllocation, MatchesTheSearchTreeOrder) {
  auto reference = [](std::vector<Hull>& hulls, uint64_t budgetBytes) {
    int64_t remaining = static_cast<int64_t>(budgetBytes) * 2048;
    std::multimap<double, Hull*> queue;
    auto push = [&](Hull& h) {
      const uint32_t k = h.chosenIndex;
      h.step = h.hullBits[k + 1] - h.hullBits[k];
      const double gain = static_cast<double>(h.hullErrors[k]) - static_cast<double>(h.hullErrors[k + 1]);
      queue.emplace(h.step != 0 ? gain / h.step : gain * 2.0e9, &h);
    };
    for (Hull& h : hulls) {
      h.chosenIndex = 0;
      remaining -= h.hullBits[0];
      if (h.hullCount >= 2) push(h);
    }
    while (remaining > 0 && !queue.empty()) {
      auto top = std::prev(queue.end());
      Hull& h = *top->second;
      queue.erase(top);
      ++h.chosenIndex;
      remaining -= h.step;
      if (h.chosenIndex + 1u < h.hullCount) push(h);
    }
    std::vector<uint32_t> chosen;
    for (const Hull& h : hulls) chosen.push_back(h.chosenIndex);
    return chosen;
  };
  std::mt19937 rng(31);
  for (int n = 0; n < 300; ++n) {
    std::vector<Hull> hulls(1 + rng() % 200);
    for (Hull& h : hulls) {
      h.hullCount = static_cast<uint8_t>(1 + rng() % 4);
      uint32_t bits = rng() % 3 * 1024, error = 4000 + rng() % 4000;
      for (uint32_t i = 0; i < h.hullCount; ++i) {
        h.hullBits[i] = bits;
        h.hullErrors[i] = error;
        bits += (1 + rng() % 4) * 512;  // steps of few sizes and gains: many equal slopes
        error -= std::min<uint32_t>(error, (1 + rng() % 4) * 256);
      }
    }
    const uint64_t budget = rng() % (hulls.size() * 3 + 1);
    std::vector<Hull> copy = hulls;
    ASSERT_EQ(Allocate(hulls, budget), reference(copy, budget)) << "case " << n;
  }
}

// Random lower hulls (slopes falling along each), many of them sharing
// slopes: the purchase is that of buying every step in the order (band
// from the steepest, record, step) while budget is left; and where no two
// steps share a band it is exactly the greedy purchase.
TEST(SlopeBandAllocation, BuysBandsSteepestFirstAndRecordsInOrder) {
  auto reference = [](std::vector<Hull>& hulls, uint64_t budgetBytes) {
    int64_t remaining = static_cast<int64_t>(budgetBytes) * 2048;
    struct Step {
      uint32_t band, record, k;
    };
    std::vector<Step> steps;
    for (uint32_t r = 0; r < hulls.size(); ++r) {
      Hull& h = hulls[r];
      h.chosenIndex = 0;
      remaining -= h.hullBits[0];
      for (uint32_t k = 0; k + 1 < h.hullCount; ++k) {
        steps.push_back({SlopeBand(h.hullErrors[k], h.hullErrors[k + 1], h.hullBits[k + 1] - h.hullBits[k]), r, k});
      }
    }
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.band > b.band; });
    for (const Step& s : steps) {
      if (remaining <= 0) break;
      Hull& h = hulls[s.record];
      EXPECT_EQ(h.chosenIndex, s.k);  // a hull's steps come in its order
      remaining -= h.hullBits[s.k + 1] - h.hullBits[s.k];
      h.chosenIndex = static_cast<uint8_t>(s.k + 1);
    }
    std::vector<uint32_t> chosen;
    for (const Hull& h : hulls) chosen.push_back(h.chosenIndex);
    return chosen;
  };
  std::mt19937 rng(47);
  for (int n = 0; n < 300; ++n) {
    const bool shared = n % 2 == 0;  // slopes from a few values, or spread out
    std::vector<Hull> hulls(1 + rng() % 200);
    for (Hull& h : hulls) {
      h.hullCount = static_cast<uint8_t>(1 + rng() % 4);
      uint32_t bits = rng() % 3 * 1024, error = 2000000;
      double slope = shared ? 64.0 * (1 + rng() % 3) : 1.0 + rng() % 100000 / 1000.0;
      for (uint32_t i = 0; i < h.hullCount; ++i) {
        h.hullBits[i] = bits;
        h.hullErrors[i] = error;
        const uint32_t step = (1 + rng() % 4) * 512;
        bits += step;
        error -= static_cast<uint32_t>(slope * step);
        slope /= shared ? 2.0 : 1.1 + rng() % 100 / 100.0;
      }
    }
    const uint64_t budget = rng() % (hulls.size() * 3 + 1);
    std::vector<Hull> copy = hulls;
    ASSERT_EQ(Allocate(hulls, budget, true), reference(copy, budget)) << "case " << n;
    if (!shared) {
      std::vector<uint32_t> bands;
      for (const Hull& h : copy) {
        for (uint32_t k = 0; k + 1 < h.hullCount; ++k) {
          bands.push_back(SlopeBand(h.hullErrors[k], h.hullErrors[k + 1], h.hullBits[k + 1] - h.hullBits[k]));
        }
      }
      std::sort(bands.begin(), bands.end());
      if (std::adjacent_find(bands.begin(), bands.end()) == bands.end()) {
        copy = hulls;
        ASSERT_EQ(Allocate(hulls, budget, true), Allocate(copy, budget)) << "case " << n;
      }
    }
  }
}

class BudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job_ = ZelkMake(dir_.File("b.zlk").c_str(), 4 * 64, 64, 48, 8, 0, 0, 30, 1, 0, nullptr, 4, nullptr);
    ASSERT_NE(job_, nullptr);
    state_ = StateOf(job_);
    px_ = testing::PatternFrame(64, 48, 0);
  }
  void TearDown() override { ZelkMakeClose(job_, 1); }
  testing::ScratchDir dir_;
  EncoderJob* job_ = nullptr;
  JobState* state_ = nullptr;
  std::vector<uint8_t> px_;
};

TEST_F(BudgetTest, SingleFrameGetsTheWholePoolWithinFloorAndMaximum) {
  ZelkMakePutVideo(job_, 0, 0, 1, px_.data());  // queued, not compressed (look-ahead 4)
  ASSERT_EQ(state_->queued, 1u);
  struct Case {
    int32_t bank;
    uint32_t target, maximum, want;
  };
  // Floor: Y 64x48 has 48 + 12 blocks, colour 32x24 has 12 + 3 each; the
  // starting type costs 17 * 256 / 10 = 435 and 12 * 256 / 10 = 307 give
  // (435 * 60 + 2 * 307 * 15) * 2 / 2048 = 34 bytes.
  const Case cases[] = {{0, 5000, 100000, 5000}, {300, 5000, 100000, 5300}, {-4990, 5000, 100000, 500},
                        {0, 5000, 1000, 1000},   {0, 10, 100000, 34},      {0, 10, 20, 20}};
  for (const Case& c : cases) {
    InitRateModel(state_->rateModels[kJobY], PlaneKind::kLuma);
    InitRateModel(state_->rateModels[kJobCr], PlaneKind::kChroma);
    InitRateModel(state_->rateModels[kJobCb], PlaneKind::kChroma);
    state_->bank = c.bank;
    state_->targets[0] = c.target;
    state_->maxima[0] = c.maximum;
    StartBatch(*state_);
    EXPECT_EQ(FrameBudget(*state_, 0), c.want) << c.bank << " " << c.target << " " << c.maximum;
  }
}

// A delta frame with nothing changed beside one that changes: the changed
// frame's share is the whole pool; the unchanged one keeps the floors, which
// the improved decisions lower to a hundredth of the target.
TEST_F(BudgetTest, UnchangedDeltaFrameKeepsOnlyASmallFloorUnderTheImprovedDecisions) {
  ZelkMakePutVideo(job_, 0, 0, 0, px_.data());
  ZelkMakePutVideo(job_, 0, 0, 0, px_.data());
  ASSERT_EQ(state_->queued, 2u);
  struct Case {
    uint32_t tuning, unchangedBudget;
  };
  for (const Case& c : {Case{ZELK_TUNING_DOCUMENTED, 500}, Case{ZELK_TUNING_IMPROVED, 50}}) {
    ZelkMakeSetTuning(job_, c.tuning);
    for (int p = 0; p < 3; ++p) InitRateModel(state_->rateModels[p], p == 0 ? PlaneKind::kLuma : PlaneKind::kChroma);
    state_->bank = 0;
    for (uint32_t slot = 0; slot < 2; ++slot) {
      state_->keyFlags[slot] = 0;
      state_->targets[slot] = 5000;
      state_->maxima[slot] = 100000;
    }
    state_->frameComplexity[0] = 0;
    state_->frameComplexity[1] = 1000;
    StartBatch(*state_);
    EXPECT_EQ(FrameBudget(*state_, 0), c.unchangedBudget) << c.tuning;
    EXPECT_EQ(FrameBudget(*state_, 1), 10000u) << c.tuning;
  }
}

TEST_F(BudgetTest, KeyComplexityIsHalfAgainTheEntropySum) {
  ZelkMakePutVideo(job_, 0, 0, 1, px_.data());
  uint8_t* const* planes = state_->queuePlanes[0];
  const uint32_t key = FrameComplexity(*state_, planes, state_->previousSource, true);
  uint32_t sum = 0;
  for (int p = 0; p < 3; ++p) {
    uint32_t histogram[256] = {};
    const size_t n = size_t{state_->PlaneWidth(p)} * state_->PlaneHeight(p);
    for (size_t i = 0; i < n; ++i) ++histogram[planes[p][i]];
    sum += EntropySize(histogram, 256);
  }
  EXPECT_GT(sum, 0u);
  EXPECT_EQ(key, sum * 3 / 2);
  // A delta frame against itself has nothing that changed.
  EXPECT_EQ(FrameComplexity(*state_, planes, planes, false), 0u);
}

// A delta frame counts the pixels that moved by more than 2 from the
// previous source, wherever they sit among still stretches (including the
// last pixels of a plane, past any whole stretch of 32).
TEST_F(BudgetTest, DeltaComplexityCountsPixelsThatMovedByMoreThanTwo) {
  ZelkMakePutVideo(job_, 0, 0, 1, px_.data());
  uint8_t* const* planes = state_->queuePlanes[0];
  std::vector<std::vector<uint8_t>> before(3);
  uint8_t* previous[kJobPlaneCount] = {};
  uint32_t want = 0;
  uint32_t seed = 7;
  for (int p = 0; p < 3; ++p) {
    const size_t n = size_t{state_->PlaneWidth(p)} * state_->PlaneHeight(p);
    before[p].assign(planes[p], planes[p] + n);
    uint32_t histogram[256] = {};
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      const uint32_t r = (seed >> 16) % 97;
      // Mostly still; now and then off by 2 (not counted) or 3 and more.
      const int change = r == 0 ? 3 : r == 1 ? -2 : r == 2 ? 40 : (i + 1 == n ? -5 : 0);
      before[p][i] = static_cast<uint8_t>(planes[p][i] - change);
      if (change > 2 || change < -2) ++histogram[planes[p][i]];
    }
    previous[p] = before[p].data();
    want += EntropySize(histogram, 256);
  }
  EXPECT_GT(want, 0u);
  EXPECT_EQ(FrameComplexity(*state_, planes, previous, false), want);
}

}  // namespace
}  // namespace zelk::enc
