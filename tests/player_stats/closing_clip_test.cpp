// The closing clip built into the program: a one-frame 224 x 252 revision
// "i" Zelk file at 10 frames/sec without sound, which decodes to the logo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "player/stats/closing_clip.h"
#include "player/stats/closing_clip_logo.h"
#include "playback/stream.h"
#include "tests/player_stats/image_dump.h"

namespace zelk::player {
namespace {

TEST(ClosingClip, IsASmallOneFrameFileWithoutSound) {
  // The embedded file must hold at least 44 bytes, stay within 16 KiB and start with the "ZLKi"
  // tag.
  const std::span<const uint8_t> bytes = ClosingClipBytes();
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_LE(bytes.size(), 16384u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 4), "ZLKi");

  ZelkStream* s = OpenClosingClip(ZelkOpenNoThread);
  ASSERT_NE(s, nullptr) << ZelkLastError();
  ZelkSummary m;
  ZelkCollectSummary(s, &m);
  EXPECT_EQ(m.width, 224u);
  EXPECT_EQ(m.height, 252u);
  EXPECT_EQ(m.frameCount, 1u);
  // The rate is compared as a fraction, so 10/1 or 20/2 both pass.
  EXPECT_EQ(m.fileRateNum * 1u, 10u * m.fileRateDen);
  EXPECT_EQ(s->trackCount, 0u);
  ZelkStreamClose(s);
}

TEST(ClosingClip, DecodesToTheLogo) {
  ZelkStream* s = OpenClosingClip(ZelkOpenNoThread);
  ASSERT_NE(s, nullptr) << ZelkLastError();
  // One frame is decoded fully, and its luma is then taken from the current plane set.
  ASSERT_NE(ZelkStartFrame(s), nullptr);
  ZelkDecodePacket(s, ZelkDecodeLuma | ZelkDecodeOther);
  ZelkFinishFrame(s, 0);
  const uint32_t w = kClosingClipWidth, h = kClosingClipHeight;
  const video::Plane& luma = s->planes->sets[s->planes->current].plane[video::kPlaneY];
  ASSERT_TRUE(luma.present);
  std::vector<uint32_t> logo(size_t{w} * h), decoded(size_t{w} * h), expected(size_t{w} * h);
  DrawClosingLogo(logo.data());
  // The picture's luma (studio range) against the decoded luma plane.
  uint64_t total = 0;
  int worst = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t p = logo[size_t{y} * w + x];
      // Studio-range luma of the logo's RGB, rounded. White gives 16 + 219.0 = 235 and black gives
      // 16.
      const int want = 16 + static_cast<int>((65.738 * (p >> 16 & 255) + 129.057 * (p >> 8 & 255) +
                                              25.064 * (p & 255)) / 256 + 0.5);
      const int got = luma.data[size_t{y} * luma.pitch + x];
      total += static_cast<uint64_t>(std::abs(want - got));
      worst = std::max(worst, std::abs(want - got));
      // Decoded and expected luma become grey opaque pixels (value * 0x010101) for the image
      // dumps.
      decoded[size_t{y} * w + x] = 0xFF000000u | static_cast<uint32_t>(got) * 0x010101u;
      expected[size_t{y} * w + x] = 0xFF000000u | static_cast<uint32_t>(want) * 0x010101u;
    }
  }
  // The luma plane has already been read into decoded, so the stream can close before the dumps.
  ZelkStreamClose(s);
  test::DumpImage("closing_clip_logo", logo.data(), w, h, w);
  test::DumpImage("closing_clip_luma_expected", expected.data(), w, h, w);
  test::DumpImage("closing_clip_luma_decoded", decoded.data(), w, h, w);
  // Close to the picture it was made from on the whole, and nowhere far off.
  EXPECT_LT(static_cast<double>(total) / (size_t{w} * h), 4.0);
  // The average gap must stay below 4 levels and no single pixel may be 96 or more off.
  EXPECT_LT(worst, 96);
}

TEST(ClosingClip, ClickOpensTheHomePageOnlyWhenOneIsSet) {
  // An empty home page gives no link. Otherwise the program's name and version are appended as a
  // query.
  EXPECT_EQ(ClosingClipClickUrl(""), "");
  EXPECT_EQ(ClosingClipClickUrl("https://zelk.example/"), "https://zelk.example/?from=zelkplay&ver=1.9a");
}

}  // namespace
}  // namespace zelk::player
