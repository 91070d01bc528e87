#pragma once
// Decoded planes of a stream: one plane set when every frame is a key
// frame, else two (the previous frame stays as the reference for delta
// frames). Written by video decoding, read by frame copy.

#include <cstdint>

namespace zelk::video {

enum PlaneSlot : int { kPlaneY = 0, kPlaneCr = 1, kPlaneCb = 2, kPlaneAlpha = 3 };

struct Plane {
  bool present = false;
  uint8_t* data = nullptr;
  uint32_t pitch = 0;
};

struct PlaneSet {
  Plane plane[4];  // Y, Cr, Cb, alpha
};

struct ZelkPlanes {
  uint32_t setCount = 0;
  uint32_t lumaWidth = 0;     // header width rounded up to 8
  uint32_t lumaHeight = 0;    // header height rounded up to 8
  uint32_t chromaWidth = 0;   // ((width + 1) / 2) rounded up to 8
  uint32_t chromaHeight = 0;  // ((height + 1) / 2) rounded up to 8
  uint32_t current = 0;       // index of the set holding the newest frame
  PlaneSet sets[2];
};

// The plane geometry for a header size (before allocation).
inline ZelkPlanes DescribePlanes(uint32_t width, uint32_t height, uint32_t setCount, bool alpha) {
  ZelkPlanes p;
  p.setCount = setCount;
  p.lumaWidth = (width + 7) & ~7u;
  p.lumaHeight = (height + 7) & ~7u;
  p.chromaWidth = (((width + 1) / 2) + 7) & ~7u;
  p.chromaHeight = (((height + 1) / 2) + 7) & ~7u;
  const uint32_t chromaPitch = (p.chromaWidth + 15) & ~15u;
  for (uint32_t s = 0; s < 2; ++s) {
    PlaneSet& set = p.sets[s];
    set.plane[kPlaneY] = {s < setCount, nullptr, p.lumaWidth};
    set.plane[kPlaneCr] = {s < setCount, nullptr, chromaPitch};
    set.plane[kPlaneCb] = {s < setCount, nullptr, chromaPitch};
    set.plane[kPlaneAlpha] = {s < setCount && alpha, nullptr, p.lumaWidth};
  }
  return p;
}

}  // namespace zelk::video
