// Fuzz target: the resampler with sizes, mode and pixels from the input.
// The last 5 bytes choose the mode and the four sizes (1..64); the rest are
// the source pixels (repeated as needed). Writes outside the destination
// and a one-pixel source not repeating its pixel abort.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qelutil/resample/resampler.h"

using namespace zelk::resample;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t* tail = data + size - 5;
  const int mode = tail[0] % 4;  // 3 is refused
  const uint32_t inW = tail[1] % 64 + 1, inH = tail[2] % 64 + 1;
  const uint32_t outW = tail[3] % 64 + 1, outH = tail[4] % 64 + 1;
  const size_t bytes = size - 5;
  Resampler* r = CreateResampler(mode, inH, outW, outH, inW);
  if (r == nullptr) {
    if (mode != 3) std::abort();
    return 0;
  }
  std::vector<uint32_t> src(size_t{inW} * inH);
  for (size_t i = 0; i < src.size() * 4; ++i)
    reinterpret_cast<uint8_t*>(src.data())[i] = bytes > 0 ? data[i % bytes] : 0;
  constexpr uint32_t kCanary = 0xA5A5A5A5u;
  const uint32_t pitch = outW + 1;
  std::vector<uint32_t> dst(size_t{pitch} * outH + 1, kCanary);
  ApplyResampler(*r, dst.data(), pitch * 4, reinterpret_cast<const uint8_t*>(src.data()), inW * 4);
  for (uint32_t y = 0; y < outH; ++y)
    if (dst[size_t{y} * pitch + outW] != kCanary) std::abort();
  if (dst.back() != kCanary) std::abort();
  if (inW == 1 && inH == 1)
    for (uint32_t y = 0; y < outH; ++y)
      for (uint32_t x = 0; x < outW; ++x)
        if (dst[size_t{y} * pitch + x] != src[0]) std::abort();
  FreeResampler(r);
  return 0;
}
