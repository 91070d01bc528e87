// Row packing kernels against the plain one, and the choice of AVI writer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "qelutil/output/avi_writer.h"
#include "qelutil/output/pixel_pack.h"

namespace zelk::output {
namespace {

// Every width up to a few steps of the widest kernel and some frame widths,
// from a source placed at every alignment; the output is padded with a
// guard pattern that must stay.
TEST(PackBgrRow, EveryKernelMatchesThePlainOneAndWritesNothingPastTheRow) {
  struct Kernel {
    const char* name;
    PackBgrRowFn fn;
  };
  const Kernel kernels[] = {{"avx2", PackBgrRowAvx2()}, {"chosen", PackBgrRow()}};
  std::mt19937 rng(11);
  std::vector<uint32_t> widths;
  for (uint32_t w = 0; w <= 70; ++w) widths.push_back(w);
  for (uint32_t w : {639u, 640u, 1279u, 1280u, 1281u, 1920u}) widths.push_back(w);
  constexpr size_t kGuard = 64;
  for (const Kernel& k : kernels) {
    if (k.fn == nullptr) continue;  // not on this processor
    for (uint32_t width : widths) {
      for (size_t misalign : {0, 1, 3}) {
        std::vector<uint8_t> src(size_t{width} * 4 + misalign);
        for (auto& v : src) v = static_cast<uint8_t>(rng());
        std::vector<uint8_t> expected(size_t{width} * 3 + 2 * kGuard, 0xEE);
        std::vector<uint8_t> got(expected.size(), 0xEE);
        PackBgrRowPlain(src.data() + misalign, expected.data() + kGuard, width);
        k.fn(src.data() + misalign, got.data() + kGuard + misalign, width);
        // Shift back the output that was placed misaligned.
        std::vector<uint8_t> aligned(got.size(), 0xEE);
        std::memcpy(aligned.data() + kGuard, got.data() + kGuard + misalign, size_t{width} * 3);
        ASSERT_EQ(std::vector<uint8_t>(aligned.begin() + kGuard, aligned.end() - kGuard),
                  std::vector<uint8_t>(expected.begin() + kGuard, expected.end() - kGuard))
            << k.name << " width " << width << " misalign " << misalign;
        for (size_t i = 0; i < got.size(); ++i) {
          const bool inside = i >= kGuard + misalign && i < kGuard + misalign + size_t{width} * 3;
          if (!inside) {
            ASSERT_EQ(got[i], 0xEE) << k.name << " width " << width << " wrote byte " << i;
          }
        }
      }
    }
  }
  // The plain kernel itself: B, G, R kept, the fourth byte dropped.
  const uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[6];
  PackBgrRowPlain(px, out, 2);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{1, 2, 3, 5, 6, 7}));
}

// Uncompressed frames go to our own writer when the file is sure to fit in
// its 4 GB; codecs, unknown lengths and longer files go to the muxer when
// the machine has it.
TEST(AviWriterChoice, OwnWriterForUncompressedFilesThatFitTheMuxerElse) {
  const bool have_muxer = HaveElement("avimux") && HaveElement("appsrc");
  struct Case {
    AviVideoSetup setup;
    const AviWriterOps* expected;  // with the muxer present
  };
  const Case cases[] = {
      {{1280, 720, 24, 30, 1, "uncompressed", 150}, &kRiffAviWriter},
      {{1280, 720, 24, 30, 1, "uncompressed", 1400}, &kRiffAviWriter},   // 3.9 GB
      {{1280, 720, 24, 30, 1, "uncompressed", 1600}, &kGstAviWriter},    // past 4 GB
      {{1280, 720, 24, 30, 1, "uncompressed", 0}, &kGstAviWriter},       // length unknown
      {{320, 240, 8, 25, 1, "uncompressed", 0}, &kRiffAviWriter},        // only ours writes 8-bit
      {{10, 6, 24, 15, 1, "uncompressed", 0}, &kRiffAviWriter},          // too small for the muxer
  };
  for (const Case& c : cases) {
    const AviWriterOps* chosen = ChooseAviWriter(c.setup);
    const AviWriterOps* expected = have_muxer ? c.expected : &kRiffAviWriter;
    EXPECT_EQ(chosen, expected) << c.setup.width << "x" << c.setup.height << " " << c.setup.bits << "-bit, "
                                << c.setup.frame_count << " frames";
  }
  EXPECT_TRUE(RiffAviFits({1280, 720, 24, 30, 1, "uncompressed", 1400}));
  EXPECT_FALSE(RiffAviFits({1280, 720, 24, 30, 1, "uncompressed", 1560}));
  if (have_muxer && HaveElement("jpegenc")) {
    EXPECT_EQ(ChooseAviWriter({1280, 720, 24, 30, 1, "jpeg", 150}), &kGstAviWriter);
  }
}

}  // namespace
}  // namespace zelk::output
