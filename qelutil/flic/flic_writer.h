#pragma once
// The FLC writer's record, and what output files read from it.

#include <cstdint>
#include <vector>

#include "zelk/qelutil.h"
#include "zelk/qelutil_flic.h"

struct QelOFlic {
  QelFile* file = nullptr;  // 64000-byte buffer
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frames_written = 0;  // the ring frame included once written
  bool write_error = false;
  std::vector<uint8_t> first_image;  // kept for the ring frame
  uint8_t first_palette[768] = {};
  bool first_has_palette = false;
  uint32_t second_frame_offset = 0;
  std::vector<uint8_t> previous;  // the image of the last frame written
  uint8_t previous_palette[768] = {};
  bool has_palette = false;
  uint8_t header[128] = {};
  std::vector<uint8_t> chunk;  // scratch: one chunk's data
  std::vector<uint8_t> frame;  // scratch: one frame record
};

namespace zelk::flic {

// True once any write to the file came up short (also for NULL).
bool WriterFailed(const QelOFlic* writer);
// The file's current size.
uint64_t WriterSize(const QelOFlic* writer);

}  // namespace zelk::flic
