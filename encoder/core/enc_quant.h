#pragma once
// Quantisation of forward-transform output with reciprocal tables: the
// quantised value of coefficient c at position i and level q is
// (c * R[q][i] + 2^29 - 1) >> 30, R being 2^35 over the exact (unrounded)
// dequantisation multiplier of the same level and position.

#include <cstdint>

namespace zelk::enc {

using ReciprocalTable = uint32_t[64];

const ReciprocalTable& IntraReciprocal(uint32_t q);
const ReciprocalTable& InterReciprocal(uint32_t q);

inline constexpr int32_t kInterDcLimit = 1023;  // the reader's 10-bit first value
inline constexpr int32_t kIntraDcLimit = 2047;  // 11-bit unsigned
inline constexpr int32_t kCoefficientLimit = 32767;  // 15 passes at most

// Quantises 64 transform outputs into `out` (raster order); the DC is kept
// within what its value list can carry. Returns true when any of the 63
// non-DC values is non-zero.
bool QuantiseIntra(const int32_t* transformed, uint32_t q, int16_t* out);
bool QuantiseInter(const int32_t* transformed, uint32_t q, int16_t* out);
// The same, returning the bits the coefficient fields take (4 when every AC
// value is 0, as the coefficient reader reads them).
uint32_t QuantiseIntraCounted(const int32_t* transformed, uint32_t q, int16_t* out);
uint32_t QuantiseInterCounted(const int32_t* transformed, uint32_t q, int16_t* out);

}  // namespace zelk::enc
