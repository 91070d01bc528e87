// Frame input: still images written by GraphicsMagick and read back, the
// probe limits, raw frame files, RLA files, lists and patterns, ranges,
// rates, size and crop, Zelk input against the frame copy, damaged input.

#include <Magick++.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "qelutil/frame_input/chain.h"
#include "qelutil/frame_input/guarded_call.h"
#include "qelutil/frame_input/magick_calls.h"
#include "tests/qelutil_input/input_fixture.h"
#include "tests/support/encoded_clip.h"
#include "zelk/playback.h"
#include "zelk/qelutil.h"

namespace zelk::test {
namespace {

GFile* Open(const std::string& path, uint32_t flags = 0, int32_t out_n = 0, int32_t out_d = 0, int32_t w = 0,
            int32_t h = 0, int32_t cx = 0, int32_t cy = 0, int32_t cw = 0, int32_t ch = 0, uint32_t first = 0,
            uint32_t last = 0) {
  return GFileOpen(path.c_str(), flags, 0, 0, out_n, out_d, w, h, cx, cy, cw, ch, first, last, 0, 0, 256, 0, 0, 0,
                   nullptr, nullptr, RecordStatus);
}

bool Get(GFile* g) { return GFileGet(g, 0, 0, 0, 100, 1.0f, 0); }

uint32_t Pixel(const GFile* g, uint32_t x, uint32_t y) {
  return reinterpret_cast<const uint32_t*>(g->out_pixels + size_t{y} * g->out_pitch)[x];
}

// A known picture of few colours (so palette formats keep it exactly):
// B, G, R, A per pixel; alpha varies when asked.
std::vector<uint8_t> KnownPicture(uint32_t w, uint32_t h, bool alpha) {
  static const uint8_t kColours[8][3] = {{0, 0, 0},     {255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                         {255, 255, 0}, {0, 255, 255}, {128, 64, 32}, {255, 255, 255}};
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* c = kColours[(x / 8 + y / 8 * 3) % 8];  // 8x8 blocks: JPEG keeps them well
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[0] = c[2];
      p[1] = c[1];
      p[2] = c[0];
      p[3] = alpha ? static_cast<uint8_t>(x < w / 2 ? 255 : 64 + y) : 255;
    }
  return px;
}

void WriteImage(const std::string& path, uint32_t w, uint32_t h, bool alpha, const char* magick) {
  static const bool initialised = [] {
    Magick::InitializeMagick(nullptr);
    return true;
  }();
  (void)initialised;
  const std::vector<uint8_t> px = KnownPicture(w, h, alpha);
  Magick::Image image(w, h, alpha ? "BGRA" : "BGRP", Magick::CharPixel, px.data());
  image.matte(alpha);
  image.magick(magick);
  image.write(path);
}

class FrameInput : public InputFixture {};

TEST_F(FrameInput, StillFormatsReadBackWhatGraphicsMagickWrote) {
  struct Format {
    const char* ext;
    const char* magick;
    uint32_t kind;
    const char* name;
    int tolerance;
  } formats[] = {
      {"bmp", "BMP", GFILE_KIND_BMP, "BMP still image", 0},  {"gif", "GIF", GFILE_KIND_GIF, "GIF still image", 0},
      {"tif", "TIFF", GFILE_KIND_TIF, "TIF still image", 0}, {"jpg", "JPEG", GFILE_KIND_JPEG, "JPEG still image", 16},
      {"tga", "TGA", GFILE_KIND_TGA, "TGA still image", 0},  {"png", "PNG", GFILE_KIND_PNG, "PNG still image", 0},
      {"pcx", "PCX", GFILE_KIND_PCX, "PCX still image", 0},
  };
  const uint32_t w = 24, h = 16;
  const std::vector<uint8_t> want = KnownPicture(w, h, false);
  for (const Format& f : formats) {
    SCOPED_TRACE(f.ext);
    const std::string path = Path(std::string("pic.") + f.ext);
    WriteImage(path, w, h, false, f.magick);
    GFile* g = Open(path);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->kind, f.kind);
    EXPECT_STREQ(g->kind_name, f.name);
    EXPECT_EQ(g->src_width, w);
    EXPECT_EQ(g->src_height, h);
    EXPECT_EQ(g->frame_count, 1u);
    EXPECT_EQ(g->out_rate_num, 15u);
    ASSERT_TRUE(Get(g));
    // Lossless formats match exactly; JPEG within a mean error.
    int total = 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t p = Pixel(g, x, y);
        EXPECT_EQ(p >> 24, 0u);  // no alpha kept
        for (int c = 0; c < 3; ++c)
          total += std::abs(int((p >> (8 * c)) & 255) - int(want[(size_t{y} * w + x) * 4 + c]));
      }
    EXPECT_LE(total / int(w * h * 3), f.tolerance);
    if (f.tolerance == 0) {
      EXPECT_EQ(total, 0);
    }
    GFileClose(g);
  }
}

TEST_F(FrameInput, TgaAndPngKeepTheirAlpha) {
  const uint32_t w = 16, h = 6;
  const std::vector<uint8_t> want = KnownPicture(w, h, true);
  for (const char* magick : {"TGA", "PNG"}) {
    SCOPED_TRACE(magick);
    const std::string path = Path(std::string("alpha.") + (magick[0] == 'T' ? "tga" : "png"));
    WriteImage(path, w, h, true, magick);
    GFile* g = Open(path, GFILE_KEEP_ALPHA);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->has_alpha, 1u);
    ASSERT_TRUE(Get(g));
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t expected;
        std::memcpy(&expected, &want[(size_t{y} * w + x) * 4], 4);
        ASSERT_EQ(Pixel(g, x, y), expected) << x << "," << y;
      }
    GFileClose(g);
  }
}

TEST_F(FrameInput, ProbeLimits) {
  // 8192 pixels across is the widest still image.
  WriteImage(Path("wide.png"), 8192, 1, false, "PNG");
  WriteImage(Path("wider.png"), 8193, 1, false, "PNG");
  GFile* g = Open(Path("wide.png"));
  ASSERT_NE(g, nullptr);
  GFileClose(g);
  EXPECT_EQ(Open(Path("wider.png")), nullptr);
  EXPECT_TRUE(Reported("Error opening: " + Path("wider.png"), 2));

  // A JPEG of 3,500,000 bytes or more is not read as a still image.
  WriteImage(Path("small.jpg"), 16, 16, false, "JPEG");
  FILE* f = std::fopen(Path("small.jpg").c_str(), "rb");
  std::vector<uint8_t> jpeg(1 << 16);
  jpeg.resize(std::fread(jpeg.data(), 1, jpeg.size(), f));
  std::fclose(f);
  for (size_t size : {size_t{3499999}, size_t{3500000}}) {
    std::vector<uint8_t> padded = jpeg;
    padded.resize(size, 0);  // bytes after the end of the picture
    Write("big.jpg", padded);
    g = Open(Path("big.jpg"));
    EXPECT_EQ(g != nullptr, size < 3500000) << size;
    GFileClose(g);
  }
}

TEST_F(FrameInput, DefaultExtensionsAreTriedWhenTheNameHasNone) {
  WriteImage(Path("noext.bmp"), 8, 4, false, "BMP");
  GFile* g = Open(Path("noext"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->kind, GFILE_KIND_BMP);
  GFileClose(g);
  EXPECT_EQ(Open(Path("nothing")), nullptr);
  EXPECT_EQ(Open(Path("missing.png")), nullptr);
}

TEST_F(FrameInput, DamagedStillImagesNeitherCrashNorStop) {
  WriteImage(Path("whole.png"), 64, 64, false, "PNG");
  FILE* f = std::fopen(Path("whole.png").c_str(), "rb");
  std::vector<uint8_t> png(1 << 16);
  png.resize(std::fread(png.data(), 1, png.size(), f));
  std::fclose(f);
  for (size_t cut : {size_t{20}, size_t{60}, png.size() / 2, png.size() - 4}) {
    SCOPED_TRACE(cut);
    Write("cut.png", std::vector<uint8_t>(png.begin(), png.begin() + static_cast<long>(cut)));
    GFile* g = Open(Path("cut.png"));
    if (g) {
      EXPECT_TRUE(Get(g));  // the frame keeps its previous (black) image at worst
      GFileClose(g);
    } else {
      EXPECT_TRUE(Reported("Error opening: " + Path("cut.png"), 2));
    }
  }
}

TEST(GuardedCall, AFaultInTheChildIsACrashNotTheEnd) {
  using qelutil::GuardResult;
  EXPECT_EQ(qelutil::RunGuarded([] { return true; }), GuardResult::kDone);
  EXPECT_EQ(qelutil::RunGuarded([] { return false; }), GuardResult::kFailed);
  EXPECT_EQ(qelutil::RunGuarded([]() -> bool {
              raise(SIGSEGV);
              return true;
            }),
            GuardResult::kCrashed);
}

// ---- Raw frame files -----------------------------------------------------------

// Frames of a single palette colour each: frame f has index f, and the
// palette maps index i to (R, G, B) = (i * 10, 100, 200).
std::vector<uint8_t> RawFile(uint32_t w, uint32_t h, uint32_t frames, int32_t rate) {
  std::vector<uint8_t> v = {'R', 'A', 'W', 'B'};
  Put32(&v, frames);
  Put32(&v, w);
  Put32(&v, h);
  Put32(&v, static_cast<uint32_t>(rate));
  for (uint32_t f = 0; f < frames; ++f) {
    if (f == 0) {
      Put32(&v, 0);
      for (int i = 0; i < 256; ++i) v.insert(v.end(), {static_cast<uint8_t>(i * 10), 100, 200});
    }
    Put32(&v, 1);
    v.insert(v.end(), size_t{w} * h, static_cast<uint8_t>(f));
  }
  return v;
}

uint32_t RawColour(uint32_t f) { return 200u | 100u << 8 | ((f * 10) & 255) << 16; }

TEST_F(FrameInput, RawFramesRatesAndRanges) {
  Write("clip.raw", RawFile(6, 3, 4, 4000));  // 100000 / 4000 = 25 frames per second
  GFile* g = Open(Path("clip.raw"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->kind, GFILE_KIND_RAW);
  EXPECT_EQ(g->out_rate_num, 25u);
  EXPECT_EQ(g->out_rate_den, 1u);
  EXPECT_EQ(g->frame_time, -4000);
  EXPECT_EQ(g->out_pitch, 32u);  // 6 rounded up to 8, times 4
  for (uint32_t f = 0; f < 4; ++f) {
    ASSERT_TRUE(Get(g));
    EXPECT_EQ(Pixel(g, 5, 2), RawColour(f));
  }
  GFileReset(g);
  ASSERT_TRUE(Get(g));
  EXPECT_EQ(Pixel(g, 0, 0), RawColour(0));
  GFileClose(g);

  struct RateCase {
    int32_t out_n, out_d;
    std::vector<uint32_t> frames;
  } rates[] = {{50, 1, {0, 0, 1, 1, 2, 2, 3, 3}}, {25, 2, {0, 2}}};
  for (const RateCase& r : rates) {
    g = Open(Path("clip.raw"), 0, r.out_n, r.out_d);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->out_frame_count, r.frames.size());
    for (uint32_t want : r.frames) {
      ASSERT_TRUE(Get(g));
      EXPECT_EQ(Pixel(g, 0, 0), RawColour(want));
    }
    GFileClose(g);
  }

  // A first frame beyond the count gives a one-frame range at the last.
  g = Open(Path("clip.raw"), 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->frame_count, 1u);
  EXPECT_EQ(g->first_frame, 3u);
  ASSERT_TRUE(Get(g));
  EXPECT_EQ(Pixel(g, 0, 0), RawColour(3));
  EXPECT_TRUE(Reported("Skipping frame 1...", 1));
  GFileClose(g);

  // A rate word of 0 plays at 15 frames per second.
  Write("zero.raw", RawFile(2, 2, 1, 0));
  g = Open(Path("zero.raw"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->out_rate_num, 15u);
  GFileClose(g);
}

TEST_F(FrameInput, RawFileCutShortKeepsTheLastImage) {
  std::vector<uint8_t> raw = RawFile(8, 8, 3, -40);  // 1000 / 40 = 25 frames per second
  raw.resize(raw.size() - 64 - 20);                  // the third frame is gone, the second cut
  Write("cut.raw", raw);
  GFile* g = Open(Path("cut.raw"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->out_rate_num, 25u);
  ASSERT_TRUE(Get(g));
  EXPECT_EQ(Pixel(g, 0, 0), RawColour(0));
  ASSERT_TRUE(Get(g));
  EXPECT_EQ(Pixel(g, 0, 0), RawColour(1));  // the rows read before the cut
  ASSERT_TRUE(Get(g));
  GFileClose(g);
}

TEST_F(FrameInput, SizeAndCrop) {
  Write("big.raw", RawFile(640, 480, 1, 4000));
  GFile* g = Open(Path("big.raw"), 0, 0, 0, -1, 240);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->scaled_width, 320u);
  EXPECT_EQ(g->scaled_height, 240u);
  GFileClose(g);
  struct SizeCase {
    int32_t w, h;
    uint32_t sw, sh;
  } sizes[] = {{0, 0, 640, 480}, {-1, -1, 640, 480}, {-2, 0, 1280, 480}, {-1500, -1, 320, 240}, {100, -1, 100, 75}};
  for (const SizeCase& s : sizes) {
    g = Open(Path("big.raw"), 0, 0, 0, s.w, s.h);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->scaled_width, s.sw) << s.w << "x" << s.h;
    EXPECT_EQ(g->scaled_height, s.sh) << s.w << "x" << s.h;
    GFileClose(g);
  }

  // A crop origin of -10 moves the picture right, with a black band.
  Write("small.raw", RawFile(20, 4, 1, 4000));
  g = Open(Path("small.raw"), 0, 0, 0, 0, 0, -10, 0, 20, 4);
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(Get(g));
  EXPECT_EQ(Pixel(g, 9, 1), 0u);
  EXPECT_EQ(Pixel(g, 10, 1), RawColour(0));
  EXPECT_EQ(Pixel(g, 19, 3), RawColour(0));
  GFileClose(g);
}

TEST_F(FrameInput, ResamplingSofteningAndEightBitOutput) {
  Write("clip.raw", RawFile(8, 4, 2, 4000));
  // A single-colour frame keeps its colour at any size, softened or not.
  for (uint32_t soften : {0u, 0x19001900u}) {
    GFile* g = Open(Path("clip.raw"), GFILE_RESAMPLE_1, 0, 0, 13, -2);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->scaled_width, 13u);
    EXPECT_EQ(g->scaled_height, 8u);
    ASSERT_TRUE(GFileGet(g, 0, soften, 0, 100, 1.0f, 0));
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 13; ++x) ASSERT_EQ(Pixel(g, x, y), RawColour(0)) << x << "," << y;
    GFileClose(g);
  }
  // 8-bit output: every pixel an index of a palette holding the colour.
  GFile* g = Open(Path("clip.raw"), 1);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->true_color, 0u);
  EXPECT_EQ(g->out_pitch, 8u);
  for (uint32_t f = 0; f < 2; ++f) {
    ASSERT_TRUE(Get(g));
    const uint8_t index = g->out_pixels[0];
    const uint32_t want = RawColour(f);
    EXPECT_NEAR(g->palette[index * 3 + 0], (want >> 16) & 255, 4) << f;
    EXPECT_NEAR(g->palette[index * 3 + 1], (want >> 8) & 255, 4) << f;
    EXPECT_NEAR(g->palette[index * 3 + 2], want & 255, 4) << f;
    EXPECT_EQ(g->out_pixels[3 * 8 + 7], index);
  }
  GFileClose(g);
}

TEST(FrameChain, FiltersOnOnePixel) {
  using namespace qelutil;
  struct Case {
    const char* name;
    void (*apply)(ChainImage*);
    uint32_t in, out;
  } cases[] = {
      {"gamma 2", [](ChainImage* i) { ApplyGamma(i, 2.0f); }, 0x80FF8000u, 0x80FF4000u},
      {"gamma 1.00005 unchanged", [](ChainImage* i) { ApplyGamma(i, 1.00005f); }, 0x12345678u, 0x12345678u},
      {"threshold keeps alpha", [](ChainImage* i) { ApplyThreshold(i, 0x40); }, 0x7F403010u, 0x7F000000u},
      {"threshold spares brighter", [](ChainImage* i) { ApplyThreshold(i, 0x40); }, 0x7F413010u, 0x7F413010u},
      {"levels 10", [](ChainImage* i) { ApplyLevels(i, 10); }, 0x00F50A0Bu, 0x00FF0001u},
      {"levels clamp 200", [](ChainImage* i) { ApplyLevels(i, 200); }, 0x00FF7F80u, 0x00FFFFFFu},
      {"brightness 150", [](ChainImage* i) { ApplyBrightness(i, 150); }, 0x11C86402u, 0x11FF9603u},
      {"premultiply", [](ChainImage* i) { Premultiply(i); }, 0x80FF8000u, 0x80804000u},
      {"unpremultiply", [](ChainImage* i) { Unpremultiply(i); }, 0x80804000u, 0x80FF7F00u},
  };
  for (const Case& c : cases) {
    ChainImage image;
    image.width = image.height = 1;
    image.pixels = {c.in};
    c.apply(&image);
    EXPECT_EQ(image.pixels[0], c.out) << c.name;
  }
  // Deinterlacing rebuilds the other field from its neighbours; median
  // takes out a lone spike and keeps the edges.
  ChainImage image;
  image.width = 1;
  image.height = 4;
  image.pixels = {0x10, 0x50, 0x30, 0x70};
  Deinterlace(&image, 1, false);
  EXPECT_EQ(image.pixels, (std::vector<uint32_t>{0x10, 0x20, 0x30, 0x30}));
  image.pixels = {0x10, 0x50, 0x30, 0x70};
  Deinterlace(&image, 2, true);
  EXPECT_EQ(image.pixels, (std::vector<uint32_t>{0x50, 0x48, 0x60, 0x60}));
  image.width = image.height = 3;
  image.pixels = {1, 1, 1, 1, 0xFF, 1, 1, 1, 9};
  ApplyMedian(&image);
  EXPECT_EQ(image.pixels, (std::vector<uint32_t>{1, 1, 1, 1, 1, 1, 1, 1, 9}));
}

// ---- RLA ------------------------------------------------------------------------

void Be16(std::vector<uint8_t>* v, size_t at, int value) {
  (*v)[at] = static_cast<uint8_t>(value >> 8);
  (*v)[at + 1] = static_cast<uint8_t>(value);
}

// An RLA file of w x h pixels: channel c of pixel (x, row from the bottom)
// is 10 * c + x + 40 * row; the matte is written as one repeat run.
std::vector<uint8_t> RlaFile(int w, int h, const char* program = "") {
  std::vector<uint8_t> v(740, 0);
  Be16(&v, 10, w - 1);
  Be16(&v, 14, h - 1);
  Be16(&v, 20, 3);
  Be16(&v, 22, 1);
  Be16(&v, 26, -2);
  Be16(&v, 658, 8);
  Be16(&v, 662, 8);
  std::memcpy(&v[400], program, std::strlen(program));
  const size_t table = v.size();
  v.resize(v.size() + size_t(h) * 4);
  for (int row = 0; row < h; ++row) {
    const size_t at = v.size();
    for (int i = 0; i < 4; ++i) v[table + size_t(row) * 4 + size_t(i)] = static_cast<uint8_t>(at >> (24 - 8 * i));
    for (int c = 0; c < 3; ++c) {
      v.push_back(0);
      v.push_back(static_cast<uint8_t>(w + 1));
      v.push_back(static_cast<uint8_t>(-w));  // a literal run of w bytes
      for (int x = 0; x < w; ++x) v.push_back(static_cast<uint8_t>(10 * c + x + 40 * row));
    }
    v.insert(v.end(), {0, 2, static_cast<uint8_t>(w - 1), 77});  // the matte: w times 77
  }
  return v;
}

TEST_F(FrameInput, RlaPictureAndMatte) {
  Write("pic.rla", RlaFile(5, 3));
  GFile* g = Open(Path("pic.rla"), GFILE_KEEP_ALPHA);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->kind, GFILE_KIND_RLA);
  EXPECT_STREQ(g->kind_name, "RLA still image");
  EXPECT_EQ(g->has_alpha, 1u);
  ASSERT_TRUE(Get(g));
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) {
      const uint32_t row = 2 - y;  // stored bottom first
      const uint32_t r = x + 40 * row, gr = 10 + x + 40 * row, b = 20 + x + 40 * row;
      EXPECT_EQ(Pixel(g, x, y), b | gr << 8 | r << 16 | 77u << 24) << x << "," << y;
    }
  GFileClose(g);

  // Auxiliary channels named after the program's "(" widen the frame.
  struct Panels {
    const char* program;
    uint32_t width;
  } panels[] = {{"render (Z)", 15}, {"render (U)", 10}, {"render (ZU)", 20}, {"x (N)", 20}, {"no aux", 5}};
  for (const Panels& p : panels) {
    Write("aux.rla", RlaFile(5, 2, p.program));
    g = Open(Path("aux.rla"));
    ASSERT_NE(g, nullptr) << p.program;
    EXPECT_EQ(g->src_width, p.width) << p.program;
    EXPECT_TRUE(Get(g));  // the missing channel data is cut, not read past
    GFileClose(g);
  }
}

TEST_F(FrameInput, RlaWithAbsurdHeadersIsRefused) {
  struct Damage {
    size_t at;
    int value;
  } damage[] = {{10, 4096}, {14, -5}, {20, 4}, {26, 0}, {658, 16}, {662, 0}, {22, 0}};
  for (const Damage& d : damage) {
    std::vector<uint8_t> v = RlaFile(4, 2);
    Be16(&v, d.at, d.value);
    Write("bad.rla", v);
    EXPECT_EQ(Open(Path("bad.rla")), nullptr) << d.at;
    EXPECT_TRUE(Reported("Error opening: " + Path("bad.rla"), 2));
  }
  // Offsets past the end and cut scanlines leave black rows.
  std::vector<uint8_t> v = RlaFile(4, 3);
  v[740] = 0xFF;  // the bottom row's offset points far away
  v.resize(v.size() - 5);
  Write("cut.rla", v);
  GFile* g = Open(Path("cut.rla"));
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(Get(g));
  EXPECT_EQ(Pixel(g, 0, 2), 0u);
  EXPECT_NE(Pixel(g, 1, 0), 0u);
  GFileClose(g);
}

// ---- Lists and patterns -----------------------------------------------------------

TEST_F(FrameInput, ListMixingKindsRangesRepeatsAndAPattern) {
  WriteImage(Path("still.bmp"), 4, 2, false, "BMP");
  Write("clip.raw", RawFile(4, 2, 4, 4000));
  Write("seq01.raw", RawFile(4, 2, 1, 4000));
  Write("seq02.raw", RawFile(4, 2, 2, 4000));
  Write("seq03.raw", RawFile(4, 2, 1, 4000));
  // Names are relative to the list's folder; seq??.raw*1-2 takes 01 and 02.
  WriteText("all.lst",
            "# a comment\n"
            "still.bmp\n"
            "\n"
            "clip.raw /S2 /E3 /L2\n"
            "seq??.raw*1-2\n");
  GFile* g = Open(Path("all.lst"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->kind, GFILE_KIND_LIST);
  EXPECT_STREQ(g->kind_name, "List");
  EXPECT_EQ(g->frame_count, 1u + 2 * 2 + 1 + 2);
  EXPECT_TRUE(Reported("Opening " + Path("clip.raw") + "...", 0));
  const std::vector<uint8_t> still = KnownPicture(4, 2, false);
  uint32_t first_still;
  std::memcpy(&first_still, still.data(), 4);
  const uint32_t want[] = {first_still & 0xFFFFFF, RawColour(1), RawColour(2), RawColour(1), RawColour(2),
                           RawColour(0),           RawColour(0), RawColour(1)};
  for (uint32_t w : want) {
    ASSERT_TRUE(Get(g));
    EXPECT_EQ(Pixel(g, 0, 0), w);
  }
  GFileClose(g);

  // A pattern without an end number stops at the first missing file.
  g = Open(Path("seq??.raw"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->frame_count, 4u);
  GFileClose(g);
}

TEST_F(FrameInput, ListsWithoutFrames) {
  WriteText("missing.lst", "gone1.png\ngone2.raw /S3\n");
  EXPECT_EQ(Open(Path("missing.lst")), nullptr);
  EXPECT_TRUE(Reported("No files in the list file.", 2));
  Messages().clear();
  EXPECT_EQ(Open(Path("none??.png")), nullptr);
  EXPECT_TRUE(Reported("No files in the list file.", 2));
  Messages().clear();
  EXPECT_EQ(Open(Path("absent.lst")), nullptr);
  EXPECT_TRUE(Reported("Error opening: " + Path("absent.lst"), 2));
}

// Still pictures of one colour: (R, G, B) = (red, 100, 50).
void WriteSolidPng(const std::string& path, uint8_t red, uint32_t w = 8, uint32_t h = 8) {
  WriteImage(path + ".tmp.png", 1, 1, false, "PNG");  // sets GraphicsMagick up
  std::remove((path + ".tmp.png").c_str());
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 50;
    px[i + 1] = 100;
    px[i + 2] = red;
    px[i + 3] = 255;
  }
  Magick::Image image(w, h, "BGRA", Magick::CharPixel, px.data());
  image.matte(false);
  image.magick("PNG");
  image.write(path);
}

uint32_t Solid(uint8_t red) { return uint32_t{red} << 16 | 100u << 8 | 50u; }

// The decoders work on the coming entries ahead: every frame still shows
// its own entry, also with entries repeated, out of order, more of them
// than pictures are decoded ahead, and a file changed after the list was
// opened.
TEST_F(FrameInput, StillsDecodedAheadArriveInListOrder) {
  for (int i = 1; i <= 6; ++i) WriteSolidPng(Path("s" + std::to_string(i) + ".png"), static_cast<uint8_t>(30 * i));
  const int order[] = {3, 1, 3, 2, 6, 5, 4, 4, 1, 6, 2, 5, 3, 3, 1};
  std::string list;
  for (int i : order) list += "s" + std::to_string(i) + ".png\n";
  WriteText("order.lst", list);
  GFile* g = Open(Path("order.lst"));
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->frame_count, std::size(order));
  for (size_t k = 0; k < std::size(order); ++k) {
    SCOPED_TRACE(k);
    // s1.png changes after the list has decoded it ahead at least once.
    if (k == 4) WriteSolidPng(Path("s1.png"), 250);
    ASSERT_TRUE(Get(g));
    const uint8_t red = order[k] == 1 && k > 4 ? 250 : static_cast<uint8_t>(30 * order[k]);
    EXPECT_EQ(Pixel(g, 0, 0), Solid(red));
    EXPECT_EQ(Pixel(g, 7, 7), Solid(red));
  }
  GFileClose(g);
}

// A decoder child that faults, or stops answering and is ended after the
// time limit, costs the frame (it keeps the previous image), not the
// sequence; the message that asks for patience shows once.
TEST_F(FrameInput, AFaultingOrHangingStillDecoderCostsOnlyTheFrame) {
  for (int i = 1; i <= 6; ++i) WriteSolidPng(Path("h" + std::to_string(i) + ".png"), static_cast<uint8_t>(40 * i));
  qelutil::SetStillDecoderTestHooks(1500, "h2.png", "h4.png");
  GFile* g = Open(Path("h?.png"));
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->frame_count, 6u);
  const uint8_t want[] = {40, 40, 120, 120, 200, 240};
  for (uint8_t red : want) {
    ASSERT_TRUE(Get(g));
    EXPECT_EQ(Pixel(g, 3, 3), Solid(red));
  }
  GFileClose(g);
  // The same files again: they fault and hang again, and the message stays
  // shown once.
  g = Open(Path("h?.png"));
  ASSERT_NE(g, nullptr);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Get(g));
  EXPECT_EQ(Pixel(g, 0, 0), Solid(240));
  GFileClose(g);
  qelutil::SetStillDecoderTestHooks(0, "", "");
  int shown = 0, crashes = 0;
  for (const Message& m : Messages()) {
    shown += m.level == 4 && m.text ==
                                 "Crashed while reading this file (possibly corrupted)!!\n\nThe Qel Video Tools will "
                                 "attempt to work around the crash.";
    crashes += m.level == 0 && m.text == "Crash while reading input file...";
  }
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(crashes, 4);
  // The children started again decode as before.
  g = Open(Path("h2.png"));
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(Get(g));
  EXPECT_EQ(Pixel(g, 0, 0), Solid(80));
  GFileClose(g);
}

TEST_F(FrameInput, ProgressAndSoundOnlyInputs) {
  // One second of 8 kHz 8-bit mono: 15 blank frames + 1.
  std::vector<uint8_t> wav = {'R', 'I', 'F', 'F'};
  Put32(&wav, 36 + 8000);
  wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(&wav, 16);
  Put16(&wav, 1);
  Put16(&wav, 1);
  Put32(&wav, 8000);
  Put32(&wav, 8000);
  Put16(&wav, 1);
  Put16(&wav, 8);
  wav.insert(wav.end(), {'d', 'a', 't', 'a'});
  Put32(&wav, 8000);
  wav.resize(wav.size() + 8000, 128);
  Write("tone.wav", wav);
  GFile* g = Open(Path("tone.wav"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->kind, GFILE_KIND_SOUND_ONLY);
  EXPECT_EQ(g->has_sound, 1u);
  EXPECT_EQ(g->frame_count, 16u);
  EXPECT_EQ(g->out_width, 4u);
  ASSERT_TRUE(Get(g));
  EXPECT_TRUE(Reported("Processing frame 1 of 16...", 0));
  GFileClose(g);
}

// ---- Zelk input -------------------------------------------------------------------

TEST_F(FrameInput, ZelkFramesEqualTheFrameCopy) {
  ClipOptions options;
  options.frames = 6;
  options.mode = 1000;  // with alpha
  options.soundRate = 22050;
  EncodedClip clip(options);
  ASSERT_TRUE(clip.ok());
  GFile* g = Open(clip.path(), GFILE_KEEP_ALPHA, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->kind, GFILE_KIND_ZELK);
  EXPECT_EQ(g->has_alpha, 1u);
  EXPECT_EQ(g->has_sound, 1u);
  EXPECT_EQ(g->track_count, 1u);
  EXPECT_EQ(g->track_ids[0], 0u);
  EXPECT_EQ(g->frame_count, 5u);

  ZelkOverrideRate(0, 1);
  ZelkStream* s = ZelkStreamOpen(clip.c_str(), ZelkOpenFrameRate | ZelkOpenNoThread | ZelkOpenAlpha);
  ASSERT_NE(s, nullptr);
  std::vector<uint32_t> copy(size_t{options.width} * options.height);
  for (uint32_t frame = 1; frame <= options.frames; ++frame) {
    if (frame > 1) ZelkAdvanceFrame(s);
    ASSERT_NE(ZelkStartFrame(s), nullptr);
    ZelkDecodePacket(s, ZelkDecodeLuma | ZelkDecodeOther);
    ZelkFinishFrame(s, QelTimerRead());
    ZelkCopyFrame(s, copy.data(), static_cast<int32_t>(options.width * 4), options.height, options.width,
                  options.height, ZelkPixelBGRA | ZelkCopyAlphaPlane | ZelkCopyFullFrame);
    if (frame == 1) continue;  // before the range
    ASSERT_TRUE(Get(g));
    for (uint32_t y = 0; y < options.height; ++y)
      ASSERT_EQ(std::memcmp(g->out_pixels + size_t{y} * g->out_pitch, copy.data() + size_t{y} * options.width,
                            options.width * 4),
                0)
          << "frame " << frame << " row " << y;
  }
  ZelkStreamClose(s);
  GFileClose(g);
}

}  // namespace
}  // namespace zelk::test

namespace zelk::test {
namespace {

// An FLC animation written by the FLIC writer reads back through frame
// input as the same pictures, palette changes included, at its rate.
TEST_F(FrameInput, FlicFramesAndRate) {
  const uint32_t w = 64, h = 40, frames = 5;
  const std::string path = Path("anim.flc");
  QelOFlic* writer = QelOFlicCreate(path.c_str(), w, h, -4000);  // 40 ms a frame: 25 per second
  ASSERT_NE(writer, nullptr);
  std::vector<std::vector<uint8_t>> pictures, palettes;
  for (uint32_t f = 0; f < frames; ++f) {
    std::vector<uint8_t> picture(size_t{w} * h), palette(768);
    for (uint32_t i = 0; i < 256; ++i) {
      palette[3 * i] = static_cast<uint8_t>(i), palette[3 * i + 1] = static_cast<uint8_t>(255 - i);
      palette[3 * i + 2] = static_cast<uint8_t>(f >= 3 ? 40 : i / 2);  // changes at frame 3
    }
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) picture[size_t{y} * w + x] = static_cast<uint8_t>((x + 3 * y + 7 * f) & 255);
    ASSERT_TRUE(QelOFlicPutNext(writer, picture.data(), palette.data()));
    pictures.push_back(picture), palettes.push_back(palette);
  }
  ASSERT_GT(QelOFlicClose(writer), 0u);

  GFile* g = Open(path);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->kind, GFILE_KIND_FLIC);
  EXPECT_EQ(g->frame_count, frames);
  EXPECT_EQ(g->src_width, w);
  EXPECT_EQ(uint64_t{g->file_rate_num} * 1, uint64_t{g->file_rate_den} * 25);
  for (uint32_t f = 0; f < frames; ++f) {
    ASSERT_TRUE(Get(g)) << f;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* c = &palettes[f][pictures[f][size_t{y} * w + x] * 3];
        const uint32_t want = uint32_t{c[2]} | uint32_t{c[1]} << 8 | uint32_t{c[0]} << 16;
        ASSERT_EQ(Pixel(g, x, y) & 0xFFFFFF, want) << "frame " << f << " at " << x << ", " << y;
      }
  }
  GFileClose(g);
}

}  // namespace
}  // namespace zelk::test
