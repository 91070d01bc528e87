#pragma once
// Peak signal-to-noise ratio of 8-bit samples from a summed squared error,
// as the encode and demo summaries print it (99.99 dB for an exact match).

#include <cmath>
#include <cstdint>

namespace qelvideo {

inline double Psnr(uint64_t squaredError, uint64_t samples) {
  if (samples == 0) return 0;
  if (squaredError == 0) return 99.99;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(samples) / static_cast<double>(squaredError));
}

}  // namespace qelvideo
