// SSE2 and AVX2 versions of the encoder kernels (the 8x8 SAD stays SSE2:
// gathering four 8-byte rows for one 256-bit PSADBW measured slower). Each function carries its
// own target attribute so the rest of the library stays baseline code; the
// table is only filled with them when the processor has the set.

#include "codec/common/cpu_features.h"
#include "codec/video/recon_kernels.h"
#include "codec/video/reconstruct.h"
#include "encoder/core/enc_coefficients.h"
#include "encoder/core/enc_colour.h"
#include "encoder/core/enc_kernels.h"
#include "encoder/core/enc_kernels_search.h"
#include "encoder/core/enc_kernels_simd.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

namespace zelk::enc {
namespace {

inline uint64_t Load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

__attribute__((target("sse2"))) inline __m128i TwoRows(const uint8_t* ref, ptrdiff_t pitch) {
  return _mm_set_epi64x(static_cast<long long>(Load8(ref + pitch)), static_cast<long long>(Load8(ref)));
}

__attribute__((target("sse2"))) inline uint32_t HorizontalSad(__m128i s) {
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}

__attribute__((target("sse2"))) uint32_t Sad8x8Sse2(const uint8_t* block, const uint8_t* ref, ptrdiff_t pitch,
                                                  uint32_t bound) {
  __m128i s = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), TwoRows(ref, pitch));
  s = _mm_add_epi64(s, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16)),
                                    TwoRows(ref + 2 * pitch, pitch)));
  const uint32_t half = HorizontalSad(s);
  if (half > bound) return half;
  s = _mm_add_epi64(s, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 32)),
                                    TwoRows(ref + 4 * pitch, pitch)));
  s = _mm_add_epi64(s, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 48)),
                                    TwoRows(ref + 6 * pitch, pitch)));
  return HorizontalSad(s);
}

// Eight rows of MPSADBW: each instruction gives the SADs of four block bytes
// at eight consecutive offsets per 128-bit lane. Loads at ref and ref + 8
// cover offsets 0-7 | 16-23 and 8-15 | 24-31.
__attribute__((target("avx2"))) inline void AddMotionRow(const uint8_t* blockRow, const uint8_t* row, __m256i* s0,
                                                       __m256i* s1) {
  const __m256i b = _mm256_set1_epi64x(static_cast<long long>(Load8(blockRow)));
  const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
  const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8));
  *s0 = _mm256_add_epi16(*s0, _mm256_add_epi16(_mm256_mpsadbw_epu8(a0, b, 0x00), _mm256_mpsadbw_epu8(a0, b, 0x2D)));
  *s1 = _mm256_add_epi16(*s1, _mm256_add_epi16(_mm256_mpsadbw_epu8(a1, b, 0x00), _mm256_mpsadbw_epu8(a1, b, 0x2D)));
}

// The smallest of the partial SADs of the positions in use.
__attribute__((target("avx2"))) inline uint32_t LeastOf(__m256i s0, __m256i s1, __m256i past0, __m256i past1) {
  const __m256i partial = _mm256_min_epu16(_mm256_or_si256(s0, past0), _mm256_or_si256(s1, past1));
  const __m128i m = _mm_min_epu16(_mm256_castsi256_si128(partial), _mm256_extracti128_si256(partial, 1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(m))) & 0xFFFF;
}

__attribute__((target("avx2"))) uint32_t MotionRowAvx2(const uint8_t* block, const uint8_t* ref, ptrdiff_t pitch,
                                                     uint32_t count, uint32_t first, uint32_t limit) {
  __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
  // Positions past the count never win: their lanes are set to all ones.
  // s0 holds positions 0-7 | 16-23 and s1 8-15 | 24-31.
  const __m256i limitLanes = _mm256_set1_epi16(static_cast<int16_t>(count));
  const __m256i past0 = _mm256_cmpgt_epi16(
      _mm256_add_epi16(_mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23), _mm256_set1_epi16(1)),
      limitLanes);
  const __m256i past1 = _mm256_cmpgt_epi16(
      _mm256_add_epi16(_mm256_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31),
                       _mm256_set1_epi16(1)),
      limitLanes);
  // The SADs of the first rows are lower bounds of the whole ones: once
  // they reach the limit at every position, none can come in under it.
  // Checking after two rows already turns most rows of a search away.
  const bool reachable = limit <= 16320;  // larger limits cannot be reached by any SAD
  AddMotionRow(block, ref, &s0, &s1);
  if (reachable && LeastOf(s0, s1, past0, past1) >= limit) return UINT32_MAX;
  AddMotionRow(block + 8, ref + pitch, &s0, &s1);
  if (reachable && LeastOf(s0, s1, past0, past1) >= limit) return UINT32_MAX;
  for (int r = 2; r < 4; ++r) AddMotionRow(block + 8 * r, ref + r * pitch, &s0, &s1);
  if (reachable && LeastOf(s0, s1, past0, past1) >= limit) return UINT32_MAX;
  for (int r = 4; r < 8; ++r) AddMotionRow(block + 8 * r, ref + r * pitch, &s0, &s1);
  s0 = _mm256_or_si256(s0, past0);
  s1 = _mm256_or_si256(s1, past1);
  const __m256i lo = _mm256_permute2x128_si256(s0, s1, 0x20);  // offsets 0..15
  const __m256i hi = _mm256_permute2x128_si256(s0, s1, 0x31);  // offsets 16..31
  const __m256i both = _mm256_min_epu16(lo, hi);
  const __m128i eight = _mm_min_epu16(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
  const uint32_t best = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(eight))) & 0xFFFF;
  const __m256i target = _mm256_set1_epi16(static_cast<int16_t>(best));
  const __m256i equal = _mm256_permute4x64_epi64(
      _mm256_packs_epi16(_mm256_cmpeq_epi16(lo, target), _mm256_cmpeq_epi16(hi, target)), 0xD8);
  const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(equal));
  const uint32_t later = mask & (~0u << first);
  return best * 256 + static_cast<uint32_t>(__builtin_ctz(later ? later : mask));
}

void FullSearchAvx2(const FullSearch& job, MotionBest* best) {
  SearchRowsWith(
      job,
      [&](const uint8_t* ref, uint32_t limit) {
        return MotionRowAvx2(job.block, ref, job.pitch, job.count, job.first, limit);
      },
      best);
}

// The 5x5 window: the twelve rows are loaded once, two per vector (lane 0
// row r, lane 1 row r + 1); MPSADBW of the block's row pair (bytes 0-3 at
// offset 0, bytes 4-7 at offset 4) gives both rows' SADs at dx 0..7, of
// which 0..4 are kept.
__attribute__((target("avx2"))) void SadWindow5x5Avx2(const uint8_t* block, const uint8_t* ref, ptrdiff_t pitch,
                                                      uint32_t sads[25]) {
  __m128i rows[12];
  for (int r = 0; r < 12; ++r) rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + r * pitch));
  __m256i blockPairs[4];
  for (int p = 0; p < 4; ++p) {
    const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * p));
    // Lane 0: row 2p in both halves; lane 1: row 2p + 1.
    blockPairs[p] = _mm256_set_m128i(_mm_unpackhi_epi64(two, two), _mm_unpacklo_epi64(two, two));
  }
  for (int dy = 0; dy < 5; ++dy) {
    __m256i sum = _mm256_setzero_si256();
    for (int p = 0; p < 4; ++p) {
      const __m256i a = _mm256_set_m128i(rows[dy + 2 * p + 1], rows[dy + 2 * p]);
      sum = _mm256_add_epi16(sum, _mm256_mpsadbw_epu8(a, blockPairs[p], 0x00));  // bytes 0-3 at offset 0
      sum = _mm256_add_epi16(sum, _mm256_mpsadbw_epu8(a, blockPairs[p], 0x2D));  // bytes 4-7 at offset 4
    }
    // Both lanes' SADs fit 16 bits (at most 4 rows x 8 x 255 each).
    const __m128i total = _mm_add_epi16(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    const __m128i wide = _mm_cvtepu16_epi32(total);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sads + 5 * dy), wide);
    sads[5 * dy + 4] = static_cast<uint32_t>(_mm_extract_epi16(total, 4));
  }
}

__attribute__((target("sse2"))) uint32_t SsdSse2(const uint8_t* a, const uint8_t* b, uint32_t count) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  for (uint32_t i = 0; i < count; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
    const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(lo, lo));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(hi, hi));
  }
  sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
  sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
}

__attribute__((target("avx2"))) uint32_t SsdAvx2(const uint8_t* a, const uint8_t* b, uint32_t count) {
  __m256i sum = _mm256_setzero_si256();
  for (uint32_t i = 0; i < count; i += 16) {
    const __m256i va = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i vb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    const __m256i d = _mm256_sub_epi16(va, vb);
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(d, d));
  }
  __m128i t = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  t = _mm_add_epi32(t, _mm_srli_si128(t, 8));
  t = _mm_add_epi32(t, _mm_srli_si128(t, 4));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(t));
}

// (v * m) >> 11 exactly as the 64-bit product gives it, in 32-bit lanes:
// v = 2048 h + l with 0 <= l < 2048, so the result is h * m + (l * m) >> 11.
__attribute__((target("avx2"))) inline __m256i Scale8(__m256i v, int32_t m) {
  const __m256i mv = _mm256_set1_epi32(m);
  const __m256i high = _mm256_mullo_epi32(_mm256_srai_epi32(v, 11), mv);
  const __m256i low = _mm256_mullo_epi32(_mm256_and_si256(v, _mm256_set1_epi32(2047)), mv);
  return _mm256_add_epi32(high, _mm256_srai_epi32(low, 11));
}

__attribute__((target("avx2"))) void Transpose8(__m256i* r) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The same butterflies as the plain one-dimensional pass, eight lanes at once.
__attribute__((target("avx2"))) void Forward8(__m256i* d) {
  const __m256i t0 = _mm256_add_epi32(d[0], d[7]), t7 = _mm256_sub_epi32(d[0], d[7]);
  const __m256i t1 = _mm256_add_epi32(d[1], d[6]), t6 = _mm256_sub_epi32(d[1], d[6]);
  const __m256i t2 = _mm256_add_epi32(d[2], d[5]), t5 = _mm256_sub_epi32(d[2], d[5]);
  const __m256i t3 = _mm256_add_epi32(d[3], d[4]), t4 = _mm256_sub_epi32(d[3], d[4]);
  const __m256i e10 = _mm256_add_epi32(t0, t3), e13 = _mm256_sub_epi32(t0, t3);
  const __m256i e11 = _mm256_add_epi32(t1, t2), e12 = _mm256_sub_epi32(t1, t2);
  d[0] = _mm256_add_epi32(e10, e11);
  d[4] = _mm256_sub_epi32(e10, e11);
  const __m256i z1 = Scale8(_mm256_add_epi32(e12, e13), 1448);
  d[2] = _mm256_add_epi32(e13, z1);
  d[6] = _mm256_sub_epi32(e13, z1);
  const __m256i o10 = _mm256_add_epi32(t4, t5), o11 = _mm256_add_epi32(t5, t6), o12 = _mm256_add_epi32(t6, t7);
  const __m256i z5 = Scale8(_mm256_sub_epi32(o10, o12), 784);
  const __m256i z2 = _mm256_add_epi32(Scale8(o10, 1108), z5);
  const __m256i z4 = _mm256_add_epi32(Scale8(o12, 2676), z5);
  const __m256i z3 = Scale8(o11, 1448);
  const __m256i z11 = _mm256_add_epi32(t7, z3), z13 = _mm256_sub_epi32(t7, z3);
  d[5] = _mm256_add_epi32(z13, z2);
  d[3] = _mm256_sub_epi32(z13, z2);
  d[1] = _mm256_add_epi32(z11, z4);
  d[7] = _mm256_sub_epi32(z11, z4);
}

__attribute__((target("avx2"))) void ForwardTransformAvx2(const int16_t* in, int32_t* out) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * i));
    r[i] = _mm256_slli_epi32(_mm256_cvtepi16_epi32(row), 8);
  }
  Transpose8(r);  // r[k] = column k, one lane per row
  Forward8(r);    // r[u] = horizontal frequency u of every row
  Transpose8(r);  // r[v] = row v of that
  Forward8(r);    // r[v] = c[8 v + 0 .. 7]
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * i), r[i]);
}

// Bitonic sorting network over 64 bytes held in two registers (values 0-31
// and 32-63). Each stage (block size k, distance j) pairs every value with
// the one j away and keeps the smaller in the lower position of ascending
// blocks, the larger in descending ones.
struct BitonicTables {
  alignas(32) uint8_t takeLarger[21][64];  // per stage and position
  alignas(32) uint8_t partner[4][32];      // in-lane shuffles for distances 1, 2, 4, 8
};

const BitonicTables& Bitonic() {
  static const BitonicTables tables = [] {
    BitonicTables t{};
    int stage = 0;
    for (int k = 2; k <= 64; k *= 2) {
      for (int j = k / 2; j >= 1; j /= 2, ++stage) {
        for (int i = 0; i < 64; ++i) t.takeLarger[stage][i] = ((i & j) == 0) != ((i & k) == 0) ? 0xFF : 0;
      }
    }
    for (int d = 0; d < 4; ++d) {
      for (int i = 0; i < 32; ++i) t.partner[d][i] = static_cast<uint8_t>((i % 16) ^ (1 << d));
    }
    return t;
  }();
  return tables;
}

__attribute__((target("avx2"))) inline __m256i Exchange(__m256i x, __m256i partner, const uint8_t* takeLarger) {
  const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(takeLarger));
  return _mm256_blendv_epi8(_mm256_min_epu8(x, partner), _mm256_max_epu8(x, partner), mask);
}

__attribute__((target("avx2"))) void Sort64Avx2(const uint8_t* values, uint8_t* sorted) {
  const BitonicTables& t = Bitonic();
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + 32));
  int stage = 0;
  for (int k = 2; k <= 64; k *= 2) {
    for (int j = k / 2; j >= 1; j /= 2, ++stage) {
      if (j == 32) {  // across the registers; the last block is ascending
        const __m256i low = _mm256_min_epu8(a, b);
        b = _mm256_max_epu8(a, b);
        a = low;
        continue;
      }
      __m256i pa, pb;
      if (j == 16) {
        pa = _mm256_permute4x64_epi64(a, 0x4E);
        pb = _mm256_permute4x64_epi64(b, 0x4E);
      } else {
        const __m256i shuffle =
            _mm256_load_si256(reinterpret_cast<const __m256i*>(t.partner[__builtin_ctz(static_cast<unsigned>(j))]));
        pa = _mm256_shuffle_epi8(a, shuffle);
        pb = _mm256_shuffle_epi8(b, shuffle);
      }
      a = Exchange(a, pa, t.takeLarger[stage]);
      b = Exchange(b, pb, t.takeLarger[stage] + 32);
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sorted), a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sorted + 32), b);
}

// The scans as byte lookups: each 32-value half of a scan order picks from
// the four 16-byte quarters of the values with PSHUFB, and three masks say
// which quarter each position reads.
struct ScanLookups {
  alignas(32) uint8_t index[16][2][32];
  alignas(32) uint8_t from[16][2][3][32];  // position reads quarter > 0, > 1, > 2
};

const ScanLookups& RunScanLookups() {
  static const ScanLookups lookups = [] {
    ScanLookups l{};
    for (int k = 0; k < 16; ++k) {
      for (int j = 0; j < 64; ++j) {
        const uint8_t at = video::kRunScanTable[k][j];
        l.index[k][j / 32][j % 32] = at & 15;
        for (int q = 0; q < 3; ++q) l.from[k][j / 32][q][j % 32] = at / 16 > q ? 0xFF : 0;
      }
    }
    return l;
  }();
  return lookups;
}

__attribute__((target("avx2"))) inline __m256i Load32(const uint8_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) void RunScanCostsAvx2(const uint8_t* values, uint32_t costs[16]) {
  const ScanLookups& l = RunScanLookups();
  __m256i quarter[4];
  for (int q = 0; q < 4; ++q) {
    quarter[q] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 16 * q)));
  }
  const __m256i zero = _mm256_setzero_si256();
  for (int k = 0; k < 16; ++k) {
    __m256i half[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i index = Load32(l.index[k][h]);
      __m256i v = _mm256_shuffle_epi8(quarter[0], index);
      for (int q = 1; q < 4; ++q) {
        v = _mm256_blendv_epi8(v, _mm256_shuffle_epi8(quarter[q], index), Load32(l.from[k][h][q - 1]));
      }
      half[h] = v;
    }
    // Each value's predecessor in the scan: one byte back across the halves
    // (the first value's is itself, a difference of 0 that costs nothing).
    const __m256i shifted = _mm256_alignr_epi8(half[0], _mm256_permute2x128_si256(half[0], half[0], 0x08), 15);
    const __m256i firstByte = _mm256_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i previous0 = _mm256_or_si256(shifted, _mm256_and_si256(half[0], firstByte));
    const __m256i previous1 = _mm256_alignr_epi8(half[1], _mm256_permute2x128_si256(half[0], half[1], 0x21), 15);
    uint32_t cost = 0;
    __m256i squares = zero;
    for (int h = 0; h < 2; ++h) {
      const __m256i prev = h ? previous1 : previous0;
      const __m256i d = _mm256_or_si256(_mm256_subs_epu8(half[h], prev), _mm256_subs_epu8(prev, half[h]));
      const __m256i lo = _mm256_unpacklo_epi8(d, zero), hi = _mm256_unpackhi_epi8(d, zero);
      squares = _mm256_add_epi32(squares, _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi)));
      cost += 32 - static_cast<uint32_t>(__builtin_popcount(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(d, zero)))));
    }
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(squares), _mm256_extracti128_si256(squares, 1));
    t = _mm_add_epi32(t, _mm_srli_si128(t, 8));
    t = _mm_add_epi32(t, _mm_srli_si128(t, 4));
    costs[k] = cost + static_cast<uint32_t>(_mm_cvtsi128_si32(t));
  }
}

__attribute__((target("avx2"))) uint32_t TwoLevelErrorAvx2(const uint8_t* values, uint32_t count, uint8_t lo,
                                                         uint8_t hi) {
  const __m256i l = _mm256_set1_epi8(static_cast<char>(lo)), h = _mm256_set1_epi8(static_cast<char>(hi));
  __m256i sum = _mm256_setzero_si256();
  for (uint32_t i = 0; i < count; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
    const __m256i dl = _mm256_or_si256(_mm256_subs_epu8(v, l), _mm256_subs_epu8(l, v));
    const __m256i dh = _mm256_or_si256(_mm256_subs_epu8(v, h), _mm256_subs_epu8(h, v));
    const __m256i d = _mm256_min_epu8(dl, dh);
    const __m256i low = _mm256_unpacklo_epi8(d, _mm256_setzero_si256());
    const __m256i high = _mm256_unpackhi_epi8(d, _mm256_setzero_si256());
    sum = _mm256_add_epi32(sum, _mm256_add_epi32(_mm256_madd_epi16(low, low), _mm256_madd_epi16(high, high)));
  }
  __m128i t = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  t = _mm_add_epi32(t, _mm_srli_si128(t, 8));
  t = _mm_add_epi32(t, _mm_srli_si128(t, 4));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(t));
}

// 4 v - 2 S stays within -2040..1020, so each value's term is one 16-bit
// product pair of MADD.
__attribute__((target("avx2"))) uint32_t GroupErrorAvx2(const uint8_t* values, const int16_t* doubleSums,
                                                      uint32_t squares) {
  __m256i sum = _mm256_setzero_si256();
  for (int i = 0; i < 64; i += 16) {
    const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i)));
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(doubleSums + i));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(v, _mm256_sub_epi16(_mm256_slli_epi16(v, 2), s)));
  }
  __m128i t = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  t = _mm_add_epi32(t, _mm_srli_si128(t, 8));
  t = _mm_add_epi32(t, _mm_srli_si128(t, 4));
  return squares + static_cast<uint32_t>(_mm_cvtsi128_si32(t));
}

// Sixteen pixels per step: channels from the 32-bit pixels, the luma sum in
// 32-bit lanes (it stays below 2^26), packed to bytes.
__attribute__((target("avx2"))) inline __m256i LumaOf8(__m256i p) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i b = _mm256_and_si256(p, byte);
  const __m256i g = _mm256_and_si256(_mm256_srli_epi32(p, 8), byte);
  const __m256i r = _mm256_and_si256(_mm256_srli_epi32(p, 16), byte);
  __m256i sum = _mm256_add_epi32(_mm256_mullo_epi32(r, _mm256_set1_epi32(67371)),
                                 _mm256_mullo_epi32(g, _mm256_set1_epi32(132120)));
  sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(b, _mm256_set1_epi32(25690)));
  sum = _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(131071)), 18);
  return _mm256_add_epi32(sum, _mm256_set1_epi32(16));
}

// Sixteen 32-bit lanes (values 0..255) of two vectors into 16 bytes in order.
__attribute__((target("avx2"))) inline __m128i Bytes16(__m256i a, __m256i b) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

__attribute__((target("avx2"))) void LumaRowAvx2(const uint8_t* pixels, uint32_t count, uint8_t* luma) {
  uint32_t x = 0;
  for (; x + 16 <= count; x += 16) {
    const __m256i a = LumaOf8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + 4 * x)));
    const __m256i b = LumaOf8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + 4 * x + 32)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma + x), Bytes16(a, b));
  }
  LumaRowPlain(pixels + 4 * x, count - x, luma + x);
}

// One channel (at bit `shift`) of eight pixels summed over both rows.
__attribute__((target("avx2"))) inline __m256i ChannelSum(__m256i upper, __m256i lower, int shift) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m128i count = _mm_cvtsi32_si128(shift);
  return _mm256_add_epi32(_mm256_and_si256(_mm256_srl_epi32(upper, count), byte),
                          _mm256_and_si256(_mm256_srl_epi32(lower, count), byte));
}

__attribute__((target("avx2"))) void ColourRowAvx2(const uint8_t* upper, const uint8_t* lower, uint32_t groups,
                                                 uint8_t* cr, uint8_t* cb) {
  uint32_t k = 0;
  for (; k + 16 <= groups; k += 16) {
    __m256i crs[2], cbs[2];
    for (int half = 0; half < 2; ++half) {
      const uint8_t* u = upper + 8 * k + 64 * half;
      const uint8_t* l = lower + 8 * k + 64 * half;
      const __m256i u0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u));
      const __m256i u1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + 32));
      const __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l));
      const __m256i l1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l + 32));
      // Pixels 2k and 2k + 1 side by side: HADD adds them, the permute
      // restores the order of the groups.
      __m256i sums[3];
      for (int c = 0; c < 3; ++c) {
        sums[c] = _mm256_permute4x64_epi64(
            _mm256_hadd_epi32(ChannelSum(u0, l0, 8 * c), ChannelSum(u1, l1, 8 * c)), 0xD8);
      }
      const __m256i bs = sums[0], gs = sums[1], rs = sums[2];
      const __m256i round = _mm256_set1_epi32(524287), mid = _mm256_set1_epi32(128), byte = _mm256_set1_epi32(0xFF);
      __m256i v = _mm256_sub_epi32(_mm256_mullo_epi32(rs, _mm256_set1_epi32(115081)),
                                   _mm256_mullo_epi32(gs, _mm256_set1_epi32(96468)));
      v = _mm256_sub_epi32(v, _mm256_mullo_epi32(bs, _mm256_set1_epi32(18612)));
      crs[half] = _mm256_and_si256(_mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(v, round), 20), mid), byte);
      v = _mm256_sub_epi32(_mm256_mullo_epi32(bs, _mm256_set1_epi32(115081)),
                           _mm256_mullo_epi32(rs, _mm256_set1_epi32(38797)));
      v = _mm256_sub_epi32(v, _mm256_mullo_epi32(gs, _mm256_set1_epi32(76283)));
      cbs[half] = _mm256_and_si256(_mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(v, round), 20), mid), byte);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + k), Bytes16(crs[0], crs[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + k), Bytes16(cbs[0], cbs[1]));
  }
  ColourRowPlain(upper + 8 * k, lower + 8 * k, groups - k, cr + k, cb + k);
}

// Level pricing from single SSE2 kernels (the decoder's SSE2 inverse
// transform among them).
uint32_t PriceLevelsSse2(const LevelPricing& job, LevelPrices* out) {
  static const LevelParts parts = [] {
    const video::ReconKernels recon = video::KernelsFor(cpu::kSSE2);
    const EncoderKernelTable plain = PlainEncoderKernels();
    return LevelParts{plain.quantise, recon.inverseTransform, recon.add8x8, SsdSse2, plain.groupError};
  }();
  return PriceLevelsFromParts(parts, job, out);
}

// The two-colour split search for all 64 split positions at once, in the
// terms of the plain version: lo and hi of split i are the floor means of
// the doubled values dup[k] = s[k / 2] at k = i, i + 1 and k = 63 + i,
// 64 + i; its cost is P[64] + 2 (P[i] - P[(i + 1) / 2] - P[(64 + i) / 2])
// + (i odd ? lo - hi : 0), exact in 16 bits (a cost is at most 64 * 255).
// A split is priced when its pair differs from the previous split's. As lo
// and hi only rise with i, that is when the pair changes somewhere after the
// previous split, up to this one: a carry through the positions between
// splits marks the next split after each change. Everything stays in
// registers (shifted copies of the vectors, not reloads at odd offsets).
__attribute__((target("avx2"))) inline __m256i FloorMean(__m256i a, __m256i b) {
  return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

// Bytes 1..32 of the 64 bytes x, next.
__attribute__((target("avx2"))) inline __m256i OneByteOn(__m256i x, __m256i next) {
  return _mm256_alignr_epi8(_mm256_permute2x128_si256(x, next, 0x21), x, 1);
}

// Bytes 31..62 and 30..61 of the 64 bytes previous, x.
__attribute__((target("avx2"))) inline __m256i OneByteBack(__m256i previous, __m256i x) {
  return _mm256_alignr_epi8(x, _mm256_permute2x128_si256(previous, x, 0x21), 15);
}
__attribute__((target("avx2"))) inline __m256i TwoBytesBack(__m256i previous, __m256i x) {
  return _mm256_alignr_epi8(x, _mm256_permute2x128_si256(previous, x, 0x21), 14);
}

// Each 16-byte lane of the 32 bytes of a and b (in that order) doubled:
// the low halves of the pairs, then the high halves.
__attribute__((target("avx2"))) inline void Doubled8(__m256i v, __m256i* first, __m256i* second) {
  const __m256i a = _mm256_unpacklo_epi8(v, v), b = _mm256_unpackhi_epi8(v, v);
  *first = _mm256_permute2x128_si256(a, b, 0x20);
  *second = _mm256_permute2x128_si256(a, b, 0x31);
}
__attribute__((target("avx2"))) inline void Doubled16(__m256i v, __m256i* first, __m256i* second) {
  const __m256i a = _mm256_unpacklo_epi16(v, v), b = _mm256_unpackhi_epi16(v, v);
  *first = _mm256_permute2x128_si256(a, b, 0x20);
  *second = _mm256_permute2x128_si256(a, b, 0x31);
}

// Word 7 (the last of the low lane) in every word of the high lane, zero in
// the low lane; and word 15 in every word.
__attribute__((target("avx2"))) inline __m256i LastWordOfLow(__m256i x) {
  const __m256i top = _mm256_shufflehi_epi16(_mm256_permute2x128_si256(x, x, 0x08), 0xFF);
  return _mm256_unpackhi_epi64(top, top);
}
__attribute__((target("avx2"))) inline __m256i LastWord(__m256i x) {
  const __m256i top = _mm256_shufflehi_epi16(_mm256_permute2x128_si256(x, x, 0x11), 0xFF);
  return _mm256_unpackhi_epi64(top, top);
}

__attribute__((target("avx2"))) bool TwoColoursAvx2(const uint8_t* sorted, uint8_t* lo, uint8_t* hi) {
  const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sorted));
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sorted + 32));
  // Splits: the indices 1..62 whose value differs from the one before.
  const uint64_t same = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, OneByteBack(v0, v0)))) |
                        static_cast<uint64_t>(static_cast<uint32_t>(
                            _mm256_movemask_epi8(_mm256_cmpeq_epi8(v1, OneByteBack(v0, v1)))))
                            << 32;
  const uint64_t splits = ~same & 0x7FFFFFFFFFFFFFFEull;
  if (splits == 0) return false;
  // d[m] = dup[32 m .. 32 m + 31], dup[k] = s[k / 2].
  __m256i d[4];
  Doubled8(v0, &d[0], &d[1]);
  Doubled8(v1, &d[2], &d[3]);
  uint64_t changed = 0;
  __m256i lows[2], highs[2];
  for (int h = 0; h < 2; ++h) {
    const __m256i at = d[h], after = OneByteOn(d[h], d[h + 1]), before = OneByteBack(d[0], d[h]);
    const __m256i upper = d[h + 2], upperBefore = OneByteBack(d[h + 1], d[h + 2]);
    const __m256i upperTwoBefore = TwoBytesBack(d[h + 1], d[h + 2]);
    lows[h] = FloorMean(at, after);
    highs[h] = FloorMean(upperBefore, upper);
    const __m256i lowBefore = FloorMean(before, at), highBefore = FloorMean(upperTwoBefore, upperBefore);
    const __m256i kept =
        _mm256_and_si256(_mm256_cmpeq_epi8(lows[h], lowBefore), _mm256_cmpeq_epi8(highs[h], highBefore));
    changed |= static_cast<uint64_t>(static_cast<uint32_t>(~_mm256_movemask_epi8(kept))) << (32 * h);
  }
  const uint64_t between = ~splits;
  const uint64_t priced = (splits & (((changed & between) + between) | changed)) | (splits & (0 - splits));
  // Prefix sums: p[q] holds P[16 q .. 16 q + 15] (P[k]: the sum of the
  // first k values); total is P[64]; pd[m] = P[k / 2] for k = 16 m .. + 15.
  __m256i p[4], total = _mm256_setzero_si256();
  for (int q = 0; q < 4; ++q) {
    __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sorted + 16 * q)));
    x = _mm256_add_epi16(x, _mm256_slli_si256(x, 2));
    x = _mm256_add_epi16(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi16(x, _mm256_slli_si256(x, 8));
    x = _mm256_add_epi16(_mm256_add_epi16(x, LastWordOfLow(x)), total);  // P[16 q + 1 .. 16 q + 16]
    const __m256i previous = total;
    total = LastWord(x);
    // One word back, P[16 q] (the previous total) entering at the bottom.
    p[q] = _mm256_alignr_epi8(x, _mm256_permute2x128_si256(previous, x, 0x21), 14);
  }
  __m256i pd[8];
  for (int q = 0; q < 4; ++q) Doubled16(p[q], &pd[2 * q], &pd[2 * q + 1]);
  const __m256i odd = _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
  const __m256i bitOfLane = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192,
                                              16384, static_cast<int16_t>(-32768));
  __m256i costs[4];
  __m256i least = _mm256_set1_epi16(-1);
  for (int q = 0; q < 4; ++q) {
    const __m256i mid = _mm256_alignr_epi8(_mm256_permute2x128_si256(pd[q], pd[q + 1], 0x21), pd[q], 2);
    const __m256i upper = pd[q + 4];
    const __m128i lo8 = q & 1 ? _mm256_extracti128_si256(lows[q / 2], 1) : _mm256_castsi256_si128(lows[q / 2]);
    const __m128i hi8 = q & 1 ? _mm256_extracti128_si256(highs[q / 2], 1) : _mm256_castsi256_si128(highs[q / 2]);
    const __m256i spread = _mm256_sub_epi16(_mm256_cvtepu8_epi16(lo8), _mm256_cvtepu8_epi16(hi8));
    __m256i cost = _mm256_sub_epi16(_mm256_sub_epi16(p[q], mid), upper);
    cost = _mm256_add_epi16(_mm256_add_epi16(total, _mm256_add_epi16(cost, cost)), _mm256_and_si256(spread, odd));
    // Splits not priced read as 0xFFFF, above any cost.
    const __m256i laneBits = _mm256_and_si256(_mm256_set1_epi16(static_cast<int16_t>(priced >> (16 * q))), bitOfLane);
    costs[q] = _mm256_or_si256(cost, _mm256_cmpeq_epi16(laneBits, _mm256_setzero_si256()));
    least = _mm256_min_epu16(least, costs[q]);
  }
  const __m128i halves = _mm_min_epu16(_mm256_castsi256_si128(least), _mm256_extracti128_si256(least, 1));
  const __m256i best = _mm256_set1_epi16(static_cast<int16_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(halves))));
  uint32_t i = 0;
  for (int q = 0; q < 4; ++q) {
    const uint32_t hits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(costs[q], best)));
    if (hits != 0) {
      i = 16 * q + static_cast<uint32_t>(__builtin_ctz(hits)) / 2;
      break;
    }
  }
  *lo = static_cast<uint8_t>((sorted[i >> 1] + sorted[(i + 1) >> 1]) >> 1);
  *hi = static_cast<uint8_t>((sorted[(63 + i) >> 1] + sorted[(64 + i) >> 1]) >> 1);
  return true;
}

}  // namespace

bool Sse2EncoderKernels(EncoderKernelTable* table) {
  if (!(cpu::Detect() & cpu::kSSE2)) return false;
  table->sad8x8 = Sad8x8Sse2;
  table->ssd = SsdSse2;
  table->priceLevels = PriceLevelsSse2;
  return true;
}

bool Avx2EncoderKernels(EncoderKernelTable* table) {
  if (!(cpu::Detect() & cpu::kAVX2)) return false;
  table->ssd = SsdAvx2;
  table->forwardTransform = ForwardTransformAvx2;
  table->quantise = QuantiseAvx2;
  table->priceLevels = PriceLevelsAvx2;
  table->motionRow = MotionRowAvx2;
  table->fullSearch = FullSearchAvx2;
  table->sort64 = Sort64Avx2;
  table->runScanCosts = RunScanCostsAvx2;
  table->twoLevelError = TwoLevelErrorAvx2;
  table->groupError = GroupErrorAvx2;
  table->lumaRow = LumaRowAvx2;
  table->colourRow = ColourRowAvx2;
  table->twoColours = TwoColoursAvx2;
  table->sortKeys = SortKeysAvx2;
  table->sadWindow5x5 = SadWindow5x5Avx2;
  return true;
}

bool Avx512EncoderKernels(EncoderKernelTable* table) {
  constexpr uint32_t kNeeds = cpu::kAVX2 | cpu::kAVX512;
  if ((cpu::Detect() & kNeeds) != kNeeds) return false;
  table->motionRow = MotionRowAvx512;
  table->fullSearch = FullSearchAvx512;
  table->priceLevels = PriceLevelsAvx512;
  table->sortKeys = SortKeysAvx512;
  table->sort64 = Sort64Avx512;
  table->middleOf256 = MiddleOf256Avx512;
  if (__builtin_cpu_supports("bmi2")) table->runCandidates = RunCandidatesAvx512;
  return true;
}

}  // namespace zelk::enc

#else

namespace zelk::enc {
bool Sse2EncoderKernels(EncoderKernelTable*) { return false; }
bool Avx2EncoderKernels(EncoderKernelTable*) { return false; }
bool Avx512EncoderKernels(EncoderKernelTable*) { return false; }
}  // namespace zelk::enc

#endif
