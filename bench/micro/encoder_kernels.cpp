// Encoder kernels, plain and SIMD: 8x8 SAD, 8x8 SSD and the forward
// transform, per call.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "encoder/core/enc_kernels.h"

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

}  // namespace
