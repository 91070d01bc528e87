// The display buffer's calls: open with the style walk, close, lock,
// unlock, blit, position, scale, clear, names and position snapping.

#include <SDL.h>

#include <cstdlib>

#include "display/display_styles.h"

namespace zelk {
namespace {

using display::kDisplayStyles;

// Only styles 1 to 10 have a driver; style 0 marks a buffer whose styles all failed to open, so
// every call below does nothing on such a buffer or on nullptr.
const display::DisplayStyleOps* OpsOf(const DisplayBuffer* b) {
  return b && b->style > 0 && b->style < StyleCount ? kDisplayStyles[b->style] : nullptr;
}

// The flags and the overlay and offscreen marks are cleared before each try, so a style that
// failed earlier in the walk leaves none of its settings behind; on failure the style goes back to
// 0 so OpsOf refuses the buffer.
bool TryStyle(DisplayBuffer* b, uint32_t style, uint32_t requestedStretch) {
  b->style = style;
  b->flags = 0;
  b->isOverlay = b->isOffscreen = false;
  if (kDisplayStyles[style]->open(b, requestedStretch)) return true;
  b->style = 0;
  return false;
}

// Stretch kind of destination size `a` against native size `c`, as the
// bits of the width (shift 28) or the height (shift 24).
uint32_t StretchKind(uint32_t a, uint32_t c, int shift) {
  // Example for the width with native 320: 640 gives 8 << 28 (BufferWidthIntEnlarge), 160 gives 2
  // << 28, 480 gives 4 << 28 and 320 gives 0. Callers pass only nonzero sizes, and SetScale
  // rejects a zero native size first.
  if (a == c) return 0;
  if (a % c == 0) return 8u << shift;  // integer enlargement
  if (c % a == 0) return 2u << shift;  // integer reduction
  return (a > c ? 4u : 1u) << shift;
}

// Division truncates toward zero, so a negative non-multiple steps one lower: -5 with step 4 gives
// q = -1, then -2, so the result is -8.
int FloorToMultiple(int value, int step) {
  int q = value / step;
  if (value % step != 0 && value < 0) --q;
  return q * step;
}

}  // namespace

void DisplayPrepareVideo() { SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0"); }

DisplayBuffer* DisplayBufferOpen(SDL_Window* window, uint32_t width, uint32_t height, uint32_t bufferFlags) {
  display::SetError("");
  uint32_t style = bufferFlags & BufferStyleMask;
  uint32_t stretch = bufferFlags & BufferStretchMask;
  // A style number above 10 is treated as automatic.
  if (style >= StyleCount) style = StyleAutomatic;
  DisplayPrepareVideo();

  auto* b = static_cast<DisplayBuffer*>(std::calloc(1, sizeof(DisplayBuffer)));
  if (!b) {
    display::SetError("Out of memory.");
    return nullptr;
  }
  b->width = width;
  b->height = height;
  b->window = window;
  // Without a window or SDL video, only the software surface style gets an error message, and no
  // display mode is changed.
  bool videoUp = window && SDL_WasInit(SDL_INIT_VIDEO);
  if ((bufferFlags & BufferFullScreenMode) && videoUp) b->changedMode = display::ChangeDisplayMode(window);
  display::ReadScreen(videoUp ? window : nullptr, &b->screenWidth, &b->screenHeight, &b->screenBits);

  bool opened = false;
  // Automatic and style 2 try the software surface alone, with no walk through the later styles.
  if (style == StyleAutomatic || style == StyleDib) {
    opened = videoUp ? TryStyle(b, StyleDib, stretch) : (display::SetError("Unable to create DIBSection."), false);
  } else if (!videoUp) {
    display::SetError("DirectDraw is not available");
  } else {
    // The walk starts at the requested style and stops at the first one whose open succeeds.
    for (uint32_t s = style; s < StyleCount && !opened; ++s) opened = TryStyle(b, s, stretch);
    if (!opened)
      display::SetError(b->screenBits >= 1 && b->screenBits <= 8 ? "256 color mode not supported."
                                                                 : "No capable blitting style available.");
  }
  // The display-mode use taken above must be given back before the buffer is freed, or the
  // full-screen mode would stay.
  if (!opened) {
    if (b->changedMode) display::RestoreDisplayMode();
    std::free(b);
    return nullptr;
  }
  // Failed styles earlier in the walk may have set an error text, so it is cleared here.
  display::SetError("");
  DisplayBufferSetPosition(b, 0, 0);
  // At the native size both stretch kinds are 0, so both dimensions are always taken and
  // destWidth/destHeight become width/height.
  DisplayBufferSetScale(width, height, b);
  b->flags |= BufferFullCopy;
  return b;
}

void DisplayBufferClose(DisplayBuffer* b) {
  if (!b) return;
  // The style is unlocked before close, so close never sees a locked surface.
  if (b->locked) DisplayBufferUnlock(b);
  if (const auto* ops = OpsOf(b)) ops->close(b);
  if (b->changedMode) display::RestoreDisplayMode();
  std::free(b);
}

bool DisplayBufferLock(DisplayBuffer* b) {
  const auto* ops = OpsOf(b);
  // A second lock is refused; a failed lock clears destination so the caller cannot copy through a
  // stale pointer.
  if (!ops || b->locked) return false;
  if (!ops->lock(b)) {
    b->destination = nullptr;
    return false;
  }
  b->locked = true;
  return true;
}

void DisplayBufferUnlock(DisplayBuffer* b) {
  const auto* ops = OpsOf(b);
  if (!ops || !b->locked) return;
  ops->unlock(b);
  b->locked = false;
  b->destination = nullptr;
  // The frame copied during this lock was the full one that was asked for, so later copies may be
  // partial.
  b->flags &= ~BufferFullCopy;
}

bool DisplayBufferBlit(DisplayBuffer* b, const SDL_Rect* rects, int count) {
  const auto* ops = OpsOf(b);
  if (!ops || b->locked) return false;
  if (count <= 0) return true;
  return ops->blit(b, rects, count);
}

void DisplayBufferSetPosition(DisplayBuffer* b, int y, int x) {
  if (!b) return;
  b->imageX = x;
  b->imageY = y;
  int wx = 0, wy = 0;
  if (b->window) SDL_GetWindowPosition(b->window, &wx, &wy);
  // Without a window, the window position counts as (0, 0).
  b->screenX = wx + b->clientOffsetX + x;
  b->screenY = wy + b->clientOffsetY + y;
  b->flags |= BufferFullCopy;
  // An overlay already on show moves with the image.
  if (b->isOverlay && b->overlayShown && !b->locked) DisplayBufferBlit(b, nullptr, 1);
}

bool DisplayBufferSetScale(uint32_t destWidth, uint32_t destHeight, DisplayBuffer* b) {
  if (!b || b->width == 0 || b->height == 0) return false;
  // If the screen size is unknown (0), the dimension stays 0 and is not taken.
  if (destWidth == 0) destWidth = uint32_t(b->screenWidth > 0 ? b->screenWidth : 0);
  if (destHeight == 0) destHeight = uint32_t(b->screenHeight > 0 ? b->screenHeight : 0);
  bool widthTaken = false, heightTaken = false;
  if (destWidth > 0) {
    uint32_t kind = StretchKind(destWidth, b->width, 28);
    // A dimension that is not taken keeps its previous size, yet windowWidth and windowHeight are
    // still recomputed from it.
    widthTaken = kind == 0 || (b->supportedStretch & kind) != 0;
  }
  if (destHeight > 0) {
    uint32_t kind = StretchKind(destHeight, b->height, 24);
    heightTaken = kind == 0 || (b->supportedStretch & kind) != 0;
  }
  if (widthTaken) b->destWidth = destWidth;
  if (heightTaken) b->destHeight = destHeight;
  b->windowWidth = b->destWidth + uint32_t(b->borderWidth);
  b->windowHeight = b->destHeight + uint32_t(b->borderHeight);
  return widthTaken && heightTaken;
}

bool DisplayBufferClear(DisplayBuffer* b) {
  if (!DisplayBufferLock(b)) return false;
  // Textures and the software surface are cleared whole (their padding
  // columns too); the window surface only under the image.
  uint32_t width = b->texture ? b->textureWidth : (b->style == StyleDib && b->surface) ? uint32_t(b->surface->w) : b->width;
  FillBlack(b->destination, b->pitch, width, b->rows, int(b->flags & BufferFormatMask));
  DisplayBufferUnlock(b);
  // The picture is gone, so the next copy has to be a full one.
  b->flags |= BufferFullCopy;
  // With BufferNoBlit the cleared copy is already on show, so there is nothing to blit.
  return (b->flags & BufferNoBlit) || DisplayBufferBlit(b, nullptr, 1);
}

void DisplayBufferSetDrawHook(DisplayBuffer* b, DisplayDrawHook hook, void* user) {
  if (!b) return;
  b->drawHook = hook;
  b->drawHookUser = user;
}

const char* DisplayStyleName(uint32_t style) {
  if (style == StyleAutomatic) style = StyleDib;
  return style < StyleCount ? kDisplayStyles[style]->name : "";
}

const char* DisplayBufferStyleName(const DisplayBuffer* b) { return b ? DisplayStyleName(b->style) : ""; }

void AlignPosition(const DisplayBuffer* b, int* x, int* y) {
  if (!b || !x || !y) return;
  int offsetX = b->clientOffsetX + b->imageX, offsetY = b->clientOffsetY + b->imageY;
  if (b->style == StylePrimary) {
    // Keep the image on the screen.
    int maxX = b->screenWidth - int(b->destWidth) - offsetX, maxY = b->screenHeight - int(b->destHeight) - offsetY;
    if (*x > maxX) *x = maxX;
    if (*y > maxY) *y = maxY;
    if (*x < -offsetX) *x = -offsetX;
    if (*y < -offsetY) *y = -offsetY;
  }
  int bytes = b->screenBits / 8;
  // Example: screenBits 32 gives 4 bytes and a step of 2, screenBits 24 gives a step of 8, and any
  // other depth gives 4.
  int step = bytes == 4 ? 2 : bytes == 3 ? 8 : 4;
  int imageScreenX = *x + offsetX;
  // Adding step - 1 before flooring rounds up: with step 4 and an image x of 10, 13 floors to 12,
  // so x moves right by 2.
  int snapped = FloorToMultiple(imageScreenX + step - 1, step);
  *x += snapped - imageScreenX;
}

}  // namespace zelk
