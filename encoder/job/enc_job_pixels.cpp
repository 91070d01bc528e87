#include "encoder/job/enc_job_pixels.h"

#include <cstddef>
#include <cstring>

namespace zelk::enc {
namespace {

// Extends each of `rows` rows from `used` samples to `width` by repeating the
// last sample, then copies the last used row down to `height`.
void PadPlane(uint8_t* plane, uint32_t width, uint32_t height, uint32_t used, uint32_t rows) {
  for (uint32_t y = 0; y < rows; ++y) {
    uint8_t* row = plane + static_cast<size_t>(y) * width;
    std::memset(row + used, row[used - 1], width - used);
  }
  for (uint32_t y = rows; y < height; ++y) {
    std::memcpy(plane + static_cast<size_t>(y) * width, plane + static_cast<size_t>(y - 1) * width, width);
  }
}

}  // namespace

void ConvertPixels(const PlaneGeometry& g, const uint8_t* pixels, int32_t pitch, const PlaneTargets& out) {
  if (g.width == 0 || g.height == 0) return;
  auto row_at = [&](uint32_t r) { return pixels + static_cast<ptrdiff_t>(r) * pitch; };
  if (out.y != nullptr || out.alpha != nullptr) {
    for (uint32_t r = 0; r < g.height; ++r) {
      const uint8_t* src = row_at(r);
      uint8_t* y = out.y ? out.y + static_cast<size_t>(r) * g.paddedWidth : nullptr;
      uint8_t* a = out.alpha ? out.alpha + static_cast<size_t>(r) * g.paddedWidth : nullptr;
      for (uint32_t x = 0; x < g.width; ++x, src += 4) {
        if (y) y[x] = LumaOf(src[2], src[1], src[0]);
        if (a) a[x] = src[3];
      }
    }
    if (out.y) PadPlane(out.y, g.paddedWidth, g.paddedHeight, g.width, g.height);
    if (out.alpha) PadPlane(out.alpha, g.paddedWidth, g.paddedHeight, g.width, g.height);
  }
  if (out.cr != nullptr || out.cb != nullptr) {
    const uint32_t halfWidth = (g.width + 1) / 2;
    const uint32_t halfHeight = (g.height + 1) / 2;
    for (uint32_t cy = 0; cy < halfHeight; ++cy) {
      const uint32_t r0 = 2 * cy;
      const uint32_t r1 = r0 + 1 < g.height ? r0 + 1 : r0;  // odd bottom edge repeats the row
      const uint8_t* s0 = row_at(r0);
      const uint8_t* s1 = row_at(r1);
      uint8_t* cr = out.cr ? out.cr + static_cast<size_t>(cy) * g.chromaWidth : nullptr;
      uint8_t* cb = out.cb ? out.cb + static_cast<size_t>(cy) * g.chromaWidth : nullptr;
      for (uint32_t cx = 0; cx < halfWidth; ++cx) {
        const uint32_t c0 = 2 * cx;
        const uint32_t c1 = c0 + 1 < g.width ? c0 + 1 : c0;  // odd right edge repeats the column
        const uint8_t* p[4] = {s0 + 4 * c0, s0 + 4 * c1, s1 + 4 * c0, s1 + 4 * c1};
        int32_t bs = 0, gs = 0, rs = 0;
        for (const uint8_t* q : p) {
          bs += q[0];
          gs += q[1];
          rs += q[2];
        }
        if (cr) cr[cx] = CrOfSums(rs, gs, bs);
        if (cb) cb[cx] = CbOfSums(rs, gs, bs);
      }
    }
    if (out.cr) PadPlane(out.cr, g.chromaWidth, g.chromaHeight, halfWidth, halfHeight);
    if (out.cb) PadPlane(out.cb, g.chromaWidth, g.chromaHeight, halfWidth, halfHeight);
  }
}

}  // namespace zelk::enc
