#pragma once
// Writes a 32-bit 0xAARRGGBB image as a binary PPM into the folder named by
// ZELK_TEST_IMAGES, when that is set, so a person can look at what a test
// drew (convert with `gm convert NAME.ppm NAME.png`). Does nothing otherwise.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zelk::test {

inline void DumpImage(const char* name, const uint32_t* pixels, uint32_t width, uint32_t height, size_t pitch) {
  const char* folder = std::getenv("ZELK_TEST_IMAGES");
  if (folder == nullptr || *folder == 0) return;
  FILE* f = std::fopen((std::string(folder) + "/" + name + ".ppm").c_str(), "wb");
  if (f == nullptr) return;
  std::fprintf(f, "P6\n%u %u\n255\n", width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t p = pixels[y * pitch + x];
      const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                    static_cast<unsigned char>(p)};
      std::fwrite(rgb, 1, 3, f);
    }
  }
  std::fclose(f);
}

}  // namespace zelk::test
