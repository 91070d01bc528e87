#pragma once
// Binary PPM/PGM stills (maxval up to 255), the form the corpus script gets
// photographs in after `gm convert -depth 8`.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zelk::bench {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // packed R, G, B, rows top to bottom

  const uint8_t* Pixel(int x, int y) const {
    return rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
  }
  uint8_t* Pixel(int x, int y) { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// Reads a P6 (colour) or P5 (grey, expanded to colour) image. Samples with
// a maxval below 255 are scaled to the full range.
bool ReadPnm(std::FILE* file, RgbImage& image, std::string& error);
bool ReadPnmFile(const std::string& path, RgbImage& image, std::string& error);

}  // namespace zelk::bench
