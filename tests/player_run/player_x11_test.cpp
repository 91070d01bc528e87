// zelkplay in a real X window (run under xvfb-run): what the window holds
// when the last frame has been shown, read back from the X server, against
// the frame copy of that frame decoded on its own; the display options,
// /W /H stretching, and the screensaver's run and preview modes.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "playback/stream.h"
#include "player/command_line.h"
#include "player/loop/player.h"
#include "tests/display/display_harness.h"
#include "tests/support/encoded_clip.h"
#include "zelk/playback.h"

namespace zelk::player {
namespace {

using display_test::Picture;
using display_test::ReadWindow;
using display_test::Split;
using test::ClipOptions;
using test::EncodedClip;

// Frame `last` of the clip, decoded by itself and copied as 0xRRGGBB
// pixels with display option `option` (0: the file's own).
struct Reference {
  uint32_t width = 0, height = 0;
  Picture pixels;
};
Reference DecodeFrame(const EncodedClip& clip, uint32_t option, uint32_t last) {
  Reference ref;
  ZelkStream* s = ZelkStreamOpen(clip.c_str(), ZelkOpenNoThread | ZelkOpenPreload | (option << ZelkOpenDisplayShift));
  if (s == nullptr) return ref;
  for (uint32_t f = 1; f <= last; ++f) {
    if (f > 1) ZelkAdvanceFrame(s);
    if (ZelkStartFrame(s) == nullptr) break;
    ZelkDecodePacket(s, ZelkDecodeLuma | ZelkDecodeOther);
    ZelkFinishFrame(s, 0);
  }
  ref.width = s->width, ref.height = s->height;
  ref.pixels.assign(size_t{ref.width} * ref.height, 0);
  ZelkCopyFrame(s, ref.pixels.data(), int32_t(ref.width * 4), ref.height, ref.width, ref.height,
                ZelkPixelBGRX | ZelkCopyFullFrame);
  for (uint32_t& p : ref.pixels) p &= 0xFFFFFF;
  ZelkStreamClose(s);
  return ref;
}

// The player's window (the only one shown).
SDL_Window* ShownWindow() {
  for (uint32_t id = 1; id < 4096; ++id) {
    SDL_Window* w = SDL_GetWindowFromID(id);
    if (w != nullptr && (SDL_GetWindowFlags(w) & SDL_WINDOW_SHOWN)) return w;
  }
  return nullptr;
}

bool Close(uint32_t a, uint32_t b, int tolerance) {
  const display_test::Rgb x = Split(a), y = Split(b);
  return std::abs(x.r - y.r) <= tolerance && std::abs(x.g - y.g) <= tolerance && std::abs(x.b - y.b) <= tolerance;
}

class PlayerX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run)";
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("ZELK_NO_BOXES", "1", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
  }
  void TearDown() override { SDL_Quit(); }

  int Play(const std::vector<std::string>& args, const std::string& program = "zelkplay",
           const std::string& defaultLine = "") {
    std::vector<const char*> argv = {program.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    PlayerEnvironment env;
    env.programPath = program;
    env.screenWidth = 1024;
    env.screenHeight = 768;
    env.defaultCommandLine = defaultLine;
    const PlayerCommand command = ParsePlayerCommandLine(static_cast<int>(argv.size()), argv.data(), env);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = command.action == PlayerAction::kPlay ? RunPlayer(command, shell_) : command.exitCode;
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return status;
  }

  PlayerShell shell_;
  std::string out_, err_;
};

struct ShownCase {
  const char* name;
  std::vector<std::string> switches;
  uint32_t option;       // the display option the frame copy ends up with
  uint32_t shownWidth;   // the picture's size in the window
  uint32_t shownHeight;  // (0: the reference's own)
};

class PlayerLastFrame : public PlayerX11, public ::testing::WithParamInterface<ShownCase> {};

// The clip is 96x64; /N keeps the last frame from being skipped, /B2 is the
// bitmap style, whose pixels on a 24-bit screen are the copy's own.
TEST_P(PlayerLastFrame, TheWindowHoldsTheLastFramesCopy) {
  const ShownCase& c = GetParam();
  EncodedClip clip({.frames = 8});
  ASSERT_TRUE(clip.ok());
  const Reference ref = DecodeFrame(clip, c.option, 8);
  ASSERT_FALSE(ref.pixels.empty());
  Picture shown;
  int windowWidth = 0, windowHeight = 0;
  shell_.onFrameShown = [&](ZelkStream* s) {
    if (s->width != ref.width) return;  // the closing clip
    // The pass that loads the last packet still shows the frame before
    // it; the window is read at every pass from then on, so the last read
    // is what stays on screen.
    if (s->currentFrame != s->frameCount) return;
    SDL_Window* w = ShownWindow();
    if (w == nullptr) return;
    SDL_GetWindowSize(w, &windowWidth, &windowHeight);
    shown = ReadWindow(w, windowWidth, windowHeight);
  };
  std::vector<std::string> args = {clip.path(), "/N", "/S"};
  args.insert(args.end(), c.switches.begin(), c.switches.end());
  ASSERT_EQ(Play(args), 0) << err_;
  ASSERT_FALSE(shown.empty()) << out_;
  const uint32_t width = c.shownWidth ? c.shownWidth : ref.width, height = c.shownHeight ? c.shownHeight : ref.height;
  ASSERT_EQ(uint32_t(windowWidth), width);
  ASSERT_EQ(uint32_t(windowHeight), height);
  int bad = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t got = shown[size_t(y) * windowWidth + x];
      bool match;
      if (width == ref.width && height == ref.height) {
        match = got == ref.pixels[size_t(y) * ref.width + x];
      } else {
        // A blitter stretch: the window pixel is one of the source pixels
        // around its scaled position (filters differ in how they round).
        match = false;
        const uint32_t sx = x * ref.width / width, sy = y * ref.height / height;
        for (uint32_t v = sy ? sy - 1 : 0; v <= std::min(sy + 1, ref.height - 1) && !match; ++v)
          for (uint32_t u = sx ? sx - 1 : 0; u <= std::min(sx + 1, ref.width - 1) && !match; ++u)
            match = Close(got, ref.pixels[size_t(v) * ref.width + u], 24);
      }
      if (!match && ++bad <= 3) {
        ADD_FAILURE() << "pixel " << x << ", " << y << ": " << std::hex << got;
      }
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_NE(out_.find("Total frames played: 8\n"), std::string::npos) << out_;
}

INSTANTIATE_TEST_SUITE_P(
    Options, PlayerLastFrame,
    ::testing::Values(ShownCase{"plain", {"/B2"}, 0, 0, 0},
                      ShownCase{"primary_surface", {"/B1"}, 0, 0, 0},
                      ShownCase{"height_doubled", {"/B2", "/A1"}, 1, 0, 0},
                      ShownCase{"width_doubled", {"/B2", "/A3"}, 3, 0, 0},
                      ShownCase{"both_doubled", {"/B2", "/A4"}, 4, 0, 0},
                      // Exact doublings asked with /W /H move into the copy.
                      ShownCase{"doubling_by_size", {"/B2", "/W-2", "/H-2"}, 4, 0, 0},
                      ShownCase{"stretched", {"/B2", "/W150", "/H100"}, 0, 150, 100},
                      ShownCase{"stretched_by_texture", {"/B10", "/W150", "/H100"}, 0, 150, 100}),
    [](const ::testing::TestParamInfo<ShownCase>& p) { return std::string(p.param.name); });

// Run mode ("-root" as X screensaver hacks are started): the window covers
// the screen, the picture sits centred on black, and a key press ends it.
TEST_F(PlayerX11, ScreensaverRunModeCoversTheScreenAndEndsOnAKey) {
  EncodedClip clip({.frames = 120});
  ASSERT_TRUE(clip.ok());
  Picture shown;
  int windowWidth = 0, windowHeight = 0;
  std::atomic<bool> sent{false};
  std::atomic<uint32_t> frames{0};
  shell_.onFrameShown = [&](ZelkStream* s) {
    frames.fetch_add(1);
    if (s->currentFrame < 5 || sent.exchange(true)) return;
    SDL_Window* w = ShownWindow();
    if (w != nullptr) {
      SDL_GetWindowSize(w, &windowWidth, &windowHeight);
      shown = ReadWindow(w, windowWidth, windowHeight);
    }
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = SDLK_a;
    SDL_PushEvent(&e);
  };
  EXPECT_EQ(Play({"-root"}, "zelkplay.scr", clip.path()), 0) << err_;
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(windowWidth, 1024);
  EXPECT_EQ(windowHeight, 768);
  EXPECT_EQ(shown[0], 0u);                              // black around the picture
  EXPECT_NE(shown[size_t(384) * 1024 + 512], 0u);       // the picture in the middle
  EXPECT_LT(frames.load(), 60u);                        // the key ended it (the clip has 120)
}

// Preview ("-window-id ID"): the picture is drawn inside the chooser's
// window, scaled to its size.
TEST_F(PlayerX11, ScreensaverPreviewDrawsInsideTheGivenWindow) {
  EncodedClip clip({.frames = 60});
  ASSERT_TRUE(clip.ok());
  SDL_Window* chooser = SDL_CreateWindow("chooser", 0, 0, 152, 112, SDL_WINDOW_SHOWN);
  ASSERT_NE(chooser, nullptr) << SDL_GetError();
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo(chooser, &info));
  const std::string id = std::to_string(info.info.x11.window);
  Picture shown;
  std::atomic<bool> sent{false};
  shell_.onFrameShown = [&](ZelkStream* s) {
    if (s->currentFrame < 5 || sent.exchange(true)) return;
    shown = ReadWindow(chooser, 152, 112);
    SDL_Event e{};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
  };
  EXPECT_EQ(Play({"-window-id", id}, "zelkplay.scr", clip.path()), 0) << err_;
  ASSERT_FALSE(shown.empty());
  // The scaled picture reaches every corner of the chooser's window.
  for (size_t at : {size_t(0), size_t(151), size_t(111) * 152, size_t(111) * 152 + 151}) {
    EXPECT_NE(shown[at], 0xDEAD00u);
    EXPECT_NE(shown[at], 0u) << "pixel " << at;
  }
  SDL_DestroyWindow(chooser);
}

}  // namespace
}  // namespace zelk::player
