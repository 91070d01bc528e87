#pragma once
// The reconstruction kernels: one table filled with the plain C++ versions
// and then overridden by SSE2 and AVX2 versions where the processor mask
// allows. Every SIMD kernel gives exactly the plain kernel's output.

#include <cstddef>
#include <cstdint>

namespace zelk::video {

struct ReconKernels {
  // 8x8 copy, row by row so that source and destination may overlap.
  void (*copy8x8)(uint8_t* dst, const uint8_t* src, ptrdiff_t pitch);
  void (*fill8x8)(uint8_t* dst, ptrdiff_t pitch, uint8_t color);
  void (*fill16x16)(uint8_t* dst, ptrdiff_t pitch, uint8_t color);
  void (*store8x8)(uint8_t* dst, ptrdiff_t pitch, const uint8_t* values);
  // values[64] doubled into a 16x16 area.
  void (*storeDoubled)(uint8_t* dst, ptrdiff_t pitch, const uint8_t* values);
  // dst = src + values (mod 256), 8x8.
  void (*add8x8)(uint8_t* dst, const uint8_t* src, ptrdiff_t pitch, const uint8_t* values);
  // Dequantise (c * q >> 11) and inverse transform; pixels modulo 256.
  void (*inverseTransform)(const int16_t* coeffs, const int32_t* quant, uint8_t* values);
  const char* name;
};

// The table in force (chosen on first use from zelk::cpu::Mask()).
const ReconKernels& Kernels();
// Chooses the table again from the current mask (after zelk::cpu::Control).
void ReselectKernels();
// The table for a given feature mask (tests compare these).
ReconKernels KernelsFor(uint32_t cpuMask);

// The plain versions and the SIMD overrides; each adds its kernels to the
// table when the mask allows.
void FillPlainKernels(ReconKernels& k);
void AddSse2Kernels(ReconKernels& k);
void AddAvx2Kernels(ReconKernels& k);

}  // namespace zelk::video
