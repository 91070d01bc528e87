// Row packing kernels (see pixel_pack.h). The AVX2 kernel has its own
// target attribute so the rest of the library stays baseline code.

#include "qelutil/output/pixel_pack.h"

#include <immintrin.h>

#include <cstring>

#include "codec/common/cpu_features.h"

namespace zelk::output {

void PackBgrRowPlain(const uint8_t* src, uint8_t* dst, uint32_t width) {
  // Four pixels as three words.
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    uint32_t p[4];
    std::memcpy(p, src + x * 4, 16);
    const uint32_t out[3] = {(p[0] & 0xFFFFFF) | (p[1] << 24), ((p[1] >> 8) & 0xFFFF) | (p[2] << 16),
                             ((p[2] >> 16) & 0xFF) | (p[3] << 8)};
    std::memcpy(dst + x * 3, out, 12);
  }
  for (; x < width; ++x) {
    dst[x * 3] = src[x * 4];
    dst[x * 3 + 1] = src[x * 4 + 1];
    dst[x * 3 + 2] = src[x * 4 + 2];
  }
}

namespace {

// 16 pixels a step: each 16-byte lane packs its four pixels into its low 12
// bytes, then a permute of 32-bit words closes the gaps, giving 48 bytes
// from two 32-byte loads. The stores are 32 bytes wide and overlap; the
// last one may reach 16 bytes past the step's 48, so the loop stops where
// that would pass the row's end and the plain loop finishes the row.
__attribute__((target("avx2"))) void PackBgrRowAvx2Impl(const uint8_t* src, uint8_t* dst, uint32_t width) {
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i close_gaps = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  uint32_t x = 0;
  // 16 pixels read, 48 bytes kept, up to 56 bytes stored from dst + 3x.
  for (; x + 19 <= width; x += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x * 4));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x * 4 + 32));
    const __m256i pa = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(a, shuffle), close_gaps);
    const __m256i pb = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(b, shuffle), close_gaps);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x * 3), pa);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x * 3 + 24), pb);
  }
  PackBgrRowPlain(src + x * 4, dst + x * 3, width - x);
}

}  // namespace

PackBgrRowFn PackBgrRowAvx2() { return cpu::Has(cpu::kAVX2) ? PackBgrRowAvx2Impl : nullptr; }

PackBgrRowFn PackBgrRow() {
  static const PackBgrRowFn chosen = [] {
    const PackBgrRowFn avx2 = PackBgrRowAvx2();
    return avx2 != nullptr ? avx2 : PackBgrRowPlain;
  }();
  return chosen;
}

}  // namespace zelk::output
