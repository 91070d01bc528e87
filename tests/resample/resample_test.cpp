// The resampler against values worked out by hand, its edge rules and the
// properties frame input relies on.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "qelutil/resample/resampler.h"

namespace zelk::resample {
namespace {

struct ResamplerDeleter {
  void operator()(Resampler* r) const { FreeResampler(r); }
};
using ResamplerPtr = std::unique_ptr<Resampler, ResamplerDeleter>;

// Resamples a grey image given as one byte per pixel (the value in all four
// channels) and returns the first channel of the result, checking that the
// four channels stayed equal and nothing was written beyond the image.
std::vector<uint8_t> Grey(int mode, const std::vector<uint8_t>& in, uint32_t inW, uint32_t inH, uint32_t outW,
                          uint32_t outH) {
  ResamplerPtr r(CreateResampler(mode, inH, outW, outH, inW));
  EXPECT_NE(r, nullptr);
  if (!r) return {};
  std::vector<uint32_t> src(in.size());
  for (size_t i = 0; i < in.size(); ++i) src[i] = 0x01010101u * in[i];
  constexpr uint32_t kCanary = 0xDEADBEEFu;
  const uint32_t pitch = outW + 3;  // padded rows catch overwrites
  std::vector<uint32_t> dst(size_t{pitch} * outH + 8, kCanary);
  ApplyResampler(*r, dst.data(), pitch * 4, reinterpret_cast<const uint8_t*>(src.data()), inW * 4);
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < outH; ++y)
    for (uint32_t x = 0; x < outW; ++x) {
      const uint32_t p = dst[size_t{y} * pitch + x];
      EXPECT_EQ(p, 0x01010101u * (p & 0xFF)) << "channels differ at " << x << "," << y;
      out.push_back(static_cast<uint8_t>(p & 0xFF));
    }
  for (size_t i = 0; i < dst.size(); ++i)
    if (i >= size_t{pitch} * outH || i % pitch >= outW) {
      EXPECT_EQ(dst[i], kCanary) << "written at " << i;
    }
  return out;
}

TEST(Resampler, RoundingOfAChannel) {
  const struct {
    double r;
    int expected;
  } cases[] = {
      {-7.0, 0},       {0.0, 0},         {0.0000005, 0},   {0.0000020, 1},  // the fraction carried up
      {1.0, 1},        {10.0000005, 10}, {10.00001, 11},   {2.5, 3},
      {10.0000010133, 10},  // lands on 10.5 exactly: ties go to even
      {11.0000010133, 12},  // 11.5: to even, up
      {254.49, 255},   {254.5, 255},     {300.0, 255},     {253.0, 253},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundChannel(c.r), c.expected) << c.r;
}

TEST(Resampler, MirroringDoesNotRepeatTheEdge) {
  const struct {
    int64_t j;
    uint32_t n, expected;
  } cases[] = {{-1, 4, 1}, {-3, 4, 3}, {-4, 4, 0}, {-5, 4, 1}, {4, 4, 2}, {5, 4, 1},
               {7, 4, 3},  {8, 4, 2},  {2, 4, 2},  {-2, 1, 0}, {3, 1, 0}, {2, 2, 0}};
  for (const auto& c : cases) EXPECT_EQ(MirrorPosition(c.j, c.n), c.expected) << c.j << " of " << c.n;
}

TEST(Resampler, HandComputedRows) {
  const struct {
    int mode;
    std::vector<uint8_t> in;
    uint32_t outW;
    std::vector<uint8_t> expected;
  } cases[] = {
      // Enlarging 2 to 3: the scale is (3 - 1) / (2 - 1), the ends stay.
      {kTriangle, {0, 255}, 3, {0, 128, 255}},
      // The cubic's centre weight 8/9 and outer 1/18, the mirrored -1 is 1:
      // 2 x 255 / 18 = 28.33 -> 29; 127.5 -> 128; 255 x 8 / 9 = 226.67 -> 227.
      {kCubic, {0, 255}, 3, {29, 128, 227}},
      // Shrinking 4 to 2 (scale 1/3): weights 1/9 2/9 3/9 2/9 1/9 over
      // positions mirrored as 2 1 0 1 2 and 1 2 3 2 1: 240/9 -> 27, 570/9 -> 64.
      {kTriangle, {0, 30, 60, 90}, 2, {27, 64}},
      // The box over three positions each: (30 + 0 + 30) / 3, (60 + 90 + 60) / 3.
      {kBox, {0, 30, 60, 90}, 2, {20, 70}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Grey(c.mode, c.in, static_cast<uint32_t>(c.in.size()), 1, c.outW, 1), c.expected) << "mode " << c.mode;
    // The same along a column.
    EXPECT_EQ(Grey(c.mode, c.in, 1, static_cast<uint32_t>(c.in.size()), 1, c.outW), c.expected) << "mode " << c.mode;
  }
}

TEST(Resampler, SameSizeReproducesTheImageExceptTheCubic) {
  std::mt19937 random(7);
  const uint32_t w = 13, h = 9;
  std::vector<uint32_t> src(w * h);
  for (auto& p : src) p = random();
  for (int mode : {kCubic, kTriangle, kBox}) {
    ResamplerPtr r(CreateResampler(mode, h, w, h, w));
    ASSERT_NE(r, nullptr);
    std::vector<uint32_t> dst(w * h);
    ApplyResampler(*r, dst.data(), w * 4, reinterpret_cast<const uint8_t*>(src.data()), w * 4);
    if (mode == kCubic)
      EXPECT_NE(dst, src);  // its neighbours weigh 1/18 each
    else
      EXPECT_EQ(dst, src) << "mode " << mode;
  }
}

TEST(Resampler, CubicLobesClampInsteadOfWrapping) {
  // A hard step enlarged and shrunk: the overshoot on both sides of the
  // edge must clamp, so the row never falls and stays within 0..255.
  const std::vector<uint8_t> step = {0, 0, 0, 0, 255, 255, 255, 255};
  for (uint32_t outW : {3u, 5u, 17u, 40u}) {
    const std::vector<uint8_t> out = Grey(kCubic, step, 8, 1, outW, 1);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_GE(out[i], out[i - 1]) << outW << " at " << i;
    EXPECT_EQ(out.front(), 0);
    EXPECT_EQ(out.back(), 255);
  }
}

TEST(Resampler, OnePixelSourceRepeatsItsPixel) {
  for (int mode : {kCubic, kTriangle, kBox})
    for (uint32_t outW : {1u, 2u, 7u, 64u}) {
      ResamplerPtr r(CreateResampler(mode, 1, outW, 3, 1));
      ASSERT_NE(r, nullptr);
      const uint32_t src = 0x80FF1203u;
      std::vector<uint32_t> dst(outW * 3);
      ApplyResampler(*r, dst.data(), outW * 4, reinterpret_cast<const uint8_t*>(&src), 4);
      for (uint32_t p : dst) EXPECT_EQ(p, src) << "mode " << mode << " width " << outW;
    }
}

TEST(Resampler, FetcherServesSourcesOfOtherDepths) {
  // An 8-bit source through a palette gives what its expansion gives.
  const uint32_t w = 6, h = 5;
  uint32_t palette[256];
  for (uint32_t i = 0; i < 256; ++i) palette[i] = i * 0x00010203u + 0xFF000000u;
  std::vector<uint8_t> indices(w * h);
  std::vector<uint32_t> expanded(w * h);
  for (uint32_t i = 0; i < w * h; ++i) {
    indices[i] = static_cast<uint8_t>(i * 37);
    expanded[i] = palette[indices[i]];
  }
  ResamplerPtr r(CreateResampler(kCubic, h, 11, 3, w));
  ASSERT_NE(r, nullptr);
  std::vector<uint32_t> viaFetcher(11 * 3), direct(11 * 3);
  ApplyResampler(*r, viaFetcher.data(), 44, indices.data(), w,
                 [](const uint8_t* row, uint32_t column, const void* context) {
                   return static_cast<const uint32_t*>(context)[row[column]];
                 },
                 palette);
  ApplyResampler(*r, direct.data(), 44, reinterpret_cast<const uint8_t*>(expanded.data()), w * 4);
  EXPECT_EQ(viaFetcher, direct);
}

TEST(Resampler, ContributorTablesStayWithinTheirBounds) {
  for (int mode : {kCubic, kTriangle, kBox})
    for (uint32_t n : {1u, 2u, 3u, 10u, 1920u})
      for (uint32_t m : {1u, 2u, 5u, 720u, 1280u, 4000u}) {
        const ContributorTable t = BuildContributors(mode, n, m);
        for (uint32_t i = 0; i < m; ++i) {
          ASSERT_LE(t.count[i], t.maxCount);
          double sum = 0;
          for (uint32_t k = 0; k < t.count[i]; ++k) {
            ASSERT_LT(t.At(i)[k].source, n);
            sum += t.At(i)[k].weight;
          }
          ASSERT_NEAR(sum, 1.0, 1e-9) << mode << " " << n << " -> " << m << " at " << i;
        }
      }
}

TEST(Resampler, RefusesWhatItCannotBuild) {
  EXPECT_EQ(CreateResampler(3, 10, 10, 10, 10), nullptr);
  EXPECT_EQ(CreateResampler(-1, 10, 10, 10, 10), nullptr);
  EXPECT_EQ(CreateResampler(0, 0, 10, 10, 10), nullptr);
  EXPECT_EQ(CreateResampler(0, 10, 0, 10, 10), nullptr);
  EXPECT_EQ(CreateResampler(0, 10, 10, 10, 0), nullptr);
  // A shrink by billions would need a table of billions of entries.
  EXPECT_EQ(CreateResampler(0, 10, 1000, 10, 0xFFFFFFFFu), nullptr);
}

}  // namespace
}  // namespace zelk::resample
