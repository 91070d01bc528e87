// AVX-512 level pricing, two quantiser levels at once: each 512-bit vector
// holds the same row of level q (low half) and level q + 1 (high half), so
// quantisation, the bit count, the decoder's inverse transform and the error
// run once for both. Compiled with -mavx512f/bw/dq/vl and only called when
// the processor mask has AVX2 and AVX-512; this file defines no inline
// function shared with other files.

#include "codec/video/transform_simd.h"
#include "encoder/core/enc_kernels_runs.h"
#include "encoder/core/enc_kernels_search.h"
#include "encoder/core/enc_kernels_simd.h"

#if defined(__x86_64__) || defined(__i386__)

// GCC 12 reports the deliberately undefined merge operand of many AVX-512
// intrinsics (_mm512_undefined_epi32) as used uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstring>

namespace zelk::enc {
namespace {

// The decoder's one-dimensional inverse transform steps, sixteen lanes at once.
struct Avx512Ops {
  static __m512i Add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
  static __m512i Sub(__m512i a, __m512i b) { return _mm512_sub_epi32(a, b); }
  static __m512i MulShr11(__m512i a, int32_t k) {
    return _mm512_srai_epi32(_mm512_mullo_epi32(a, _mm512_set1_epi32(k)), 11);
  }
};

// Transposes the 8x8 matrix in each 256-bit half of eight row vectors.
inline void Transpose8x2(__m512i r[8]) {
  __m512i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // Per half: the low 128 bits of u[i] and u[i + 4], then the high ones.
  const __m512i low = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i high = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm512_permutex2var_epi64(u[i], low, u[i + 4]);
    r[i + 4] = _mm512_permutex2var_epi64(u[i], high, u[i + 4]);
  }
}

// An 8x8 block of inputs transposed (lane j of vector i = value (j, i)),
// the same in both halves.
template <typename Load>
inline void TransposedBoth(Load load, __m512i out[8]) {
  __m512i r[8];
  for (int j = 0; j < 8; ++j) r[j] = _mm512_broadcast_i64x4(load(j));
  Transpose8x2(r);
  for (int j = 0; j < 8; ++j) out[j] = r[j];
}

inline __m256i Load8x32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Row j of two levels side by side.
template <typename T>
inline __m512i Pair(const T* lower, const T* upper, int j) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(Load8x32(lower + 8 * j)), Load8x32(upper + 8 * j), 1);
}

// Sixteen quantised values: (c * r + 2^29 - 1) >> 30 from the 64-bit
// products of the even and the odd lanes. The even quotients are the low
// 32 bits of the shifted sums; for the odd ones a left shift by 2 puts the
// same bits in the high 32.
inline __m512i QuantiseRow(__m512i c, __m512i cOdd, __m512i r) {
  const __m512i bias = _mm512_set1_epi64((int64_t{1} << 29) - 1);
  const __m512i even = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epi32(c, r), bias), 30);
  const __m512i odd = _mm512_slli_epi64(_mm512_add_epi64(_mm512_mul_epi32(cOdd, _mm512_srli_epi64(r, 32)), bias), 2);
  const __m512i v = _mm512_mask_blend_epi32(0xAAAA, even, odd);
  return _mm512_min_epi32(_mm512_max_epi32(v, _mm512_set1_epi32(-32767)), _mm512_set1_epi32(32767));
}

// Bit lengths of non-negative 32-bit values below 2^24: the exponent of
// their float form, less 126 (0 stays 0).
inline __m512i BitLengths(__m512i v) {
  const __m512i exponent = _mm512_srli_epi32(_mm512_castps_si512(_mm512_cvtepi32_ps(v)), 23);
  return _mm512_max_epi32(_mm512_sub_epi32(exponent, _mm512_set1_epi32(126)), _mm512_setzero_si512());
}

// Sums each 256-bit half; the totals land in lanes 0 and 8.
inline __m512i HalfSums(__m512i v) {
  v = _mm512_add_epi32(v, _mm512_shuffle_i64x2(v, v, 0xB1));  // 128-bit lanes 1 0 3 2
  v = _mm512_add_epi32(v, _mm512_shuffle_epi32(v, _MM_PERM_BADC));
  return _mm512_add_epi32(v, _mm512_shuffle_epi32(v, _MM_PERM_CDAB));
}

// The coefficient bits of the two levels (each as CountCoefficientBits
// counts them, DC left out), in lanes 0 and 8 less the constant 4:
//   6 P + NZ + sum over the three group quadrants' squares ([L > 0] + 3 L)
//   + per span ([T > 0] + 4 T + [G > 0] + 3 G).
// Every term is 0 when no AC value is left, which gives the 4 of an empty
// block.
inline __m512i CoefficientBits(const __m512i v[8]) {
  const __m512i one = _mm512_set1_epi32(1);
  __m512i magnitude[8];
  for (int j = 0; j < 8; ++j) magnitude[j] = _mm512_abs_epi32(v[j]);
  magnitude[0] = _mm512_maskz_mov_epi32(0xFEFE, magnitude[0]);  // the DCs
  __m512i sum = _mm512_min_epi32(magnitude[0], one);
  for (int j = 1; j < 8; ++j) sum = _mm512_add_epi32(sum, _mm512_min_epi32(magnitude[j], one));
  // Per row pair p, the bit length of square (p, c) in lane 2c of each half
  // (odd lanes 0).
  __m512i lengths[4];
  for (int p = 0; p < 4; ++p) {
    const __m512i rows = _mm512_max_epi32(magnitude[2 * p], magnitude[2 * p + 1]);
    const __m512i square = _mm512_maskz_mov_epi32(0x5555, _mm512_max_epi32(rows, _mm512_srli_epi64(rows, 32)));
    lengths[p] = BitLengths(square);
  }
  // Squares of the group quadrants: columns 2, 3 of row pairs 0, 1 (top
  // right) and all of row pairs 2, 3.
  auto weight = [&](__m512i l) {
    return _mm512_add_epi32(_mm512_add_epi32(l, _mm512_add_epi32(l, l)), _mm512_min_epi32(l, one));
  };
  sum = _mm512_add_epi32(sum, _mm512_maskz_mov_epi32(0xF0F0, _mm512_add_epi32(weight(lengths[0]), weight(lengths[1]))));
  sum = _mm512_add_epi32(sum, _mm512_add_epi32(weight(lengths[2]), weight(lengths[3])));
  // Quadrant maxima: lane 0 of each 128-bit lane of `upper` holds top left,
  // top right; of `lower` bottom left, bottom right.
  __m512i upper = _mm512_max_epi32(lengths[0], lengths[1]);
  __m512i lower = _mm512_max_epi32(lengths[2], lengths[3]);
  upper = _mm512_max_epi32(upper, _mm512_shuffle_epi32(upper, _MM_PERM_BADC));
  lower = _mm512_max_epi32(lower, _mm512_shuffle_epi32(lower, _MM_PERM_BADC));
  // Spans: groups top right, bottom left, bottom right with their first
  // squares, cells 1 (row pair 0, column 1), 4 and 5 (row pair 1, columns
  // 0 and 1); lanes 0-2 of each half.
  const __m512i groupAt = _mm512_setr_epi32(4, 16, 20, 0, 0, 0, 0, 0, 12, 24, 28, 0, 0, 0, 0, 0);
  const __m512i firstAt = _mm512_setr_epi32(2, 16, 18, 0, 0, 0, 0, 0, 10, 24, 26, 0, 0, 0, 0, 0);
  const __m512i g = _mm512_maskz_permutex2var_epi32(0x0707, upper, groupAt, lower);
  const __m512i first = _mm512_maskz_permutex2var_epi32(0x0707, lengths[0], firstAt, lengths[1]);
  const __m512i t = _mm512_max_epi32(first, g);
  sum = _mm512_add_epi32(sum, _mm512_add_epi32(_mm512_add_epi32(_mm512_min_epi32(t, one), _mm512_slli_epi32(t, 2)),
                                               _mm512_add_epi32(_mm512_min_epi32(g, one),
                                                                _mm512_add_epi32(g, _mm512_add_epi32(g, g)))));
  // Passes: the largest length of each half, 6 P.
  __m512i passes = _mm512_max_epi32(upper, lower);
  passes = _mm512_max_epi32(passes, _mm512_shuffle_i64x2(passes, passes, 0xB1));
  sum = _mm512_mask_add_epi32(sum, 0x0101, sum, _mm512_mullo_epi32(passes, _mm512_set1_epi32(6)));
  return HalfSums(sum);
}

template <bool kInter, bool kArea>
uint32_t PriceLevels(const LevelPricing& job, LevelPrices* out) {
  // The transform output in both halves, and its odd lanes moved down for
  // the odd products.
  __m512i transformed[8], transformedOdd[8], target[8], base[8];
  for (int j = 0; j < 8; ++j) {
    transformed[j] = _mm512_broadcast_i64x4(Load8x32(job.transformed + 8 * j));
    transformedOdd[j] = _mm512_srli_epi64(transformed[j], 32);
  }
  // After the row pass lane j of vector i (in each half) is the pixel at row
  // j, column i: the block's own inputs are transposed once to match, and
  // the reconstruction is never put back in raster order.
  if (kArea) {
    TransposedBoth(
        [&](int j) { return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(job.doubleSums + 8 * j))); },
        target);
  } else {
    TransposedBoth(
        [&](int j) { return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(job.source + 8 * j))); },
        target);
  }
  if (kInter) {
    TransposedBoth(
        [&](int j) { return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(job.moved + 8 * j))); },
        base);
  }
  const __m512i dcLow = _mm512_mask_set1_epi32(_mm512_set1_epi32(INT32_MIN), 0x0101, job.dcLow);
  const __m512i dcHigh = _mm512_mask_set1_epi32(_mm512_set1_epi32(INT32_MAX), 0x0101, job.dcHigh);
  const __m512i roundDc = _mm512_maskz_set1_epi32(0x0101, 127), byte = _mm512_set1_epi32(0xFF);
  // Row j of two levels' tables: ready paired, or paired here (a lane
  // insertion per row and table, on the port the transposes need).
  auto reciprocalRow = [&](uint32_t q, int j) {
    return job.pairedReciprocals != nullptr ? _mm512_loadu_si512(job.pairedReciprocals + (q / 2 * 8 + j) * 16)
                                            : Pair(job.reciprocals[q], job.reciprocals[q + 1], j);
  };
  auto quantRow = [&](uint32_t q, int j) {
    return job.pairedQuants != nullptr ? _mm512_loadu_si512(job.pairedQuants + (q / 2 * 8 + j) * 16)
                                       : Pair(job.quants[q], job.quants[q + 1], j);
  };
  uint32_t n = 0;
  for (uint32_t q = 0; q + 1 < job.levelCount; q += 2) {
    __m512i v[8];
    for (int j = 0; j < 8; ++j) {
      v[j] = QuantiseRow(transformed[j], transformedOdd[j], reciprocalRow(q, j));
    }
    const __m512i bitSums = CoefficientBits(v);
    const uint32_t bits[2] = {4 + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(bitSums))),
                              4 + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_extracti32x4_epi32(bitSums, 2)))};
    if (!kInter && bits[0] == 4) break;
    v[0] = _mm512_min_epi32(_mm512_max_epi32(v[0], dcLow), dcHigh);
    // Dequantise (c * Q >> 11, wrapping) and the column pass, then the rows.
    __m512i x[8], mid[8], X[8];
    for (int j = 0; j < 8; ++j) {
      x[j] = _mm512_srai_epi32(_mm512_mullo_epi32(v[j], quantRow(q, j)), 11);
    }
    // The pixel rounding (+127 before >> 8) taken in at the dequantised DCs:
    // both passes carry their first input into every output by additions
    // alone, so all results gain exactly 127 (see the AVX2 pricing).
    x[0] = _mm512_add_epi32(x[0], roundDc);
    video::simd::Transform8<Avx512Ops>(x, mid);
    Transpose8x2(mid);
    video::simd::Transform8<Avx512Ops>(mid, X);
    __m512i sum = _mm512_setzero_si512();
    for (int i = 0; i < 8; i += 2) {
      __m512i p0 = _mm512_srai_epi32(X[i], 8);
      __m512i p1 = _mm512_srai_epi32(X[i + 1], 8);
      if (kInter) {
        p0 = _mm512_add_epi32(p0, base[i]);
        p1 = _mm512_add_epi32(p1, base[i + 1]);
      }
      p0 = _mm512_and_si512(p0, byte);
      p1 = _mm512_and_si512(p1, byte);
      // The packs stay within each 128-bit lane, so each half keeps its level.
      if (kArea) {
        // v (4 v - 2 S): 4 v - 2 S stays within -2040..1020.
        const __m512i w0 = _mm512_sub_epi32(_mm512_slli_epi32(p0, 2), target[i]);
        const __m512i w1 = _mm512_sub_epi32(_mm512_slli_epi32(p1, 2), target[i + 1]);
        sum = _mm512_add_epi32(sum, _mm512_madd_epi16(_mm512_packs_epi32(p0, p1), _mm512_packs_epi32(w0, w1)));
      } else {
        const __m512i d = _mm512_packs_epi32(_mm512_sub_epi32(p0, target[i]), _mm512_sub_epi32(p1, target[i + 1]));
        sum = _mm512_add_epi32(sum, _mm512_madd_epi16(d, d));
      }
    }
    sum = HalfSums(sum);
    const uint32_t extra = kArea ? job.squares : 0;
    const uint32_t errors[2] = {static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(sum))) + extra,
                                static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_extracti32x4_epi32(sum, 2))) + extra};
    bool stop = false;
    for (int h = 0; h < 2 && !stop; ++h) {
      if (!kInter && bits[h] == 4) break;
      out->bits[n] = bits[h];
      out->errors[n] = errors[h];
      ++n;
      stop = bits[h] == 4;
    }
    if (stop || n < q + 2) break;
  }
  return n;
}

}  // namespace

uint32_t PriceLevelsAvx512(const LevelPricing& job, LevelPrices* out) {
  if (job.source == nullptr) return PriceLevels<false, true>(job, out);
  return job.inter ? PriceLevels<true, false>(job, out) : PriceLevels<false, false>(job, out);
}

namespace {

// The middle ranks of a run picked with one bit deposit: the two set bits
// from the ((n - 1) / 2)-th on.
struct RanksByDeposit {
  static uint32_t Median(uint64_t m, uint32_t n, const uint8_t* byRank) {
    const uint64_t middle = _pdep_u64(uint64_t{3} << ((n - 1) / 2), m);
    const uint32_t lower = byRank[__builtin_ctzll(middle)];
    if (n & 1) return lower;
    return (lower + byRank[63 - __builtin_clzll(middle)]) >> 1;
  }
};

// The spreads by start: 16 bytes per start j, byte k the spread of the
// k + 1 values from j (bytes that pass the end of the 64 mean nothing), so
// a run's length is a count of bytes within the tolerance: one compare
// into a mask, where the plain form chains fifteen.
struct SpreadsByStart {
  // Start j's bytes are row (j % 16) * 4 + j / 16: one 64-byte load from j
  // holds the values from j, j + 16, j + 32 and j + 48 in its four lanes,
  // and their four rows are stored with one write.
  alignas(64) uint8_t at[64][16];
  static uint32_t Row(uint32_t j) { return (j & 15) << 2 | j >> 4; }
  void Build(const uint8_t scanned[64]) {
    alignas(64) uint8_t padded[128] = {};
    std::memcpy(padded, scanned, 64);
    const __m512i none = _mm512_set1_epi8(-1);
    for (uint32_t j = 0; j < 16; ++j) {
      const __m512i values = _mm512_loadu_si512(padded + j);
      // Largest and smallest of the first k + 1 values, by doubling steps.
      __m512i largest = values, smallest = values;
      largest = _mm512_max_epu8(largest, _mm512_bslli_epi128(largest, 1));
      smallest = _mm512_min_epu8(smallest, _mm512_alignr_epi8(smallest, none, 15));
      largest = _mm512_max_epu8(largest, _mm512_bslli_epi128(largest, 2));
      smallest = _mm512_min_epu8(smallest, _mm512_alignr_epi8(smallest, none, 14));
      largest = _mm512_max_epu8(largest, _mm512_bslli_epi128(largest, 4));
      smallest = _mm512_min_epu8(smallest, _mm512_alignr_epi8(smallest, none, 12));
      largest = _mm512_max_epu8(largest, _mm512_bslli_epi128(largest, 8));
      smallest = _mm512_min_epu8(smallest, _mm512_alignr_epi8(smallest, none, 8));
      _mm512_store_si512(at[4 * j], _mm512_sub_epi8(largest, smallest));
    }
  }
  uint32_t Length(uint32_t j, uint32_t tolerance) const {
    const __mmask16 within =
        _mm_cmple_epu8_mask(_mm_load_si128(reinterpret_cast<const __m128i*>(at[Row(j)])),
                            _mm_set1_epi8(static_cast<char>(tolerance)));
    // The spreads rise with the length, so those within the tolerance are
    // the first ones; lengths that pass the end are left out.
    return static_cast<uint32_t>(__builtin_popcount(_bzhi_u32(within, 64 - j)));
  }
  uint32_t Cut(uint32_t j, uint32_t n) const { return n < 16 && j + n < 64 ? at[Row(j)][n] : 256; }
};

}  // namespace

uint32_t RunCandidatesAvx512(const uint8_t* reduced, const uint8_t* area, uint32_t scan, uint32_t runCost,
                             uint32_t colourCost, BlockCandidate* out) {
  return RunCandidatesWith<RanksByDeposit, SpreadsByStart>(reduced, area, scan, runCost, colourCost, out);
}

namespace {

// One block row against 32 offsets of a reference row with VDBPSADBW: each
// instruction gives the SADs of a 4-byte piece of the block at eight offsets
// in every 128-bit lane. The lanes hold the reference from +0, +16, +8 and
// +24 (two 256-bit loads: 40 bytes read), so they cover the offsets 0-7,
// 16-23, 8-15 and 24-31. The selector 0x94 takes dwords 0,1,1,2
// of a lane (offsets 0-7 of the first piece), 0xE9 dwords 1,2,2,3 (the same
// offsets of the second piece, which starts 4 bytes later).
struct BlockPieces {
  __m512i piece[16];  // each 4-byte piece of the block in every dword
  explicit BlockPieces(const uint8_t* block) {
    for (int i = 0; i < 16; ++i) {
      uint32_t v;
      std::memcpy(&v, block + 4 * i, 4);
      piece[i] = _mm512_set1_epi32(static_cast<int>(v));
    }
  }
  __m512i RowSads(int r, const uint8_t* row) const {
    const __m512i ref =
        _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row))),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8)), 1);
    return _mm512_add_epi16(_mm512_dbsad_epu8(piece[2 * r], ref, 0x94), _mm512_dbsad_epu8(piece[2 * r + 1], ref, 0xE9));
  }
};

// Offset order (bit per offset) <-> lane order (bit per 16-bit result): the
// lanes of offsets 8-15 and 16-23 are swapped, so bytes 1 and 2 of a mask.
inline uint32_t SwapMiddleBytes(uint32_t m) {
  return (m & 0xFF0000FFu) | ((m >> 8) & 0xFF00u) | ((m & 0xFF00u) << 8);
}

inline __mmask32 UsedLanes(uint32_t count) { return SwapMiddleBytes(count >= 32 ? ~0u : (1u << count) - 1); }

// motionRow for a block's pieces and the lanes of the positions in use.
// kUnderLimitOnly: a row none of whose whole SADs comes in under the limit
// also answers UINT32_MAX (the full search passes over such rows anyway),
// which spares it the search for the smallest.
template <bool kUnderLimitOnly>
inline uint32_t MotionRowWith(const BlockPieces& block, const uint8_t* ref, ptrdiff_t pitch, __mmask32 used,
                              uint32_t first, uint32_t limit) {
  // Partial SADs of the first rows are lower bounds of the whole ones; larger
  // limits than 16320 cannot be reached by any SAD.
  const bool reachable = limit <= 16320;
  const __m512i limitLanes = _mm512_set1_epi16(static_cast<int16_t>(reachable ? limit : 0));
  auto noneUnder = [&](__m512i s) { return reachable && _mm512_mask_cmplt_epu16_mask(used, s, limitLanes) == 0; };
  __m512i s = block.RowSads(0, ref);
  if (noneUnder(s)) return UINT32_MAX;
  s = _mm512_add_epi16(s, block.RowSads(1, ref + pitch));
  if (noneUnder(s)) return UINT32_MAX;
  for (int r = 2; r < 4; ++r) s = _mm512_add_epi16(s, block.RowSads(r, ref + r * pitch));
  if (noneUnder(s)) return UINT32_MAX;
  for (int r = 4; r < 8; ++r) s = _mm512_add_epi16(s, block.RowSads(r, ref + r * pitch));
  if (kUnderLimitOnly && noneUnder(s)) return UINT32_MAX;
  const __m512i kept = _mm512_mask_mov_epi16(_mm512_set1_epi16(-1), used, s);
  const __m256i half = _mm256_min_epu16(_mm512_castsi512_si256(kept), _mm512_extracti64x4_epi64(kept, 1));
  const __m128i quarter = _mm_min_epu16(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  const uint32_t best = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(quarter))) & 0xFFFF;
  const uint32_t mask =
      SwapMiddleBytes(_mm512_mask_cmpeq_epi16_mask(used, s, _mm512_set1_epi16(static_cast<int16_t>(best))));
  const uint32_t later = mask & (~0u << first);
  return best * 256 + static_cast<uint32_t>(__builtin_ctz(later ? later : mask));
}

}  // namespace

uint32_t MotionRowAvx512(const uint8_t* block, const uint8_t* ref, ptrdiff_t pitch, uint32_t count, uint32_t first,
                         uint32_t limit) {
  return MotionRowWith<false>(BlockPieces(block), ref, pitch, UsedLanes(count), first, limit);
}

// The whole search with the block's pieces loaded once and kept in
// registers.
void FullSearchAvx512(const FullSearch& job, MotionBest* best) {
  const BlockPieces block(job.block);
  const __mmask32 used = UsedLanes(job.count);
  SearchRowsWith(
      job, [&](const uint8_t* ref, uint32_t limit) { return MotionRowWith<true>(block, ref, job.pitch, used, job.first, limit); },
      best);
}

// a[127] and a[128] bit by bit from the top: a[k] is the largest v with at
// most k values below it, and each count of values below a trial v is four
// compares into masks.
uint8_t MiddleOf256Avx512(const uint8_t* values) {
  __m512i part[4];
  for (int i = 0; i < 4; ++i) part[i] = _mm512_loadu_si512(values + 64 * i);
  auto below = [&](uint32_t v) {
    const __m512i trial = _mm512_set1_epi8(static_cast<char>(v));
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n += static_cast<uint32_t>(__builtin_popcountll(_mm512_cmplt_epu8_mask(part[i], trial)));
    return n;
  };
  uint32_t lower = 0, upper = 0;  // a[127], a[128]
  for (uint32_t bit = 128; bit != 0; bit >>= 1) {
    if (below(lower | bit) <= 127) lower |= bit;
    if (below(upper | bit) <= 128) upper |= bit;
  }
  return static_cast<uint8_t>((lower + upper) >> 1);
}

namespace {

// The keys are sorted by a bitonic network over 8 R keys held in R
// registers of eight lanes (padded with all-ones keys): stretches of 2, 4,
// ..., 8 R keys are sorted in turn, alternately ascending and descending,
// each by comparing every key with the one at distance s / 2, s / 4, ..., 1
// (lanes of one register below 8, else two registers) and keeping the
// smaller in the lower place of an ascending stretch and in the upper place
// of a descending one. About half the instructions of counting each key's
// rank against all others, with no stores in between.

// Lanes taking the larger key, by register, stretch (2 << s) and distance
// (1 << d, below 8).
struct LargerLanes {
  uint8_t mask[8][6][3];
};
constexpr LargerLanes MakeLargerLanes() {
  LargerLanes t{};
  for (uint32_t reg = 0; reg < 8; ++reg) {
    for (uint32_t s = 0; s < 6; ++s) {
      for (uint32_t d = 0; d < 3; ++d) {
        uint32_t mask = 0;
        for (uint32_t lane = 0; lane < 8; ++lane) {
          const uint32_t at = 8 * reg + lane;
          mask |= (((at >> d) & 1) != ((at >> (s + 1)) & 1) ? 1u : 0u) << lane;
        }
        t.mask[reg][s][d] = static_cast<uint8_t>(mask);
      }
    }
  }
  return t;
}
constexpr LargerLanes kLargerLanes = MakeLargerLanes();

constexpr uint32_t Log2(uint32_t v) { return v <= 1 ? 0 : 1 + Log2(v / 2); }

template <uint32_t kDistance>
inline __m512i LanePartners(__m512i v) {
  if constexpr (kDistance == 1) return _mm512_shuffle_epi32(v, _MM_PERM_BADC);
  if constexpr (kDistance == 2) return _mm512_permutex_epi64(v, _MM_SHUFFLE(1, 0, 3, 2));
  return _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(1, 0, 3, 2));
}

template <uint32_t kRegs, uint32_t kStretch, uint32_t kDistance>
inline void CompareAtDistance(__m512i v[kRegs]) {
  if constexpr (kDistance >= 8) {
    constexpr uint32_t kApart = kDistance / 8;
    for (uint32_t r = 0; r < kRegs; ++r) {
      if (r & kApart) continue;
      const __m512i lower = _mm512_min_epu64(v[r], v[r + kApart]);
      const __m512i upper = _mm512_max_epu64(v[r], v[r + kApart]);
      const bool descending = ((8 * r) & kStretch) != 0;
      v[r] = descending ? upper : lower;
      v[r + kApart] = descending ? lower : upper;
    }
  } else {
    for (uint32_t r = 0; r < kRegs; ++r) {
      const __m512i partner = LanePartners<kDistance>(v[r]);
      const __mmask8 larger = kLargerLanes.mask[r][Log2(kStretch) - 1][Log2(kDistance)];
      v[r] = _mm512_mask_blend_epi64(larger, _mm512_min_epu64(v[r], partner), _mm512_max_epu64(v[r], partner));
    }
  }
  if constexpr (kDistance > 1) CompareAtDistance<kRegs, kStretch, kDistance / 2>(v);
}

template <uint32_t kRegs, uint32_t kStretch = 2>
inline void BitonicSort(__m512i v[kRegs]) {
  CompareAtDistance<kRegs, kStretch, kStretch / 2>(v);
  if constexpr (kStretch < 8 * kRegs) BitonicSort<kRegs, kStretch * 2>(v);
}

template <uint32_t kRegs>
void SortKeysIn(const uint64_t* keys, uint32_t count, uint64_t* sorted) {
  __m512i v[kRegs];
  const __m512i padding = _mm512_set1_epi64(-1);
  for (uint32_t r = 0; r < kRegs; ++r) {
    const uint32_t left = count > 8 * r ? count - 8 * r : 0;
    v[r] = _mm512_mask_loadu_epi64(padding, static_cast<__mmask8>(left >= 8 ? 0xFF : (1u << left) - 1), keys + 8 * r);
  }
  BitonicSort<kRegs>(v);
  for (uint32_t r = 0; r < kRegs; ++r) {
    const uint32_t left = count > 8 * r ? count - 8 * r : 0;
    _mm512_mask_storeu_epi64(sorted + 8 * r, static_cast<__mmask8>(left >= 8 ? 0xFF : (1u << left) - 1), v[r]);
  }
}

}  // namespace

namespace {

// The 64 values by the same bitonic network, all in one register: byte
// partners at distance 1 to 8 by a shuffle within each 128-bit lane, at 16
// and 32 by exchanging lanes; a mask per step says which bytes keep the
// larger value.
struct ByteSteps {
  alignas(64) uint8_t partner[4][64];  // distance 1 << d, d < 4
  uint64_t larger[21];                 // per step, in network order
};
constexpr ByteSteps MakeByteSteps() {
  ByteSteps t{};
  for (uint32_t d = 0; d < 4; ++d) {
    for (uint32_t i = 0; i < 64; ++i) t.partner[d][i] = static_cast<uint8_t>((i ^ (1u << d)) & 15);
  }
  uint32_t step = 0;
  for (uint32_t stretch = 2; stretch <= 64; stretch *= 2) {
    for (uint32_t distance = stretch / 2; distance >= 1; distance /= 2, ++step) {
      uint64_t mask = 0;
      for (uint32_t i = 0; i < 64; ++i) {
        if (((i & distance) != 0) != ((i & stretch) != 0)) mask |= uint64_t{1} << i;
      }
      t.larger[step] = mask;
    }
  }
  return t;
}
constexpr ByteSteps kByteSteps = MakeByteSteps();

template <uint32_t kStretch, uint32_t kDistance, uint32_t kStep>
inline __m512i ByteStage(__m512i v) {
  __m512i partner;
  if constexpr (kDistance == 32) {
    partner = _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(1, 0, 3, 2));
  } else if constexpr (kDistance == 16) {
    partner = _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(2, 3, 0, 1));
  } else {
    partner = _mm512_shuffle_epi8(v, _mm512_load_si512(kByteSteps.partner[Log2(kDistance)]));
  }
  v = _mm512_mask_blend_epi8(kByteSteps.larger[kStep], _mm512_min_epu8(v, partner), _mm512_max_epu8(v, partner));
  if constexpr (kDistance > 1) {
    return ByteStage<kStretch, kDistance / 2, kStep + 1>(v);
  } else if constexpr (kStretch < 64) {
    return ByteStage<kStretch * 2, kStretch, kStep + 1>(v);
  } else {
    return v;
  }
}

}  // namespace

void Sort64Avx512(const uint8_t* values, uint8_t* sorted) {
  _mm512_storeu_si512(sorted, ByteStage<2, 1, 0>(_mm512_loadu_si512(values)));
}

void SortKeysAvx512(const uint64_t* keys, uint32_t count, uint64_t* sorted) {
  static_assert(kSortKeysMax == 64, "the networks cover up to 64 keys");
  if (count <= 8) return SortKeysIn<1>(keys, count, sorted);
  if (count <= 16) return SortKeysIn<2>(keys, count, sorted);
  if (count <= 32) return SortKeysIn<4>(keys, count, sorted);
  SortKeysIn<8>(keys, count, sorted);
}

}  // namespace zelk::enc

#endif
