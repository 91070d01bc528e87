// SSE2 reconstruction kernels. Each gives exactly the output of its plain
// twin in recon_kernels.cpp.

#include "codec/video/recon_kernels.h"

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

}  // namespace

void AddSse2Kernels(ReconKernels& k) {
  k.copy8x8 = Copy8x8Sse2;
  k.fill8x8 = Fill8x8Sse2;
  k.fill16x16 = Fill16x16Sse2;
  k.store8x8 = Store8x8Sse2;
  k.storeDoubled = StoreDoubledSse2;
  k.add8x8 = Add8x8Sse2;
  k.name = "sse2";
}

}  // namespace zelk::video
#endif
