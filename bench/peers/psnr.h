#pragma once
// Peak signal-to-noise ratio of decoded clips against their source, from the
// squared error summed over the whole clip (not an average of per-frame
// figures, which would let a few perfect frames dominate).

#include <cstdint>

#include "bench/peers/y4m.h"

namespace zelk::bench {

// Identical pictures have no finite PSNR; they report this value.
inline constexpr double kPsnrIdentical = 100.0;

double PsnrFromSse(uint64_t sse, uint64_t samples);

class PsnrMeter {
 public:
  // Planes must have equal sizes; only the visible area is compared.
  void Add(const FrameView& reference, const FrameView& decoded);
  int Frames() const { return frames_; }
  double PlanePsnr(int plane) const { return PsnrFromSse(sse_[plane], samples_[plane]); }
  // All three planes pooled, so chroma counts by its sample count.
  double YuvPsnr() const;

 private:
  uint64_t sse_[3] = {};
  uint64_t samples_[3] = {};
  int frames_ = 0;
};

}  // namespace zelk::bench
