#pragma once
// Frame input's link to the image resampler: resizes a 32-bit image with
// the resampler of the given mode (0 cubic, 1 triangle, 2 box), optionally
// premultiplying alpha while reading. Returns false when no resampler is
// available; the caller then places the source unscaled.

#include <cstdint>

namespace qelutil {

bool ResampleImage(const uint32_t* src, uint32_t src_width, uint32_t src_height, uint32_t* dst, uint32_t dst_width,
                   uint32_t dst_height, uint32_t mode, bool premultiply);

}  // namespace qelutil
