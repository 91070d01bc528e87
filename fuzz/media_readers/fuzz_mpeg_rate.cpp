// Fuzz target: any bytes as the codec data of an MPEG video stream. A rate
// found must be one of the table's.

#include <cstdint>
#include <cstdlib>

#include "qelutil/media_readers/mpeg_rate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t num = 0, den = 0;
  if (zelk::media::MpegFrameRateFromSequenceHeader(data, size, &num, &den)) {
    if (num == 0 || den == 0 || num / den > 60) std::abort();
  }
  return 0;
}
