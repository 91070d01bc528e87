// Format codes of the frame copy for SDL pixel formats, and black in each.

#include <SDL.h>

#include <algorithm>
#include <cstring>

#include "display/display_buffer.h"

namespace zelk {

int DisplayFormatCode(uint32_t sdlFormat) {
  switch (sdlFormat) {
    case SDL_PIXELFORMAT_YUY2: return 13;
    case SDL_PIXELFORMAT_UYVY: return 14;
    case SDL_PIXELFORMAT_YV12: return 15;
    default: break;
  }
  if (sdlFormat == SDL_PIXELFORMAT_UNKNOWN || SDL_ISPIXELFORMAT_FOURCC(sdlFormat)) return -1;
  int bpp;
  Uint32 r, g, b, a;
  if (!SDL_PixelFormatEnumToMasks(sdlFormat, &bpp, &r, &g, &b, &a)) return -1;
  switch (SDL_BYTESPERPIXEL(sdlFormat)) {
    case 1:
      return 0;
    case 3:
      if (r == 0xFF0000 && g == 0xFF00 && b == 0xFF) return 1;
      if (r == 0xFF && g == 0xFF00 && b == 0xFF0000) return 2;
      return -1;
    case 4: {
      // Codes 3-6 place blue or red at bit 0 and green at bit 8; alpha, when
      // there is one, is the top byte.
      if (a != 0 && a != 0xFF000000u) return -1;
      int alpha = a ? 2 : 0;
      if (r == 0xFF0000 && g == 0xFF00 && b == 0xFF) return 3 + alpha;
      if (r == 0xFF && g == 0xFF00 && b == 0xFF0000) return 4 + alpha;
      return -1;
    }
    case 2: {
      struct Masks { Uint32 a, r, g, b; int code; };
      static const Masks kSixteen[] = {
          {0, 0xF800, 0x7E0, 0x1F, 10},      {0x8000, 0x7C00, 0x3E0, 0x1F, 8}, {0, 0x7C00, 0x3E0, 0x1F, 9},
          {0, 0xFC00, 0x3E0, 0x1F, 11},      {0, 0xFC00, 0x3F0, 0xF, 12},      {0xF000, 0xF00, 0xF0, 0xF, 7},
      };
      for (const Masks& m : kSixteen)
        if (m.a == a && m.r == r && m.g == g && m.b == b) return m.code;
      return -1;
    }
    default:
      return -1;
  }
}

namespace {

uint32_t BytesPerPixel(int code) {
  if (code == 0) return 1;
  if (code <= 2) return 3;
  if (code <= 6) return 4;
  return 2;
}

}  // namespace

void FillBlack(uint8_t* pixels, int32_t pitch, uint32_t width, uint32_t rows, int code) {
  if (!pixels || pitch <= 0 || code < 0 || code > 15) return;
  if (code == 15) {
    uint32_t lumaBytes = std::min<uint32_t>(width, uint32_t(pitch));
    for (uint32_t y = 0; y < rows; ++y) std::memset(pixels + size_t(y) * pitch, 16, lumaBytes);
    // Cr then Cb, each rows / 2 rows of pitch / 2 bytes.
    uint32_t chromaPitch = uint32_t(pitch) / 2;
    uint32_t chromaBytes = std::min((width + 1) / 2, chromaPitch);
    uint8_t* chroma = pixels + size_t(pitch) * rows;
    for (uint32_t y = 0; y < 2 * (rows / 2); ++y) std::memset(chroma + size_t(y) * chromaPitch, 128, chromaBytes);
    return;
  }
  if (code == 13 || code == 14) {
    // Y, Cb, Y, Cr (or Cb, Y, Cr, Y): luma bytes 16, chroma bytes 128.
    uint8_t even = code == 13 ? 16 : 128, odd = code == 13 ? 128 : 16;
    uint32_t bytes = std::min<uint32_t>(2 * ((width + 1) / 2) * 2, uint32_t(pitch));
    for (uint32_t y = 0; y < rows; ++y) {
      uint8_t* row = pixels + size_t(y) * pitch;
      for (uint32_t i = 0; i + 1 < bytes; i += 2) row[i] = even, row[i + 1] = odd;
    }
    return;
  }
  uint32_t bytes = std::min<uint32_t>(width * BytesPerPixel(code), uint32_t(pitch));
  for (uint32_t y = 0; y < rows; ++y) std::memset(pixels + size_t(y) * pitch, 0, bytes);
}

}  // namespace zelk
