#pragma once
// Packing rows of 32-bit pixels (blue, green, red, unused byte) into 24-bit
// blue, green, red rows: the hot loop of writing true-colour AVI frames and
// still images. A table of one kernel, filled with the plain version and
// replaced once by the AVX2 one when the feature mask allows it.

#include <cstdint>

namespace zelk::output {

// dst receives width × 3 bytes and nothing beyond them.
using PackBgrRowFn = void (*)(const uint8_t* src, uint8_t* dst, uint32_t width);

void PackBgrRowPlain(const uint8_t* src, uint8_t* dst, uint32_t width);
// Null when the processor or the feature mask rules AVX2 out.
PackBgrRowFn PackBgrRowAvx2();
// The kernel in force (the feature mask read on first use).
PackBgrRowFn PackBgrRow();

}  // namespace zelk::output
