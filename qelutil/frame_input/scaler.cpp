// The link to the image resampler. The resampler itself lives with the
// library's resampling area; until it is part of the build this answers
// that none is available.

#include "qelutil/frame_input/scaler.h"

namespace qelutil {

bool ResampleImage(const uint32_t*, uint32_t, uint32_t, uint32_t*, uint32_t, uint32_t, uint32_t, bool) {
  return false;
}

}  // namespace qelutil
