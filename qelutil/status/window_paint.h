// The window back-end's picture of a progress window or dialog, drawn into
// 32-bit pixels without any platform call so that tests can look at it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelutil/status/ui_backend.h"

namespace zelk::status {

// Our stand-ins for the desktop's caption metrics, from which the window's
// size follows: 32 caption buttons wide, 7 captions high.
inline constexpr uint32_t kCaptionButtonWidth = 18;
inline constexpr uint32_t kCaptionHeight = 20;

struct WindowLayout {
  uint32_t width = 32 * kCaptionButtonWidth;
  uint32_t height = 7 * kCaptionHeight;
  // The button: at 7/16 of the width and 8/21 of the height, an eighth of
  // the width wide and a fifth of the height high.
  uint32_t buttonX() const { return width * 7 / 16; }
  uint32_t buttonY() const { return height * 8 / 21; }
  uint32_t buttonWidth() const { return width / 8; }
  uint32_t buttonHeight() const { return height / 5; }
  bool InButton(int32_t x, int32_t y) const;
  // Baselines of the status line (8/27 of the height) and of the second
  // text line (11/12).
  uint32_t lineBaseline() const { return height * 8 / 27; }
  uint32_t captionBaseline() const { return height * 11 / 12; }
};

inline constexpr uint32_t kWindowBackground = 0xFFC0C0C0u;  // RGB(192, 192, 192)
inline constexpr uint32_t kWindowInk = 0xFF000000u;

// Draws the whole window: background, the two centred text lines and the
// button with its label (access-key marks dropped). `pitch` in pixels.
void PaintWindow(const WindowView& view, const WindowLayout& layout, uint32_t* pixels, size_t pitch);

}  // namespace zelk::status
