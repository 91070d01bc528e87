// SSE2 reconstruction kernels. Each gives exactly the output of its plain
// twin in recon_kernels.cpp.

#include "codec/video/recon_kernels.h"
#include "codec/video/transform_simd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>

namespace zelk::video {
namespace {

inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

void Copy8x8Sse2(uint8_t* dst, const uint8_t* src, ptrdiff_t pitch) {
  // Row by row, load before store: overlapping planes stay well defined.
  for (int r = 0; r < 8; ++r) Store8(dst + r * pitch, Load8(src + r * pitch));
}

void Fill8x8Sse2(uint8_t* dst, ptrdiff_t pitch, uint8_t color) {
  const __m128i v = _mm_set1_epi8(static_cast<char>(color));
  for (int r = 0; r < 8; ++r) Store8(dst + r * pitch, v);
}

void Fill16x16Sse2(uint8_t* dst, ptrdiff_t pitch, uint8_t color) {
  const __m128i v = _mm_set1_epi8(static_cast<char>(color));
  for (int r = 0; r < 16; ++r) Store16(dst + r * pitch, v);
}

void Store8x8Sse2(uint8_t* dst, ptrdiff_t pitch, const uint8_t* values) {
  for (int r = 0; r < 8; r += 2) {
    const __m128i two = Load16(values + 8 * r);
    Store8(dst + r * pitch, two);
    Store8(dst + (r + 1) * pitch, _mm_unpackhi_epi64(two, two));
  }
}

void StoreDoubledSse2(uint8_t* dst, ptrdiff_t pitch, const uint8_t* values) {
  for (int r = 0; r < 8; r += 2) {
    const __m128i two = Load16(values + 8 * r);
    const __m128i lo = _mm_unpacklo_epi8(two, two);  // row r doubled
    const __m128i hi = _mm_unpackhi_epi8(two, two);  // row r + 1 doubled
    Store16(dst + (2 * r) * pitch, lo);
    Store16(dst + (2 * r + 1) * pitch, lo);
    Store16(dst + (2 * r + 2) * pitch, hi);
    Store16(dst + (2 * r + 3) * pitch, hi);
  }
}

void Add8x8Sse2(uint8_t* dst, const uint8_t* src, ptrdiff_t pitch, const uint8_t* values) {
  for (int r = 0; r < 8; r += 2) {
    const __m128i v = Load16(values + 8 * r);
    const __m128i s = _mm_unpacklo_epi64(Load8(src + r * pitch), Load8(src + (r + 1) * pitch));
    const __m128i sum = _mm_add_epi8(s, v);
    Store8(dst + r * pitch, sum);
    Store8(dst + (r + 1) * pitch, _mm_unpackhi_epi64(sum, sum));
  }
}


// 32-bit products modulo 2^32 from two 32x32->64 multiplies (SSE2 has no
// 32-bit low multiply); the low halves of unsigned and signed products agree.
inline __m128i MulLo32(__m128i a, __m128i b) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

struct Sse2Ops {
  static __m128i Add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
  static __m128i Sub(__m128i a, __m128i b) { return _mm_sub_epi32(a, b); }
  static __m128i MulShr11(__m128i a, int32_t k) { return _mm_srai_epi32(MulLo32(a, _mm_set1_epi32(k)), 11); }
};

// Transposes the 4x4 block of 32-bit lanes in r[0..3].
inline void Transpose4(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
  const __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
  r0 = _mm_unpacklo_epi64(t0, t1);
  r1 = _mm_unpackhi_epi64(t0, t1);
  r2 = _mm_unpacklo_epi64(t2, t3);
  r3 = _mm_unpackhi_epi64(t2, t3);
}

void InverseTransformSse2(const int16_t* c, const int32_t* q, uint8_t* values) {
  // mid[h][j]: row j, columns 4h .. 4h + 3 of the column pass.
  __m128i mid[2][8];
  for (int h = 0; h < 2; ++h) {
    __m128i x[8];
    for (int j = 0; j < 8; ++j) {
      const __m128i c16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + 8 * j + 4 * h));
      const __m128i c32 = _mm_srai_epi32(_mm_unpacklo_epi16(c16, c16), 16);
      const __m128i q32 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 8 * j + 4 * h));
      x[j] = _mm_srai_epi32(MulLo32(c32, q32), 11);
    }
    simd::Transform8<Sse2Ops>(x, mid[h]);
  }
  // Rows four at a time: transpose so that lane j holds row j.
  for (int g = 0; g < 2; ++g) {
    __m128i x[8];
    for (int h = 0; h < 2; ++h) {
      __m128i r0 = mid[h][4 * g], r1 = mid[h][4 * g + 1], r2 = mid[h][4 * g + 2], r3 = mid[h][4 * g + 3];
      Transpose4(r0, r1, r2, r3);
      x[4 * h] = r0;
      x[4 * h + 1] = r1;
      x[4 * h + 2] = r2;
      x[4 * h + 3] = r3;
    }
    __m128i X[8];
    simd::Transform8<Sse2Ops>(x, X);
    const __m128i round = _mm_set1_epi32(127), low = _mm_set1_epi32(0xFF);
    for (int i = 0; i < 8; ++i) X[i] = _mm_and_si128(_mm_srai_epi32(_mm_add_epi32(X[i], round), 8), low);
    // Back to rows: lanes become columns.
    Transpose4(X[0], X[1], X[2], X[3]);
    Transpose4(X[4], X[5], X[6], X[7]);
    for (int j = 0; j < 4; ++j) {
      // Row 4g + j: columns 0..3 in X[j], 4..7 in X[4 + j]; values 0..255
      // pack without saturation.
      const __m128i w = _mm_packs_epi32(X[j], X[4 + j]);
      const __m128i b = _mm_packus_epi16(w, w);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(values + 8 * (4 * g + j)), b);
    }
  }
}

}  // namespace

void AddSse2Kernels(ReconKernels& k) {
  k.copy8x8 = Copy8x8Sse2;
  k.fill8x8 = Fill8x8Sse2;
  k.fill16x16 = Fill16x16Sse2;
  k.store8x8 = Store8x8Sse2;
  k.storeDoubled = StoreDoubledSse2;
  k.add8x8 = Add8x8Sse2;
  k.inverseTransform = InverseTransformSse2;
  k.name = "sse2";
}

}  // namespace zelk::video
#endif
