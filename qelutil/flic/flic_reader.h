#pragma once
// The FLIC reader's record. Callers outside the library see an opaque
// pointer; frame input inside qelutil reads these fields to size its
// buffers and time its frames (they do not change after QelFlicOpen):
//
//   width, height      the visible frame size (1..8192)
//   pitch, rows        the image buffer QelFlicGetNext wants: width and
//                      height rounded up to 4 (pitch x rows bytes)
//   frame_count        frames in the file (the closing ring frame of an FLC
//                      file is not counted)
//   frame_time         frame duration, negative, in 10-microsecond units
//   file_size          the size the header states

#include <cstdint>
#include <vector>

#include "zelk/qelutil.h"
#include "zelk/qelutil_flic.h"

struct QelFlic {
  uint32_t file_size;
  uint32_t pitch;
  uint32_t rows;
  uint32_t frame_count;
  int32_t frame_time;
  QelFile* file;             // 4096-byte buffer
  uint32_t current_frame;    // index of the next frame to decode
  uint32_t frame_data_size;  // bytes of the last frame's data
  uint32_t first_frame_offset;
  uint32_t width;
  uint32_t height;
  uint8_t palette[768];
  std::vector<uint8_t> frame_data;  // the current frame's bytes after its header
};
