// Budget allocation over the blocks of a 1280x720 frame (3600 luma and
// 1800 chroma 8x8 blocks, lower hulls of 2 to 12 points): the greedy
// purchase with its heap against the purchase by slope bands, at a budget
// that stops halfway along the hulls (Arg: the share of the hulls' extra
// bits bought, in percent).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "encoder/core/enc_analysis.h"
#include "encoder/job/enc_rate_alloc.h"
#include "encoder/job/enc_rate_bands.h"

namespace {

using zelk::enc::BlockRecord;

struct FrameRecords {
  std::vector<BlockRecord> blocks;
  uint64_t firstBits = 0, extraBits = 0;  // 1/256 bit
  FrameRecords() : blocks(5400) {
    std::mt19937 rng(7);
    for (BlockRecord& r : blocks) {
      r.hullCount = static_cast<uint8_t>(2 + rng() % 11);
      uint32_t bits = 256 * (2 + rng() % 8), error = 200000 + rng() % 400000;
      double slope = 20.0 + rng() % 2000 / 10.0;
      for (uint32_t k = 0; k < r.hullCount; ++k) {
        r.hullTypes[k] = static_cast<uint8_t>(k);
        r.hullParams[k] = static_cast<uint16_t>(k);
        r.hullBits[k] = bits;
        r.hullErrors[k] = error;
        const uint32_t step = 256 * (4 + rng() % 60);
        bits += step;
        error -= std::min<uint32_t>(error, static_cast<uint32_t>(slope * step / 256));
        slope *= 0.4 + rng() % 50 / 100.0;
      }
      firstBits += r.hullBits[0];
      extraBits += r.hullBits[r.hullCount - 1] - r.hullBits[0];
    }
  }
  uint64_t BudgetBytes(int64_t percent) const {
    return (firstBits + extraBits * static_cast<uint64_t>(percent) / 100) / 2048;
  }
};

FrameRecords& Records() {
  static FrameRecords records;
  return records;
}

template <class Allocate>
void RunAllocation(benchmark::State& state, Allocate allocate) {
  FrameRecords& f = Records();
  const std::span<BlockRecord> groups[1] = {std::span<BlockRecord>(f.blocks)};
  const uint64_t budget = f.BudgetBytes(state.range(0));
  for (auto _ : state) {
    allocate(budget, std::span<const std::span<BlockRecord>>(groups, 1));
    benchmark::DoNotOptimize(f.blocks.data());
  }
}

void BM_AllocateGreedy(benchmark::State& state) {
  RunAllocation(state, zelk::enc::AllocateGreedy<BlockRecord>);
}
BENCHMARK(BM_AllocateGreedy)->Arg(20)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_AllocateBySlopeBands(benchmark::State& state) {
  RunAllocation(state, zelk::enc::AllocateBySlopeBands<BlockRecord>);
}
BENCHMARK(BM_AllocateBySlopeBands)->Arg(20)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
