// Encoder analysis speed per megapixel of plane: motion search, 8x8 block
// analysis (key and delta) and 16x16 area analysis, with the kernels the
// processor offers. Pictures are patches of flat, gradient, edge and noise
// content so every candidate kind does its work.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "encoder/core/enc_analysis.h"
#include "encoder/core/enc_rate_model.h"

namespace {

using zelk::enc::BlockRecord;
using zelk::enc::PlaneView;

// 1024 x 512 is 524,288 pixels. Both sides are multiples of 16, so the grids fit exactly: 128 x 64
// blocks of 8x8 and 64 x 32 areas of 16x16.
constexpr uint32_t kWidth = 1024, kHeight = 512;  // half a megapixel

// The source is built one 8x8 patch at a time. Each patch is one of four kinds picked at random:
// flat at a, a diagonal gradient, an edge along the anti-diagonal, or a plus noise of 0 to 23.
struct Frames {
  std::vector<uint8_t> source, reference;
  zelk::enc::PlaneRateModel model;
  Frames() : source(size_t{kWidth} * kHeight), reference(source.size()) {
    std::mt19937 rng(42);
    for (uint32_t by = 0; by < kHeight; by += 8) {
      for (uint32_t bx = 0; bx < kWidth; bx += 8) {
        const uint32_t kind = rng() % 4, a = rng() % 256, b = rng() % 256;
        for (uint32_t y = 0; y < 8; ++y) {
          for (uint32_t x = 0; x < 8; ++x) {
            uint32_t v = a;
            // The gradient climbs 3 per step of x + y when b > a, else 1.
            if (kind == 1) v = a + (x + y) * (b > a ? 3 : 1);
            // Pixels with x + y below 8 (above the anti-diagonal) take a; the rest take b.
            if (kind == 2) v = x + y < 8 ? a : b;
            if (kind == 3) v = a + rng() % 24;
            source[size_t{by + y} * kWidth + bx + x] = static_cast<uint8_t>(v);
          }
        }
      }
    }
    // The reference: the picture moved by (2, -1) with a few changed pixels.
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        // Reference pixel (x, y) copies source pixel (x + 2, y - 1), clamped at the right and top
        // edges. One pixel in 16 (rng() % 16 == 0) gets a random byte instead.
        const uint32_t sx = std::min(kWidth - 1, x + 2), sy = y ? y - 1 : 0;
        reference[size_t{y} * kWidth + x] = rng() % 16 ? source[size_t{sy} * kWidth + sx] : static_cast<uint8_t>(rng());
      }
    }
    // The model starts from the luma defaults with its colour cost entry replaced.
    zelk::enc::InitRateModel(model, zelk::enc::PlaneKind::kLuma);
    model.cost[zelk::enc::kColourCost] = 1100;
  }
  PlaneView Source() const { return PlaneView{source.data(), kWidth, kWidth, kHeight}; }
  PlaneView Reference() const { return PlaneView{reference.data(), kWidth, kWidth, kHeight}; }
};

// Built once on first use and shared by every benchmark, so setup is never timed.
const Frames& TestFrames() {
  static const Frames frames;
  return frames;
}

void SetMegapixels(benchmark::State& state) {
  // Each iteration covers 0.524288 megapixels, and kIsRate divides the total by elapsed seconds.
  state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6 * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}

void BM_EncoderMotionSearch(benchmark::State& state) {
  const Frames& f = TestFrames();
  // One record per 8x8 block: 128 x 64 = 8192.
  std::vector<BlockRecord> blocks(size_t{kWidth / 8} * (kHeight / 8));
  for (auto _ : state) {
    zelk::enc::SearchPlaneMotion(f.Source(), f.Reference(), blocks.data());
    benchmark::DoNotOptimize(blocks.data());
  }
  SetMegapixels(state);
}
BENCHMARK(BM_EncoderMotionSearch)->Unit(benchmark::kMillisecond);

void BM_EncoderAnalyse8x8(benchmark::State& state) {
  const Frames& f = TestFrames();
  const bool key = state.range(0) != 0;
  std::vector<BlockRecord> blocks(size_t{kWidth / 8} * (kHeight / 8));
  // Delta analysis works from motion results, so the motion search fills the records once before
  // timing. Key analysis skips this step.
  if (!key) zelk::enc::SearchPlaneMotion(f.Source(), f.Reference(), blocks.data());
  for (auto _ : state) {
    zelk::enc::AnalysePlaneBlocks(f.Source(), f.Reference(), key, f.model, blocks.data());
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetLabel(key ? "key" : "delta");
  SetMegapixels(state);
}
BENCHMARK(BM_EncoderAnalyse8x8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_EncoderAnalyse16x16(benchmark::State& state) {
  const Frames& f = TestFrames();
  const bool key = state.range(0) != 0;
  // One record per 16x16 area: 64 x 32 = 2048. No motion search runs first for areas.
  std::vector<BlockRecord> areas(size_t{kWidth / 16} * (kHeight / 16));
  for (auto _ : state) {
    zelk::enc::AnalysePlaneAreas(f.Source(), f.Reference(), key, f.model, areas.data());
    benchmark::DoNotOptimize(areas.data());
  }
  state.SetLabel(key ? "key" : "delta");
  SetMegapixels(state);
}
BENCHMARK(BM_EncoderAnalyse16x16)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
