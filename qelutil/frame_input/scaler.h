#pragma once
// Frame input's resamplers: one kept per size pair and filter mode, built
// again only when the sizes change.

#include <cstdint>

namespace zelk::resample {
struct Resampler;
}

namespace qelutil {

class ScalerSlot {
 public:
  ScalerSlot() = default;
  ~ScalerSlot();
  ScalerSlot(const ScalerSlot&) = delete;
  ScalerSlot& operator=(const ScalerSlot&) = delete;

  // Resizes src (src_width x src_height 32-bit pixels, rows 4 x width
  // apart) into dst with the filter `mode` (0 cubic, 1 triangle, 2 box),
  // premultiplying alpha while reading when asked. False when memory runs
  // out.
  bool Resample(const uint32_t* src, uint32_t src_width, uint32_t src_height, uint32_t* dst, uint32_t dst_width,
                uint32_t dst_height, uint32_t mode, bool premultiply);

 private:
  zelk::resample::Resampler* resampler_ = nullptr;
  uint32_t mode_ = 0;
};

}  // namespace qelutil
