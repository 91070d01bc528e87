#pragma once
// The colour formulas of pixel conversion: luma of one pixel, and the two
// colour differences of a 2x2 group from its channel sums. Shared by the
// conversion kernels and their plain twins.

#include <cstdint>

namespace zelk::enc {

inline uint8_t LumaOf(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>(((67371u * r + 132120u * g + 25690u * b + 131071u) >> 18) + 16u);
}
// The colour differences round to nearest: the offset of half a step
// followed by a floor (arithmetic shift). Dividing instead would round
// negative differences toward zero and push every sample below 128 one
// level up.
inline uint8_t CrOfSums(int32_t rs, int32_t gs, int32_t bs) {
  return static_cast<uint8_t>(((115081 * rs - 96468 * gs - 18612 * bs + 524287) >> 20) + 128);
}
inline uint8_t CbOfSums(int32_t rs, int32_t gs, int32_t bs) {
  return static_cast<uint8_t>(((115081 * bs - 38797 * rs - 76283 * gs + 524287) >> 20) + 128);
}

}  // namespace zelk::enc
