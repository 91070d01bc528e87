// Fuzz target: the RLA decoder on a whole file in memory.

#include <cstdint>
#include <vector>

#include "qelutil/frame_input/rla.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelutil::RlaInfo info;
  std::vector<uint32_t> pixels;
  if (qelutil::RlaReadInfo(data, size, &info) && uint64_t{info.frame_width()} * info.height <= (1u << 22))
    qelutil::RlaDecode(data, size, &pixels, &info);
  return 0;
}
