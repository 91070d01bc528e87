#pragma once
// Encoder kernels compiled in files of their own for one instruction set
// (-mavx2, -mavx512*), and the per-level pricing built from single kernels.
// The SIMD ones are only put in a table when the processor mask allows.

#include <cstddef>
#include <cstdint>

#include "encoder/core/enc_kernels.h"

namespace zelk::enc {

// The kernels a level's pricing is made of, one call each.
struct LevelParts {
  uint32_t (*quantise)(const int32_t* transformed, const uint32_t* reciprocal, int16_t* out);
  void (*inverseTransform)(const int16_t* coeffs, const int32_t* quant, uint8_t* values);
  void (*add8x8)(uint8_t* dst, const uint8_t* src, ptrdiff_t pitch, const uint8_t* values);
  uint32_t (*ssd)(const uint8_t* a, const uint8_t* b, uint32_t count);
  uint32_t (*groupError)(const uint8_t* values, const int16_t* doubleSums, uint32_t squares);
};
uint32_t PriceLevelsFromParts(const LevelParts& parts, const LevelPricing& job, LevelPrices* out);

// Plain pixel row kernels, which the SIMD forms finish their rows with.
void LumaRowPlain(const uint8_t* pixels, uint32_t count, uint8_t* luma);
void ColourRowPlain(const uint8_t* upper, const uint8_t* lower, uint32_t groups, uint8_t* cr, uint8_t* cb);

#if defined(__x86_64__) || defined(__i386__)
uint32_t QuantiseAvx2(const int32_t* transformed, const uint32_t* reciprocal, int16_t* out);
uint32_t PriceLevelsAvx2(const LevelPricing& job, LevelPrices* out);
uint32_t MotionRowAvx512(const uint8_t* block, const uint8_t* ref, ptrdiff_t pitch, uint32_t count, uint32_t first,
                         uint32_t limit);
void FullSearchAvx512(const FullSearch& job, MotionBest* best);
uint32_t PriceLevelsAvx512(const LevelPricing& job, LevelPrices* out);
void SortKeysAvx2(const uint64_t* keys, uint32_t count, uint64_t* sorted);
uint8_t MiddleOf256Avx512(const uint8_t* values);
void SortKeysAvx512(const uint64_t* keys, uint32_t count, uint64_t* sorted);
void Sort64Avx512(const uint8_t* values, uint8_t* sorted);
// Built with BMI2 as well (every processor with AVX-512 has it).
uint32_t RunCandidatesAvx512(const uint8_t* reduced, const uint8_t* area, uint32_t scan, uint32_t runCost,
                             uint32_t colourCost, BlockCandidate* out);
#endif

}  // namespace zelk::enc
