#pragma once
// Frame copy test helpers: a stream record over planes the test fills
// itself, and an independent model of what a copy writes (the colour
// formula, the dither, the display options and the clipping rules), used as
// the expectation for every converter form.

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/video/planes.h"
#include "platform/allocator.h"
#include "playback/stream.h"
#include "zelk/playback.h"

namespace zelk::copy::testing {

// Display size of a header size under a display option.
inline uint32_t DisplayWidth(uint32_t w, uint32_t option) { return w << ((option == 3 || option == 4 || option == 5) ? 1 : 0); }
inline uint32_t DisplayHeight(uint32_t h, uint32_t option) {
  return h << ((option == 1 || option == 2 || option == 4 || option == 5) ? 1 : 0);
}

// A stream record with one plane set of the given header size, as stream
// open would describe it, but with planes the test fills. No I/O, no sound.
class FakeStream {
 public:
  FakeStream(uint32_t width, uint32_t height, uint32_t option, bool alpha)
      : s_(std::make_unique<ZelkStream>()), planes_(video::DescribePlanes(width, height, 1, alpha)) {
    for (int slot = 0; slot < 4; ++slot) {
      video::Plane& p = planes_.sets[0].plane[slot];
      if (!p.present) continue;
      const uint32_t rows = (slot == video::kPlaneCr || slot == video::kPlaneCb) ? planes_.chromaHeight : planes_.lumaHeight;
      store_[slot].assign(size_t{p.pitch} * rows, 0);
      p.data = store_[slot].data();
    }
    s_->planes = &planes_;
    s_->headerWidth = width;
    s_->headerHeight = height;
    s_->width = DisplayWidth(width, option);
    s_->height = DisplayHeight(height, option);
    s_->flags = (option << ZelkOpenDisplayShift) | (alpha ? ZelkOpenAlpha : 0u);
    s_->blocksAcross = (((width + 15) / 16) + 15) & ~15u;
    s_->blockCount = s_->blocksAcross * ((s_->height + 15) / 16);
    s_->frameCount = 10;
    s_->currentFrame = 1;
  }
  ~FakeStream() {
    mem::Free(s_->blockMap);
    mem::Free(s_->blockMapSpare);
  }
  FakeStream(const FakeStream&) = delete;
  FakeStream& operator=(const FakeStream&) = delete;

  ZelkStream* get() { return s_.get(); }
  ZelkStream* operator->() { return s_.get(); }
  const video::Plane& plane(int slot) const { return planes_.sets[0].plane[slot]; }
  uint8_t* Row(int slot, uint32_t y) { return store_[slot].data() + size_t{y} * plane(slot).pitch; }

  // Every sample random, or (extremes) each one 0 or 255.
  void Fill(std::mt19937& rng, bool extremes) {
    for (auto& bytes : store_) {
      for (auto& b : bytes) b = extremes ? ((rng() & 1) ? 255 : 0) : static_cast<uint8_t>(rng());
    }
  }

 private:
  std::unique_ptr<ZelkStream> s_;
  video::ZelkPlanes planes_;
  std::vector<uint8_t> store_[4];
};

// ---- The model ---------------------------------------------------------

inline int32_t Sat(int32_t v) { return v > 32767 ? 32767 : (v < -32768 ? -32768 : v); }
inline int32_t High(int32_t a, int32_t b) { return (a * b) >> 16; }

// Component levels at `bits` bits, per the formula with the 2x2 dither of
// destination pixel (dx, dy).
struct Levels {
  uint32_t r, g, b;
};
inline Levels Formula(uint8_t Y, uint8_t Cr, uint8_t Cb, int rBits, int gBits, int bBits, uint32_t dx, uint32_t dy) {
  auto offset = [&](int bits) {
    const int d = 8 - bits, s = 1 << d;
    if (d == 0) return 0;
    static const int kQuarters[2][2] = {{0, 2}, {1, 3}};  // in quarters of s: row parity, pixel parity
    return kQuarters[dy & 1][dx & 1] * s / 4;
  };
  const int32_t y = High(Y * 64, 19081), r = High(Cr * 32, 26640), b = High(Cb * 16, 26640);
  auto level = [](int32_t sum, int bits) {
    const int32_t v = Sat(sum) - 28672;
    return v <= 0 ? 0u : static_cast<uint32_t>(v) >> (12 - bits);
  };
  return {level(y + 2 * r + 25040 + 16 * offset(rBits), rBits), level(y - r - b + 30887 + 16 * offset(gBits), gBits),
          level(y + 5 * b + 24205 + 16 * offset(bBits), bBits)};
}

inline uint32_t BytesPerPixel(uint32_t format) {
  static const uint32_t k[16] = {1, 3, 3, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 1};
  return k[format & 15];
}

// The bytes of destination pixel (dx, dy) of a packed format.
inline void ModelPixel(uint32_t format, uint8_t Y, uint8_t Cr, uint8_t Cb, uint8_t A, bool alpha, uint32_t dx,
                       uint32_t dy, uint8_t* out) {
  struct Bits {
    int r, rAt, g, gAt, b, bAt, a, aAt;
  };
  static const Bits kBits[13] = {{3, 0, 3, 3, 2, 6, 0, 0}, {}, {}, {}, {}, {}, {},
                                 {4, 8, 4, 4, 4, 0, 4, 12}, {5, 10, 5, 5, 5, 0, 1, 15}, {5, 10, 5, 5, 5, 0, 0, 0},
                                 {5, 11, 6, 5, 5, 0, 0, 0}, {6, 10, 5, 5, 5, 0, 0, 0}, {6, 10, 6, 4, 4, 0, 0, 0}};
  if (format >= 1 && format <= 6) {
    const Levels l = Formula(Y, Cr, Cb, 8, 8, 8, dx, dy);
    const bool redFirst = format == 2 || format == 4 || format == 6;
    out[0] = static_cast<uint8_t>(redFirst ? l.r : l.b);
    out[1] = static_cast<uint8_t>(l.g);
    out[2] = static_cast<uint8_t>(redFirst ? l.b : l.r);
    if (format >= 3) out[3] = (alpha && format >= 5) ? A : 0;
    return;
  }
  if (format == 13 || format == 14) {
    const uint8_t c = (dx & 1) ? Cr : Cb;
    out[0] = format == 13 ? Y : c;
    out[1] = format == 13 ? c : Y;
    return;
  }
  const Bits& k = kBits[format];
  const Levels l = Formula(Y, Cr, Cb, k.r, k.g, k.b, dx, dy);
  uint32_t p = l.r << k.rAt | l.g << k.gAt | l.b << k.bAt;
  if (alpha && k.a != 0) p |= uint32_t{A} >> (8 - k.a) << k.aAt;
  out[0] = static_cast<uint8_t>(p);
  if (format != 0) out[1] = static_cast<uint8_t>(p >> 8);
}

// What ZelkCopyFrame should leave in `buffer` (whose bytes before the copy
// are given), for a copy of the whole picture (or of the 16x16 areas
// `changed` marks, stride blocksAcross, when not null). `at` is the offset of
// the destination pointer in the buffer.
struct ModelCopy {
  uint32_t flags = 0;  // caller's flags (format, gray, alpha bits)
  int32_t pitch = 0;
  uint32_t rows = 0, width = 0, height = 0;
};

inline void Model(FakeStream& fs, const ModelCopy& c, std::vector<uint8_t>& buffer, size_t at,
                  const uint8_t* changed = nullptr) {
  ZelkStream* s = fs.get();
  const uint32_t format = c.flags & 15;
  const uint32_t option = (s->flags >> ZelkOpenDisplayShift) & 7;
  const uint32_t wd = (option == 3 || option == 4 || option == 5) ? 1 : 0;
  const bool hasAlpha = fs.plane(video::kPlaneAlpha).present;
  const bool showAlpha = hasAlpha && (c.flags & ZelkCopyShowAlpha);
  const bool alpha = hasAlpha && (c.flags & ZelkCopyAlphaPlane);
  const bool gray = (c.flags & ZelkCopyGrayscale) || (s->flags & ZelkOpenGrayscale);
  const bool swap = (s->flags & ZelkOpenOldestRevision) != 0;
  const uint32_t sw = std::min<uint64_t>(uint64_t{c.width} * s->headerWidth / s->width, s->headerWidth);
  const uint32_t sh = std::min<uint64_t>(uint64_t{c.height} * s->headerHeight / s->height, s->headerHeight);
  const uint64_t mag = c.pitch < 0 ? -int64_t{c.pitch} : c.pitch;
  const uint32_t bpp = BytesPerPixel(format);
  const uint32_t dstW = std::min<uint64_t>(uint64_t{sw} << wd, mag / bpp);
  auto rowAt = [&](uint32_t d) -> uint8_t* {
    const uint64_t index = c.pitch < 0 ? c.rows - 1 - d : d;
    return buffer.data() + at + index * mag;
  };
  const int lumaSlot = showAlpha ? video::kPlaneAlpha : video::kPlaneY;
  const int alphaSlot = showAlpha ? video::kPlaneY : video::kPlaneAlpha;
  for (uint32_t r = 0; r < sh; ++r) {
    uint32_t dest[2], n = 1;
    dest[0] = r;
    if (option == 1 || option == 4) dest[0] = 2 * r, dest[1] = 2 * r + 1, n = 2;
    if (option == 2 || option == 5) dest[0] = 2 * r;
    if (option == 6 && (r & 1)) n = 0;
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t d = dest[k];
      if (d >= c.rows) continue;
      for (uint32_t dx = 0; dx < dstW; ++dx) {
        const uint32_t sx = dx >> wd;
        if (changed != nullptr && changed[(r / 16) * s->blocksAcross + sx / 16] == 0) continue;
        const uint8_t Y = fs.Row(lumaSlot, r)[sx];
        const uint8_t A = alpha ? fs.Row(alphaSlot, r)[sx] : 0;
        const uint8_t Cr = gray ? 128 : fs.Row(swap ? video::kPlaneCb : video::kPlaneCr, r / 2)[sx / 2];
        const uint8_t Cb = gray ? 128 : fs.Row(swap ? video::kPlaneCr : video::kPlaneCb, r / 2)[sx / 2];
        if (format == 15) {
          rowAt(d)[dx] = Y;
          const uint64_t cRows = c.rows / 2, cPitch = mag / 2;
          if ((d & 1) == 0 && d / 2 < cRows && (dx & 1) == 0 && dx / 2 < cPitch) {
            const uint64_t crow = c.pitch < 0 ? cRows - 1 - d / 2 : d / 2;
            uint8_t* first = buffer.data() + at + mag * c.rows + crow * cPitch;
            first[dx / 2] = Cr;
            first[cRows * cPitch + dx / 2] = Cb;
          }
          continue;
        }
        ModelPixel(format, Y, Cr, Cb, A, alpha, dx, d, rowAt(d) + size_t{dx} * bpp);
      }
    }
  }
}

// Bytes a destination of `rows` rows at |pitch| takes (YV12 with its chroma).
inline size_t DestinationBytes(uint32_t format, int32_t pitch, uint32_t rows) {
  const uint64_t mag = pitch < 0 ? -int64_t{pitch} : pitch;
  size_t bytes = mag * rows;
  if ((format & 15) == 15) bytes += 2 * size_t{rows / 2} * (mag / 2);
  return bytes;
}

}  // namespace zelk::copy::testing
