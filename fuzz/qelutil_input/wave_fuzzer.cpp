// Fuzz target: the wave header parser on memory, then sound input on the
// same bytes as a file, converted to a format chosen by the last byte.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/qelutil_input/temp_file.h"
#include "qelutil/sound_input/wave.h"
#include "zelk/qelutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelutil::WaveFormat format;
  auto read = [&](uint64_t position, void* destination, uint32_t bytes) -> uint32_t {
    if (position >= size) return 0;
    const size_t n = std::min<size_t>(bytes, size - position);
    std::memcpy(destination, data + position, n);
    return static_cast<uint32_t>(n);
  };
  qelutil::ParseWave(read, size, &format);

  const uint8_t choice = size ? data[size - 1] : 0;
  static const uint32_t kRates[4] = {0, 8000, 22050, 48000};
  const std::string path = zelk::fuzz::WriteTemp("input.wav", data, size);
  SFile* s = SFileOpen(path.c_str(), kRates[choice & 3], (choice & 4) ? 8 : 16, (choice & 8) ? 1 : 2,
                       (choice & 16) ? 3 : 0, (choice & 32) ? 9 : 0, 0, (choice & 64) ? (8000u << 3 | 3u) : 0u, 7, 0,
                       nullptr);
  if (s) {
    std::vector<uint8_t> buffer(4096);
    for (int i = 0; i < 64 && SFileGet(s, buffer.data(), static_cast<uint32_t>(buffer.size())) > 0; ++i) {
    }
    SFileReset(s);
    SFileGet(s, buffer.data(), 100);
    SFileClose(s);
  }
  return 0;
}
