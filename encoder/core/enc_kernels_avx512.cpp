// AVX-512 level pricing (compiled with -mavx512f/bw/dq/vl; only called when
// the processor mask has AVX2 and AVX-512). For now the AVX2 pricing.

#include "encoder/core/enc_kernels_simd.h"

#if defined(__x86_64__) || defined(__i386__)

namespace zelk::enc {

uint32_t PriceLevelsAvx512(const LevelPricing& job, LevelPrices* out) { return PriceLevelsAvx2(job, out); }

}  // namespace zelk::enc

#endif
