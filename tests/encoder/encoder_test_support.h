#pragma once
// Planes and decisions for the encoder tests: random but structured source
// pictures (flat patches, gradients, edges, noise) and a decoder harness
// that decodes one coded plane the way a player would.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codec/video/list_buffers.h"
#include "codec/video/plane_decoder.h"
#include "codec/video/value_list.h"
#include "encoder/core/enc_analysis.h"

namespace zelk::enc::testing {

struct TestPlane {
  uint32_t width = 0, height = 0, pitch = 0;
  std::vector<uint8_t> bytes;
  TestPlane() = default;
  TestPlane(uint32_t w, uint32_t h, uint32_t p, uint8_t fill = 0) : width(w), height(h), pitch(p), bytes(size_t{p} * h, fill) {}
  uint8_t* Row(uint32_t y) { return bytes.data() + size_t{y} * pitch; }
  const uint8_t* Row(uint32_t y) const { return bytes.data() + size_t{y} * pitch; }
  PlaneView View() const { return PlaneView{bytes.data(), pitch, width, height}; }
  // The visible samples only (pitch padding may differ between planes).
  bool SameAs(const TestPlane& other) const {
    for (uint32_t y = 0; y < height; ++y) {
      if (std::memcmp(Row(y), other.Row(y), width) != 0) return false;
    }
    return true;
  }
};

// A picture made of 8x8 patches of different character, so that every
// candidate kind has something to do.
inline void FillPicture(TestPlane& plane, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255), style(0, 5);
  for (uint32_t by = 0; by < plane.height; by += 8) {
    for (uint32_t bx = 0; bx < plane.width; bx += 8) {
      const int kind = style(rng), a = byte(rng), b = byte(rng);
      for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
          int v = 0;
          switch (kind) {
            case 0: v = a; break;                                        // flat
            case 1: v = a + static_cast<int>((x + y) * (b - a) / 14); break;  // gradient
            case 2: v = (x + y < 8) ? a : b; break;                       // edge
            case 3: v = byte(rng); break;                                // noise
            case 4: v = a + (byte(rng) & 7); break;                      // mild texture
            default: v = ((x / 2 + y / 2) & 1) ? a : b; break;           // checker
          }
          plane.Row(by + y)[bx + x] = static_cast<uint8_t>(v);
        }
      }
    }
  }
}

// The reference: the source moved by a small offset with some changes.
inline void FillMovedPicture(const TestPlane& source, TestPlane& moved, std::mt19937& rng) {
  std::uniform_int_distribution<int> shift(-3, 3), byte(0, 255), pick(0, 9);
  const int sx = shift(rng), sy = shift(rng);
  for (uint32_t y = 0; y < moved.height; ++y) {
    for (uint32_t x = 0; x < moved.width; ++x) {
      const int ix = std::clamp(static_cast<int>(x) + sx, 0, static_cast<int>(source.width) - 1);
      const int iy = std::clamp(static_cast<int>(y) + sy, 0, static_cast<int>(source.height) - 1);
      int v = source.Row(static_cast<uint32_t>(iy))[ix];
      if (pick(rng) == 0) v = byte(rng);
      moved.Row(y)[x] = static_cast<uint8_t>(v);
    }
  }
}

// Decodes one coded plane from `reference` into `out` (same geometry).
class PlaneDecodeHarness {
 public:
  explicit PlaneDecodeHarness(uint32_t width)
      : aligned_((width + 15) & ~15u), block_(video::ListBufferTotal(aligned_) + 64) {
    buffers_ = video::CarveListBuffers(block_.data(), aligned_);
  }
  video::PlaneResult Decode(const std::vector<uint8_t>& data, uint32_t bytes, const TestPlane& reference,
                            TestPlane& out) {
    video::PlaneSource source{data.data(), 0, bytes, bytes + 4};
    return video::ZelkDecodePlane(out.bytes.data(), reference.bytes.data(), out.width, out.height, out.pitch, source,
                                  video::BlockMap{}, 0, 0, buffers_);
  }

 private:
  uint32_t aligned_;
  std::vector<uint8_t> block_;
  video::ListBuffers buffers_;
};

}  // namespace zelk::enc::testing
