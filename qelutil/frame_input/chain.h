#pragma once
// The frame processing steps after resampling, each on a 32-bit B, G, R, A
// image of width x height pixels (rows width pixels apart), in the order
// frame input runs them.

#include <cstdint>
#include <vector>

namespace qelutil {

struct ChainImage {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

void Premultiply(ChainImage* image);
// mode 1 keeps the first field, 2 the second; blend mixes the kept lines
// 3:1 with the other field.
void Deinterlace(ChainImage* image, uint32_t mode, bool blend);
void ApplyGamma(ChainImage* image, float gamma);
void ApplyThreshold(ChainImage* image, int32_t threshold);
void ApplyLevels(ChainImage* image, uint32_t levels);
void ApplyBrightness(ChainImage* image, int32_t percent);
void ApplyMedian(ChainImage* image);
void Unpremultiply(ChainImage* image);

}  // namespace qelutil
