// Encoder kernels, plain and SIMD, per call: 8x8 SAD, one row of the
// motion search, 8x8 SSD, the forward transform, quantisation with its bit
// count, the 64-value sort, and the pixel conversion rows.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "encoder/core/enc_kernels.h"
#include "encoder/core/enc_quant.h"

namespace {

using zelk::enc::EncoderKernelTable;

bool Table(int which, EncoderKernelTable* t) {
  *t = zelk::enc::PlainEncoderKernels();
  if (which == 1) return zelk::enc::Sse2EncoderKernels(t);
  if (which == 2) return zelk::enc::Avx2EncoderKernels(t);
  return true;
}
const char* kNames[] = {"plain", "sse2", "avx2"};

void BM_EncoderSad8x8(benchmark::State& state) {
  EncoderKernelTable t;
  if (!Table(static_cast<int>(state.range(0)), &t)) return state.SkipWithError("not available");
  std::vector<uint8_t> block(64), plane(64 * 64);
  std::mt19937 rng(1);
  for (auto& v : block) v = static_cast<uint8_t>(rng());
  for (auto& v : plane) v = static_cast<uint8_t>(rng());
  uint32_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.sad8x8(block.data(), plane.data() + offset, 64, UINT32_MAX));
    offset = (offset + 9) & 1023;
  }
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_EncoderSad8x8)->DenseRange(0, 2);

void BM_EncoderSsd64(benchmark::State& state) {
  EncoderKernelTable t;
  if (!Table(static_cast<int>(state.range(0)), &t)) return state.SkipWithError("not available");
  std::vector<uint8_t> a(64), b(64);
  std::mt19937 rng(2);
  for (auto& v : a) v = static_cast<uint8_t>(rng());
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  for (auto _ : state) benchmark::DoNotOptimize(t.ssd(a.data(), b.data(), 64));
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_EncoderSsd64)->DenseRange(0, 2);

void BM_EncoderForwardTransform(benchmark::State& state) {
  EncoderKernelTable t;
  if (!Table(static_cast<int>(state.range(0)), &t)) return state.SkipWithError("not available");
  int16_t in[64];
  int32_t out[64];
  std::mt19937 rng(3);
  for (auto& v : in) v = static_cast<int16_t>(rng() % 256);
  for (auto _ : state) {
    t.forwardTransform(in, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_EncoderForwardTransform)->DenseRange(0, 2);

void BM_EncoderMotionRow(benchmark::State& state) {
  EncoderKernelTable t;
  if (!Table(static_cast<int>(state.range(0)), &t)) return state.SkipWithError("not available");
  std::vector<uint8_t> block(64), plane(64 * 64);
  std::mt19937 rng(4);
  for (auto& v : block) v = static_cast<uint8_t>(rng());
  for (auto& v : plane) v = static_cast<uint8_t>(rng());
  uint32_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.motionRow(block.data(), plane.data() + offset, 64, 31, 15));
    offset = (offset + 9) & 1023;
  }
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_EncoderMotionRow)->DenseRange(0, 2);

void BM_EncoderQuantise(benchmark::State& state) {
  EncoderKernelTable t;
  if (!Table(static_cast<int>(state.range(0)), &t)) return state.SkipWithError("not available");
  int16_t in[64];
  int32_t transformed[64];
  int16_t out[64];
  std::mt19937 rng(5);
  for (auto& v : in) v = static_cast<int16_t>(rng() % 256);
  t.forwardTransform(in, transformed);
  uint32_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.quantise(transformed, zelk::enc::IntraReciprocal(q), out));
    q = (q + 1) & 15;
  }
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_EncoderQuantise)->DenseRange(0, 2);

void BM_EncoderSort64(benchmark::State& state) {
  EncoderKernelTable t;
  if (!Table(static_cast<int>(state.range(0)), &t)) return state.SkipWithError("not available");
  std::vector<uint8_t> values(64 * 16);
  uint8_t sorted[64];
  std::mt19937 rng(6);
  for (auto& v : values) v = static_cast<uint8_t>(rng());
  uint32_t at = 0;
  for (auto _ : state) {
    t.sort64(values.data() + at, sorted);
    benchmark::DoNotOptimize(sorted);
    at = (at + 64) & 1023;
  }
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_EncoderSort64)->DenseRange(0, 2);

// One 1280-pixel row: luma of both rows and the colour of the 2x2 groups.
void BM_EncoderPixelRows(benchmark::State& state) {
  EncoderKernelTable t;
  if (!Table(static_cast<int>(state.range(0)), &t)) return state.SkipWithError("not available");
  constexpr uint32_t kWidth = 1280;
  std::vector<uint8_t> upper(4 * kWidth), lower(4 * kWidth), y(2 * kWidth), cr(kWidth / 2), cb(kWidth / 2);
  std::mt19937 rng(7);
  for (auto& v : upper) v = static_cast<uint8_t>(rng());
  for (auto& v : lower) v = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    t.lumaRow(upper.data(), kWidth, y.data());
    t.lumaRow(lower.data(), kWidth, y.data() + kWidth);
    t.colourRow(upper.data(), lower.data(), kWidth / 2, cr.data(), cb.data());
    benchmark::DoNotOptimize(y.data());
    benchmark::DoNotOptimize(cr.data());
  }
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_EncoderPixelRows)->DenseRange(0, 2);

// The two-colour split search over 64 sorted values, cycling through 64
// blocks: noise, narrow noise (few distinct values), two levels, gradients.
void BM_EncoderTwoColours(benchmark::State& state) {
  EncoderKernelTable t;
  if (!Table(static_cast<int>(state.range(0)), &t)) return state.SkipWithError("not available");
  std::vector<uint8_t> blocks(64 * 64);
  std::mt19937 rng(8);
  for (uint32_t b = 0; b < 64; ++b) {
    const uint32_t base = rng() % 200;
    for (uint32_t i = 0; i < 64; ++i) {
      uint32_t v = rng() % 256;
      if (b % 4 == 1) v = base + rng() % 6;
      if (b % 4 == 2) v = i < 20 + b % 24 ? base : base + 50;
      if (b % 4 == 3) v = base + i / 2;
      blocks[64 * b + i] = static_cast<uint8_t>(v);
    }
    t.sort64(&blocks[64 * b], &blocks[64 * b]);
  }
  uint32_t b = 0;
  for (auto _ : state) {
    uint8_t lo = 0, hi = 0;
    benchmark::DoNotOptimize(t.twoColours(&blocks[64 * b], &lo, &hi));
    benchmark::DoNotOptimize(lo);
    b = (b + 1) & 63;
  }
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_EncoderTwoColours)->DenseRange(0, 2);

}  // namespace
