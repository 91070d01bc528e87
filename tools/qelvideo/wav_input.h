#pragma once
// Reader of RIFF/WAVE files holding 8- or 16-bit PCM, mono or stereo. The
// samples come out as 16-bit little-endian interleaved PCM whatever the
// file's sample size.

#include <cstdint>
#include <string>

#include "tools/qelvideo/byte_source.h"

namespace qelvideo {

struct WavInfo {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  uint32_t bitsPerSample = 0;  // in the file: 8 or 16
  uint64_t dataBytes = 0;      // as the data chunk states (may overstate a cut file)
};

class WavReader {
 public:
  explicit WavReader(ByteSource& source) : source_(source) {}
  // Reads the chunks up to the start of the sample data.
  bool ReadHeader(std::string* error);
  const WavInfo& info() const { return info_; }
  // Fills up to `bytes` bytes (rounded down to whole 16-bit sample frames)
  // with 16-bit PCM; returns the bytes delivered, 0 at the end.
  uint32_t Read16(uint8_t* out, uint32_t bytes);

 private:
  bool Skip(uint64_t n);
  ByteSource& source_;
  WavInfo info_;
  uint64_t dataLeft_ = 0;
};

}  // namespace qelvideo
