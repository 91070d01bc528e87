/*
 * Builds the 96-step quantiser table once, on first call, from the formula in the header, so Q(0)
 * = 1 and Q(95) ≈ 2.03 x 10^6.
 */
#include "codec/audio/audio_tables.h"

#include <cmath>

namespace zelk::audio {

const float* QuantiserTable() {
  struct Table {
    float q[kQuantiserCount];
    Table() {
      for (uint32_t i = 0; i < kQuantiserCount; ++i) q[i] = static_cast<float>(std::pow(10.0, 0.0664 * i));
    }
  };
  static const Table table;  // built once, thread-safe
  return table.q;
}

}  // namespace zelk::audio
