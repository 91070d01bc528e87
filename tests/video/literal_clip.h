#pragma once
// Small Zelk files whose frames are key frames of literal blocks with known
// values, in any revision: every plane, frame and position tells itself
// apart, so a test can say what each decoded sample must be.

#include <cstdint>
#include <utility>
#include <vector>

#include "codec/video/plane_decoder.h"
#include "codec/video/planes.h"
#include "codec/video/value_list.h"
#include "support/zelk_file_builder.h"
#include "tests/video/stream_writer.h"

namespace zelk::video::testing {

struct Clip {
  char revision = 'i';
  bool gray = false;
  bool alpha = false;
  uint32_t width = 36, height = 20;
  uint32_t rateNum = 30000, rateDen = 1001;
  uint32_t frames = 3;
};

// The value coded for pixel (x, y) of plane `slot` in frame `frame`: every
// plane, frame and position tells itself apart.
inline uint8_t Coded(uint32_t frame, int slot, uint32_t x, uint32_t y) {
  return static_cast<uint8_t>(frame * 101 + slot * 59 + x * 7 + y * 13);
}

// What the decoder makes of it: older revisions map colours around 128.
inline uint8_t Decoded(const Clip& c, uint32_t frame, int slot, uint32_t x, uint32_t y) {
  const uint8_t v = Coded(frame, slot, x, y);
  return c.revision == 'i' ? v : OldRevisionColor(v);
}

// A plane of width x height (padded sizes) made of literal blocks.
inline std::vector<uint8_t> LiteralPlane(uint32_t frame, int slot, uint32_t width, uint32_t height) {
  PlaneBuilder b(width);
  for (uint32_t by = 0; by < height; by += 8) {
    std::vector<BlockLayout> row;
    for (uint32_t bx = 0; bx < width; bx += 8) {
      uint8_t values[64];
      for (uint32_t i = 0; i < 64; ++i) values[i] = Coded(frame, slot, bx + i % 8, by + i / 8);
      row.push_back(Literal(values));
    }
    b.AddRow(std::move(row));
  }
  return b.Build();
}

inline void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& plane, bool withLength) {
  if (withLength) {
    const uint32_t length = static_cast<uint32_t>(plane.size()) + 4;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  }
  out.insert(out.end(), plane.begin(), plane.end());
}

// A file of the clip's frames, each a key frame coding every plane.
inline test::ZelkFileBuilder Build(const Clip& c) {
  const ZelkPlanes p = DescribePlanes(c.width, c.height, 1, c.alpha);
  test::ZelkFileBuilder b;
  b.revision = c.revision;
  b.width = c.width;
  b.height = c.height;
  b.rateNum = c.rateNum;
  b.rateDen = c.rateDen;
  b.videoFlags = (c.gray ? 0x20000u : 0) | (c.alpha ? kHeaderAlphaBit : 0);  // grayscale, alpha plane
  for (uint32_t f = 0; f < c.frames; ++f) {
    std::vector<uint8_t> video;
    if (c.alpha) Append(video, LiteralPlane(f, kPlaneAlpha, p.lumaWidth, p.lumaHeight), true);
    Append(video, LiteralPlane(f, kPlaneY, p.lumaWidth, p.lumaHeight), c.revision == 'i');
    if (!c.gray) {
      // The first coded chroma plane is stored as Cr, the second as Cb.
      Append(video, LiteralPlane(f, kPlaneCr, p.chromaWidth, p.chromaHeight), false);
      Append(video, LiteralPlane(f, kPlaneCb, p.chromaWidth, p.chromaHeight), false);
    }
    b.AddFrame(true, std::move(video));
  }
  return b;
}

}  // namespace zelk::video::testing
