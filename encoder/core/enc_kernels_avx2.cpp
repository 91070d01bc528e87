// AVX2 quantisation with its bit count, and the per-level transform pricing
// that keeps a level's quantised block, its reconstruction and its error in
// registers. Compiled with -mavx2 and only called when the processor mask
// has AVX2; this file defines no inline function shared with other files,
// so nothing compiled for AVX2 can stand in for baseline code.

#include "codec/video/transform_avx2.h"
#include "codec/video/transform_simd.h"
#include "encoder/core/enc_kernels_simd.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace zelk::enc {
namespace {

// Eight quantised values of one row (cOdd: the odd lanes of c moved down):
// the 64-bit products of the even and the odd lanes, biased and shifted. A
// logical shift leaves the low 32 bits of the arithmetic one, and the
// quotient fits in them; for the odd lanes a left shift by 2 puts the same
// bits in the high 32.
inline __m256i QuantiseRow(__m256i c, __m256i cOdd, __m256i r) {
  const __m256i bias = _mm256_set1_epi64x((int64_t{1} << 29) - 1);
  const __m256i even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(c, r), bias), 30);
  const __m256i odd = _mm256_slli_epi64(_mm256_add_epi64(_mm256_mul_epi32(cOdd, _mm256_srli_epi64(r, 32)), bias), 2);
  const __m256i v = _mm256_blend_epi32(even, odd, 0xAA);
  return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_set1_epi32(-32767)), _mm256_set1_epi32(32767));
}

// Sum of the eight lanes.
inline uint32_t HorizontalSum(__m256i v) {
  __m128i t = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  t = _mm_add_epi32(t, _mm_srli_si128(t, 8));
  t = _mm_add_epi32(t, _mm_srli_si128(t, 4));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(t));
}

// Bit lengths of eight non-negative 32-bit values below 2^24: the exponent
// of their float form, less 126 (0 stays 0).
inline __m256i BitLengths(__m256i v) {
  const __m256i exponent = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(v)), 23);
  return _mm256_max_epi32(_mm256_sub_epi32(exponent, _mm256_set1_epi32(126)), _mm256_setzero_si256());
}

// Of a row pair, each 2x2 square's largest value in the even lanes.
inline __m256i SquareLargest(__m256i upper, __m256i lower) {
  const __m256i rows = _mm256_max_epi32(upper, lower);
  return _mm256_max_epi32(rows, _mm256_srli_epi64(rows, 32));
}

// The bits CountCoefficientBits gives for eight quantised rows (raster, the
// DC in lane 0 of row 0, which is left out):
//   4 + 6 P + NZ + sum over the three group quadrants' squares ([L > 0] + 3 L)
//   + per span ([T > 0] + 4 T + [G > 0] + 3 G),
// summed in vector lanes. Every term but the 4 is 0 when no AC value is
// left.
inline uint32_t CoefficientBits(const __m256i v[8]) {
  const __m256i one = _mm256_set1_epi32(1), zero = _mm256_setzero_si256();
  __m256i magnitude[8];
  for (int i = 0; i < 8; ++i) magnitude[i] = _mm256_abs_epi32(v[i]);
  magnitude[0] = _mm256_blend_epi32(magnitude[0], zero, 1);
  __m256i sum = _mm256_min_epi32(magnitude[0], one);
  for (int i = 1; i < 8; ++i) sum = _mm256_add_epi32(sum, _mm256_min_epi32(magnitude[i], one));
  // Square lengths of row pairs 0 and 1 (top) and 2 and 3 (bottom): lane
  // 2c holds column pair c of the upper row pair, lane 2c + 1 of the lower.
  auto lengths = [&](int pair) {
    const __m256i upper = SquareLargest(magnitude[2 * pair], magnitude[2 * pair + 1]);
    const __m256i lower = SquareLargest(magnitude[2 * pair + 2], magnitude[2 * pair + 3]);
    return BitLengths(_mm256_blend_epi32(upper, _mm256_slli_epi64(lower, 32), 0xAA));
  };
  const __m256i top = lengths(0), bottom = lengths(2);
  // The group quadrants' squares: column pairs 2 and 3 of the top, all of
  // the bottom.
  auto weight = [&](__m256i l) {
    return _mm256_add_epi32(_mm256_add_epi32(l, _mm256_add_epi32(l, l)), _mm256_min_epi32(l, one));
  };
  sum = _mm256_add_epi32(sum, _mm256_add_epi32(_mm256_blend_epi32(zero, weight(top), 0xF0), weight(bottom)));
  // Quadrant maxima in every lane of each 128-bit half: top left, top
  // right; bottom left, bottom right.
  __m256i upperQuadrants = _mm256_max_epi32(top, _mm256_shuffle_epi32(top, 0x4E));
  upperQuadrants = _mm256_max_epi32(upperQuadrants, _mm256_shuffle_epi32(upperQuadrants, 0xB1));
  __m256i lowerQuadrants = _mm256_max_epi32(bottom, _mm256_shuffle_epi32(bottom, 0x4E));
  lowerQuadrants = _mm256_max_epi32(lowerQuadrants, _mm256_shuffle_epi32(lowerQuadrants, 0xB1));
  const __m256i largest = _mm256_max_epi32(upperQuadrants, lowerQuadrants);
  const uint32_t passes = static_cast<uint32_t>(_mm_cvtsi128_si32(
      _mm_max_epi32(_mm256_castsi256_si128(largest), _mm256_extracti128_si256(largest, 1))));
  // Spans in lanes 0, 4 and 5: the groups top right, bottom left, bottom
  // right and their first squares, cells 1 (top lane 2), 4 (top lane 1)
  // and 5 (top lane 3).
  const __m256i spanLanes = _mm256_setr_epi32(-1, 0, 0, 0, -1, -1, 0, 0);
  const __m256i g = _mm256_and_si256(
      _mm256_blend_epi32(_mm256_permute2x128_si256(upperQuadrants, lowerQuadrants, 0x21), lowerQuadrants, 0x20),
      spanLanes);
  const __m256i first =
      _mm256_and_si256(_mm256_permutevar8x32_epi32(top, _mm256_setr_epi32(2, 0, 0, 0, 1, 3, 0, 0)), spanLanes);
  const __m256i t = _mm256_max_epi32(first, g);
  sum = _mm256_add_epi32(sum, _mm256_add_epi32(_mm256_add_epi32(_mm256_min_epi32(t, one), _mm256_slli_epi32(t, 2)),
                                               _mm256_add_epi32(_mm256_min_epi32(g, one),
                                                                _mm256_add_epi32(g, _mm256_add_epi32(g, g)))));
  return 4 + 6 * passes + HorizontalSum(sum);
}

using video::simd::Avx2Ops;
using video::simd::Transpose8;

inline __m256i Load8x32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline __m256i Bytes8(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// After the row pass lane j of vector i is the pixel at row j, column i, so
// the block's own inputs (source, motion block, group sums) are transposed
// once and the reconstruction is never put back in raster order: the error
// is a sum over pixels and does not care about their order.
template <bool kInter, bool kArea>
uint32_t PriceLevels(const LevelPricing& job, LevelPrices* out) {
  __m256i transformed[8], transformedOdd[8], target[8], base[8];
  for (int j = 0; j < 8; ++j) {
    transformed[j] = Load8x32(job.transformed + 8 * j);
    transformedOdd[j] = _mm256_srli_epi64(transformed[j], 32);
    target[j] = kArea ? _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(job.doubleSums + 8 * j)))
                      : Bytes8(job.source + 8 * j);
    if (kInter) base[j] = Bytes8(job.moved + 8 * j);
  }
  Transpose8(target);
  if (kInter) Transpose8(base);
  const __m256i dcLow = _mm256_setr_epi32(job.dcLow, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN,
                                          INT32_MIN, INT32_MIN);
  const __m256i dcHigh = _mm256_setr_epi32(job.dcHigh, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
                                           INT32_MAX, INT32_MAX);
  const __m256i roundDc = _mm256_setr_epi32(127, 0, 0, 0, 0, 0, 0, 0), byte = _mm256_set1_epi32(0xFF);
  uint32_t n = 0;
  for (uint32_t q = 0; q < job.levelCount; ++q) {
    const uint32_t* reciprocal = job.reciprocals[q];
    const int32_t* quant = job.quants[q];
    __m256i v[8];
    for (int j = 0; j < 8; ++j) v[j] = QuantiseRow(transformed[j], transformedOdd[j], Load8x32(reciprocal + 8 * j));
    const uint32_t bits = CoefficientBits(v);
    if (!kInter && bits == 4) break;
    v[0] = _mm256_min_epi32(_mm256_max_epi32(v[0], dcLow), dcHigh);
    // Dequantise (c * Q >> 11, wrapping) and the column pass, then the rows.
    __m256i x[8], mid[8], X[8];
    for (int j = 0; j < 8; ++j) x[j] = _mm256_srai_epi32(_mm256_mullo_epi32(v[j], Load8x32(quant + 8 * j)), 11);
    // The pixel rounding (+127 before >> 8) taken in at the dequantised DC:
    // both passes carry their first input into every output by additions
    // alone (no product or shift on the way), so all 64 results gain exactly
    // 127, as the wrapping arithmetic adds it at the end.
    x[0] = _mm256_add_epi32(x[0], roundDc);
    video::simd::Transform8<Avx2Ops>(x, mid);
    Transpose8(mid);
    video::simd::Transform8<Avx2Ops>(mid, X);
    __m256i sum = _mm256_setzero_si256();
    for (int i = 0; i < 8; i += 2) {
      __m256i p0 = _mm256_srai_epi32(X[i], 8);
      __m256i p1 = _mm256_srai_epi32(X[i + 1], 8);
      if (kInter) {
        p0 = _mm256_add_epi32(p0, base[i]);
        p1 = _mm256_add_epi32(p1, base[i + 1]);
      }
      p0 = _mm256_and_si256(p0, byte);
      p1 = _mm256_and_si256(p1, byte);
      if (kArea) {
        // v (4 v - 2 S): 4 v - 2 S stays within -2040..1020.
        const __m256i w0 = _mm256_sub_epi32(_mm256_slli_epi32(p0, 2), target[i]);
        const __m256i w1 = _mm256_sub_epi32(_mm256_slli_epi32(p1, 2), target[i + 1]);
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_packs_epi32(p0, p1), _mm256_packs_epi32(w0, w1)));
      } else {
        const __m256i d = _mm256_packs_epi32(_mm256_sub_epi32(p0, target[i]), _mm256_sub_epi32(p1, target[i + 1]));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(d, d));
      }
    }
    out->bits[n] = bits;
    out->errors[n] = HorizontalSum(sum) + (kArea ? job.squares : 0);
    ++n;
    if (bits == 4) break;
  }
  return n;
}

}  // namespace

uint32_t QuantiseAvx2(const int32_t* transformed, const uint32_t* reciprocal, int16_t* out) {
  __m256i v[8];
  for (int i = 0; i < 8; ++i) {
    const __m256i c = Load8x32(transformed + 8 * i);
    v[i] = QuantiseRow(c, _mm256_srli_epi64(c, 32), Load8x32(reciprocal + 8 * i));
  }
  for (int i = 0; i < 4; ++i) {
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[2 * i], v[2 * i + 1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * i), packed);
  }
  return CoefficientBits(v);
}

uint32_t PriceLevelsAvx2(const LevelPricing& job, LevelPrices* out) {
  if (job.source == nullptr) return PriceLevels<false, true>(job, out);
  return job.inter ? PriceLevels<true, false>(job, out) : PriceLevels<false, false>(job, out);
}

// Each key's place is the number of keys below it (the keys are distinct),
// counted four at a time with no branch and no chain of dependent steps;
// signed compares see the keys with their top bit flipped.
void SortKeysAvx2(const uint64_t* keys, uint32_t count, uint64_t* sorted) {
  alignas(32) int64_t flipped[kSortKeysMax];
  for (uint32_t i = 0; i < count; ++i) flipped[i] = static_cast<int64_t>(keys[i] ^ (uint64_t{1} << 63));
  for (uint32_t i = count; i < (count + 3) / 4 * 4; ++i) flipped[i] = INT64_MAX;
  alignas(32) int64_t ranks[kSortKeysMax];
  for (uint32_t b = 0; b < count; b += 4) {
    const __m256i four = _mm256_load_si256(reinterpret_cast<const __m256i*>(flipped + b));
    __m256i below = _mm256_setzero_si256();
    for (uint32_t j = 0; j < count; ++j) {
      // All ones (-1) in the lanes whose key is above key j.
      below = _mm256_sub_epi64(below, _mm256_cmpgt_epi64(four, _mm256_set1_epi64x(flipped[j])));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(ranks + b), below);
  }
  for (uint32_t i = 0; i < count; ++i) sorted[ranks[i]] = keys[i];
}

}  // namespace zelk::enc

#endif
