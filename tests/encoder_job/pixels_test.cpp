// Conversion of 32-bit pixels into padded planes.
#include <gtest/gtest.h>

#include <vector>

#include "encoder/job/enc_job_pixels.h"

namespace zelk::enc {
namespace {

TEST(PlaneGeometry, PaddedSizes) {
  struct Case {
    uint32_t width, padded, chroma;
  };
  for (const Case& c : {Case{13, 16, 8}, Case{17, 24, 16}, Case{16, 16, 8}, Case{1, 8, 8}, Case{33, 40, 24}}) {
    const PlaneGeometry g = PlaneGeometry::For(c.width, c.width);
    EXPECT_EQ(g.paddedWidth, c.padded) << c.width;
    EXPECT_EQ(g.chromaWidth, c.chroma) << c.width;
    EXPECT_EQ(g.paddedHeight, c.padded) << c.width;
    EXPECT_EQ(g.chromaHeight, c.chroma) << c.width;
  }
}

TEST(PixelConversion, WhiteAndBlack) {
  EXPECT_EQ(LumaOf(255, 255, 255), 235);
  EXPECT_EQ(CrOfSums(1020, 1020, 1020), 128);
  EXPECT_EQ(CbOfSums(1020, 1020, 1020), 128);
  EXPECT_EQ(LumaOf(0, 0, 0), 16);
  EXPECT_EQ(CrOfSums(0, 0, 0), 128);
}

// Colour differences round to the nearest level on both sides of 128, so a
// pixel's chroma comes back unbiased: pure green and pure blue give
// differences below 128 that must not land one level high.
TEST(PixelConversion, ColourDifferencesRoundToNearest) {
  struct Case {
    int r, g, b;
  };
  for (const Case c : {Case{0, 255, 0}, Case{0, 0, 255}, Case{255, 0, 0}, Case{90, 200, 40}, Case{17, 3, 250}}) {
    const double cr = 0.4389 * c.r - 0.3679 * c.g - 0.0710 * c.b + 128;
    const double cb = 0.4389 * c.b - 0.1480 * c.r - 0.2909 * c.g + 128;
    EXPECT_NEAR(CrOfSums(4 * c.r, 4 * c.g, 4 * c.b), cr, 0.5) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(CbOfSums(4 * c.r, 4 * c.g, 4 * c.b), cb, 0.5) << c.r << "," << c.g << "," << c.b;
  }
}

// Odd sizes: the last column and row of each 2x2 group repeat the edge
// pixels; padding repeats the last sample of each row and the last row.
TEST(PixelConversion, OddEdgesAndPadding) {
  const uint32_t w = 3, h = 3;
  const PlaneGeometry g = PlaneGeometry::For(w, h);
  std::vector<uint8_t> px(w * h * 4);
  for (uint32_t i = 0; i < w * h; ++i) {
    px[4 * i + 0] = static_cast<uint8_t>(10 * i);       // B
    px[4 * i + 1] = static_cast<uint8_t>(200 - 7 * i);  // G
    px[4 * i + 2] = static_cast<uint8_t>(30 + 20 * i);  // R
    px[4 * i + 3] = static_cast<uint8_t>(i);
  }
  std::vector<uint8_t> y(g.LumaBytes()), cr(g.ChromaBytes()), cb(g.ChromaBytes()), a(g.LumaBytes());
  ConvertPixels(g, px.data(), static_cast<int32_t>(4 * w), PlaneTargets{y.data(), cr.data(), cb.data(), a.data()});
  auto at = [&](uint32_t x, uint32_t yy) { return &px[4 * (yy * w + x)]; };
  for (uint32_t r = 0; r < g.paddedHeight; ++r) {
    for (uint32_t c = 0; c < g.paddedWidth; ++c) {
      const uint8_t* p = at(c < w ? c : w - 1, r < h ? r : h - 1);
      EXPECT_EQ(y[r * g.paddedWidth + c], LumaOf(p[2], p[1], p[0])) << c << "," << r;
      EXPECT_EQ(a[r * g.paddedWidth + c], p[3]);
    }
  }
  // Chroma sample (1, 1) covers source column 2 and row 2 only: repeated 4 times.
  const uint8_t* corner = at(2, 2);
  EXPECT_EQ(cr[1 * g.chromaWidth + 1], CrOfSums(4 * corner[2], 4 * corner[1], 4 * corner[0]));
  EXPECT_EQ(cb[7 * g.chromaWidth + 7], cb[1 * g.chromaWidth + 1]);
  // Sample (0, 0) sums the four top-left pixels.
  int rs = 0, gs = 0, bs = 0;
  for (const uint8_t* p : {at(0, 0), at(1, 0), at(0, 1), at(1, 1)}) {
    bs += p[0];
    gs += p[1];
    rs += p[2];
  }
  EXPECT_EQ(cb[0], CbOfSums(rs, gs, bs));
}

TEST(PixelConversion, BottomUpPitch) {
  const uint32_t w = 8, h = 2;
  const PlaneGeometry g = PlaneGeometry::For(w, h);
  std::vector<uint8_t> px(w * h * 4, 0);
  for (uint32_t x = 0; x < w; ++x) px[4 * x + 2] = 255;  // stored first row red; it is the bottom row
  std::vector<uint8_t> y(g.LumaBytes());
  ConvertPixels(g, px.data() + 4 * w, -static_cast<int32_t>(4 * w), PlaneTargets{y.data(), nullptr, nullptr, nullptr});
  EXPECT_EQ(y[0], LumaOf(0, 0, 0));
  EXPECT_EQ(y[g.paddedWidth], LumaOf(255, 0, 0));
}

}  // namespace
}  // namespace zelk::enc
