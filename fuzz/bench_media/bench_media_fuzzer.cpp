// The benchmark tools' readers on arbitrary bytes: the first byte picks the
// reader (clip, still image or packet file), the rest is the file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/peers/packet_file.h"
#include "bench/peers/ppm.h"
#include "bench/peers/y4m.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::bench;
  if (size < 2) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
  if (file == nullptr) return 0;
  std::string error;
  switch (data[0] % 3) {
    case 0: {
      Y4mReader reader;
      if (reader.Open(file, error)) {
        Frame420 frame;
        for (int i = 0; i < 4 && reader.ReadFrame(frame, error); ++i) {
        }
      }
      break;
    }
    case 1: {
      RgbImage image;
      ReadPnm(file, image, error);
      break;
    }
    default: {
      PacketClip clip;
      ReadPacketFile(file, clip, error);
      break;
    }
  }
  std::fclose(file);
  return 0;
}
