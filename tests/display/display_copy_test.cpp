// A decoded frame through the whole display path: ZelkCopyFrame into a
// locked buffer of each kind of style, unlock, blit, and the window read
// back against the same frame copied into plain memory. The display
// options reach the window as the copy writes them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "display/display_buffer.h"
#include "display_harness.h"
#include "tests/support/encoded_clip.h"
#include "zelk/playback.h"

namespace zelk {
namespace {

using namespace display_test;

class DisplayCopy : public ::testing::TestWithParam<std::pair<uint32_t, uint32_t>> {};

TEST_P(DisplayCopy, DecodedFrameShowsAsTheCopyWroteIt) {
  std::string why;
  if (!StartVideo(&why)) GTEST_SKIP() << why;
  test::ClipOptions options;
  options.width = GetParam().first, options.height = GetParam().second, options.frames = 3;
  test::EncodedClip clip(options);
  ASSERT_TRUE(clip.ok());

  SDL_Window* window = SDL_CreateWindow("display copy", 0, 0, 200, 140, SDL_WINDOW_SHOWN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  Pump();
  for (uint32_t option : {7u, 4u, 2u}) {  // none, both doubled, height interlaced
    for (uint32_t style : {uint32_t(StylePrimary), uint32_t(StyleDib), uint32_t(StyleYV12Offscreen),
                           uint32_t(StyleUYVYOffscreen), uint32_t(StyleRgbSystem), uint32_t(StyleYUY2Overlay)}) {
      SCOPED_TRACE(testing::Message() << "option " << option << " style " << style);
      ZelkStream* s = ZelkStreamOpen(clip.c_str(), ZelkOpenNoThread | ZelkOpenPreload | (option << ZelkOpenDisplayShift));
      ASSERT_NE(s, nullptr) << ZelkLastError();
      // Frame 2: a frame decoded against the key frame before it.
      for (int frame = 0; frame < 2; ++frame) {
        if (frame) ZelkAdvanceFrame(s);
        ASSERT_NE(ZelkStartFrame(s), nullptr);
        ZelkDecodePacket(s, ZelkDecodeLuma | ZelkDecodeOther);
        ZelkFinishFrame(s, 0);
      }
      ZelkSummary summary;
      ZelkCollectSummary(s, &summary);
      const uint32_t width = summary.width, height = summary.height;

      DisplayBuffer* b = DisplayBufferOpen(window, width, height, style);
      ASSERT_NE(b, nullptr) << DisplayErrorText();
      if (b->style != style) {
        DisplayBufferClose(b);
        ZelkStreamClose(s);
        continue;
      }
      if (style == StylePrimary) {
        ASSERT_TRUE(DisplayBufferClear(b));  // the player blacks the window once
      }
      ASSERT_TRUE(DisplayBufferLock(b));
      ZelkCopyFrame(s, b->destination, b->pitch, b->rows, width, height, b->flags);
      DisplayBufferUnlock(b);
      if (!(b->flags & BufferNoBlit)) {
        ASSERT_TRUE(DisplayBufferBlit(b, nullptr, 1));
      }
      Pump();
      Picture shown = ReadWindow(window, 200, 140);

      std::vector<uint32_t> reference(size_t(width) * height, 0);
      ZelkCopyFrame(s, reference.data(), int32_t(width * 4), height, width, height, ZelkPixelBGRX | ZelkCopyFullFrame);
      const int code = int(b->flags & BufferFormatMask);
      // RGB styles on a 32-bit window hold the copy's own pixels; YUV
      // textures (converted by the renderer) are close, and 16-bit windows
      // within the dither and one step of 5 bits.
      const int tolerance = code == ZelkPixelBGRX ? 0 : code >= 13 ? 12 : 14;
      int bad = 0;
      for (uint32_t y = 0; y < height; ++y) {
        // YV12 rows of a pair share chroma: an untouched interlaced row
        // keeps only its black luma.
        if (option == 2 && (y & 1) && code == 15) continue;
        for (uint32_t x = 0; x < width; ++x) {
          // For a last, odd pixel the copy writes its Y and Cb bytes only;
          // the pair's Cr stays as the surface had it.
          if ((code == 13 || code == 14) && (width & 1) && x == width - 1) continue;
          Rgb got = Split(shown[size_t(y) * 200 + x]), want = Split(reference[size_t(y) * width + x] & 0xFFFFFF);
          if (std::abs(got.r - want.r) > tolerance || std::abs(got.g - want.g) > tolerance ||
              std::abs(got.b - want.b) > tolerance) {
            if (++bad <= 3)
              ADD_FAILURE() << "pixel " << x << ", " << y << ": " << std::hex << shown[size_t(y) * 200 + x] << " not "
                            << reference[size_t(y) * width + x];
          }
        }
      }
      EXPECT_EQ(bad, 0);
      DisplayBufferClose(b);
      ZelkStreamClose(s);
    }
  }
  SDL_DestroyWindow(window);
}

// An odd size too: YUV textures are then a pixel wider and higher than the
// picture, and the copy must find the chroma planes where they are.
INSTANTIATE_TEST_SUITE_P(Sizes, DisplayCopy, ::testing::Values(std::make_pair(96u, 64u), std::make_pair(95u, 63u)));

}  // namespace
}  // namespace zelk
