/*
 * Filters run in place on a ChainImage of 32-bit pixels, with B in the low byte and A in the high
 * byte. The colour curves (gamma, levels and brightness) each build a 256-entry table once and
 * apply it through MapColours, which leaves alpha unchanged. Deinterlace and ApplyMedian read a
 * copy of the pixels, so every output pixel comes from unmodified input. Premultiply and
 * Unpremultiply scale colour by alpha, and the header lists them first and last around the other
 * steps.
 */
#include "qelutil/frame_input/chain.h"

#include <algorithm>
#include <cmath>

namespace qelutil {
namespace {

uint32_t Channel(uint32_t p, int c) { return (p >> (8 * c)) & 255u; }
uint32_t Pack(uint32_t b, uint32_t g, uint32_t r, uint32_t a) { return b | g << 8 | r << 16 | a << 24; }

// Applies a 256-entry table to the three colour channels, alpha kept.
void MapColours(ChainImage* image, const uint8_t* table) {
  for (uint32_t& p : image->pixels)
    p = Pack(table[Channel(p, 0)], table[Channel(p, 1)], table[Channel(p, 2)], Channel(p, 3));
}

}  // namespace

void Premultiply(ChainImage* image) {
  for (uint32_t& p : image->pixels) {
    const uint32_t a = Channel(p, 3);
    // Integer division rounds down: channel 255 with alpha 128 becomes 128, and alpha 0 turns all
    // colour to 0.
    p = Pack(Channel(p, 0) * a / 255, Channel(p, 1) * a / 255, Channel(p, 2) * a / 255, a);
  }
}

void Unpremultiply(ChainImage* image) {
  for (uint32_t& p : image->pixels) {
    const uint32_t a = Channel(p, 3);
    // Alpha 0 is skipped to avoid dividing by zero, so its colour bytes stay as they are.
    if (a == 0) continue;
    // The clamp covers colour above alpha, which cannot come from premultiplying: c 200 with a 100
    // gives 510, stored as 255.
    auto u = [a](uint32_t c) { return std::min<uint32_t>(255, c * 255 / a); };
    p = Pack(u(Channel(p, 0)), u(Channel(p, 1)), u(Channel(p, 2)), a);
  }
}

void Deinterlace(ChainImage* image, uint32_t mode, bool blend) {
  const uint32_t w = image->width, h = image->height;
  // Fewer than two rows or a mode other than 1 or 2 leaves the image unchanged.
  if (h < 2 || (mode != 1 && mode != 2)) return;
  const std::vector<uint32_t> in = image->pixels;
  // Mode 1 keeps the even rows (0, 2, ...) and mode 2 the odd ones.
  const uint32_t kept = mode == 1 ? 0 : 1;  // parity of the rows kept
  auto row = [&](uint32_t y) { return in.data() + size_t{y} * w; };
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t* out = image->pixels.data() + size_t{y} * w;
    if ((y & 1) == kept) {
      if (!blend) continue;
      // Mixed 3:1 with the neighbouring line of the other field.
      const uint32_t* other = row(y + 1 < h ? y + 1 : y - 1);
      const uint32_t* self = row(y);
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t v = 0;
        // All four channels, alpha included, are mixed: self 200 and other 100 give (600 + 100) /
        // 4 = 175.
        for (int c = 0; c < 4; ++c) v |= ((3 * Channel(self[x], c) + Channel(other[x], c)) / 4) << (8 * c);
        out[x] = v;
      }
    } else {
      // A missing line is the average of its neighbours (the one there is
      // at the edges).
      const uint32_t* above = row(y > 0 ? y - 1 : y + 1);
      const uint32_t* below = row(y + 1 < h ? y + 1 : y - 1);
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t v = 0;
        for (int c = 0; c < 4; ++c) v |= ((Channel(above[x], c) + Channel(below[x], c)) / 2) << (8 * c);
        out[x] = v;
      }
    }
  }
}

void ApplyGamma(ChainImage* image, float gamma) {
  // A gamma within 0.0001 of 1, a zero or negative gamma, or NaN (which fails gamma > 0) leaves
  // the image alone.
  if (std::fabs(gamma - 1.0f) <= 0.0001f || !(gamma > 0.0f)) return;
  uint8_t table[256];
  for (int c = 0; c < 256; ++c) {
    // For example, gamma 2 maps 128 to floor(255 * 0.502^2 + 0.5) = 64.
    const double v = std::floor(255.0 * std::pow(c / 255.0, static_cast<double>(gamma)) + 0.5);
    table[c] = static_cast<uint8_t>(std::min(255.0, v));
  }
  MapColours(image, table);
}

void ApplyThreshold(ChainImage* image, int32_t threshold) {
  if (threshold == 0) return;
  const int64_t t = threshold;
  for (uint32_t& p : image->pixels) {
    // A pixel whose three colour channels all lie at or below the threshold becomes black with its
    // alpha kept; a negative threshold matches no pixel.
    if (Channel(p, 0) <= t && Channel(p, 1) <= t && Channel(p, 2) <= t) p &= 0xFF000000u;
  }
}

void ApplyLevels(ChainImage* image, uint32_t levels) {
  // With b = 10, values up to 10 become 0 and values from 245 up become 255, while 100 becomes 90
  // * 255 / 235 = 97. At b = 127 or 128 the middle branch is never reached, so its divisor is
  // never used.
  const uint32_t b = std::min<uint32_t>(levels, 128);
  if (b == 0) return;
  uint8_t table[256];
  for (uint32_t c = 0; c < 256; ++c) {
    if (c >= 255 - b)
      table[c] = 255;
    else if (c > b)
      table[c] = static_cast<uint8_t>((c - b) * 255 / (255 - 2 * b));
    else
      table[c] = 0;
  }
  MapColours(image, table);
}

void ApplyBrightness(ChainImage* image, int32_t percent) {
  if (percent == 100) return;
  uint8_t table[256];
  // Percent 50 maps 200 to 100, and percent 150 maps 200 to 300, which is clamped to 255.
  for (int64_t c = 0; c < 256; ++c) table[c] = static_cast<uint8_t>(std::clamp<int64_t>(c * percent / 100, 0, 255));
  MapColours(image, table);
}

void ApplyMedian(ChainImage* image) {
  const uint32_t w = image->width, h = image->height;
  // Images smaller than 3 x 3 are skipped, and the one-pixel border is never changed.
  if (w < 3 || h < 3) return;
  const std::vector<uint32_t> in = image->pixels;
  for (uint32_t y = 1; y + 1 < h; ++y) {
    for (uint32_t x = 1; x + 1 < w; ++x) {
      uint32_t v = 0;
      for (int c = 0; c < 4; ++c) {
        uint8_t n[9];
        int k = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) n[k++] = static_cast<uint8_t>(Channel(in[size_t{y + dy} * w + x + dx], c));
        // The median is taken per channel, so an output pixel may combine channels from different
        // neighbours.
        std::nth_element(n, n + 4, n + 9);
        v |= uint32_t{n[4]} << (8 * c);
      }
      image->pixels[size_t{y} * w + x] = v;
    }
  }
}

}  // namespace qelutil
