#pragma once
// Test harness for the display buffer: an SDL video session on the driver
// named by ZELK_TEST_VIDEO (default "dummy"), a window at (0, 0), frames
// written straight into a locked buffer, and the window's pixels read back
// (the X server's copy under X11, the window surface otherwise).

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef ZELK_TEST_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

#include "display/display_buffer.h"

namespace zelk::display_test {

// 0xRRGGBB colours.
using Picture = std::vector<uint32_t>;

struct Rgb {
  int r, g, b;
};
inline Rgb Split(uint32_t c) { return {int(c >> 16) & 255, int(c >> 8) & 255, int(c) & 255}; }

// Starts SDL video once per test binary; false when the driver has no
// display (the caller skips).
inline bool StartVideo(std::string* why) {
  static int started = -1;
  if (started < 0) {
    const char* driver = std::getenv("ZELK_TEST_VIDEO");
    setenv("SDL_VIDEODRIVER", driver && *driver ? driver : "dummy", 1);
    started = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0 ? 1 : 0;
  }
  if (!started && why) *why = std::string("no SDL video: ") + SDL_GetError();
  return started == 1;
}

inline bool IsX11() { return std::strcmp(SDL_GetCurrentVideoDriver(), "x11") == 0; }

// True when an accelerated renderer can be made (tried on a scratch
// window, so the test's window stays untouched).
inline bool HasAcceleratedRenderer() {
  static int known = -1;
  if (known < 0) {
    SDL_Window* w = SDL_CreateWindow("probe", 0, 0, 16, 16, SDL_WINDOW_HIDDEN);
    SDL_Renderer* r = w ? SDL_CreateRenderer(w, -1, SDL_RENDERER_ACCELERATED) : nullptr;
    known = r != nullptr;
    if (r) SDL_DestroyRenderer(r);
    if (w) SDL_DestroyWindow(w);
  }
  return known == 1;
}

inline void Pump() {
  SDL_PumpEvents();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

// The colour of the test picture at (x, y): 8x8 blocks of the eight
// colours whose channels are 0 or 255 (exact in every RGB format).
inline uint32_t PatternColour(uint32_t x, uint32_t y) {
  static const uint32_t kColours[8] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF,
                                       0xFFFF00, 0x00FFFF, 0xFF00FF, 0x000000};
  return kColours[(x / 8 + 3 * (y / 8)) % 8];
}

// Limited-range BT.601, the inverse of the frame copy's conversion.
inline void ToYuv(uint32_t c, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  Rgb v = Split(c);
  double r = v.r / 255.0, g = v.g / 255.0, b = v.b / 255.0;
  *y = uint8_t(16.5 + 65.481 * r + 128.553 * g + 24.966 * b);
  *cb = uint8_t(128.5 - 37.797 * r - 74.203 * g + 112.0 * b);
  *cr = uint8_t(128.5 + 112.0 * r - 93.786 * g - 18.214 * b);
}

// Writes a picture (the test picture by default) into a locked buffer in
// its format, as the frame copy would (width x height pixels, `rows`
// destination rows).
// Rows for which `skipRow` answers true are left as they are.
inline void WritePicture(DisplayBuffer* b, uint32_t (*colour)(uint32_t x, uint32_t y) = PatternColour,
                         bool (*skipRow)(uint32_t y) = nullptr) {
  int code = int(b->flags & BufferFormatMask);
  uint8_t* d = b->destination;
  int32_t pitch = b->pitch;
  for (uint32_t y = 0; y < b->height; ++y) {
    if (skipRow && skipRow(y)) continue;
    uint8_t* row = d + size_t(y) * pitch;
    for (uint32_t x = 0; x < b->width; ++x) {
      uint32_t c = colour(x, y);
      Rgb v = Split(c);
      uint8_t yy, cb, cr;
      ToYuv(c, &yy, &cb, &cr);
      switch (code) {
        case 1: row[3 * x] = uint8_t(v.b), row[3 * x + 1] = uint8_t(v.g), row[3 * x + 2] = uint8_t(v.r); break;
        case 2: row[3 * x] = uint8_t(v.r), row[3 * x + 1] = uint8_t(v.g), row[3 * x + 2] = uint8_t(v.b); break;
        case 3: case 5: { uint32_t p = c | (code == 5 ? 0xFF000000u : 0u); std::memcpy(row + 4 * x, &p, 4); break; }
        case 4: case 6: {
          uint32_t p = uint32_t(v.r) | uint32_t(v.g) << 8 | uint32_t(v.b) << 16 | (code == 6 ? 0xFF000000u : 0u);
          std::memcpy(row + 4 * x, &p, 4);
          break;
        }
        case 9: { uint16_t p = uint16_t((v.r >> 3) << 10 | (v.g >> 3) << 5 | v.b >> 3); std::memcpy(row + 2 * x, &p, 2); break; }
        case 10: { uint16_t p = uint16_t((v.r >> 3) << 11 | (v.g >> 2) << 5 | v.b >> 3); std::memcpy(row + 2 * x, &p, 2); break; }
        // A pair's chroma is written with its first pixel (the pair of a
        // last, odd pixel is whole, as the frame copy writes it).
        case 13:
          row[2 * x] = yy;
          if ((x & 1) == 0) row[2 * x + 1] = cb, row[2 * x + 3] = cr;
          break;
        case 14:
          row[2 * x + 1] = yy;
          if ((x & 1) == 0) row[2 * x] = cb, row[2 * x + 2] = cr;
          break;
        case 15: {
          row[x] = yy;
          if ((x & 1) == 0 && (y & 1) == 0) {
            uint8_t* chroma = d + size_t(pitch) * b->rows;
            size_t at = size_t(y / 2) * (pitch / 2) + x / 2;
            chroma[at] = cr;
            chroma[size_t(b->rows / 2) * (pitch / 2) + at] = cb;
          }
          break;
        }
        default: break;
      }
    }
  }
}

// The window's pixels as 0xRRGGBB, `width` x `height` from its top left.
inline Picture ReadWindow(SDL_Window* window, int width, int height) {
  Picture out(size_t(width) * height, 0xDEAD00);
#ifdef ZELK_TEST_X11
  if (IsX11()) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info)) return out;
    Display* display = info.info.x11.display;
    XSync(display, False);
    XImage* image = XGetImage(display, info.info.x11.window, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) return out;
    auto expand = [](unsigned long pixel, unsigned long mask) {
      if (!mask) return 0u;
      int shift = 0, bits = 0;
      while (!((mask >> shift) & 1)) ++shift;
      while ((mask >> (shift + bits)) & 1) ++bits;
      uint32_t v = uint32_t((pixel & mask) >> shift);
      if (bits >= 8) return v >> (bits - 8);
      // Repeat the bits from the top down, so full scale reads 255.
      uint32_t full = 0;
      for (int filled = 0; filled < 8; filled += bits) {
        int up = 8 - filled - bits;
        full |= up >= 0 ? v << up : v >> -up;
      }
      return full & 255u;
    };
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        unsigned long p = XGetPixel(image, x, y);
        out[size_t(y) * width + x] = expand(p, image->red_mask) << 16 | expand(p, image->green_mask) << 8 |
                                     expand(p, image->blue_mask);
      }
    XDestroyImage(image);
    return out;
  }
#endif
  SDL_Surface* s = SDL_GetWindowSurface(window);
  if (!s) return out;
  if (SDL_MUSTLOCK(s)) SDL_LockSurface(s);
  for (int y = 0; y < height && y < s->h; ++y)
    for (int x = 0; x < width && x < s->w; ++x) {
      uint32_t p = 0;
      std::memcpy(&p, static_cast<uint8_t*>(s->pixels) + size_t(y) * s->pitch + size_t(x) * s->format->BytesPerPixel,
                  s->format->BytesPerPixel);
      uint8_t r, g, b;
      SDL_GetRGB(p, s->format, &r, &g, &b);
      out[size_t(y) * width + x] = uint32_t(r) << 16 | uint32_t(g) << 8 | b;
    }
  if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
  return out;
}

}  // namespace zelk::display_test
