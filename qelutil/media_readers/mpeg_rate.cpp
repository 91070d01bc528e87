#include "qelutil/media_readers/mpeg_rate.h"

namespace zelk::media {

bool MpegFrameRateFromCode(uint32_t code, uint32_t* num, uint32_t* den) {
  struct Rate {
    uint32_t num, den;
  };
  static constexpr Rate kRates[9] = {{0, 0},  {24000, 1001}, {24, 1}, {25, 1},   {30000, 1001},
                                     {30, 1}, {50, 1},       {60000, 1001}, {60, 1}};
  if (code < 1 || code > 8) return false;
  *num = kRates[code].num;
  *den = kRates[code].den;
  return true;
}

bool MpegFrameRateFromSequenceHeader(const uint8_t* bytes, size_t size, uint32_t* num, uint32_t* den) {
  // Start code (4 bytes), then 12 bits width, 12 bits height, 4 bits aspect
  // and 4 bits frame_rate_code: the code is the low nibble of byte 7.
  constexpr size_t kHeaderBytes = 8;
  if (bytes == nullptr || size < kHeaderBytes) return false;
  for (size_t i = 0; i + kHeaderBytes <= size; ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB3) {
      return MpegFrameRateFromCode(bytes[i + 7] & 0x0Fu, num, den);
    }
  }
  return false;
}

}  // namespace zelk::media
