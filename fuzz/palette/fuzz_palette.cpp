// Fuzz target: palette reduction over frames taken from the input. The last
// 8 bytes choose the window (first, count), the system-colours option, the
// palette mode, frames per palette, the frame size and the current image's
// border; the rest are pixels (B, G, R, X) cut into frames. Slots outside
// the window must stay as they were, the fixed colours must sit in their
// slots, and the nearest-colour cache must agree with its search.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qelutil/palette/best_palette.h"

using namespace zelk::palette;

namespace {

struct Frames {
  const uint8_t* data;
  size_t frameBytes, frames, next = 0;
  uint32_t width, height;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const uint8_t* tail = data + size - 8;
  PaletteRequest req;
  req.first = tail[0];
  req.count = tail[1] == 0 ? 256u : tail[1];
  req.systemColours = tail[2] % 3;
  req.mode = (tail[2] >> 2) % 3;
  req.framesPerPalette = tail[3] % 5;  // 0 means one run for everything
  const uint32_t width = tail[4] % 16 + 1, height = tail[5] % 16 + 1;
  const uint32_t border = tail[6] % 4;
  const bool eightBit = (tail[7] & 1) != 0;

  Frames frames{data, size_t{width} * height * 4, 0, 0, width, height};
  frames.frames = (size - 8) / frames.frameBytes;
  if (frames.frames == 0) return 0;
  frames.frames = frames.frames > 8 ? 8 : frames.frames;

  uint8_t sourcePalette[768];
  for (int i = 0; i < 768; ++i) sourcePalette[i] = data[i % (size - 8)];
  AnalysisSource source;
  source.self = &frames;
  source.request = req;
  source.sourceBits = eightBit ? 8 : 32;
  source.sourcePalette = sourcePalette;
  source.lastFrame = static_cast<uint32_t>(frames.frames);
  source.current = [](void* self, AnalysisFrame* f) {
    auto* fr = static_cast<Frames*>(self);
    if (fr->next >= fr->frames) return false;
    f->pixels = fr->data + fr->next * fr->frameBytes;
    f->pitch = fr->width * 4;
    f->width = fr->width;
    f->height = fr->height;
    f->bytesPerPixel = 4;
    f->uncovered = fr->next;
    f->paletteChanged = (f->pixels[3] & 1) != 0;
    return true;
  };
  source.advance = [](void* self) {
    auto* fr = static_cast<Frames*>(self);
    return ++fr->next < fr->frames;
  };

  uint8_t palette[768], before[768];
  for (int i = 0; i < 768; ++i) before[i] = palette[i] = static_cast<uint8_t>(i * 13);
  std::vector<uint8_t> screen(size_t{width + border} * (height + border), 0);
  for (size_t i = 0; i < screen.size(); ++i) screen[i] = data[i % (size - 8)];
  CurrentImage current;
  current.pixels = screen.data();
  current.width = width;
  current.height = height;
  current.pitch = width + border;
  current.offsetX = border / 2;
  current.offsetY = border / 2;
  current.borderX = current.borderY = border;

  for (int run = 0; run < 3; ++run) {
    const uint32_t result = BuildBestPalette(source, palette, &current);
    const uint32_t end = req.first + req.count > 256 ? 256 : req.first + req.count;
    for (uint32_t slot = 0; slot < 256; ++slot) {
      const bool inWindow = slot >= req.first && slot < end;
      if (!inWindow && std::memcmp(palette + slot * 3, before + slot * 3, 3) != 0) std::abort();
      const bool fixedSlot = slot < 10 || slot >= 246;
      const bool fixedHere = eightBit && req.mode == 0 && req.framesPerPalette == 0 ? req.systemColours == 1
                                                                                    : req.systemColours != 2;
      if (inWindow && fixedSlot && fixedHere &&
          std::memcmp(palette + slot * 3, kSystemColours[slot < 10 ? slot : slot - 236], 3) != 0)
        std::abort();
    }
    if (result == kEndOfInput) break;
  }

  NearestColourCache cache;
  cache.SetPalette(palette, req.first, req.count);
  for (size_t i = 0; i + 2 < size - 8 && i < 64; i += 3) {
    const uint32_t c = Colour18(data[i], data[i + 1], data[i + 2]);
    if (cache.Map(c) != cache.Search(c)) std::abort();
  }
  return 0;
}
