/*
 * Turns a summed squared error into PSNR and keeps running per-plane error and sample totals
 * across frames. PlanePsnr and YuvPsnr compute their figures from those totals.
 */
#include "bench/peers/psnr.h"

#include <algorithm>
#include <cmath>

namespace zelk::bench {

double PsnrFromSse(uint64_t sse, uint64_t samples) {
  // With no samples or no error it reports kPsnrIdentical, which avoids dividing by zero or taking
  // the log of infinity.
  if (samples == 0 || sse == 0) return kPsnrIdentical;
  const double mse = static_cast<double>(sse) / static_cast<double>(samples);
  // The clamp keeps tiny errors from rising above kPsnrIdentical; an mse of 1 gives 10
  // log10(65025), about 48.13 dB.
  return std::min(kPsnrIdentical, 10.0 * std::log10(255.0 * 255.0 / mse));
}

void PsnrMeter::Add(const FrameView& reference, const FrameView& decoded) {
  for (int p = 0; p < 3; ++p) {
    const PlaneView& a = reference.plane[p];
    const PlaneView& b = decoded.plane[p];
    // When the sizes differ, only the overlapping area is compared.
    const int width = std::min(a.width, b.width);
    const int height = std::min(a.height, b.height);
    uint64_t sse = 0;
    for (int y = 0; y < height; ++y) {
      const uint8_t* ra = a.data + y * a.stride;
      const uint8_t* rb = b.data + y * b.stride;
      uint32_t rowSse = 0;  // 255^2 * 16384 fits in 32 bits
      for (int x = 0; x < width; ++x) {
        const int d = ra[x] - rb[x];
        rowSse += static_cast<uint32_t>(d * d);
      }
      sse += rowSse;
    }
    sse_[p] += sse;
    samples_[p] += static_cast<uint64_t>(width) * height;
  }
  ++frames_;
}

double PsnrMeter::YuvPsnr() const {
  return PsnrFromSse(sse_[0] + sse_[1] + sse_[2], samples_[0] + samples_[1] + samples_[2]);
}

}  // namespace zelk::bench
