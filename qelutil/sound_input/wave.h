#pragma once
// The wave file header parser: walks the RIFF chunks (sizes rounded up to
// even) to a PCM "fmt " chunk and then to "data". Reads through a callback
// so that it works on files and on memory alike; never trusts a chunk size
// beyond the file: a "data" chunk that claims more than the file holds is
// cut to what is there.

#include <cstdint>
#include <functional>

namespace qelutil {

struct WaveFormat {
  uint32_t rate = 0, bits = 0, channels = 0;
  uint64_t data_offset = 0, data_bytes = 0;
};

// read(position, destination, bytes) -> bytes read.
using ReadAt = std::function<uint32_t(uint64_t position, void* destination, uint32_t bytes)>;

// False when the file is not a PCM wave file of 8 or 16 bits, 1 or 2
// channels and a rate of 1 Hz or more.
bool ParseWave(const ReadAt& read, uint64_t file_size, WaveFormat* format);

}  // namespace qelutil
