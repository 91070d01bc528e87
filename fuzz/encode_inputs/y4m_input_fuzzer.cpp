// YUV4MPEG2 reader: any bytes as a stream; every frame read is converted to
// pixels (small frames only, so the fuzzer stays fast).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/qelvideo/y4m_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelvideo::MemorySource source(data, size);
  qelvideo::Y4mReader reader(source);
  std::string error;
  if (!reader.ReadHeader(&error)) return 0;
  const qelvideo::Y4mInfo& info = reader.info();
  std::vector<uint8_t> planes, pixels;
  const bool convert = uint64_t{info.width} * info.height <= 4096;
  if (convert) pixels.resize(size_t{info.width} * info.height * 4);
  for (int frame = 0; frame < 16; ++frame) {
    if (reader.ReadFrame(planes, &error) != qelvideo::Y4mReader::Result::kFrame) break;
    if (convert) qelvideo::Y4mToPixels(info, planes.data(), frame % 2 ? planes.data() : nullptr, pixels.data());
  }
  return 0;
}
