// The bitmap font: a known glyph's pixels in the strip, centring and
// clipping, and no write outside the buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player/stats/stats_text.h"
#include "player/stats/text_font.h"
#include "tests/player_stats/image_dump.h"

namespace zelk::player {
namespace {

constexpr uint32_t kInk = 0xFFFFFF00u, kPaper = 0xFF000000u, kCanary = 0x12345678u;

// A strip of width x height pixels with `pitch` pixels a row and canary
// words around it (in the row padding and after the last row).
struct Strip {
  Strip(uint32_t w, uint32_t h, size_t p) : width(w), height(h), pitch(p), words(h * p + 64, kCanary) {}
  uint32_t At(uint32_t x, uint32_t y) const { return words[y * pitch + x]; }
  void Render(const std::string& text) { RenderTextStrip(text, words.data(), width, height, pitch, kInk, kPaper); }
  bool CanariesIntact() const {
    for (size_t i = 0; i < words.size(); ++i) {
      const bool inside = i < height * pitch && i % pitch < width;
      if (!inside && words[i] != kCanary) return false;
    }
    return true;
  }
  uint32_t width, height;
  size_t pitch;
  std::vector<uint32_t> words;
};

TEST(TextFont, LetterHCentredInTheStrip) {
  Strip s(20, kFontCellHeight, 24);
  s.Render("H");
  // One 6-pixel cell centred in 20: columns 7-12; glyph rows are cell rows 2-8.
  uint32_t inked = 0;
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      const uint32_t p = s.At(x, y);
      ASSERT_TRUE(p == kInk || p == kPaper) << x << "," << y;
      const bool stem = (x == 7 || x == 11) && y >= 2 && y <= 8;
      const bool bar = y == 5 && x >= 7 && x <= 11;
      EXPECT_EQ(p == kInk, stem || bar) << x << "," << y;
      inked += p == kInk;
    }
  }
  EXPECT_EQ(inked, 17u);
  EXPECT_TRUE(s.CanariesIntact());
}

TEST(TextFont, WideTextLosesBothEndsAlike) {
  const std::string text = "0123456789";  // 60 pixels
  Strip full(60, kFontCellHeight, 60);
  full.Render(text);
  for (uint32_t width : {30u, 31u, 7u, 1u}) {
    Strip s(width, kFontCellHeight, width + 3);
    s.Render(text);
    const uint32_t cut = (60 - width) / 2;
    for (uint32_t y = 0; y < s.height; ++y) {
      for (uint32_t x = 0; x < width; ++x) ASSERT_EQ(s.At(x, y), full.At(x + cut, y)) << width << ": " << x << "," << y;
    }
    EXPECT_TRUE(s.CanariesIntact()) << width;
  }
}

TEST(TextFont, TinyAndShallowBuffersStayInBounds) {
  for (auto [w, h] : {std::pair{3u, 1u}, std::pair{608u, 5u}, std::pair{0u, 4u}, std::pair{5u, 0u}}) {
    Strip s(w, h, w + 1);
    s.Render(kStatsReferenceText);
    EXPECT_TRUE(s.CanariesIntact()) << w << " x " << h;
  }
  // Drawing far off every edge, at a large scale, writes nothing.
  Strip s(16, 16, 16);
  DrawText("far away", s.words.data(), 16, 16, 16, -2000000000, 5, 40000, kInk);
  DrawText("far away", s.words.data(), 16, 16, 16, 17, -3, 9, kInk);
  EXPECT_TRUE(s.CanariesIntact());
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(s.words[i], kCanary);
}

TEST(TextFont, ReferenceLineFillsTheStatsStrip) {
  // The strip of a narrow window, with the widest line it is made for and
  // every other printable character.
  const StatsStripLayout layout = LayOutStatsStrip(320, 240);
  Strip s(layout.windowWidth, layout.stripHeight * 2, layout.windowWidth);
  RenderTextStrip(kStatsReferenceText, s.words.data(), s.width, layout.stripHeight, s.pitch, kInk, kPaper);
  std::string all;
  for (char c = 32; c < 127; ++c) all += c;
  RenderTextStrip(all, s.words.data() + layout.stripHeight * s.pitch, s.width, layout.stripHeight, s.pitch, kInk,
                  kPaper);
  test::DumpImage("stats_strip", s.words.data(), s.width, s.height, s.pitch);
  // 4 blank columns on either side of the 600-pixel line.
  for (uint32_t y = 0; y < layout.stripHeight; ++y) {
    for (uint32_t x : {0u, 3u, 604u, 607u}) EXPECT_EQ(s.At(x, y), kPaper) << x << "," << y;
  }
  EXPECT_EQ(s.At(4, 2), kInk);  // the top of the "F" at the line's start
  EXPECT_TRUE(s.CanariesIntact());
}

}  // namespace
}  // namespace zelk::player
