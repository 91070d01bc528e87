// Input frames of `qelvideo encode`: the pixel conversion of each chroma
// layout against the per-pixel formula, and the read-ahead thread handing
// out exactly the frames the session reads, in order, ending cleanly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tools/qelvideo/encode_session.h"
#include "tools/qelvideo/frame_prefetch.h"
#include "tools/qelvideo/y4m_input.h"

namespace qelvideo {
namespace {

// Saturates the fixed-point sums below into a byte, so that -20 gives 0 and 300 gives 255.
uint8_t Clamp(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// One pixel as studio-range BT.601 gives it.
void ExpectedPixel(const Y4mInfo& info, const uint8_t* planes, const uint8_t* alpha, uint32_t x, uint32_t y,
                   uint8_t out[4]) {
  const uint32_t w = info.width, h = info.height;
  // Luma scaled by 298/256 with the studio black level removed: Y = 235 gives 298 × 219 = 65262,
  // and (65262 + 128) >> 8 = 255.
  const int c = 298 * (planes[size_t{y} * w + x] - 16);
  int d = 0, e = 0;
  if (info.chroma != Y4mChroma::kMono) {
    const bool sub = info.chroma == Y4mChroma::k420;
    // In 4:2:0 one chroma sample covers a 2×2 block, so x and y are halved: at width 37
    // (chromaWidth 19), pixel (36, 10) reads chroma index 5 × 19 + 18.
    const size_t at = size_t{sub ? y / 2 : y} * info.chromaWidth + (sub ? x / 2 : x);
    // Cb follows the luma plane and Cr follows Cb; both are centred on zero here, and mono leaves
    // them 0 so all three channels equal the scaled luma.
    d = planes[size_t{w} * h + at] - 128;
    e = planes[size_t{w} * h + size_t{info.chromaWidth} * info.chromaHeight + at] - 128;
  }
  // out[0] takes the Cb term and out[2] the Cr term; adding 128 before the shift rounds to nearest
  // instead of down.
  out[0] = Clamp((c + 516 * d + 128) >> 8);
  out[1] = Clamp((c - 100 * d - 208 * e + 128) >> 8);
  out[2] = Clamp((c + 409 * e + 128) >> 8);
  // With no alpha plane every pixel is opaque.
  out[3] = alpha != nullptr ? alpha[size_t{y} * w + x] : 255;
}

TEST(Y4mToPixels, MatchesTheFormulaForEveryLayout) {
  struct Case {
    Y4mChroma chroma;
    uint32_t width, height;
    bool alpha;
  };
  // Odd sizes make the halved chroma dimensions round up, and alpha is tried with both subsampled
  // and full chroma.
  const Case cases[] = {{Y4mChroma::k420, 37, 11, false}, {Y4mChroma::k420, 64, 8, true},
                        {Y4mChroma::k444, 19, 5, true}, {Y4mChroma::kMono, 21, 3, false}};
  // A fixed seed gives the same planes on every run, so a failure repeats.
  std::mt19937 random(7);
  for (const Case& k : cases) {
    Y4mInfo info;
    info.width = k.width;
    info.height = k.height;
    info.chroma = k.chroma;
    if (k.chroma == Y4mChroma::k420) {
      // Rounding up keeps the last odd column and row covered: 37 × 11 gives 19 × 6.
      info.chromaWidth = (k.width + 1) / 2;
      info.chromaHeight = (k.height + 1) / 2;
    } else if (k.chroma == Y4mChroma::k444) {
      info.chromaWidth = k.width;
      info.chromaHeight = k.height;
    }
    std::vector<uint8_t> planes(size_t{k.width} * k.height + 2 * size_t{info.chromaWidth} * info.chromaHeight);
    // Extremes included, so that every clamp is reached.
    for (uint8_t& v : planes) v = static_cast<uint8_t>(random() % 4 == 0 ? (random() % 2) * 255 : random() % 256);
    std::vector<uint8_t> alpha(size_t{k.width} * k.height);
    for (uint8_t& v : alpha) v = static_cast<uint8_t>(random());
    std::vector<uint8_t> pixels(size_t{k.width} * k.height * 4), plain(pixels.size());
    // Both conversions must agree byte for byte, and the loop below then checks the result against
    // the formula pixel by pixel.
    Y4mToPixels(info, planes.data(), k.alpha ? alpha.data() : nullptr, pixels.data());
    Y4mToPixelsPlain(info, planes.data(), k.alpha ? alpha.data() : nullptr, plain.data());
    EXPECT_EQ(pixels, plain) << "layout " << static_cast<int>(k.chroma);
    for (uint32_t y = 0; y < k.height; ++y) {
      for (uint32_t x = 0; x < k.width; ++x) {
        uint8_t expected[4];
        ExpectedPixel(info, planes.data(), k.alpha ? alpha.data() : nullptr, x, y, expected);
        const uint8_t* got = &pixels[(size_t{y} * k.width + x) * 4];
        ASSERT_TRUE(std::equal(expected, expected + 4, got)) << "layout " << static_cast<int>(k.chroma) << " at "
                                                             << x << "," << y;
      }
    }
  }
}

// A 4:4:4 stream of `frames` 4x2 frames whose luma is 16 + the frame number.
std::string WriteStream(uint32_t frames) {
  // mkstemp replaces the XXXXXX with a unique name; the caller removes the file.
  char name[] = "/tmp/zelk_prefetch_XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  std::fputs("YUV4MPEG2 W4 H2 F30:1 C444\n", f);
  for (uint32_t n = 0; n < frames; ++n) {
    std::fputs("FRAME\n", f);
    // A 4×2 frame in 4:4:4 is 8 luma, 8 Cb and 8 Cr bytes; chroma 128 is neutral, and the first 8
    // bytes are set to the frame's luma.
    std::vector<uint8_t> planes(24, 128);
    std::fill(planes.begin(), planes.begin() + 8, static_cast<uint8_t>(16 + n));
    std::fwrite(planes.data(), 1, planes.size(), f);
  }
  std::fclose(f);
  return name;
}

TEST(FramePrefetcher, HandsOutTheSessionsFramesInOrder) {
  // Both settings of the read-ahead flag must hand out the same frames.
  for (const bool ahead : {false, true}) {
    // All nine frames, or a limit below the stream's length.
    for (const uint32_t limit : {9u, 5u}) {
      const std::string path = WriteStream(9);
      EncodeSession session;
      std::string error;
      ASSERT_TRUE(session.OpenVideo(path, "", 0, &error)) << error;
      ASSERT_EQ(session.plannedFrames(), 9u);
      // The frame size in bytes: 4 wide, 2 high, 4 bytes per pixel.
      FramePrefetcher input(session, 4 * 2 * 4, limit, ahead);
      uint32_t got = 0;
      for (;; ++got) {
        const uint8_t* pixels = nullptr;
        const EncodeSession::Result r = input.Next(&pixels, &error);
        if (r != EncodeSession::Result::kFrame) {
          EXPECT_EQ(r, EncodeSession::Result::kEnd);
          // Asking again after the end gives the end again.
          EXPECT_EQ(input.Next(&pixels, &error), EncodeSession::Result::kEnd);
          break;
        }
        // Luma 16 + n with neutral colour gives grey level 298 n / 256.
        const uint8_t grey = Clamp((298 * static_cast<int>(got) + 128) >> 8);
        EXPECT_EQ(pixels[0], grey) << "frame " << got << (ahead ? " read ahead" : "");
        // The last byte is the last pixel's alpha, 255 because the stream has none.
        EXPECT_EQ(pixels[4 * 8 - 1], 255);
      }
      // With limit 5 the reading stops after five of the nine frames.
      EXPECT_EQ(got, limit);
      std::remove(path.c_str());
    }
  }
}

TEST(FramePrefetcher, StopsEarlyWithoutHanging) {
  const std::string path = WriteStream(50);
  EncodeSession session;
  std::string error;
  ASSERT_TRUE(session.OpenVideo(path, "", 0, &error)) << error;
  {
    // Only one of fifty frames is taken before the prefetcher is destroyed, so the test passes
    // only if destruction returns while reading is unfinished.
    FramePrefetcher input(session, 4 * 2 * 4, session.plannedFrames(), true);
    const uint8_t* pixels = nullptr;
    ASSERT_EQ(input.Next(&pixels, &error), EncodeSession::Result::kFrame);
  }  // the reader is waiting for a free slot and must end
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qelvideo
