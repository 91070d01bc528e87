// Both decision sets give the same files as before: whole encodes
// through the public functions, on small synthetic clips that exercise
// every block kind (motion, a fade, flat areas, text-like edges, a key frame
// in the middle, alpha, grayscale, sound), must come out byte for byte as
// the stored checksums say, with one worker thread and with several. The
// checksums were taken from the encoder before its speed work; a change in
// any decision (candidate lists, hulls, allocation order, tie rules, bit
// stream) shows up here as a different checksum.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/encoder_job/job_test_support.h"
#include "zelk/zelkmake.h"

namespace zelk::enc {
namespace {

uint64_t Fnv1a64(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

uint32_t Hash32(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7FEB352Du;
  v ^= v >> 15;
  v *= 0x846CA68Bu;
  v ^= v >> 16;
  return v;
}

// One frame of the clip, bytes B, G, R, A:
// - a diagonal gradient background that fades towards black over the last
//   frames;
// - a flat rectangle (top right) that never changes;
// - a textured box that moves 3 pixels right and 2 down per frame, its
//   texture moving with it (motion the search can find);
// - a band of glyph-like black strokes on white that scrolls 2 pixels left
//   per frame (sharp edges, two-colour blocks);
// - alpha: a soft ellipse that moves, a flat half-transparent corner.
std::vector<uint8_t> ClipFrame(uint32_t width, uint32_t height, uint32_t frame, uint32_t frames) {
  std::vector<uint8_t> px(size_t{width} * height * 4);
  const uint32_t fadeFrom = frames - 4;
  const uint32_t fade = frame < fadeFrom ? 256 : 256 - 56 * (frame - fadeFrom + 1);
  const int32_t boxX = 6 + 3 * static_cast<int32_t>(frame), boxY = 8 + 2 * static_cast<int32_t>(frame);
  const int32_t boxW = static_cast<int32_t>(width) / 4, boxH = static_cast<int32_t>(height) / 4;
  const uint32_t textTop = height - height / 4, textBottom = height - 4;
  const double ex = width * (0.3 + 0.03 * frame), ey = height * 0.55, rx = width * 0.22, ry = height * 0.18;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t r = 30 + (x + y) * 180 / (width + height), g = 50 + y * 140 / height, b = 70 + x * 100 / width;
      r = r * fade / 256;
      g = g * fade / 256;
      b = b * fade / 256;
      if (x >= width - width / 4 && y < height / 5) {
        r = 200;
        g = 30;
        b = 40;
      }
      const int32_t bx = static_cast<int32_t>(x) - boxX, by = static_cast<int32_t>(y) - boxY;
      if (bx >= 0 && by >= 0 && bx < boxW && by < boxH) {
        const uint32_t t = Hash32(static_cast<uint32_t>(by * 977 + bx)) & 63;
        r = 120 + t;
        g = 90 + t / 2;
        b = 160 - t;
      }
      if (y >= textTop && y < textBottom) {
        // 6 x 8 cells of 5 x 7 strokes, chosen by hash; scrolling left.
        const uint32_t sx = x + 2 * frame, cell = sx / 6, cx = sx % 6, cy = (y - textTop) % 8;
        const uint32_t row = (y - textTop) / 8;
        const uint32_t glyph = Hash32(cell * 131 + row * 7919);
        const bool ink = cx < 5 && cy < 7 && ((glyph >> ((cy * 5 + cx) % 31)) & 1) != 0 && (glyph & 0x80000000u);
        r = g = b = ink ? 16 : 235;
      }
      const double dx = (x - ex) / rx, dy = (y - ey) / ry, d = dx * dx + dy * dy;
      uint32_t a = d < 0.8 ? 255 : d < 1.2 ? static_cast<uint32_t>(255 * (1.2 - d) / 0.4) : 0;
      if (x < width / 5 && y < height / 5) a = 128;
      uint8_t* p = &px[(size_t{y} * width + x) * 4];
      p[0] = static_cast<uint8_t>(b);
      p[1] = static_cast<uint8_t>(g);
      p[2] = static_cast<uint8_t>(r);
      p[3] = static_cast<uint8_t>(a);
    }
  }
  return px;
}

struct Tone {
  uint32_t phase = 0;
  uint32_t bytesPerSample = 2;
};
uint32_t ReadTone(EncoderJob*, void* user, void* buffer, uint32_t bytes) {
  auto* tone = static_cast<Tone*>(user);
  auto* out = static_cast<uint8_t*>(buffer);
  const uint32_t size = tone->bytesPerSample;
  uint32_t i = 0;
  for (; i + size <= bytes; i += size, ++tone->phase) {
    const double s = std::sin(tone->phase * 0.05) + 0.3 * std::sin(tone->phase * 0.31);
    if (size == 2) {
      const auto v = static_cast<int16_t>(7000 * s);
      out[i] = static_cast<uint8_t>(v);
      out[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
    } else {
      out[i] = static_cast<uint8_t>(128 + 60 * s);
    }
  }
  return i;
}

struct StoredCase {
  const char* name;
  uint32_t width, height, mode, frames, lookahead, keyInterval, target;
  bool sound;
  uint64_t checksum;  // FNV-1a 64 of the whole file
  uint32_t tuning = ZELK_TUNING_DOCUMENTED;
};

std::vector<uint8_t> Encode(const StoredCase& c, const std::string& path) {
  Tone mono, stereo;
  stereo.bytesPerSample = 1;
  const SoundTrackDesc tracks[2] = {{7, 22050, 16, 1, 4, &mono, ReadTone}, {9, 11025, 8, 2, 105, &stereo, ReadTone}};
  EncoderJob* job = ZelkMake(path.c_str(), static_cast<int32_t>(4 * c.width), c.width, c.height, c.frames,
                             c.keyInterval, c.mode, 30, 1, c.sound ? 2 : 0, tracks, c.lookahead, nullptr);
  EXPECT_NE(job, nullptr);
  if (job == nullptr) return {};
  EXPECT_EQ(ZelkMakeSetTuning(job, c.tuning), ZELK_TUNING_DOCUMENTED);
  for (uint32_t f = 0; f < c.frames; ++f) {
    const std::vector<uint8_t> px = ClipFrame(c.width, c.height, f, c.frames);
    // Generous and tight targets by turns; a key frame in the middle.
    const uint32_t target = (f % 3 == 2) ? c.target / 4 : c.target;
    ZelkMakePutVideo(job, target, 4 * c.target, f == 0 || f == c.frames / 2, px.data());
  }
  EXPECT_EQ(job->failed, 0u);
  ZelkMakeClose(job, 0);
  return testing::ReadAll(path);
}

class StoredFiles : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredFiles, EachDecisionSetGivesTheSameFilesAsBefore) {
  const StoredCase& c = GetParam();
  testing::ScratchDir dir;
  const uint32_t saved = ZelkMakeSetMaxCPUs(0);
  const uint32_t threadCounts[] = {1, 3, 8};
  for (uint32_t threads : threadCounts) {
    ZelkMakeSetMaxCPUs(threads);
    const std::vector<uint8_t> file = Encode(c, dir.File("stored.zlk"));
    ASSERT_GT(file.size(), 44u);
    const uint64_t checksum = Fnv1a64(file);
    char shown[24];
    std::snprintf(shown, sizeof shown, "0x%016" PRIX64, checksum);
    EXPECT_EQ(checksum, c.checksum) << c.name << " with " << threads << " threads: " << file.size()
                                    << " bytes, checksum " << shown;
  }
  ZelkMakeSetMaxCPUs(saved);
}

const StoredCase kStoredCases[] = {
    {"colour_176x144", 176, 144, 0, 12, 4, 0, 3000, false, 0xFD335147D5738C80ull},
    {"alpha_sound_320x240", 320, 240, 1003, 12, 5, 0, 7000, true, 0x8E9435442D48CAB2ull},
    {"grayscale_320x240_key_interval", 320, 240, 100, 12, 3, 5, 2500, false, 0x192A4736E4733FFBull},
    {"odd_blocks_grayscale_alpha_tight", 166, 118, 1102, 12, 6, 0, 500, false, 0x800C067B8476D9ADull},
    {"colour_generous", 176, 144, 0, 12, 8, 0, 40000, false, 0x00E95C8A0CF381E5ull},
    // The improved decision set (ZelkMakeSetTuning): recorded anew only when
    // its decisions change on purpose, never for speed work.
    {"improved_colour_176x144", 176, 144, 0, 12, 4, 0, 3000, false, 0xB0773B3F32D1A7A6ull, ZELK_TUNING_IMPROVED},
    {"improved_alpha_sound_320x240", 320, 240, 1003, 12, 5, 0, 7000, true, 0xA8ED38E0E2A08319ull,
     ZELK_TUNING_IMPROVED},
    {"improved_grayscale_320x240_key_interval", 320, 240, 100, 12, 3, 5, 2500, false, 0x6C525ACCB490983Dull,
     ZELK_TUNING_IMPROVED},
    {"improved_odd_blocks_grayscale_alpha_tight", 166, 118, 1102, 12, 6, 0, 500, false, 0x34F99FFE92AE1D04ull,
     ZELK_TUNING_IMPROVED},
};
INSTANTIATE_TEST_SUITE_P(Clips, StoredFiles, ::testing::ValuesIn(kStoredCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace zelk::enc
