#pragma once
// Writes sound frames field by field for decoder tests.

#include <cstdint>
#include <vector>

#include "codec/audio/audio_bits.h"

namespace zelk::audio::testing {

class FrameWriter {
 public:
  FrameWriter() : bytes_(1 << 16), writer_(bytes_.data(), static_cast<uint32_t>(bytes_.size())) {}
  FrameWriter& Bits(uint32_t value, unsigned n) {
    writer_.Write(value, n);
    return *this;
  }
  FrameWriter& Float(float x) {
    WriteFloat29(writer_, x);
    return *this;
  }
  // A chunk of `groups` 8-coefficient groups (1, or an entry of the run table
  // given by its index) of width 0.
  FrameWriter& SilentRun(int runIndex) {
    if (runIndex < 0) return Bits(0, 1).Bits(0, 4);
    return Bits(1, 1).Bits(static_cast<uint32_t>(runIndex), 4).Bits(0, 4);
  }
  std::vector<uint8_t> Finish() {
    bytes_.resize(writer_.Finish());
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  AudioBitWriter writer_;
};

}  // namespace zelk::audio::testing
