/*
 * Turns the caller's B, G, R, A pixels into coded planes in two phases. ConvertPixelRows writes
 * luma and alpha for image rows 2 cy and 2 cy + 1 of each chroma row cy, with one Cr and one Cb
 * sample per 2x2 group. PadPlanes then fills the columns and rows past the image by repeating the
 * last ones. Because padding copies rows the bands write, banded callers must run it only after
 * every band is done. Rows are read pitch bytes apart through a signed offset, so a negative pitch
 * walks upward in memory.
 */
#include "encoder/job/enc_job_pixels.h"

#include <cstddef>
#include <cstring>

#include "encoder/core/enc_kernels.h"

namespace zelk::enc {
namespace {

// Extends each of `rows` rows from `used` samples to `width` by repeating the
// last sample, then copies the last used row down to `height`.
void PadPlane(uint8_t* plane, uint32_t width, uint32_t height, uint32_t used, uint32_t rows) {
  // Only reached with used and rows at least 1, because PadPlanes returns on a zero size and
  // row[used - 1] is read.
  for (uint32_t y = 0; y < rows; ++y) {
    uint8_t* row = plane + static_cast<size_t>(y) * width;
    std::memset(row + used, row[used - 1], width - used);
  }
  // Each padding row copies the one above it. Height 13 in a 16-row plane leaves rows 13 to 15
  // equal to row 12.
  for (uint32_t y = rows; y < height; ++y) {
    std::memcpy(plane + static_cast<size_t>(y) * width, plane + static_cast<size_t>(y - 1) * width, width);
  }
}

}  // namespace

void ConvertPixelRows(const PlaneGeometry& g, const uint8_t* pixels, int32_t pitch, const PlaneTargets& out,
                      uint32_t firstChromaRow, uint32_t endChromaRow) {
  if (g.width == 0 || g.height == 0) return;
  auto row_at = [&](uint32_t r) { return pixels + static_cast<ptrdiff_t>(r) * pitch; };
  const EncoderKernelTable& k = EncoderKernels();
  // For width 7, halfWidth is 4 and pairs is 3. Groups 0 to 2 use columns (0,1), (2,3) and (4,5),
  // and group 3 uses column 6 twice.
  const uint32_t halfWidth = (g.width + 1) / 2;
  const uint32_t pairs = g.width / 2;  // 2x2 groups with two columns
  for (uint32_t cy = firstChromaRow; cy < endChromaRow; ++cy) {
    const uint32_t r0 = 2 * cy;
    // For height 5, chroma row 2 has r0 = r1 = 4, so row 4 enters the group sums twice.
    const uint32_t r1 = r0 + 1 < g.height ? r0 + 1 : r0;  // odd bottom edge repeats the row
    for (uint32_t r = r0; r < r0 + 2 && r < g.height; ++r) {
      const uint8_t* src = row_at(r);
      if (out.y) k.lumaRow(src, g.width, out.y + static_cast<size_t>(r) * g.paddedWidth);
      if (out.alpha) {
        uint8_t* a = out.alpha + static_cast<size_t>(r) * g.paddedWidth;
        for (uint32_t x = 0; x < g.width; ++x) a[x] = src[4 * x + 3];
      }
    }
    // A grayscale job passes null Cr and Cb and skips the colour work.
    if (out.cr == nullptr && out.cb == nullptr) continue;
    const uint8_t* s0 = row_at(r0);
    const uint8_t* s1 = row_at(r1);
    uint8_t* cr = out.cr ? out.cr + static_cast<size_t>(cy) * g.chromaWidth : nullptr;
    uint8_t* cb = out.cb ? out.cb + static_cast<size_t>(cy) * g.chromaWidth : nullptr;
    auto group = [&](uint32_t cx, uint32_t c0, uint32_t c1) {
      const int32_t bs = s0[4 * c0] + s0[4 * c1] + s1[4 * c0] + s1[4 * c1];
      const int32_t gs = s0[4 * c0 + 1] + s0[4 * c1 + 1] + s1[4 * c0 + 1] + s1[4 * c1 + 1];
      const int32_t rs = s0[4 * c0 + 2] + s0[4 * c1 + 2] + s1[4 * c0 + 2] + s1[4 * c1 + 2];
      if (cr) cr[cx] = CrOfSums(rs, gs, bs);
      if (cb) cb[cx] = CbOfSums(rs, gs, bs);
    };
    // The kernel row routine is used only when both colour planes are wanted.
    if (cr && cb) {
      k.colourRow(s0, s1, pairs, cr, cb);
    } else {
      for (uint32_t cx = 0; cx < pairs; ++cx) group(cx, 2 * cx, 2 * cx + 1);
    }
    if (pairs < halfWidth) group(pairs, 2 * pairs, 2 * pairs);  // odd right edge repeats the column
  }
}

void PadPlanes(const PlaneGeometry& g, const PlaneTargets& out) {
  if (g.width == 0 || g.height == 0) return;
  if (out.y) PadPlane(out.y, g.paddedWidth, g.paddedHeight, g.width, g.height);
  if (out.alpha) PadPlane(out.alpha, g.paddedWidth, g.paddedHeight, g.width, g.height);
  const uint32_t halfWidth = (g.width + 1) / 2;
  const uint32_t halfHeight = (g.height + 1) / 2;
  if (out.cr) PadPlane(out.cr, g.chromaWidth, g.chromaHeight, halfWidth, halfHeight);
  if (out.cb) PadPlane(out.cb, g.chromaWidth, g.chromaHeight, halfWidth, halfHeight);
}

void ConvertPixels(const PlaneGeometry& g, const uint8_t* pixels, int32_t pitch, const PlaneTargets& out) {
  // Height 5 gives chroma rows 0 to 2; the r < g.height test drops the nonexistent image row 5.
  ConvertPixelRows(g, pixels, pitch, out, 0, (g.height + 1) / 2);
  PadPlanes(g, out);
}

}  // namespace zelk::enc
