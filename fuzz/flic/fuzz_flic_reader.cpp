// Fuzz target: the input is a whole FLI or FLC file. It is opened through
// the reader, decoded frame by frame past its end (so the wrap to the first
// frame runs too) and sought backwards; padding outside the picture must
// stay black.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qelutil/flic/flic_reader.h"

namespace {

std::string TempPath() {
  const char* base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fuzz_flic_" +
         std::to_string(getpid()) + ".flc";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = TempPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  QelFlic* flic = QelFlicOpen(path.c_str());
  if (flic == nullptr) return 0;
  const size_t bytes = size_t{flic->pitch} * flic->rows;
  if (bytes <= (4u << 20)) {
    std::vector<uint8_t> image(bytes);
    const uint32_t calls = flic->frame_count < 64 ? flic->frame_count + 2 : 66;
    for (uint32_t i = 0; i < calls; ++i) QelFlicGetNext(flic, image.data());
    QelFlicGoto(flic, 1, image.data());
    for (uint32_t y = 0; y < flic->rows; ++y) {
      for (uint32_t x = 0; x < flic->pitch; ++x) {
        if ((y >= flic->height || x >= flic->width) && image[size_t{y} * flic->pitch + x] != 0) std::abort();
      }
    }
  }
  QelFlicClose(flic);
  return 0;
}
