// WAV reader: any bytes as a file, the samples read in uneven pieces.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/qelvideo/wav_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelvideo::MemorySource source(data, size);
  qelvideo::WavReader reader(source);
  std::string error;
  if (!reader.ReadHeader(&error)) return 0;
  uint8_t out[4099];
  uint32_t ask = 1;
  while (reader.Read16(out, ask) != 0 || ask < 4) ask = ask * 3 + 1 > sizeof(out) ? 7 : ask * 3 + 1;
  return 0;
}
