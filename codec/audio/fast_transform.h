#pragma once
// Fast transforms of the sound codec, all built on one split-radix-2 complex
// FFT of half the transform size. Sizes are powers of two from 8 to 4096.
// Tables (twiddles and bit reversal) are built once on first use and shared.
//
// Coefficient layout of the real DFT ("packed"): c0 = sum x_j,
// c1 = sum x_j (-1)^j, and for k = 1 ... N/2 - 1: c(2k) = sum x_j cos(2 pi jk/N),
// c(2k+1) = sum x_j sin(2 pi jk/N).
//
// None of the transforms scales its result. `in` and `out` may be the same
// array; `work` must hold TransformWorkFloats(n) floats.

#include <cstddef>
#include <cstdint>

namespace zelk::audio {

constexpr size_t TransformWorkFloats(uint32_t n) { return 2 * static_cast<size_t>(n); }

// Packed real DFT of n real values.
void ForwardRealDft(const float* in, float* out, uint32_t n, float* work);
// x_k = (c0 + c1 (-1)^k) / 2 + sum_{j=1}^{N/2-1} (c(2j) cos(2 pi jk/N) + c(2j+1) sin(2 pi jk/N)).
void InverseRealDft(const float* in, float* out, uint32_t n, float* work);
// DCT-II: c_k = sum_j x_j cos(pi k (j + 1/2) / N).
void ForwardDct(const float* in, float* out, uint32_t n, float* work);
// DCT-III with the full weight on c0: x_k = sum_j c_j cos(pi j (k + 1/2) / N).
void InverseDct(const float* in, float* out, uint32_t n, float* work);

// In-place complex FFT (forward, e^{-i}) of m = 2^k <= 2048 points held as
// separate real and imaginary arrays. Swapping the arrays gives the inverse.
void ComplexFft(float* re, float* im, uint32_t m);

}  // namespace zelk::audio
