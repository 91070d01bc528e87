// The display buffer on SDL2: the style walk and its messages, frames shown
// in each style and read back from the window, stretching, clearing,
// positions, scale acceptance, position snapping and display-mode changes.
// Runs on the SDL dummy driver and, through xvfb-run, on X11.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "display/display_buffer.h"
#include "display_harness.h"

namespace zelk {
namespace {

using namespace display_test;

constexpr uint32_t kAllStretch = BufferStretchMask;

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!StartVideo(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override {
    for (DisplayBuffer* b : buffers_) DisplayBufferClose(b);
    if (window_) SDL_DestroyWindow(window_);
    Pump();
  }
  SDL_Window* MakeWindow(int width, int height) {
    window_ = SDL_CreateWindow("display test", 0, 0, width, height, SDL_WINDOW_SHOWN);
    EXPECT_NE(window_, nullptr) << SDL_GetError();
    windowWidth_ = width, windowHeight_ = height;
    Pump();
    return window_;
  }
  DisplayBuffer* Open(uint32_t width, uint32_t height, uint32_t flags) {
    DisplayBuffer* b = DisplayBufferOpen(window_, width, height, flags);
    if (b) buffers_.push_back(b);
    return b;
  }
  void Close(DisplayBuffer* b) {
    buffers_.erase(std::find(buffers_.begin(), buffers_.end(), b));
    DisplayBufferClose(b);
  }
  // Writes the test picture and shows it as the player does.
  void ShowPicture(DisplayBuffer* b) {
    ASSERT_TRUE(DisplayBufferLock(b));
    WritePicture(b);
    DisplayBufferUnlock(b);
    if (!(b->flags & BufferNoBlit)) {
      ASSERT_TRUE(DisplayBufferBlit(b, nullptr, 1));
    }
    Pump();
  }
  Picture Read() { return ReadWindow(window_, windowWidth_, windowHeight_); }

  SDL_Window* window_ = nullptr;
  int windowWidth_ = 0, windowHeight_ = 0;
  std::vector<DisplayBuffer*> buffers_;
};

// The style each request ends with here: overlays and the accelerated RGB
// texture need an accelerated renderer (none on the dummy driver).
uint32_t ExpectedStyle(uint32_t requested) {
  bool accelerated = HasAcceleratedRenderer();
  switch (requested) {
    case 0: return StyleDib;
    case 3: case 4: case 5: return accelerated ? requested : StyleYV12Offscreen;
    case 9: return accelerated ? requested : StyleRgbSystem;
    default: return requested;
  }
}

constexpr int kYuvTolerance = 12;

bool IsYuv(const DisplayBuffer* b) { return (b->flags & BufferFormatMask) >= 13; }

TEST_F(DisplayTest, EveryStyleOpensOrFallsBackInOrderWithItsName) {
  static const char* const kNames[] = {
      "DIB Section", "DirectDraw primary surface", "DIB Section", "DirectDraw YV12 overlay",
      "DirectDraw YUY2 overlay", "DirectDraw UYVY overlay", "DirectDraw YV12 off-screen surface",
      "DirectDraw YUY2 off-screen surface", "DirectDraw UYVY off-screen surface",
      "DirectDraw RGB off-screen video surface", "DirectDraw RGB off-screen system surface"};
  MakeWindow(96, 64);
  int windowCode = DisplayFormatCode(SDL_GetWindowPixelFormat(window_));
  for (uint32_t style = 0; style <= 10; ++style) {
    SCOPED_TRACE(style);
    EXPECT_STREQ(DisplayStyleName(style), kNames[style]);
    DisplayBuffer* b = Open(64, 48, style);
    ASSERT_NE(b, nullptr) << DisplayErrorText();
    uint32_t expected = ExpectedStyle(style);
    EXPECT_EQ(b->style, expected);
    EXPECT_STREQ(DisplayBufferStyleName(b), kNames[expected]);
    EXPECT_STREQ(DisplayErrorText(), "");
    static const int kYuvCode[3] = {15, 13, 14};
    int code = int(b->flags & BufferFormatMask);
    if (expected >= 3 && expected <= 8)
      EXPECT_EQ(code, kYuvCode[(expected - 3) % 3]);
    else
      EXPECT_EQ(code, windowCode);
    EXPECT_EQ((b->flags & BufferNoBlit) != 0, expected == 1 || (expected >= 3 && expected <= 5));
    EXPECT_TRUE(b->flags & BufferFullCopy);
    EXPECT_EQ(b->supportedStretch, expected == 1 ? 0u : kAllStretch);
    Close(b);
  }
  // The primary surface cannot stretch: a stretch request falls back to the
  // software surface.
  DisplayBuffer* b = Open(64, 48, StylePrimary | BufferWidthIntEnlarge);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->style, uint32_t(StyleDib));
}

TEST_F(DisplayTest, OpenFailuresGiveTheirMessages) {
  struct Case {
    bool window;
    uint32_t width, flags;
    const char* text;
  };
  const Case kCases[] = {
      {false, 64, StyleYV12Overlay, "DirectDraw is not available"},
      {false, 64, StylePrimary, "DirectDraw is not available"},
      {false, 64, StyleDib, "Unable to create DIBSection."},
      {false, 64, StyleAutomatic, "Unable to create DIBSection."},
      {true, 0, StyleDib, "Unable to create DIBSection."},
      {true, 0, StylePrimary | BufferHeightEnlarge, "No capable blitting style available."},
      {true, 0, StyleRgbSystem, "No capable blitting style available."},
  };
  MakeWindow(64, 48);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    DisplayBuffer* b = DisplayBufferOpen(c.window ? window_ : nullptr, c.width, 48, c.flags);
    EXPECT_EQ(b, nullptr);
    DisplayBufferClose(b);
    EXPECT_STREQ(DisplayErrorText(), c.text);
  }
}

// Compares the window against the picture drawn at (left, top) at
// destWidth x destHeight. Integer enlargements are checked at every pixel;
// other scales where the source neighbourhood is one colour (the sampling
// point of another scaler may differ by a fraction of a pixel). YUV styles
// go through a colour conversion and get a tolerance.
void ExpectPicture(const Picture& window, int windowWidth, const DisplayBuffer* b, int left, int top,
                   int tolerance) {
  int dw = int(b->destWidth), dh = int(b->destHeight), w = int(b->width), h = int(b->height);
  bool integerScale = dw % w == 0 && dh % h == 0;
  int bad = 0;
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) {
      uint32_t expected;
      if (integerScale) {
        expected = PatternColour(uint32_t(x / (dw / w)), uint32_t(y / (dh / h)));
      } else {
        double sx = (x + 0.5) * w / dw, sy = (y + 0.5) * h / dh;
        double mx = 0.75 * w / dw + 0.3, my = 0.75 * h / dh + 0.3;
        int x0 = std::max(0, int(sx - mx)), x1 = std::min(w - 1, int(sx + mx));
        int y0 = std::max(0, int(sy - my)), y1 = std::min(h - 1, int(sy + my));
        expected = PatternColour(uint32_t(x0), uint32_t(y0));
        if (PatternColour(uint32_t(x1), uint32_t(y1)) != expected || PatternColour(uint32_t(x0), uint32_t(y1)) != expected ||
            PatternColour(uint32_t(x1), uint32_t(y0)) != expected)
          continue;
      }
      Rgb got = Split(window[size_t(top + y) * windowWidth + left + x]), want = Split(expected);
      if (std::abs(got.r - want.r) > tolerance || std::abs(got.g - want.g) > tolerance ||
          std::abs(got.b - want.b) > tolerance) {
        if (++bad <= 5)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex
                        << window[size_t(top + y) * windowWidth + left + x] << ", expected " << expected;
      }
    }
  EXPECT_EQ(bad, 0);
}


TEST_F(DisplayTest, EachStyleShowsTheWrittenFrame) {
  // Odd sizes included: YUV textures are then one pixel wider and higher.
  const uint32_t kSizes[2][2] = {{64, 48}, {45, 31}};
  MakeWindow(80, 64);
  for (const auto& size : kSizes)
    for (uint32_t style = 1; style <= 10; ++style) {
      SCOPED_TRACE(testing::Message() << "style " << style << " size " << size[0] << "x" << size[1]);
      DisplayBuffer* b = Open(size[0], size[1], style);
      ASSERT_NE(b, nullptr) << DisplayErrorText();
      if (b->style != style) {  // shown where the style fell back to
        Close(b);
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(ShowPicture(b));
      ExpectPicture(Read(), windowWidth_, b, 0, 0, IsYuv(b) ? kYuvTolerance : 0);
      Close(b);
    }
}

TEST_F(DisplayTest, StretchesEnlargeAndReduceByKind) {
  struct Scale {
    uint32_t width, height;
  };
  // 64x48: integer enlargement, other enlargement, integer reduction, other
  // reduction, and width and height of different kinds.
  const Scale kScales[] = {{128, 96}, {100, 70}, {32, 24}, {48, 40}, {128, 40}, {40, 144}};
  MakeWindow(160, 160);
  for (uint32_t style : {uint32_t(StyleDib), uint32_t(StyleYV12Offscreen), uint32_t(StyleRgbSystem),
                         uint32_t(StyleYUY2Overlay), uint32_t(StyleRgbVideo)}) {
    DisplayBuffer* b = Open(64, 48, style | kAllStretch);
    ASSERT_NE(b, nullptr) << DisplayErrorText();
    if (b->style != style) {
      Close(b);
      continue;
    }
    for (const Scale& s : kScales) {
      SCOPED_TRACE(testing::Message() << "style " << style << " to " << s.width << "x" << s.height);
      ASSERT_TRUE(DisplayBufferSetScale(s.width, s.height, b));
      EXPECT_EQ(b->windowWidth, s.width);
      EXPECT_EQ(b->windowHeight, s.height);
      ASSERT_NO_FATAL_FAILURE(ShowPicture(b));
      ExpectPicture(Read(), windowWidth_, b, 0, 0, IsYuv(b) ? kYuvTolerance : 0);
    }
    Close(b);
  }
}

// The frame copy writes the display options into a buffer of the stream's
// display size: rows or pixels doubled, or only every other row written
// (interlaced), the rows between keeping the black they started with.
int gOption = 0;
uint32_t OptionColour(uint32_t x, uint32_t y) {
  bool wide = gOption == 3 || gOption == 4 || gOption == 5, tall = gOption != 3 && gOption != 6;
  return PatternColour(wide ? x / 2 : x, tall ? y / 2 : y);
}
bool OptionSkipsRow(uint32_t y) { return (gOption == 2 || gOption == 5 || gOption == 6) && (y & 1); }

TEST_F(DisplayTest, DisplayOptionsOfTheCopyShowAsWritten) {
  MakeWindow(140, 100);
  for (uint32_t style : {uint32_t(StylePrimary), uint32_t(StyleDib), uint32_t(StyleYUY2Offscreen),
                         uint32_t(StyleYV12Offscreen), uint32_t(StyleRgbSystem)}) {
    for (int option = 1; option <= 6; ++option) {
      SCOPED_TRACE(testing::Message() << "style " << style << " option " << option);
      gOption = option;
      uint32_t width = (option == 3 || option == 4 || option == 5) ? 128 : 64;
      uint32_t height = option == 3 || option == 6 ? 48 : 96;
      DisplayBuffer* b = Open(width, height, style);
      ASSERT_NE(b, nullptr);
      if (b->style != style) {
        Close(b);
        continue;
      }
      if (style == StylePrimary) {
        ASSERT_TRUE(DisplayBufferClear(b));  // the player blacks the window once
      }
      for (int frame = 0; frame < 2; ++frame) {  // the untouched rows stay black from frame to frame
        ASSERT_TRUE(DisplayBufferLock(b));
        WritePicture(b, OptionColour, OptionSkipsRow);
        DisplayBufferUnlock(b);
        if (!(b->flags & BufferNoBlit)) {
          ASSERT_TRUE(DisplayBufferBlit(b, nullptr, 1));
        }
      }
      Pump();
      Picture window = Read();
      int code = int(b->flags & BufferFormatMask), tolerance = code >= 13 ? kYuvTolerance : 0;
      for (uint32_t y = 0; y < height; ++y) {
        // YV12 rows of a pair share their chroma, so an untouched row only
        // keeps black luma.
        if (OptionSkipsRow(y) && code == 15) continue;
        for (uint32_t x = 0; x < width; ++x) {
          Rgb got = Split(window[size_t(y) * windowWidth_ + x]);
          Rgb want = Split(OptionSkipsRow(y) ? 0u : OptionColour(x, y));
          ASSERT_TRUE(std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
                      std::abs(got.b - want.b) <= tolerance)
              << "pixel " << x << ", " << y << ": " << std::hex << window[size_t(y) * windowWidth_ + x];
        }
      }
      Close(b);
    }
  }
}

TEST_F(DisplayTest, ImageSitsAtItsPosition) {
  MakeWindow(120, 90);
  for (uint32_t style : {uint32_t(StylePrimary), uint32_t(StyleDib), uint32_t(StyleRgbSystem)}) {
    SCOPED_TRACE(style);
    DisplayBuffer* b = Open(64, 48, style);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(DisplayBufferClear(b));
    DisplayBufferSetPosition(b, 20, 36);  // y, x
    EXPECT_EQ(b->imageX, 36);
    EXPECT_EQ(b->imageY, 20);
    EXPECT_TRUE(b->flags & BufferFullCopy);
    ASSERT_NO_FATAL_FAILURE(ShowPicture(b));
    EXPECT_FALSE(b->flags & BufferFullCopy);
    Picture window = Read();
    ExpectPicture(window, windowWidth_, b, 36, 20, 0);
    if (b->texture) {  // a present redraws the window: black around the image
      for (int y = 0; y < windowHeight_; ++y)
        for (int x = 0; x < windowWidth_; ++x) {
          if (x < 36 || x >= 36 + 64 || y < 20 || y >= 20 + 48) {
            ASSERT_EQ(window[size_t(y) * windowWidth_ + x], 0u) << x << ", " << y;
          }
        }
    }
    if (style == StylePrimary) {
      // Written in place: the image must lie inside the window.
      DisplayBufferSetPosition(b, 50, 0);
      EXPECT_FALSE(DisplayBufferLock(b));
      DisplayBufferSetPosition(b, 0, -1);
      EXPECT_FALSE(DisplayBufferLock(b));
    }
    Close(b);
  }
}

TEST_F(DisplayTest, DrawHookAddsToEachPresent) {
  MakeWindow(80, 64);
  DisplayBuffer* b = Open(64, 48, StyleRgbSystem);
  ASSERT_NE(b, nullptr);
  int calls = 0;
  struct Strip {
    int* calls;
  } strip{&calls};
  DisplayBufferSetDrawHook(
      b,
      [](SDL_Renderer* renderer, void* user) {
        ++*static_cast<Strip*>(user)->calls;
        SDL_Rect top{0, 0, 80, 10};
        SDL_SetRenderDrawColor(renderer, 255, 255, 0, 255);
        SDL_RenderFillRect(renderer, &top);
      },
      &strip);
  DisplayBufferSetPosition(b, 10, 0);  // the image below a 10-row strip
  ASSERT_NO_FATAL_FAILURE(ShowPicture(b));
  EXPECT_GE(calls, 1);
  Picture window = Read();
  EXPECT_EQ(window[5 * size_t(windowWidth_) + 40], 0xFFFF00u);
  ExpectPicture(window, windowWidth_, b, 0, 10, 0);
}

TEST_F(DisplayTest, SoftwareSurfaceBlitsOnlyTheGivenRectanglesScaled) {
  MakeWindow(160, 120);
  DisplayBuffer* b = Open(64, 48, StyleDib | kAllStretch);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(DisplayBufferSetScale(128, 96, b));
  DisplayBufferSetPosition(b, 4, 8);
  ASSERT_TRUE(DisplayBufferClear(b));
  ASSERT_TRUE(DisplayBufferLock(b));
  WritePicture(b);
  DisplayBufferUnlock(b);
  EXPECT_TRUE(DisplayBufferBlit(b, nullptr, 0));  // count 0 shows nothing
  const SDL_Rect rects[2] = {{8, 8, 16, 16}, {40, 30, 30, 30}};  // the second is cut at the buffer's edge
  ASSERT_TRUE(DisplayBufferBlit(b, rects, 2));
  Pump();
  Picture window = Read();
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 128; ++x) {
      bool shown = (x >= 16 && x < 48 && y >= 16 && y < 48) || (x >= 80 && y >= 60);
      uint32_t want = shown ? PatternColour(uint32_t(x / 2), uint32_t(y / 2)) : 0u;
      ASSERT_EQ(window[size_t(4 + y) * windowWidth_ + 8 + x], want) << x << ", " << y;
    }
}

TEST_F(DisplayTest, PrimarySurfaceAsksForAFullCopyAfterTheWindowChanged) {
  MakeWindow(80, 64);
  DisplayBuffer* b = Open(64, 48, StylePrimary);
  ASSERT_NE(b, nullptr);
  ASSERT_NO_FATAL_FAILURE(ShowPicture(b));
  ASSERT_TRUE(DisplayBufferLock(b));
  EXPECT_FALSE(b->flags & BufferFullCopy);
  DisplayBufferUnlock(b);
  SDL_SetWindowSize(window_, 100, 70);
  Pump();
  ASSERT_TRUE(DisplayBufferLock(b));
  EXPECT_TRUE(b->flags & BufferFullCopy);
  WritePicture(b);
  DisplayBufferUnlock(b);
  windowWidth_ = 100, windowHeight_ = 70;
  ExpectPicture(Read(), windowWidth_, b, 0, 0, 0);
}

TEST_F(DisplayTest, PrimarySurfaceHidesTheCursorOverTheImageWhenAsked) {
  MakeWindow(80, 64);
  DisplayBuffer* b = Open(64, 48, StylePrimary);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->cursorCheck);  // the X server draws the cursor apart from our pixels
  b->cursorCheck = true;
  SDL_WarpMouseInWindow(window_, 10, 10);
  Pump();
  int mx, my;
  SDL_GetGlobalMouseState(&mx, &my);
  if (mx != 10 || my != 10) GTEST_SKIP() << "the mouse cannot be placed on this driver";
  SDL_ShowCursor(SDL_ENABLE);
  ASSERT_TRUE(DisplayBufferLock(b));
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
  DisplayBufferUnlock(b);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
  SDL_WarpMouseInWindow(window_, 70, 55);  // beside the image
  Pump();
  ASSERT_TRUE(DisplayBufferLock(b));
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
  DisplayBufferUnlock(b);
}

// The buffer holds black in its format, YV12 chroma planes included.
void ExpectBlackBuffer(DisplayBuffer* b) {
  ASSERT_TRUE(DisplayBufferLock(b));
  int code = int(b->flags & BufferFormatMask);
  uint32_t width = b->texture ? b->textureWidth : b->width;
  uint32_t rowBytes = code == 15 ? width : code >= 13 ? 2 * width : code >= 7 ? 2 * width : code >= 3 ? 4 * width : 3 * width;
  for (uint32_t y = 0; y < b->rows; ++y) {
    const uint8_t* row = b->destination + size_t(y) * b->pitch;
    for (uint32_t i = 0; i < rowBytes; ++i) {
      uint8_t want = code == 15 ? 16 : code == 13 ? (i & 1 ? 128 : 16) : code == 14 ? (i & 1 ? 16 : 128) : 0;
      ASSERT_EQ(row[i], want) << "row " << y << " byte " << i;
    }
  }
  if (code == 15) {
    const uint8_t* chroma = b->destination + size_t(b->pitch) * b->rows;
    for (uint32_t y = 0; y < b->rows; ++y)  // Cr rows, then Cb rows
      for (uint32_t x = 0; x < width / 2; ++x) ASSERT_EQ(chroma[y * uint32_t(b->pitch / 2) + x], 128);
  }
  DisplayBufferUnlock(b);
}

TEST_F(DisplayTest, ClearFillsBlackInEachFormat) {
  MakeWindow(80, 64);
  for (uint32_t style = 1; style <= 10; ++style) {
    SCOPED_TRACE(style);
    DisplayBuffer* b = Open(45, 31, style);
    ASSERT_NE(b, nullptr);
    if (b->style != style) {
      Close(b);
      continue;
    }
    // A new buffer starts black (style 1 writes into whatever the window shows).
    if (style != StylePrimary) {
      ASSERT_NO_FATAL_FAILURE(ExpectBlackBuffer(b));
    }
    ASSERT_NO_FATAL_FAILURE(ShowPicture(b));
    ASSERT_TRUE(DisplayBufferClear(b));
    EXPECT_TRUE(b->flags & BufferFullCopy);  // the frame has to be copied whole again
    Pump();
    Picture window = Read();
    for (uint32_t y = 0; y < b->height; ++y)
      for (uint32_t x = 0; x < b->width; ++x)
        ASSERT_LE(window[y * uint32_t(windowWidth_) + x], IsYuv(b) ? 0x101010u : 0u) << x << ", " << y;
    ASSERT_NO_FATAL_FAILURE(ExpectBlackBuffer(b));
    Close(b);
  }
}

TEST_F(DisplayTest, ScaleIsTakenOnlyForStretchesTheStyleCanDo) {
  struct Case {
    uint32_t width, height;
    bool primary, dib;  // taken by each style
  };
  // For a 320x240 buffer on the screen given by the driver.
  const Case kCases[] = {
      {320, 240, true, true},   {640, 240, false, true}, {480, 240, false, true}, {160, 240, false, true},
      {200, 240, false, true},  {320, 480, false, true}, {320, 120, false, true}, {320, 300, false, true},
      {960, 720, false, true},
  };
  MakeWindow(320, 240);
  DisplayBuffer* primary = Open(320, 240, StylePrimary);
  DisplayBuffer* dib = nullptr;
  ASSERT_NE(primary, nullptr);
  ASSERT_EQ(primary->style, uint32_t(StylePrimary));
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ(DisplayBufferSetScale(c.width, c.height, primary), c.primary);
    EXPECT_EQ(primary->destWidth, c.primary ? c.width : 320u);
  }
  Close(primary);
  dib = Open(320, 240, StyleDib);
  ASSERT_NE(dib, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ(DisplayBufferSetScale(c.width, c.height, dib), c.dib);
    EXPECT_EQ(dib->destWidth, c.width);
    EXPECT_EQ(dib->destHeight, c.height);
    EXPECT_EQ(dib->windowWidth, c.width);
  }
  // 0 stands for the screen's size.
  EXPECT_TRUE(DisplayBufferSetScale(0, 0, dib));
  EXPECT_EQ(int(dib->destWidth), dib->screenWidth);
  EXPECT_EQ(int(dib->destHeight), dib->screenHeight);
}

TEST(AlignPositionTest, SnapsTheImageScreenXByDepthAndKeepsThePrimaryImageOnScreen) {
  struct Case {
    uint32_t style;
    int bits, imageX, x, y, wantX, wantY;
  };
  const Case kCases[] = {
      {StyleDib, 32, 0, 101, 7, 102, 7},    {StyleDib, 32, 0, 100, 7, 100, 7},
      {StyleDib, 24, 0, 101, 7, 104, 7},    {StyleDib, 24, 0, 96, 7, 96, 7},
      {StyleDib, 16, 0, 101, 7, 104, 7},    {StyleDib, 16, 3, 101, 7, 101, 7},    {StyleDib, 16, 3, 102, 7, 105, 7},  // image x 105 -> 108
      {StyleDib, 32, 0, -3, -5, -2, -5},    {StyleDib, 16, 0, -3, 5, 0, 5},
      {StyleDib, 32, 0, 5000, 5000, 5000, 5000},
      // Primary surface: clamped to the 1024x768 screen for a 320x240 image.
      {StylePrimary, 32, 0, 900, 700, 704, 528}, {StylePrimary, 32, 0, -50, -9, 0, 0},
      {StylePrimary, 16, 10, -50, 3, -10, 3}, {StylePrimary, 24, 10, 1000, 3, 694, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "style " << c.style << " bits " << c.bits << " x " << c.x);
    DisplayBuffer b{};
    b.style = c.style;
    b.screenBits = c.bits;
    b.screenWidth = 1024, b.screenHeight = 768;
    b.width = b.destWidth = 320, b.height = b.destHeight = 240;
    b.imageX = c.imageX;
    int x = c.x, y = c.y;
    AlignPosition(&b, &x, &y);
    EXPECT_EQ(x, c.wantX);
    EXPECT_EQ(y, c.wantY);
  }
  int x = 3, y = 4;
  AlignPosition(nullptr, &x, &y);
  EXPECT_EQ(x, 3);
}

TEST_F(DisplayTest, OneBufferReplacesTheOtherOnTheWindow) {
  // The player opens the next file's buffer before closing the previous.
  MakeWindow(80, 64);
  for (uint32_t style : {uint32_t(StyleDib), uint32_t(StyleRgbSystem), uint32_t(StyleYV12Offscreen)}) {
    SCOPED_TRACE(style);
    DisplayBuffer* previous = Open(64, 48, style);
    ASSERT_NE(previous, nullptr);
    DisplayBuffer* next = Open(48, 32, style);
    ASSERT_NE(next, nullptr) << DisplayErrorText();
    EXPECT_EQ(next->style, previous->style);
    Close(previous);
    ASSERT_NO_FATAL_FAILURE(ShowPicture(next));
    ExpectPicture(Read(), windowWidth_, next, 0, 0, IsYuv(next) ? kYuvTolerance : 0);
    Close(next);
  }
  // A buffer drawing on the window surface keeps renderer styles away (and
  // the other way round): the walk goes on past them.
  DisplayBuffer* surface = Open(64, 48, StyleDib);
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(Open(64, 48, StyleYV12Offscreen), nullptr);
  EXPECT_STREQ(DisplayErrorText(), "No capable blitting style available.");
  Close(surface);
  DisplayBuffer* texture = Open(64, 48, StyleRgbSystem);
  ASSERT_NE(texture, nullptr);
  DisplayBuffer* shared = Open(64, 48, StylePrimary);
  ASSERT_NE(shared, nullptr);
  EXPECT_GE(shared->style, uint32_t(StyleYV12Overlay));
  EXPECT_EQ(shared->renderer, texture->renderer);
}

TEST_F(DisplayTest, FullScreenModeChangeIsUndoneAtClose) {
  MakeWindow(64, 48);
  SDL_DisplayMode desktop;
  ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &desktop), 0);
  // A listed mode by its depth candidates, then a size no mode has (the
  // size alone is set), then a request that is cleared after one open.
  struct Case {
    uint32_t width, height, depth;
  };
  const Case kCases[] = {{uint32_t(desktop.w), uint32_t(desktop.h), 2}, {640, 480, 2},
                         {uint32_t(desktop.w), uint32_t(desktop.h), 3},
                         {uint32_t(desktop.w), uint32_t(desktop.h), 8}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.depth);
    DisplayRequestMode(c.width, c.height, c.depth);
    DisplayBuffer* b = Open(64, 48, StyleDib | BufferFullScreenMode);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->changedMode);
    EXPECT_TRUE(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN);
    EXPECT_EQ(b->screenWidth, desktop.w);
    // The next file's buffer keeps the change while the previous closes.
    DisplayBuffer* next = Open(64, 48, StyleDib | BufferFullScreenMode);
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->changedMode);
    Close(b);
    EXPECT_TRUE(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN);
    Close(next);
    EXPECT_FALSE(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN);
  }
  // Without a pending request nothing changes.
  DisplayBuffer* b = Open(64, 48, StyleDib | BufferFullScreenMode);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->changedMode);
  EXPECT_FALSE(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN);
}

}  // namespace
}  // namespace zelk
