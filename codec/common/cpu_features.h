#pragma once
// The one place that knows which instruction sets may be used. SIMD kernel
// tables read Mask() when they are filled; tests and the command line can
// switch sets off through Control() to force the plain paths.

#include <cstdint>

namespace zelk::cpu {

inline constexpr uint32_t kMMX = 0x1;
inline constexpr uint32_t k3DNow = 0x2;
inline constexpr uint32_t kSSE = 0x4;
inline constexpr uint32_t kSSE2 = 0x8;
inline constexpr uint32_t kAVX2 = 0x10;
// AVX-512 F, BW, DQ and VL together. Kernels that use it also need kAVX2 in
// the mask, so switching AVX2 off switches them off too.
inline constexpr uint32_t kAVX512 = 0x20;
inline constexpr uint32_t kDetected = 0x80000000u;

// What the processor (and the OS, for AVX state) supports, with kDetected.
uint32_t Detect();
// mask = ((enable & detected) | mask) & ~(disable & detected); returns mask.
uint32_t Control(uint32_t enable, uint32_t disable);
// The mask in force (detecting on first use).
inline uint32_t Mask() { return Control(0, 0); }
inline bool Has(uint32_t feature) { return (Mask() & feature) == feature; }

}  // namespace zelk::cpu
