// Encoder kernels, plain and SIMD, per call: 8x8 SAD, one row of the
// motion search, 8x8 SSD, the forward transform, quantisation with its bit
// count, the pricing of a block's quantiser levels, the 64-value sort, the
// pixel conversion rows and the sort of candidate keys.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <random>
#include <vector>

#include "codec/common/cpu_features.h"
#include "codec/video/recon_kernels.h"
#include "codec/video/reconstruct.h"
#include "encoder/core/enc_analysis.h"
#include "encoder/core/enc_kernels.h"
#include "encoder/core/enc_kernels_simd.h"
#include "encoder/core/enc_quant.h"

namespace {

using zelk::enc::EncoderKernelTable;

// Fills the table with the plain kernels, then hands it to the setter for the chosen set. A false
// result means the set is not available, which the benchmarks turn into a skip. Set 3 needs the
// AVX2 and the AVX-512 setters to succeed, applied in that order. Set 0 always succeeds.
bool Table(int which, EncoderKernelTable* t) {
  *t = zelk::enc::PlainEncoderKernels();
  if (which == 1) return zelk::enc::Sse2EncoderKernels(t);
  if (which == 2) return zelk::enc::Avx2EncoderKernels(t);
  if (which == 3) return zelk::enc::Avx2EncoderKernels(t) && zelk::enc::Avx512EncoderKernels(t);
  return true;
}
// Indexed by the same argument as Table, for the labels.
const char* kNames[] = {"plain", "sse2", "avx2", "avx512"};

void BM_EncoderSad8x8(benchmark::State& state) {
  EncoderKernelTable t;
  if (!Table(static_cast<int>(state.range(0)), &t)) return state.SkipWithError("not available");
  std::vector<uint8_t> block(64), plane(64 * 64);
  std::mt19937 rng(1);
  for (auto& v : block) v = static_cast<uint8_t>(rng());
  for (auto& v : plane) v = static_cast<uint8_t>(rng());
  uint32_t offset = 0;
  for (auto _ : state) {
    // The plane is 64 x 64 with pitch 64. Offsets stay below 1024 (the first 16 rows), so an 8x8
    // block read from any offset ends by row 23, inside the plane.
    benchmark::DoNotOptimize(t.sad8x8(block.data(), plane.data() + offset, 64, UINT32_MAX));
    // Offsets run 0, 9, 18, ... in steps of 9; after 1017 comes 1026 & 1023 = 2, so block starts
    // move across every alignment.
    offset = (offset + 9) & 1023;
  }
  state.SetLabel(kNames[state.range(0)]);
}
// Sets 0 to 2: plain, SSE2 and AVX2.
BENCHMARK(BM_EncoderSad8x8)->DenseRange(0, 2);

// The run candidates of one scaled area (every tolerance of one scan),
// plain and with the AVX-512 build; areas of gradient plus noise, which
// give dozens of tolerances.
void BM_EncoderRunCandidates(benchmark::State& state) {
  EncoderKernelTable t = zelk::enc::PlainEncoderKernels();
  // Set 1 runs the AVX-512 setter on the plain table and skips if it fails.
  if (state.range(0) == 1 && !zelk::enc::Avx512EncoderKernels(&t)) return state.SkipWithError("not available");
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> areas(64, std::vector<uint8_t>(256));
  std::vector<std::vector<uint8_t>> reduced(areas.size(), std::vector<uint8_t>(64));
  for (size_t a = 0; a < areas.size(); ++a) {
    // Each 16x16 area rises 4 per column and 2 per row from 60, plus noise of 0 to 23, so values
    // span 60 to 173.
    for (int i = 0; i < 256; ++i) areas[a][i] = static_cast<uint8_t>(60 + (i % 16) * 4 + (i / 16) * 2 + rng() % 24);
    // Each area's 64-byte reduced form is made once, before timing.
    zelk::enc::ReduceArea(areas[a].data(), 16, reduced[a].data());
  }
  // Room for 256 candidates per call.
  zelk::enc::BlockCandidate out[256];
  size_t a = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.runCandidates(reduced[a].data(), areas[a].data(), 0, 384, 900, out));
    // Cycles through the 64 areas, so successive calls see different data.
    a = (a + 1) % areas.size();
  }
  state.SetLabel(state.range(0) == 1 ? "avx512" : "plain");
}
BENCHMARK(BM_EncoderRunCandidates)->DenseRange(0, 1);

// All 25 SADs of a +-2 window (a refinement step of a motion search).
void BM_EncoderSadWindow5x5(benchmark::State& state) {
  EncoderKernelTable t;
  if (!Table(static_cast<int>(state.range(0)), &t)) return state.SkipWithError("not available");
  std::vector<uint8_t> block(64), plane(64 * 64);
  std::mt19937 rng(1);
  for (auto& v : block) v = static_cast<uint8_t>(rng());
  for (auto& v : plane) v = static_cast<uint8_t>(rng());
  // sads takes 25 results, one for each offset of the +-2 window.
  uint32_t offset = 0, sads[25];
  for (auto _ : state) {
    t.sadWindow5x5(block.data(), plane.data() + offset, 64, sads);
    benchmark::DoNotOptimize(sads);
    offset = (offset + 9) & 1023;
  }
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_EncoderSadWindow5x5)->DenseRange(0, 2);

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
  // Input values are 0 to 255.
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
    benchmark::DoNotOptimize(t.motionRow(block.data(), plane.data() + offset, 64, 31, 15, UINT32_MAX));
    offset = (offset + 9) & 1023;
  }
  state.SetLabel(kNames[state.range(0)]);
}
// This benchmark also runs set 3, AVX-512.
BENCHMARK(BM_EncoderMotionRow)->DenseRange(0, 3);

void BM_EncoderQuantise(benchmark::State& state) {
  EncoderKernelTable t;
  if (!Table(static_cast<int>(state.range(0)), &t)) return state.SkipWithError("not available");
  int16_t in[64];
  int32_t transformed[64];
  int16_t out[64];
  std::mt19937 rng(5);
  for (auto& v : in) v = static_cast<int16_t>(rng() % 256);
  // The transform runs once before timing, and every call quantises the same coefficients.
  t.forwardTransform(in, transformed);
  uint32_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.quantise(transformed, zelk::enc::IntraReciprocal(q), out));
    // q cycles 0 to 15, so each level's reciprocal table is used in turn.
    q = (q + 1) & 15;
  }
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_EncoderQuantise)->DenseRange(0, 2);

// A block's quantiser levels priced (intra 8x8, inter 8x8, area), over
// sixteen blocks of gradients with noise, so that most walks run through
// all sixteen levels. Set 0 is the plain walk, 1 the walk over single AVX2
// kernels (quantise, the decoder's inverse transform and add, SSD or group
// error) as the analysis made it before priceLevels, 2 the AVX2 and 3 the
// AVX-512 pricing.
void BM_EncoderPriceLevels(benchmark::State& state) {
  // kind is 0 intra, 1 inter or 2 area, and set is 0 to 4, matching the labels at the end.
  const int kind = static_cast<int>(state.range(0)), set = static_cast<int>(state.range(1));
  EncoderKernelTable t = zelk::enc::PlainEncoderKernels();
  // Sets 1 to 4 need AVX2; sets 3 and 4 also need AVX-512.
  if (set >= 1 && !zelk::enc::Avx2EncoderKernels(&t)) return state.SkipWithError("not available");
  if (set >= 3 && !zelk::enc::Avx512EncoderKernels(&t)) return state.SkipWithError("not available");
  zelk::enc::LevelParts parts{};
  // Only set 1 fills parts: the AVX2 quantise, SSD and group error kernels, plus the
  // reconstruction kernels picked for SSE2 with AVX2. The other sets leave parts zeroed and never
  // use it.
  if (set == 1) {
    const zelk::video::ReconKernels recon = zelk::video::KernelsFor(zelk::cpu::kSSE2 | zelk::cpu::kAVX2);
    parts = {t.quantise, recon.inverseTransform, recon.add8x8, t.ssd, t.groupError};
  }
  const uint32_t* reciprocals[2][16];
  const int32_t* quants[2][16];
  // Row 0 holds the intra tables and row 1 the inter tables, one table for each of the 16 levels.
  for (uint32_t q = 0; q < 16; ++q) {
    reciprocals[0][q] = zelk::enc::IntraReciprocal(q);
    reciprocals[1][q] = zelk::enc::InterReciprocal(q);
    quants[0][q] = zelk::video::IntraQuant(q).data();
    quants[1][q] = zelk::video::InterQuant(q).data();
  }
  // Set 4: the tables handed in with each two levels side by side.
  struct alignas(64) Paired {
    uint32_t reciprocals[8][8][16];
    int32_t quants[8][8][16];
  };
  std::vector<Paired> paired(2);
  for (int k = 0; k < 2; ++k) {
    for (uint32_t q = 0; q < 16; ++q) {
      for (uint32_t i = 0; i < 64; ++i) {
        // Each even level q and the level after it share a block. Row r holds the 8 entries of q's
        // row r followed by the 8 of q + 1's. For example, level 5 coefficient 19 lands at
        // [2][2][8 + 3] = [2][2][11].
        paired[k].reciprocals[q / 2][i / 8][(q % 2) * 8 + i % 8] = reciprocals[k][q][i];
        paired[k].quants[q / 2][i / 8][(q % 2) * 8 + i % 8] = quants[k][q][i];
      }
    }
  }
  // Per-block inputs, made once before timing.
  struct Block {
    uint8_t source[64], moved[64];
    int16_t doubleSums[64];
    uint32_t squares = 0;
    int32_t transformed[64];
  };
  std::vector<Block> blocks(16);
  std::mt19937 rng(8);
  for (Block& b : blocks) {
    // Gradient slopes dx and dy range from -6 to 6, and the base from 60 to 179.
    const int dx = static_cast<int>(rng() % 13) - 6, dy = static_cast<int>(rng() % 13) - 6, at = 60 + rng() % 120;
    for (int i = 0; i < 64; ++i) {
      b.source[i] = static_cast<uint8_t>(std::clamp(at + dx * (i % 8) + dy * (i / 8) + static_cast<int>(rng() % 17) - 8, 0, 255));
      // The moved copy differs from the source by at most 4 per pixel, clamped to a byte.
      b.moved[i] = static_cast<uint8_t>(std::clamp(b.source[i] + static_cast<int>(rng() % 9) - 4, 0, 255));
      const int p = b.source[i];
      b.doubleSums[i] = static_cast<int16_t>(8 * p);
      // A pixel of 100 gives a doubleSums entry of 800 and adds 40,000 to squares. Even 64 pixels
      // of 255 total 16,646,400, far below 2^32.
      b.squares += static_cast<uint32_t>(4 * p * p);
    }
    int16_t in[64];
    // Inter blocks transform the difference between source and moved; intra and area blocks
    // transform the source.
    for (int i = 0; i < 64; ++i) in[i] = static_cast<int16_t>(kind == 1 ? b.source[i] - b.moved[i] : b.source[i]);
    t.forwardTransform(in, b.transformed);
  }
  // Only kind 1 uses the inter tables; area pricing uses the intra tables.
  const int inter = kind == 1 ? 1 : 0;
  uint64_t levels = 0;
  uint32_t n = 0;
  zelk::enc::LevelPrices prices;
  for (auto _ : state) {
    // n++ & 15 cycles through the 16 blocks.
    const Block& b = blocks[n++ & 15];
    // Inter blocks get a DC range symmetric about zero, while intra and area blocks get one from
    // 0. Area pricing passes no source. The paired tables go in only for set 4, as pointers to
    // their first entries.
    const zelk::enc::LevelPricing job{b.transformed, reciprocals[inter], quants[inter],
                                      inter ? -zelk::enc::kInterDcLimit : 0,
                                      inter ? zelk::enc::kInterDcLimit : zelk::enc::kIntraDcLimit, inter != 0, b.moved,
                                      kind == 2 ? nullptr : b.source, b.doubleSums, b.squares, 16,
                                      set == 4 ? paired[inter].reciprocals[0][0] : nullptr,
                                      set == 4 ? paired[inter].quants[0][0] : nullptr};
    // Set 1 prices through the single part kernels, and the other sets through the table's
    // priceLevels. Each call's returned count is summed.
    levels += set == 1 ? zelk::enc::PriceLevelsFromParts(parts, job, &prices) : t.priceLevels(job, &prices);
    benchmark::DoNotOptimize(prices);
  }
  // The summed counts averaged over the calls.
  state.counters["levels/call"] = static_cast<double>(levels) / static_cast<double>(state.iterations());
  static const char* const kKinds[] = {"intra", "inter", "area"};
  static const char* const kSets[] = {"plain", "avx2 single kernels", "avx2", "avx512", "avx512, paired tables"};
  state.SetLabel(std::string(kKinds[kind]) + ", " + kSets[set]);
}
// 3 kinds x 5 sets = 15 runs.
BENCHMARK(BM_EncoderPriceLevels)->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4}});

void BM_EncoderSort64(benchmark::State& state) {
  EncoderKernelTable t;
  if (!Table(static_cast<int>(state.range(0)), &t)) return state.SkipWithError("not available");
  // 16 blocks of 64 random bytes. at advances by 64 and wraps at 1024, so it visits each block in
  // turn.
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
BENCHMARK(BM_EncoderSort64)->DenseRange(0, 3);

// The sort of a candidate list's keys (bits, error, position): lists of
// 8x8 blocks hold about 30 candidates, built as a few monotone stretches
// (quantiser levels in order), which the keys here imitate.
void BM_EncoderSortKeys(benchmark::State& state) {
  EncoderKernelTable t;
  if (!Table(static_cast<int>(state.range(0)), &t)) return state.SkipWithError("not available");
  // Lists hold 12, 30, 33 or 64 keys, and sorted is sized by kSortKeysMax, which must hold the
  // longest of them.
  const uint32_t count = static_cast<uint32_t>(state.range(1));
  std::mt19937 rng(13);
  std::vector<std::vector<uint64_t>> lists(32, std::vector<uint64_t>(count));
  for (auto& keys : lists) {
    for (uint32_t i = 0; i < count; ++i) {
      // Bits rise with i % 16 while error falls, giving runs of up to 16 monotone keys. Bits stay
      // below 14,200 and error below 40,500.
      const uint64_t bits = (i % 16) * 900 + rng() % 700, error = 40000 / (1 + i % 16) + rng() % 500;
      // Bits sit above bit 43, error in bits 11 to 42 and the position in the low 11 bits. Sorting
      // the plain integers therefore orders by bits, then error, then position.
      keys[i] = bits << 43 | error << 11 | i;
    }
  }
  uint64_t sorted[zelk::enc::kSortKeysMax];
  size_t at = 0;
  for (auto _ : state) {
    t.sortKeys(lists[at].data(), count, sorted);
    benchmark::DoNotOptimize(sorted);
    at = (at + 1) % lists.size();
  }
  state.SetLabel(kNames[state.range(0)]);
}
// Sets 2 and 3 only (AVX2, AVX-512), each with four list lengths.
BENCHMARK(BM_EncoderSortKeys)->ArgsProduct({{2, 3}, {12, 30, 33, 64}});

// One 1280-pixel row: luma of both rows and the colour of the 2x2 groups.
void BM_EncoderPixelRows(benchmark::State& state) {
  EncoderKernelTable t;
  if (!Table(static_cast<int>(state.range(0)), &t)) return state.SkipWithError("not available");
  constexpr uint32_t kWidth = 1280;
  // upper and lower hold 4 bytes per pixel. y holds both luma rows one after the other, and cr and
  // cb hold one value per 2x2 group: 640 each.
  std::vector<uint8_t> upper(4 * kWidth), lower(4 * kWidth), y(2 * kWidth), cr(kWidth / 2), cb(kWidth / 2);
  std::mt19937 rng(7);
  for (auto& v : upper) v = static_cast<uint8_t>(rng());
  for (auto& v : lower) v = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    t.lumaRow(upper.data(), kWidth, y.data());
    t.lumaRow(lower.data(), kWidth, y.data() + kWidth);
    // One call covers both input rows and all 640 groups.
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
      // Kinds by b % 4: 0 full-range noise, 1 narrow noise of 6 values above base, 2 two levels
      // (base for the first 20 + b % 24 values, then base + 50), and 3 a gradient rising 1 every 2
      // values.
      if (b % 4 == 1) v = base + rng() % 6;
      if (b % 4 == 2) v = i < 20 + b % 24 ? base : base + 50;
      if (b % 4 == 3) v = base + i / 2;
      blocks[64 * b + i] = static_cast<uint8_t>(v);
    }
    // Each block is sorted in place before timing, since the split search works on sorted values.
    t.sort64(&blocks[64 * b], &blocks[64 * b]);
  }
  uint32_t b = 0;
  for (auto _ : state) {
    uint8_t lo = 0, hi = 0;
    benchmark::DoNotOptimize(t.twoColours(&blocks[64 * b], &lo, &hi));
    benchmark::DoNotOptimize(lo);
    // & 63 cycles through the 64 blocks.
    b = (b + 1) & 63;
  }
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_EncoderTwoColours)->DenseRange(0, 2);

}  // namespace
