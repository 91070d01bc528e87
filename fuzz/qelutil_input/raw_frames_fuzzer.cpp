// Fuzz target: the raw frame file reader, opened and read frame by frame
// (at most 64 frames) as frame input does.

#include <cstdint>

#include "fuzz/qelutil_input/temp_file.h"
#include "qelutil/frame_input/gfile_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = zelk::fuzz::WriteTemp("input.raw", data, size);
  qelutil::GFileImpl g;
  if (!qelutil::kRawReader.open(&g, path.c_str())) return 0;
  if (uint64_t{g.src_width} * g.src_height <= (1u << 22)) {
    g.source.assign(size_t{g.src_width} * g.src_height, 0);
    for (uint32_t f = 0; f < g.frame_count && f < 64; ++f) qelutil::kRawReader.read(&g, f);
    qelutil::kRawReader.reset(&g);
    qelutil::kRawReader.read(&g, 0);
  }
  qelutil::kRawReader.close(&g);
  return 0;
}
