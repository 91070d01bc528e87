// AVX2 reconstruction kernels (compiled with -mavx2; only called when the
// processor mask has AVX2). Each gives exactly its plain twin's output.

#include "codec/video/recon_kernels.h"
#include "codec/video/transform_avx2.h"
#include "codec/video/transform_simd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace zelk::video {
namespace {

using simd::Avx2Ops;
using simd::Transpose8;

void InverseTransformAvx2(const int16_t* c, const int32_t* q, uint8_t* values) {
  // Columns: lane u of row vector j is coefficient (j, u), all eight
  // columns at once.
  __m256i x[8], mid[8];
  for (int j = 0; j < 8; ++j) {
    const __m256i c32 =
        _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8 * j)));
    const __m256i q32 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 8 * j));
    x[j] = _mm256_srai_epi32(_mm256_mullo_epi32(c32, q32), 11);
  }
  // The pixel rounding (+127 before >> 8) added once, to the dequantised
  // DC: both passes carry their first input into every output through
  // additions alone (no product or shift on the way), so each of the 64
  // results gains exactly 127 in the wrapping arithmetic.
  x[0] = _mm256_add_epi32(x[0], _mm256_setr_epi32(127, 0, 0, 0, 0, 0, 0, 0));
  simd::Transform8<Avx2Ops>(x, mid);
  // Rows: transpose so that lane j holds row j.
  Transpose8(mid);
  __m256i X[8];
  simd::Transform8<Avx2Ops>(mid, X);
  const __m256i low = _mm256_set1_epi32(0xFF);
  for (int i = 0; i < 8; ++i) X[i] = _mm256_and_si256(_mm256_srai_epi32(X[i], 8), low);
  Transpose8(X);  // X[j] is now row j
  // Values are 0..255, so the packs do not saturate; the packs work per
  // 128-bit half, and the permute puts the rows back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int g = 0; g < 2; ++g) {
    const __m256i r01 = _mm256_packus_epi32(X[4 * g], X[4 * g + 1]);
    const __m256i r23 = _mm256_packus_epi32(X[4 * g + 2], X[4 * g + 3]);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(r01, r23), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + 32 * g), bytes);
  }
}

}  // namespace

void AddAvx2Kernels(ReconKernels& k) {
  k.inverseTransform = InverseTransformAvx2;
  k.name = "avx2";
}

}  // namespace zelk::video
#endif
