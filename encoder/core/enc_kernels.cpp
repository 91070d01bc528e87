#include "encoder/core/enc_kernels.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "codec/common/cpu_features.h"
#include "codec/video/recon_kernels.h"
#include "codec/video/reconstruct.h"
#include "encoder/core/enc_coefficients.h"
#include "encoder/core/enc_colour.h"
#include "encoder/core/enc_kernels_runs.h"
#include "encoder/core/enc_kernels_search.h"
#include "encoder/core/enc_kernels_simd.h"

namespace zelk::enc {
namespace {

uint32_t Sad8x8Plain(const uint8_t* block, const uint8_t* ref, ptrdiff_t pitch, uint32_t bound) {
  uint32_t sum = 0;
  for (int y = 0; y < 8; ++y, block += 8, ref += pitch) {
    for (int x = 0; x < 8; ++x) {
      const int d = static_cast<int>(block[x]) - static_cast<int>(ref[x]);
      sum += static_cast<uint32_t>(d < 0 ? -d : d);
    }
    if (sum > bound) return sum;  // the caller only needs to know it lost
  }
  return sum;
}

// The SAD of the block's first four rows.
uint32_t SadFirstRows(const uint8_t* block, const uint8_t* ref, ptrdiff_t pitch) {
  uint32_t sum = 0;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      const int d = static_cast<int>(block[8 * y + x]) - static_cast<int>(ref[y * pitch + x]);
      sum += static_cast<uint32_t>(d < 0 ? -d : d);
    }
  }
  return sum;
}

uint32_t MotionRowPlain(const uint8_t* block, const uint8_t* ref, ptrdiff_t pitch, uint32_t count, uint32_t first,
                        uint32_t limit) {
  bool under = false;
  for (uint32_t i = 0; i < count && !under; ++i) {
    under = SadFirstRows(block, ref + i, pitch) < limit;
  }
  if (!under) return UINT32_MAX;
  uint32_t best = UINT32_MAX, at = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = first + k < count ? first + k : first + k - count;
    const uint32_t sad = Sad8x8Plain(block, ref + i, pitch, UINT32_MAX);
    if (sad < best) {
      best = sad;
      at = i;
    }
  }
  return best * 256 + at;
}

void FullSearchPlain(const FullSearch& job, MotionBest* best) {
  SearchRowsWith(
      job,
      [&](const uint8_t* ref, uint32_t limit) {
        return MotionRowPlain(job.block, ref, job.pitch, job.count, job.first, limit);
      },
      best);
}

uint8_t MiddleOf256Plain(const uint8_t* values) {
  // Four histograms by position (at most 64 counts each: bytes hold them),
  // so that a stretch of one value (a flat area) updates four counters in
  // turn rather than waiting on one.
  alignas(64) uint8_t counts[4][256] = {};
  for (uint32_t i = 0; i < 256; i += 4) {
    ++counts[0][values[i]];
    ++counts[1][values[i + 1]];
    ++counts[2][values[i + 2]];
    ++counts[3][values[i + 3]];
  }
  uint16_t histogram[256];
  for (uint32_t v = 0; v < 256; ++v) {
    histogram[v] = static_cast<uint16_t>(counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v]);
  }
  uint32_t v = 0, below = 0;
  while (below + histogram[v] <= 127) below += histogram[v++];
  const uint32_t lower = v;  // a[127]
  if (below + histogram[v] <= 128) {
    ++v;
    while (histogram[v] == 0) ++v;
  }
  return static_cast<uint8_t>((lower + v) >> 1);  // v is a[128]
}

uint32_t SsdPlain(const uint8_t* a, const uint8_t* b, uint32_t count) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int d = static_cast<int>(a[i]) - static_cast<int>(b[i]);
    sum += static_cast<uint32_t>(d * d);
  }
  return sum;
}

// Products with the transform's multipliers (units of 1/2048), shifted
// arithmetically; 64-bit so that high-contrast blocks cannot overflow.
inline int32_t Scale(int32_t v, int32_t m) { return static_cast<int32_t>((static_cast<int64_t>(v) * m) >> 11); }

void Forward1D(int32_t* d, int stride) {
  const int32_t d0 = d[0], d1 = d[stride], d2 = d[2 * stride], d3 = d[3 * stride];
  const int32_t d4 = d[4 * stride], d5 = d[5 * stride], d6 = d[6 * stride], d7 = d[7 * stride];
  const int32_t t0 = d0 + d7, t7 = d0 - d7, t1 = d1 + d6, t6 = d1 - d6;
  const int32_t t2 = d2 + d5, t5 = d2 - d5, t3 = d3 + d4, t4 = d3 - d4;
  // Even part.
  const int32_t e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
  d[0] = e10 + e11;
  d[4 * stride] = e10 - e11;
  const int32_t z1 = Scale(e12 + e13, 1448);
  d[2 * stride] = e13 + z1;
  d[6 * stride] = e13 - z1;
  // Odd part.
  const int32_t o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
  const int32_t z5 = Scale(o10 - o12, 784);
  const int32_t z2 = Scale(o10, 1108) + z5;
  const int32_t z4 = Scale(o12, 2676) + z5;
  const int32_t z3 = Scale(o11, 1448);
  const int32_t z11 = t7 + z3, z13 = t7 - z3;
  d[5 * stride] = z13 + z2;
  d[3 * stride] = z13 - z2;
  d[1 * stride] = z11 + z4;
  d[7 * stride] = z11 - z4;
}

void ForwardTransformPlain(const int16_t* in, int32_t* out) {
  for (int i = 0; i < 64; ++i) out[i] = static_cast<int32_t>(in[i]) * 256;
  for (int row = 0; row < 8; ++row) Forward1D(out + 8 * row, 1);
  for (int column = 0; column < 8; ++column) Forward1D(out + column, 8);
}

uint32_t QuantisePlain(const int32_t* transformed, const uint32_t* reciprocal, int16_t* out) {
  for (int i = 0; i < 64; ++i) {
    int64_t v = (static_cast<int64_t>(transformed[i]) * reciprocal[i] + ((int64_t{1} << 29) - 1)) >> 30;
    v = v < -32767 ? -32767 : v > 32767 ? 32767 : v;
    out[i] = static_cast<int16_t>(v);
  }
  CoefficientSquares squares;
  SummariseCoefficients(out, &squares);
  return CountCoefficientBits(squares);
}

void Sort64Plain(const uint8_t* values, uint8_t* sorted) {
  uint8_t histogram[256] = {};
  for (int i = 0; i < 64; ++i) ++histogram[values[i]];
  uint32_t k = 0;
  for (uint32_t v = 0; v < 256; ++v) {
    for (uint32_t n = histogram[v]; n; --n) sorted[k++] = static_cast<uint8_t>(v);
  }
}

void RunScanCostsPlain(const uint8_t* values, uint32_t costs[16]) {
  for (uint32_t k = 0; k < 16; ++k) {
    const uint8_t* order = video::kRunScanTable[k];
    uint32_t cost = 0;
    for (int j = 1; j < 64; ++j) {
      const int d = static_cast<int>(values[order[j]]) - values[order[j - 1]];
      cost += static_cast<uint32_t>(d * d) + (d != 0);
    }
    costs[k] = cost;
  }
}

uint32_t TwoLevelErrorPlain(const uint8_t* values, uint32_t count, uint8_t lo, uint8_t hi) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int a = std::abs(values[i] - lo), b = std::abs(values[i] - hi);
    const int d = a < b ? a : b;
    sum += static_cast<uint32_t>(d * d);
  }
  return sum;
}

uint32_t GroupErrorPlain(const uint8_t* values, const int16_t* doubleSums, uint32_t squares) {
  int32_t sum = 0;
  for (int i = 0; i < 64; ++i) sum += values[i] * (4 * values[i] - doubleSums[i]);
  return squares + static_cast<uint32_t>(sum);
}

uint32_t PriceLevelsPlain(const LevelPricing& job, LevelPrices* out) {
  static const LevelParts parts = [] {
    const video::ReconKernels recon = video::KernelsFor(0);
    return LevelParts{QuantisePlain, recon.inverseTransform, recon.add8x8, SsdPlain, GroupErrorPlain};
  }();
  return PriceLevelsFromParts(parts, job, out);
}

// Bit j (0..62) set where sorted[j] != sorted[j + 1], and bit 63 always:
// the value runs of a sorted block end at the set bits. Eight bytes at a
// time: each byte of x ^ (x shifted by one value) is non-zero where
// neighbours differ; its top bit is gathered by the multiply.
uint64_t ValueChanges(const uint8_t* v) {
  uint64_t changes = uint64_t{1} << 63;
  if constexpr (std::endian::native == std::endian::little) {
    for (uint32_t w = 0; w < 8; ++w) {
      uint64_t here, after;
      std::memcpy(&here, v + 8 * w, 8);
      if (w < 7) {
        std::memcpy(&after, v + 8 * w + 1, 8);
      } else {
        after = here >> 8;  // the last byte has no neighbour: bit 63 is set anyway
      }
      const uint64_t x = here ^ after;
      const uint64_t nonZero = (((x & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | x) & 0x8080808080808080ull;
      changes |= ((nonZero >> 7) * 0x0102040810204080ull >> 56) << (8 * w);
    }
  } else {
    for (uint32_t j = 0; j < 63; ++j) changes |= uint64_t{v[j] != v[j + 1]} << j;
  }
  return changes;
}

// Split i (a change of value, 0 < i < 63) takes lo, the median of
// s[0..i], for the i values before it and hi, the median of s[i..63], for
// the rest. Of the i + 1 values behind lo, those before c = (i + 1) / 2 are
// at or below it and the others at or above it (values equal to lo cost
// nothing on either side), so the cost below the split is
// lo (2c - i) - 2 P[c] + P[i] with P the prefix sums; above it likewise
// with c' = (64 + i) / 2: hi (2c' - i - 64) - 2 P[c'] + P[i] + P[64]. Both
// factors of lo and hi are 0 for an even i; for an odd i they are 1 and -1.
bool TwoColoursPlain(const uint8_t* sorted, uint8_t* lo, uint8_t* hi) {
  const uint64_t changes = ValueChanges(sorted);
  // The first index after j holding a different value (64 past the end).
  auto runEnd = [changes](uint32_t j) { return j + 1 + static_cast<uint32_t>(__builtin_ctzll(changes >> j)); };
  uint32_t i = runEnd(0);
  if (i == 64) return false;
  int32_t prefix[65];
  {
    int32_t sum = 0;
    prefix[0] = 0;
    for (uint32_t j = 0; j < 64; j += 8) {
      for (uint32_t k = 0; k < 8; ++k) {
        sum += sorted[j + k];
        prefix[j + k + 1] = sum;
      }
    }
  }
  uint32_t bestCost = UINT32_MAX, prevLo = 256, prevHi = 256;
  while (i < 63) {
    const uint32_t l = (static_cast<uint32_t>(sorted[i >> 1]) + sorted[(i + 1) >> 1]) >> 1;
    const uint32_t h = (static_cast<uint32_t>(sorted[(63 + i) >> 1]) + sorted[(64 + i) >> 1]) >> 1;
    if (l != prevLo || h != prevHi) {
      prevLo = l;
      prevHi = h;
      int32_t cost = prefix[64] + 2 * (prefix[i] - prefix[(i + 1) >> 1] - prefix[(64 + i) >> 1]);
      if (i & 1) cost += static_cast<int32_t>(l) - static_cast<int32_t>(h);
      if (static_cast<uint32_t>(cost) < bestCost) {
        bestCost = static_cast<uint32_t>(cost);
        *lo = static_cast<uint8_t>(l);
        *hi = static_cast<uint8_t>(h);
        if (cost == 0) break;
      }
    }
    // Next split: the next index where the value changes.
    i = runEnd(i);
  }
  return bestCost != UINT32_MAX;
}

void SortKeysPlain(const uint64_t* keys, uint32_t count, uint64_t* sorted) {
  std::copy(keys, keys + count, sorted);
  std::sort(sorted, sorted + count);
}

EncoderKernelTable BuildTable() {
  EncoderKernelTable table = PlainEncoderKernels();
  if (cpu::Has(cpu::kSSE2)) Sse2EncoderKernels(&table);
  if (cpu::Has(cpu::kAVX2)) Avx2EncoderKernels(&table);
  if (cpu::Has(cpu::kAVX2 | cpu::kAVX512)) Avx512EncoderKernels(&table);
  return table;
}

}  // namespace

// The pixel row kernels' plain forms (also the SIMD forms' tails).
void LumaRowPlain(const uint8_t* pixels, uint32_t count, uint8_t* luma) {
  for (uint32_t x = 0; x < count; ++x, pixels += 4) luma[x] = LumaOf(pixels[2], pixels[1], pixels[0]);
}

void ColourRowPlain(const uint8_t* upper, const uint8_t* lower, uint32_t groups, uint8_t* cr, uint8_t* cb) {
  for (uint32_t k = 0; k < groups; ++k, upper += 8, lower += 8) {
    const int32_t bs = upper[0] + upper[4] + lower[0] + lower[4];
    const int32_t gs = upper[1] + upper[5] + lower[1] + lower[5];
    const int32_t rs = upper[2] + upper[6] + lower[2] + lower[6];
    cr[k] = CrOfSums(rs, gs, bs);
    cb[k] = CbOfSums(rs, gs, bs);
  }
}

uint32_t PriceLevelsFromParts(const LevelParts& parts, const LevelPricing& job, LevelPrices* out) {
  int16_t coefficients[64];
  uint8_t values[64], added[64];
  uint32_t n = 0;
  for (uint32_t q = 0; q < job.levelCount; ++q) {
    const uint32_t bits = parts.quantise(job.transformed, job.reciprocals[q], coefficients);
    if (!job.inter && bits == 4) break;  // no AC value left
    coefficients[0] = static_cast<int16_t>(std::clamp<int32_t>(coefficients[0], job.dcLow, job.dcHigh));
    parts.inverseTransform(coefficients, job.quants[q], values);
    uint32_t error;
    if (job.source == nullptr) {
      error = parts.groupError(values, job.doubleSums, job.squares);
    } else if (job.inter) {
      parts.add8x8(added, job.moved, 8, values);
      error = parts.ssd(added, job.source, 64);
    } else {
      error = parts.ssd(values, job.source, 64);
    }
    out->bits[n] = bits;
    out->errors[n] = error;
    ++n;
    if (bits == 4) break;
  }
  return n;
}

uint32_t RunCandidatesPlain(const uint8_t* reduced, const uint8_t* area, uint32_t scan, uint32_t runCost,
                            uint32_t colourCost, BlockCandidate* out) {
  return RunCandidatesWith<RanksByClearing>(reduced, area, scan, runCost, colourCost, out);
}

void SadWindow5x5Plain(const uint8_t* block, const uint8_t* ref, ptrdiff_t pitch, uint32_t sads[25]) {
  for (uint32_t dy = 0; dy < kSadWindowSpan; ++dy) {
    for (uint32_t dx = 0; dx < kSadWindowSpan; ++dx) {
      sads[kSadWindowSpan * dy + dx] = Sad8x8Plain(block, ref + dy * pitch + dx, pitch, UINT32_MAX);
    }
  }
}

EncoderKernelTable PlainEncoderKernels() {
  return EncoderKernelTable{Sad8x8Plain,        MotionRowPlain,  FullSearchPlain,    SsdPlain,
                            ForwardTransformPlain, QuantisePlain, PriceLevelsPlain, MiddleOf256Plain, Sort64Plain,
                            RunScanCostsPlain,  TwoLevelErrorPlain, GroupErrorPlain, LumaRowPlain,
                            ColourRowPlain,     TwoColoursPlain, SortKeysPlain,     RunCandidatesPlain,
                            SadWindow5x5Plain};
}

const EncoderKernelTable& EncoderKernels() {
  static const EncoderKernelTable table = BuildTable();
  return table;
}

}  // namespace zelk::enc
