// Styles 1 and 2, drawn on the SDL window surface.
//
// Style 1 ("primary surface"): the frame is copied straight into the window
// surface at the image position; unlocking shows the image rectangle. No
// stretching.
// Style 2 ("DIB section"): the frame is copied into a software surface in
// the screen's format and blitted (scaled, nearest pixel) onto the window
// surface; it performs every stretch kind.

#include <SDL.h>

#include "display/display_styles.h"

namespace zelk::display {
namespace {

bool WindowUsable(DisplayBuffer* b) {
  b->minimized = (SDL_GetWindowFlags(b->window) & SDL_WINDOW_MINIMIZED) != 0;
  return !b->minimized;
}

void RememberSurface(DisplayBuffer* b, SDL_Surface* surface) {
  b->windowSurface = surface;
  b->windowPixels = surface ? surface->pixels : nullptr;
  b->windowSurfaceWidth = surface ? surface->w : 0;
  b->windowSurfaceHeight = surface ? surface->h : 0;
}

// Takes the current window surface. A new surface (the window was resized
// and its old pixels are gone) brings a new format check and a full copy.
SDL_Surface* CurrentWindowSurface(DisplayBuffer* b, bool checkFormat) {
  SDL_Surface* surface = SDL_GetWindowSurface(b->window);
  if (!surface) return nullptr;
  if (surface != b->windowSurface || surface->pixels != b->windowPixels || surface->w != b->windowSurfaceWidth ||
      surface->h != b->windowSurfaceHeight) {
    if (checkFormat) {
      int code = DisplayFormatCode(surface->format->format);
      if (code <= 0 || code >= 13) return nullptr;
      b->flags = (b->flags & ~BufferFormatMask) | uint32_t(code);
    }
    RememberSurface(b, surface);
    b->flags |= BufferFullCopy;
  }
  return surface;
}

SDL_Rect ImageRect(const DisplayBuffer* b) {
  return SDL_Rect{b->imageX, b->imageY, int(b->destWidth), int(b->destHeight)};
}

// ---- Style 1 -------------------------------------------------------------

bool PrimaryOpen(DisplayBuffer* b, uint32_t requestedStretch) {
  if (requestedStretch != 0) return false;
  if (!AcquireWindowSurface(b->window)) return false;
  SDL_Surface* surface = SDL_GetWindowSurface(b->window);
  int code = surface ? DisplayFormatCode(surface->format->format) : -1;
  // 8-bit screens cannot take this style; other unknown formats are named.
  if (code <= 0 || code >= 13) {
    if (code < 0) SetError("Video mode not supported.");
    ReleaseWindowSurface();
    return false;
  }
  RememberSurface(b, surface);
  b->flags = uint32_t(code) | BufferNoBlit;
  b->rows = b->height;
  b->supportedStretch = 0;
  // The X server draws the mouse cursor apart from the window's pixels, so
  // writes under the cursor are never undone and it need not be hidden.
  b->cursorCheck = false;
  return true;
}

void PrimaryClose(DisplayBuffer* b) {
  RememberSurface(b, nullptr);
  ReleaseWindowSurface();
}

bool PrimaryLock(DisplayBuffer* b) {
  if (!WindowUsable(b)) return false;
  SDL_Surface* surface = CurrentWindowSurface(b, true);
  if (!surface) return false;
  // Written in place: the whole image must lie inside the surface.
  if (b->imageX < 0 || b->imageY < 0 || int64_t(b->imageX) + int64_t(b->width) > int64_t(surface->w) ||
      int64_t(b->imageY) + int64_t(b->height) > int64_t(surface->h))
    return false;
  if (b->cursorCheck && SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE) {
    int mx, my, wx, wy;
    SDL_GetGlobalMouseState(&mx, &my);
    SDL_GetWindowPosition(b->window, &wx, &wy);
    SDL_Point mouse{mx - wx, my - wy};
    SDL_Rect image = ImageRect(b);
    if (SDL_PointInRect(&mouse, &image)) {
      SDL_ShowCursor(SDL_DISABLE);
      b->hiddenCursorCount = 1;
    }
  }
  if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) {
    if (b->hiddenCursorCount) SDL_ShowCursor(SDL_ENABLE), b->hiddenCursorCount = 0;
    return false;
  }
  b->surface = surface;
  b->destination = static_cast<uint8_t*>(surface->pixels) + size_t(b->imageY) * surface->pitch +
                   size_t(b->imageX) * surface->format->BytesPerPixel;
  b->pitch = surface->pitch;
  return true;
}

bool PrimaryShow(DisplayBuffer* b) {
  SDL_Surface* surface = SDL_GetWindowSurface(b->window);
  if (!surface) return false;
  SDL_Rect rect = ImageRect(b), clipped;
  SDL_Rect all{0, 0, surface->w, surface->h};
  if (!SDL_IntersectRect(&rect, &all, &clipped)) return true;
  return SDL_UpdateWindowSurfaceRects(b->window, &clipped, 1) == 0;
}

void PrimaryUnlock(DisplayBuffer* b) {
  if (b->surface && SDL_MUSTLOCK(b->surface)) SDL_UnlockSurface(b->surface);
  b->surface = nullptr;
  if (b->hiddenCursorCount) SDL_ShowCursor(SDL_ENABLE), b->hiddenCursorCount = 0;
  PrimaryShow(b);
}

bool PrimaryBlit(DisplayBuffer* b, const SDL_Rect*, int) { return PrimaryShow(b); }

// ---- Style 2 -------------------------------------------------------------

bool SoftwareOpen(DisplayBuffer* b, uint32_t) {
  SDL_Surface* surface = nullptr;
  if (b->window && AcquireWindowSurface(b->window)) {
    SDL_Surface* screen = SDL_GetWindowSurface(b->window);
    int bytes = screen ? screen->format->BytesPerPixel : 0;
    if (bytes < 2) {
      ReleaseWindowSurface();
      SetError("256 color mode not supported.");
      return false;
    }
    // 16-bit screens get 5-6-5 when the screen is 5-6-5, else 5-5-5;
    // 24-bit screens blue, green, red bytes; 32-bit screens x, red, green, blue.
    uint32_t format = bytes == 2   ? (screen->format->Rmask == 0xF800 ? SDL_PIXELFORMAT_RGB565 : SDL_PIXELFORMAT_RGB555)
                      : bytes == 3 ? SDL_PIXELFORMAT_BGR24
                                   : SDL_PIXELFORMAT_RGB888;
    // Rows are a multiple of 32 bytes wide; SDL then rounds the pitch to 4.
    uint32_t rowBytes = (b->width * uint32_t(bytes) + 31u) & ~31u;
    int surfaceWidth = int(rowBytes / uint32_t(bytes));
    if (b->width > 0 && b->height > 0 && b->width <= 16384 && b->height <= 16384)
      surface = SDL_CreateRGBSurfaceWithFormat(0, surfaceWidth, int(b->height), bytes * 8, format);
    if (surface) SDL_SetSurfaceBlendMode(surface, SDL_BLENDMODE_NONE);
    b->flags = uint32_t(DisplayFormatCode(format));
    if (!surface) ReleaseWindowSurface();
  }
  if (!surface) {
    SetError("Unable to create DIBSection.");
    return false;
  }
  b->surface = surface;
  b->rows = b->height;
  b->supportedStretch = BufferStretchMask;
  return true;
}

void SoftwareClose(DisplayBuffer* b) {
  SDL_FreeSurface(b->surface);
  b->surface = nullptr;
  RememberSurface(b, nullptr);
  ReleaseWindowSurface();
}

bool SoftwareLock(DisplayBuffer* b) {
  if (SDL_MUSTLOCK(b->surface) && SDL_LockSurface(b->surface) != 0) return false;
  b->destination = static_cast<uint8_t*>(b->surface->pixels);
  b->pitch = b->surface->pitch;
  return true;
}

void SoftwareUnlock(DisplayBuffer* b) {
  if (SDL_MUSTLOCK(b->surface)) SDL_UnlockSurface(b->surface);
}

// Destination of buffer rectangle `r` in the window, scaled to the
// destination size.
SDL_Rect ScaledRect(const DisplayBuffer* b, const SDL_Rect& r) {
  auto sx = [b](int64_t x) { return int(x * b->destWidth / b->width); };
  auto sy = [b](int64_t y) { return int(y * b->destHeight / b->height); };
  return SDL_Rect{b->imageX + sx(r.x), b->imageY + sy(r.y), sx(int64_t(r.x) + r.w) - sx(r.x),
                  sy(int64_t(r.y) + r.h) - sy(r.y)};
}

bool SoftwareBlit(DisplayBuffer* b, const SDL_Rect* rects, int count) {
  if (count <= 0) return true;
  if (SDL_GetWindowFlags(b->window) & SDL_WINDOW_MINIMIZED) return true;
  SDL_Surface* screen = CurrentWindowSurface(b, false);
  if (!screen) return false;
  SDL_Rect whole{0, 0, int(b->width), int(b->height)};
  if (!rects) rects = &whole, count = 1;
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    SDL_Rect source;
    if (!SDL_IntersectRect(&rects[i], &whole, &source)) continue;
    SDL_Rect target = ScaledRect(b, source);
    if (target.w <= 0 || target.h <= 0) continue;
    int result = (target.w == source.w && target.h == source.h) ? SDL_BlitSurface(b->surface, &source, screen, &target)
                                                                 : SDL_BlitScaled(b->surface, &source, screen, &target);
    // The blit leaves the clipped rectangle in `target`.
    if (result != 0) {
      ok = false;
      continue;
    }
    if (target.w > 0 && target.h > 0 && SDL_UpdateWindowSurfaceRects(b->window, &target, 1) != 0) ok = false;
  }
  return ok;
}

}  // namespace

const DisplayStyleOps kPrimarySurfaceStyle = {
    StylePrimary, "DirectDraw primary surface", "frame written in place into the SDL window surface",
    PrimaryOpen,  PrimaryClose,                 PrimaryLock,
    PrimaryUnlock, PrimaryBlit,
};

const DisplayStyleOps kSoftwareSurfaceStyle = {
    StyleDib,     "DIB Section", "software surface blitted (scaled) onto the SDL window surface",
    SoftwareOpen, SoftwareClose, SoftwareLock,
    SoftwareUnlock, SoftwareBlit,
};

}  // namespace zelk::display
