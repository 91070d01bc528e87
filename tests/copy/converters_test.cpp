// Every converter form (plain, SSE2, AVX2) against the model of the colour
// formula and the dither, through the whole copy: all sixteen formats,
// every display option, grayscale, alpha, show-alpha and the swapped chroma
// of the oldest revisions, on random planes and on planes of 0 and 255 only.
// Destinations sit inside guard bytes so stray writes show.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/common/cpu_features.h"
#include "playback/copy/converters.h"
#include "playback/copy/copy_frame.h"
#include "tests/copy/copy_test_support.h"

namespace zelk::copy {
namespace {

using testing::FakeStream;
using testing::ModelCopy;

struct FormCase {
  const char* name;
  uint32_t mask;
};

class ConverterForms : public ::testing::TestWithParam<FormCase> {
 protected:
  void SetUp() override {
    if ((cpu::Detect() & GetParam().mask) != GetParam().mask) GTEST_SKIP() << "processor lacks " << GetParam().name;
  }
  std::mt19937 rng_{77};
};

// Known values of the formula, worked by hand, so that the model and the
// converters cannot share a mistake.
TEST(ColourFormula, KnownPixels) {
  uint8_t px[4];
  testing::ModelPixel(ZelkPixelBGRX, 0, 0, 0, 0, false, 0, 0, px);
  EXPECT_EQ(px[0], 0);  // B = sat(24205) -> below the floor
  EXPECT_EQ(px[1], 138);  // G = (30887 - 28672) >> 4
  EXPECT_EQ(px[2], 0);
  testing::ModelPixel(ZelkPixelBGRX, 255, 255, 255, 0, false, 0, 0, px);
  EXPECT_EQ(px[0], 255);  // saturated
  EXPECT_EQ(px[1], 124);  // 4751 - 3316 - 1658 + 30887 = 30664
  EXPECT_EQ(px[2], 255);
  // Mid grey: y = 2385, r = 1665, b = 832.
  testing::ModelPixel(ZelkPixelBGRX, 128, 128, 128, 0, false, 0, 0, px);
  EXPECT_EQ(px[2], 130);  // (2385 + 3330 + 25040 - 28672) >> 4
  EXPECT_EQ(px[1], 131);  // (2385 - 1665 - 832 + 30887 - 28672) >> 4
  EXPECT_EQ(px[0], 129);  // (2385 + 4160 + 24205 - 28672) >> 4
  // RGB565 of mid grey on an odd row, odd pixel: red and blue drop 3 bits
  // (offset 3/4 of 8 = 6), green drops 2 (offset 3): each adds 16 x offset.
  testing::ModelPixel(ZelkPixelRGB565, 128, 128, 128, 0, false, 1, 1, px);
  const uint32_t red = (2083 + 96) >> 7, green = (2103 + 48) >> 6, blue = (2078 + 96) >> 7;
  EXPECT_EQ(px[0] | px[1] << 8, red << 11 | green << 5 | blue);
}

struct Variant {
  const char* name;
  uint32_t copyFlags;
  bool alphaPlanes;
  bool oldest;  // stream of the oldest revisions (chroma planes swapped)
};

const Variant kVariants[] = {
    {"plain", 0, false, false},
    {"gray", ZelkCopyGrayscale, false, false},
    {"alpha", ZelkCopyAlphaPlane, true, false},
    {"alpha plane not asked", 0, true, false},
    {"show alpha", ZelkCopyShowAlpha | ZelkCopyAlphaPlane, true, false},
    {"show alpha without alpha", ZelkCopyShowAlpha | ZelkCopyAlphaPlane, false, false},
    {"oldest revision", 0, false, true},
};

// One copy of the whole display picture into a guarded destination,
// compared with the model.
void CheckCopy(FakeStream& fs, const ModelCopy& c, uint32_t mask, std::mt19937& rng, const std::string& what) {
  constexpr size_t kGuard = 64;
  const size_t bytes = testing::DestinationBytes(c.flags, c.pitch, c.rows);
  std::vector<uint8_t> got(bytes + 2 * kGuard);
  for (auto& b : got) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> want = got;
  testing::Model(fs, c, want, kGuard);
  CopyFrame(fs.get(), got.data() + kGuard, c.pitch, c.rows, c.width, c.height, c.flags | ZelkCopyFullFrame, mask);
  if (got == want) return;
  size_t first = 0;
  while (got[first] == want[first]) ++first;
  ADD_FAILURE() << what << ": first difference at byte " << static_cast<long>(first) - static_cast<long>(kGuard)
                << " got " << int{got[first]} << " want " << int{want[first]};
}

TEST_P(ConverterForms, EveryFormatAndDisplayOptionMatchesTheFormula) {
  // 37 wide: SIMD steps and a plain tail; 83 wide: several steps, odd tail.
  const uint32_t sizes[][2] = {{37, 7}, {83, 4}};
  int failures = 0;
  for (const auto& size : sizes) {
    for (uint32_t option = 0; option <= 6; ++option) {
      for (const Variant& v : kVariants) {
        FakeStream fs(size[0], size[1], option, v.alphaPlanes);
        if (v.oldest) fs->flags |= ZelkOpenOldestRevision;
        for (int extremes = 0; extremes < 2; ++extremes) {
          fs.Fill(rng_, extremes != 0);
          for (uint32_t format = 0; format < 16; ++format) {
            ModelCopy c;
            c.flags = format | v.copyFlags;
            c.width = fs->width;
            c.height = fs->height;
            c.rows = fs->height;
            c.pitch = static_cast<int32_t>(fs->width * testing::BytesPerPixel(format) + 3);
            CheckCopy(fs, c, GetParam().mask, rng_,
                      std::string(v.name) + " format " + std::to_string(format) + " option " + std::to_string(option) +
                          (extremes ? " extremes" : " random") + " " + std::to_string(size[0]) + "x" +
                          std::to_string(size[1]));
            if (HasFailure() && ++failures > 10) return;
          }
        }
      }
    }
  }
}

// The copy rectangle, pitch and rows in every combination that clips.
TEST_P(ConverterForms, GeometryIsClippedToPictureRowsAndPitch) {
  struct Geometry {
    const char* name;
    int32_t extraWidth, extraHeight;  // added to the display size
    int32_t pitchDelta;               // added to the natural pitch
    int32_t rowsDelta;                // added to the display height
    bool negative;
  };
  const Geometry kGeometries[] = {
      {"wider and taller than the picture", 40, 12, 200, 30, false},
      {"pitch shorter than a row", 0, 0, -21, 0, false},
      {"fewer rows than the picture", 0, 0, 0, -5, false},
      {"part of the picture", -13, -6, 0, 0, false},
      {"bottom-up", 0, 0, 8, 0, true},
      {"bottom-up, clipped", 40, 12, -9, -3, true},
  };
  for (const Geometry& g : kGeometries) {
    for (uint32_t option : {0u, 1u, 4u, 6u}) {
      FakeStream fs(35, 13, option, true);
      fs.Fill(rng_, false);
      for (uint32_t format = 0; format < 16; ++format) {
        ModelCopy c;
        c.flags = format | ZelkCopyAlphaPlane;
        c.width = fs->width + g.extraWidth;
        c.height = fs->height + g.extraHeight;
        c.rows = fs->height + g.rowsDelta;
        const int32_t pitch = static_cast<int32_t>(fs->width * testing::BytesPerPixel(format)) + g.pitchDelta;
        c.pitch = g.negative ? -pitch : pitch;
        CheckCopy(fs, c, GetParam().mask, rng_,
                  std::string(g.name) + " format " + std::to_string(format) + " option " + std::to_string(option));
      }
    }
  }
}

TEST_P(ConverterForms, SelectorsPickTheFormsTheMaskAllows) {
  FakeStream fs(16, 16, 0, true);
  const video::PlaneSet& set = fs->planes->sets[0];
  const std::string form = GetParam().mask == 0 ? "plain" : GetParam().mask == cpu::kSSE2 ? "sse2" : "avx2";
  for (uint32_t format = 0; format < 16; ++format) {
    const Converter c = SelectConverter(set, format | ZelkCopyAlphaPlane, GetParam().mask);
    ASSERT_NE(c.row, nullptr) << format;
    const std::string name = c.name;
    // YV12 is a copy in every form; AVX2 leaves YUY2/UYVY to SSE2.
    if (format == 15) {
      EXPECT_EQ(name, "plain yv12");
    } else if ((format == 13 || format == 14) && form == "avx2") {
      EXPECT_EQ(name, "sse2 yuv422");
    } else {
      EXPECT_EQ(name.substr(0, form.size()), form) << format;
    }
    EXPECT_EQ(c.writesAlpha, format == 5 || format == 6 || format == 7 || format == 8) << format;
    EXPECT_EQ(c.secondStage != nullptr, format == 1 || format == 2) << format;
  }
  // Without an alpha plane (or without the flag) the alpha formats take the
  // converters that leave alpha at 0.
  FakeStream plain(16, 16, 0, false);
  EXPECT_FALSE(SelectConverter(plain->planes->sets[0], ZelkPixelBGRA | ZelkCopyAlphaPlane, GetParam().mask).writesAlpha);
  EXPECT_FALSE(SelectConverter(set, ZelkPixelARGB4444, GetParam().mask).writesAlpha);
}

INSTANTIATE_TEST_SUITE_P(Forms, ConverterForms,
                         ::testing::Values(FormCase{"plain", 0}, FormCase{"sse2", cpu::kSSE2},
                                           FormCase{"avx2", cpu::kSSE2 | cpu::kAVX2}),
                         [](const ::testing::TestParamInfo<FormCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zelk::copy
