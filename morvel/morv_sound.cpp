// Delta-coded sound chunks: flags, one 8-bit tree per channel and byte
// lane, the first sample of each channel, then per-sample deltas.

#include <cstring>

#include "morvel/morv_decode.h"

namespace zelk::morvel {

namespace {

// Writes bytes to a ring, wrapping at its end, until `left` is used up.
struct RingWriter {
  uint8_t* start;
  uint8_t* end;
  uint8_t* at;
  uint32_t left;
  void Put(const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n && left > 0; ++i, --left) {
      if (at >= end) at = start;
      *at++ = bytes[i];
    }
  }
};

}  // namespace

void MorvDecodeSound(const uint8_t* data, const uint8_t* end, uint32_t unpacked, uint8_t* ringStart, uint8_t* ringEnd,
                     uint8_t* write) {
  RingWriter out{ringStart, ringEnd, write, unpacked};
  if (ringEnd <= ringStart) return;
  BitReader br(data, end);
  if (br.Bit() != 0) {
    const uint32_t channels = br.Bit() ? 2 : 1;
    const bool wide = br.Bit() != 0;
    const uint32_t lanes = wide ? 2 : 1;
    // Trees by channel, low lane first: left (low, high), right (low, high).
    MorvTree trees[4];
    bool intact = true;
    for (uint32_t i = 0; i < channels * lanes && intact; ++i) intact = trees[i].Read8(br);
    if (intact) {
      uint32_t sample[2] = {};
      for (uint32_t c = channels; c-- > 0;) {
        sample[c] = wide ? br.Get(8) << 8 : 0;
        sample[c] |= br.Get(8);
      }
      const uint32_t frameBytes = channels * lanes;
      uint8_t frame[4];
      auto emit = [&]() {
        for (uint32_t c = 0; c < channels; ++c) {
          frame[c * lanes] = static_cast<uint8_t>(sample[c]);
          if (wide) frame[c * lanes + 1] = static_cast<uint8_t>(sample[c] >> 8);
        }
        out.Put(frame, frameBytes);
      };
      emit();
      // Past the end of the data the deltas read as zero bits; stop there
      // and leave silence rather than repeating a sample.
      while (out.left > 0 && !br.Exhausted()) {
        for (uint32_t c = 0; c < channels; ++c) {
          if (wide) {
            const uint32_t lo = trees[2 * c].Decode8(br);
            const uint32_t hi = trees[2 * c + 1].Decode8(br);
            sample[c] = (sample[c] + (hi << 8) + lo) & 0xFFFF;
          } else {
            sample[c] = (sample[c] + trees[c].Decode8(br)) & 0xFF;
          }
        }
        emit();
      }
    }
  }
  // Silence for whatever the chunk did not provide.
  static const uint8_t kZeros[64] = {};
  while (out.left > 0) out.Put(kZeros, sizeof kZeros);
}

}  // namespace zelk::morvel
