#include "player/stats/closing_clip_logo.h"

#include <algorithm>
#include <cmath>

#include "player/stats/text_font.h"

namespace zelk::player {
namespace {

constexpr uint32_t kYellow = 0xFFFFD200u, kWhite = 0xFFFFFFFFu, kGrey = 0xFFA8B0C0u;

uint32_t Rgb(double r, double g, double b) {
  auto c = [](double v) { return static_cast<uint32_t>(std::clamp(v, 0.0, 255.0) + 0.5); };
  return 0xFF000000u | c(r) << 16 | c(g) << 8 | c(b);
}

// Mixes `ink` over the pixel by coverage 0..1.
void Blend(uint32_t* p, uint32_t ink, double cover) {
  if (cover <= 0) return;
  cover = std::min(cover, 1.0);
  auto channel = [&](int shift) {
    return ((*p >> shift) & 255) * (1 - cover) + ((ink >> shift) & 255) * cover;
  };
  *p = Rgb(channel(16), channel(8), channel(0));
}

}  // namespace

void DrawClosingLogo(uint32_t* pixels) {
  const uint32_t w = kClosingClipWidth, h = kClosingClipHeight;
  // Night-blue background, lighter towards the top.
  for (uint32_t y = 0; y < h; ++y) {
    const double t = static_cast<double>(y) / (h - 1);
    std::fill_n(pixels + size_t{y} * w, w, Rgb(18 - 12 * t, 34 - 22 * t, 78 - 50 * t));
  }
  // A ring with a play triangle inside, smoothed by coverage.
  const double cx = 112, cy = 88, radius = 56, half = 6;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const double d = std::sqrt(dx * dx + dy * dy);
      uint32_t* p = pixels + size_t{y} * w + x;
      Blend(p, kYellow, half + 0.5 - std::abs(d - radius));
      // Triangle pointing right: upright edge at cx - 18, tip at cx + 28.
      const double left = dx + 18, slant = (28 - dx) * 0.65 - std::abs(dy);
      Blend(p, kYellow, std::min(left + 0.5, slant / 1.193 + 0.5));
    }
  }
  // The name, and what it is, in the player's own font.
  const uint32_t big = 8, small = 2;
  DrawText("Zelk", pixels, w, h, w, static_cast<int32_t>((w - (TextWidth("Zelk") - 1) * big) / 2), 150, big, kWhite);
  DrawText("video tools", pixels, w, h, w, static_cast<int32_t>((w - (TextWidth("video tools") - 1) * small) / 2),
           226, small, kGrey);
}

}  // namespace zelk::player
