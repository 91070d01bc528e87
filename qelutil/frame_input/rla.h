#pragma once
// The RLA still-image decoder: Wavefront RLA files with three 8-bit colour
// channels and 8-bit matte data (revisions -2 and -3). Works on the whole
// file in memory and never reads outside it: damaged offsets, lengths and
// runs are cut at the file's or the row's end.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelutil {

struct RlaInfo {
  uint32_t width = 0;          // the picture (active window)
  uint32_t height = 0;
  uint32_t panels = 0;         // extra panels to the right, each `width` wide
  uint32_t aux_mask = 0;       // bit i: auxiliary channel "ZEOUNRCBIGTVWM"[i]
  uint32_t aux_bytes = 1;      // bytes per pixel of an auxiliary channel
  uint32_t frame_width() const { return width * (1 + panels); }
};

// Reads and checks the 740-byte header; false when the file is not an RLA
// file this reader accepts (or its picture exceeds 4096 x 4096).
bool RlaReadInfo(const uint8_t* data, size_t size, RlaInfo* info);
// Decodes the picture into `pixels` (frame_width() x height, B, G, R, A
// bytes per pixel, top row first). Rows that cannot be decoded stay black.
bool RlaDecode(const uint8_t* data, size_t size, std::vector<uint32_t>* pixels, RlaInfo* info);

}  // namespace qelutil
