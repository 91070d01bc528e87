// The window back-end: the window's picture, and a click on its button
// delivered through SDL's event queue (dummy video driver).
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelutil/status/window_paint.h"
#include "tests/status/status_env.h"
#include "ui/text_font.h"
#include "zelk/qelutil_status.h"

namespace zelk::status {
namespace {

TEST(WindowPaint, LayoutFollowsTheCaptionMetrics) {
  const WindowLayout l;
  EXPECT_EQ(l.width, 576u);
  EXPECT_EQ(l.height, 140u);
  EXPECT_EQ(l.buttonX(), 252u);  // 576 * 7 / 16
  EXPECT_EQ(l.buttonY(), 53u);   // 140 * 8 / 21
  EXPECT_EQ(l.buttonWidth(), 72u);
  EXPECT_EQ(l.buttonHeight(), 28u);
  EXPECT_EQ(l.lineBaseline(), 41u);      // 140 * 8 / 27
  EXPECT_EQ(l.captionBaseline(), 128u);  // 140 * 11 / 12
  EXPECT_TRUE(l.InButton(252, 53));
  EXPECT_TRUE(l.InButton(323, 80));
  EXPECT_FALSE(l.InButton(324, 60));
  EXPECT_FALSE(l.InButton(300, 81));
}

// The rows of the window holding any ink (text or the button's frame).
std::vector<bool> InkedRows(const std::vector<uint32_t>& pixels, const WindowLayout& l, uint32_t x0, uint32_t x1) {
  std::vector<bool> rows(l.height, false);
  for (uint32_t y = 0; y < l.height; ++y)
    for (uint32_t x = x0; x < x1; ++x)
      if (pixels[y * l.width + x] == kWindowInk) rows[y] = true;
  return rows;
}

TEST(WindowPaint, TextSitsOnItsBaselinesAndTheButtonIsFramed) {
  const WindowLayout l;
  std::vector<uint32_t> pixels(size_t{l.width} * l.height, 0);
  const std::string wide(60, 'E');  // 360 pixels: reaches past the button on both sides
  PaintWindow(WindowView{"T", wide, wide, "&Cancel"}, l, pixels.data(), l.width);
  EXPECT_EQ(pixels[0], kWindowBackground);
  EXPECT_EQ(pixels[l.width * l.height - 1], kWindowBackground);
  // Left of the button: only the two text lines. 'E' fills rows baseline-7
  // to baseline-1.
  const std::vector<bool> rows = InkedRows(pixels, l, 0, l.buttonX());
  for (uint32_t y = 0; y < l.height; ++y) {
    const bool inLine = y + 7 >= l.lineBaseline() && y < l.lineBaseline();
    const bool inCaption = y + 7 >= l.captionBaseline() && y < l.captionBaseline();
    EXPECT_EQ(rows[y], inLine || inCaption) << "row " << y;
  }
  // The status line is centred: its 60 cells span 288 - 180 .. 288 + 180.
  const uint32_t y = l.lineBaseline() - 1;
  EXPECT_EQ(pixels[y * l.width + 108], kWindowInk);
  EXPECT_EQ(pixels[y * l.width + 107], kWindowBackground);
  // The button's frame and its label.
  EXPECT_EQ(pixels[l.buttonY() * l.width + l.buttonX()], kWindowInk);
  EXPECT_EQ(pixels[(l.buttonY() + l.buttonHeight() - 1) * l.width + l.buttonX() + l.buttonWidth() - 1], kWindowInk);
  EXPECT_EQ(pixels[(l.buttonY() - 1) * l.width + l.buttonX()], kWindowBackground);
}

// Presses and releases the left button at (x, y) of the window.
void Click(SDL_Window* window, int x, int y) {
  for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
    SDL_Event e = {};
    e.type = type;
    e.button.windowID = SDL_GetWindowID(window);
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
  }
}

int g_cancels = 0;

TEST(WindowStatus, AClickOnCancelAsksAndTheDefaultKeepsWorking) {
  status_test::HeadlessEnvironment();
  ASSERT_TRUE(StatusSelectBackend("window"));
  StatusInit(nullptr, nullptr, 0);
  ASSERT_EQ(StatusOpen("Convert", "clip.zlk", [] { ++g_cancels; }), 1);
  StatusSet("Processing frame 1 of 2...");
  auto* window = static_cast<SDL_Window*>(StatusGetHWND());
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(SDL_GetWindowTitle(window), "Convert");
  const WindowLayout l;
  Click(window, 10, 10);  // beside the button: nothing
  EXPECT_EQ(StatusCheck(), 0);
  EXPECT_EQ(g_cancels, 0);
  Click(window, static_cast<int>(l.buttonX() + 5), static_cast<int>(l.buttonY() + 5));
  EXPECT_EQ(StatusCheck(), 0);
  // Nobody answers "Do you want to cancel?": its default No.
  EXPECT_EQ(g_cancels, 0);
  EXPECT_EQ(StatusDoCancel(), 0);
  StatusClose(0);
  StatusSelectBackend("terminal");
}

TEST(WindowStatus, DoneWaitEndsWithAClick) {
  status_test::HeadlessEnvironment();
  ASSERT_TRUE(StatusSelectBackend("window"));
  StatusInit(nullptr, nullptr, 0);
  ASSERT_EQ(StatusOpen("Convert", "clip.zlk", nullptr), 1);
  StatusSet("Finished");
  auto* window = static_cast<SDL_Window*>(StatusGetHWND());
  ASSERT_NE(window, nullptr);
  const WindowLayout l;
  Click(window, static_cast<int>(l.buttonX() + 1), static_cast<int>(l.buttonY() + 1));
  StatusClose(1);  // returns because the click is already queued
  EXPECT_EQ(StatusGetHWND(), nullptr);
  StatusSelectBackend("terminal");
}

}  // namespace
}  // namespace zelk::status
