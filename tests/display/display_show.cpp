// display_show: opens a window, shows a picture through one blit style and
// keeps it on screen for a while, so the result can be looked at or grabbed
// (for example under xvfb-run with `gm import -window root`).
//
//   display_show STYLE [WIDTH HEIGHT [DEST_WIDTH DEST_HEIGHT [SECONDS]]]

#include <cstdio>
#include <cstdlib>

#include "display_harness.h"

namespace {

uint32_t gWidth = 320, gHeight = 180;

// Colour bars over the top half, a hue ramp darkening downwards below.

uint32_t Picture(uint32_t x, uint32_t y) {
  static const uint32_t kBars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
  if (y < gHeight / 2) return kBars[x * 8 / gWidth];
  uint32_t t = x * 1530 / gWidth;  // six ramps of 255 around the hue circle
  uint32_t up = t % 255, down = 255 - up, r, g, b;
  switch (t / 255) {
    case 0: r = 255, g = up, b = 0; break;
    case 1: r = down, g = 255, b = 0; break;
    case 2: r = 0, g = 255, b = up; break;
    case 3: r = 0, g = down, b = 255; break;
    case 4: r = up, g = 0, b = 255; break;
    default: r = 255, g = 0, b = down; break;
  }
  uint32_t level = 255 - (y - gHeight / 2) * 200 / (gHeight - gHeight / 2);
  return (r * level / 255) << 16 | (g * level / 255) << 8 | (b * level / 255);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelk;
  uint32_t style = argc > 1 ? uint32_t(std::atoi(argv[1])) : 2;
  if (argc > 3) gWidth = uint32_t(std::atoi(argv[2])), gHeight = uint32_t(std::atoi(argv[3]));
  uint32_t destWidth = argc > 5 ? uint32_t(std::atoi(argv[4])) : gWidth;
  uint32_t destHeight = argc > 5 ? uint32_t(std::atoi(argv[5])) : gHeight;
  int seconds = argc > 6 ? std::atoi(argv[6]) : 3;
  if (gWidth < 8 || gHeight < 2) return 2;

  std::string why;
  if (!display_test::StartVideo(&why)) {
    std::fprintf(stderr, "display_show: %s\n", why.c_str());
    return 1;
  }
  SDL_Window* window = SDL_CreateWindow("display_show", 0, 0, int(destWidth), int(destHeight), SDL_WINDOW_SHOWN);
  if (!window) {
    std::fprintf(stderr, "display_show: %s\n", SDL_GetError());
    return 1;
  }
  // Stretching is asked for only when the picture is scaled (the primary
  // surface cannot stretch and would give way to the software surface).
  bool scaled = destWidth != gWidth || destHeight != gHeight;
  DisplayBuffer* b = DisplayBufferOpen(window, gWidth, gHeight, style | (scaled ? BufferStretchMask : 0u));
  if (!b) {
    std::fprintf(stderr, "display_show: %s\n", DisplayErrorText());
    return 1;
  }
  if (!DisplayBufferSetScale(destWidth, destHeight, b)) std::fprintf(stderr, "display_show: scale refused\n");
  SDL_SetWindowSize(window, int(b->windowWidth), int(b->windowHeight));
  display_test::Pump();
  std::printf("style %u: %s, format code %u\n", b->style, DisplayBufferStyleName(b), b->flags & BufferFormatMask);
  std::fflush(stdout);
  for (int tick = 0; tick < seconds * 10; ++tick) {
    // Shown again every tenth of a second, as a player repaints.
    if (DisplayBufferLock(b)) {
      display_test::WritePicture(b, Picture);
      DisplayBufferUnlock(b);
    }
    if (!(b->flags & BufferNoBlit)) DisplayBufferBlit(b, nullptr, 1);
    display_test::Pump();
    SDL_Delay(100);
  }
  DisplayBufferClose(b);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
