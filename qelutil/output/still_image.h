#pragma once
// One still image written by the imaging library.

#include <cstdint>
#include <string>

namespace zelk::output {

// Kind codes of output files.
enum class StillKind : uint32_t { kBmp = 1, kJpeg = 2, kTga = 3, kTif = 4, kPcx = 5, kGif = 6, kPng = 7 };

// Top-down rows of pitch bytes: 24-bit B, G, R pixels, or 8-bit indices
// into palette (256 R, G, B triples).
struct StillFrame {
  uint32_t width;
  uint32_t height;
  uint32_t bits;  // 24 or 8
  uint32_t pitch;
  const uint8_t* pixels;
  const uint8_t* palette;
};

// Writes path in the kind's format; false when the library reports failure.
bool WriteStillImage(StillKind kind, const std::string& path, const StillFrame& frame, int jpeg_quality);

}  // namespace zelk::output
