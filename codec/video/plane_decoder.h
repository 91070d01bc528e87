#pragma once
// Decoding of a frame's video part into ZelkPlanes: the planes one after
// another (alpha, luma, the two chroma planes), each in 8x8 blocks row by
// row, with the block map marking and the changed share of the frame.

#include <cstdint>

#include "codec/video/planes.h"
#include "codec/video/value_list.h"

namespace zelk::video {

// Stream flag bits the decoder looks at (the open flags of the stream).
inline constexpr uint32_t kDecodeSkipLuma = 0x200;         // leave the luma plane out of this call
inline constexpr uint32_t kDecodeOldRevision = 1u << 15;   // revisions "f", "g", "h"
inline constexpr uint32_t kDecodeGrayscale = 1u << 17;     // no chroma planes
inline constexpr uint32_t kDecodeAlpha = 1u << 20;         // decode the alpha plane
// The header's videoFlags bit: every packet carries an alpha plane.
inline constexpr uint32_t kHeaderAlphaBit = 1u << 20;

// One byte per 16x16 luma area, `stride` bytes per row, `size` bytes in all.
struct BlockMap {
  uint8_t* bytes = nullptr;
  uint32_t stride = 0;
  uint32_t size = 0;
};

// Where one plane's bit stream lies: the plane starts at base + start; the
// video data ends at base + end (bytes from there on read as zero) and
// guarded loads test against limit (end + 4).
struct PlaneSource {
  const uint8_t* base = nullptr;
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t limit = 0;
};

struct PlaneResult {
  uint32_t endPos = 0;      // offset from base just past the last word a bit was taken from
  uint32_t keptBlocks = 0;  // BlockKeep blocks whose map byte was 0 (all of them without a map)
};

// Decodes one plane of width x height (multiples of 8) from `ref` into
// `dst` (same pitch; they may be the same plane). mapStep is 1 for luma and
// alpha, 2 for chroma; a map too small for the plane is not used.
PlaneResult ZelkDecodePlane(uint8_t* dst, const uint8_t* ref, uint32_t width, uint32_t height, uint32_t pitch,
                            const PlaneSource& source, const BlockMap& map, uint32_t mapStep, uint32_t flags,
                            const ListBuffers& buffers);

// Decodes the video part data[0 .. size) of one frame from the reference
// set into the destination set of `planes` (the same set when there is only
// one) and returns the changed share of the frame in percent. headerAlpha
// is the header's alpha bit, flags the stream's flags; `buffers` were carved
// for the stream width rounded up to 16. Bytes past `size` are never read.
uint32_t ZelkDecodeVideo(const ZelkPlanes& planes, uint32_t refSet, uint32_t dstSet, const uint8_t* data,
                         uint32_t size, bool headerAlpha, uint32_t flags, const BlockMap& map,
                         const ListBuffers& buffers);

}  // namespace zelk::video
