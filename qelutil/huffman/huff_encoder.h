#pragma once
// The Huffman encoder's internal constants (its C API is in
// zelk/qelutil_morvel.h).

#include <cstdint>

#include "zelk/qelutil_morvel.h"

namespace zelk::huff {

inline constexpr uint32_t kSymbols16 = 0x10000;

}  // namespace zelk::huff
