/*
 * Finds the PCM format and the sound data of a RIFF WAVE file, reading only through the caller's
 * callback. ParseWave checks the 12-byte header, then steps from chunk to chunk starting at offset
 * 12. Until a valid "fmt " chunk is seen, every other chunk, "data" included, is skipped. After
 * that, the first "data" chunk ends the walk.
 */
#include "qelutil/sound_input/wave.h"

#include <cstring>

namespace qelutil {
namespace {

uint32_t Le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

bool ParseWave(const ReadAt& read, uint64_t file_size, WaveFormat* format) {
  uint8_t head[12];
  if (read(0, head, 12) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return false;
  uint64_t at = 12;
  bool have_format = false;
  // A whole 8-byte chunk header must fit in the file; running off the end without a "data" chunk
  // after the format returns false.
  while (at + 8 <= file_size) {
    uint8_t chunk[8];
    if (read(at, chunk, 8) != 8) return false;
    const uint64_t size = Le32(chunk + 4);
    const uint64_t body = at + 8;
    if (!have_format) {
      if (std::memcmp(chunk, "fmt ", 4) == 0) {
        uint8_t f[16];
        if (size < 16 || read(body, f, 16) != 16) return false;
        if (Le16(f) != 1) return false;  // only PCM
        format->channels = Le16(f + 2);
        format->rate = Le32(f + 4);
        format->bits = Le16(f + 14);
        if ((format->channels != 1 && format->channels != 2) || (format->bits != 8 && format->bits != 16) ||
            format->rate == 0)
          return false;
        have_format = true;
      }
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      format->data_offset = body;
      // A chunk body at 108 claiming 1000 bytes in a 600-byte file gives data_bytes 600 - 108 =
      // 492.
      format->data_bytes = size < file_size - body ? size : file_size - body;
      return true;
    }
    // An odd size skips one pad byte: a 9-byte chunk at 12 has its body at 20 and the next header
    // at 20 + 9 + 1 = 30.
    at = body + size + (size & 1);
  }
  return false;
}

}  // namespace qelutil
