/*
 * Keeps one resampler in a slot across calls. Resample rebuilds it only when the mode or either
 * size changes, then applies it to 4-byte pixels, with the source optionally read premultiplied by
 * alpha.
 */
#include "qelutil/frame_input/scaler.h"

#include "qelutil/resample/resampler.h"

namespace qelutil {
namespace {

// Reads a pixel with its colour multiplied by its alpha.
uint32_t PremultipliedPixel(const uint8_t* row, uint32_t column, const void*) {
  // For example, colour 200 with alpha 128 gives 200*128/255, which is 100 after integer division.
  // Alpha stays as it was.
  const uint8_t* p = row + size_t{column} * 4;
  const uint32_t a = p[3];
  return (p[0] * a / 255) | (p[1] * a / 255) << 8 | (p[2] * a / 255) << 16 | a << 24;
}

}  // namespace

// Frees whichever resampler the slot holds at the end.
ScalerSlot::~ScalerSlot() { zelk::resample::FreeResampler(resampler_); }

bool ScalerSlot::Resample(const uint32_t* src, uint32_t src_width, uint32_t src_height, uint32_t* dst,
                          uint32_t dst_width, uint32_t dst_height, uint32_t mode, bool premultiply) {
  using zelk::resample::Resampler;
  Resampler* r = resampler_;
  // A new resampler is made when none exists or when the mode or any input or output size differs
  // from the last call.
  if (!r || mode_ != mode || r->inWidth != src_width || r->inHeight != src_height || r->outWidth != dst_width ||
      r->outHeight != dst_height) {
    zelk::resample::FreeResampler(resampler_);
    resampler_ = zelk::resample::CreateResampler(static_cast<int>(mode), src_height, dst_width, dst_height, src_width);
    mode_ = mode;
    r = resampler_;
  }
  // If creation failed, the slot holds null, so the next call tries again.
  if (!r) return false;
  // Both pitches are packed rows of 4 bytes per pixel. The premultiplying reader is passed only
  // when asked for.
  zelk::resample::ApplyResampler(*r, dst, ptrdiff_t{dst_width} * 4, reinterpret_cast<const uint8_t*>(src),
                                 ptrdiff_t{src_width} * 4, premultiply ? PremultipliedPixel : nullptr, nullptr);
  return true;
}

}  // namespace qelutil
