// The resampler's inner loops with AVX2: a pixel's four channels as one
// vector of four doubles. Multiplies and adds stay separate (no fused
// multiply-add) and run in the plain form's order, so the sums are the
// plain form's bit for bit.

#include <immintrin.h>

#include <cstring>

#include "qelutil/resample/resample_kernels.h"

namespace zelk::resample {
namespace {

inline __m256d Channels(const uint8_t* pixel) {
  int32_t p;
  std::memcpy(&p, pixel, 4);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(p)));
}

void Avx2Horizontal(const uint8_t* row, const Contributor* lists, uint32_t maxCount, const uint32_t* counts,
                    uint32_t columns, double* out) {
  for (uint32_t c = 0; c < columns; ++c) {
    const Contributor* list = lists + size_t{c} * maxCount;
    __m256d sum = _mm256_setzero_pd();
    for (uint32_t k = 0; k < counts[c]; ++k)
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(list[k].weight), Channels(row + size_t{list[k].source} * 4)));
    _mm256_storeu_pd(out + c * 4, sum);
  }
}

void Avx2Vertical(const double* sums, const Contributor* list, uint32_t count, uint32_t columns, uint32_t* dst) {
  const __m256d carry = _mm256_set1_pd(0.4999989867);
  const __m256d zero = _mm256_setzero_pd(), top = _mm256_set1_pd(255.0);
  for (uint32_t c = 0; c < columns; ++c) {
    __m256d sum = _mm256_setzero_pd();
    for (uint32_t k = 0; k < count; ++k)
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(list[k].weight),
                                             _mm256_loadu_pd(sums + (size_t{list[k].source} * kStripColumns + c) * 4)));
    // As RoundChannel: nearest (ties to even) of r + 0.4999989867, which is
    // 0 for r <= 0 and at least 255 from 254.5; max puts NaN to 0.
    __m256d v = _mm256_round_pd(_mm256_add_pd(sum, carry), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v = _mm256_min_pd(_mm256_max_pd(v, zero), top);
    const __m128i words = _mm256_cvtpd_epi32(v);
    const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(words, words), _mm_setzero_si128());
    dst[c] = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
  }
}

}  // namespace

ResampleKernels Avx2ResampleKernels() { return {Avx2Horizontal, Avx2Vertical}; }

}  // namespace zelk::resample
