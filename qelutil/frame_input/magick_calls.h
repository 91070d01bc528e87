#pragma once
// GraphicsMagick behind a guard: see magick_calls.cpp.

#include <cstdint>
#include <string>

#include "qelutil/frame_input/guarded_call.h"

namespace qelutil {

// What the information call found out about a still image.
struct StillImageInfo {
  char format[32] = {};
  uint32_t width = 0, height = 0;
  uint32_t depth = 0;   // bits per sample
  uint32_t bits = 0;    // bits per pixel
  uint32_t images = 0;  // images in the file
  uint32_t matte = 0;   // an alpha channel
  uint64_t file_size = 0;
};

// Pings the file in a guarded child. False when GraphicsMagick cannot read
// it; *crashed tells whether it crashed on it.
bool Ping(const std::string& path, StillImageInfo* info, bool* crashed);
// Decodes the w x h picture into `pixels` (shared memory of w x h x 4 bytes).
GuardResult DecodeStill(const std::string& path, uint32_t w, uint32_t h, uint8_t* pixels);

}  // namespace qelutil
