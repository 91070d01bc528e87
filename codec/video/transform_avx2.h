#pragma once
// The transform's AVX2 building blocks, shared by the decoder's and the
// encoder's AVX2 kernels. Include only from files compiled with -mavx2:
// everything here has internal linkage, so no copy built for AVX2 can be
// picked by the linker for code that runs without it.

#include <immintrin.h>

#include <cstdint>

namespace zelk::video::simd {
namespace {

// Wrapping add, subtract and (x * k) >> 11 on eight 32-bit lanes, for
// Transform8.
struct Avx2Ops {
  static __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
  static __m256i Sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
  static __m256i MulShr11(__m256i a, int32_t k) {
    return _mm256_srai_epi32(_mm256_mullo_epi32(a, _mm256_set1_epi32(k)), 11);
  }
};

// Transposes an 8x8 matrix of 32-bit lanes held as eight row vectors.
inline void Transpose8(__m256i r[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

}  // namespace
}  // namespace zelk::video::simd
