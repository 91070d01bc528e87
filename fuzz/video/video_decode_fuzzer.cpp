// Decodes arbitrary bytes as the video part of a small frame. The last four
// bytes choose the frame size, the stream flags, whether the stream has one
// plane set or two and the reconstruction kernels (the detected set, or the
// plain or SSE2 ones every processor may fall back to); everything before
// them is the video part. Planes,
// block map and data each live in their own exactly sized heap block so
// that any stray access is caught by AddressSanitizer.

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/common/cpu_features.h"
#include "codec/video/plane_decoder.h"
#include "codec/video/recon_kernels.h"

using namespace zelk::video;

namespace {

// Switches the reconstruction kernels to those of `mask` (a subset of the
// detected sets) when they are not in force already.
void UseKernels(uint32_t mask) {
  static uint32_t current = zelk::cpu::Mask();
  if (mask == current) return;
  zelk::cpu::Control(mask, ~mask & ~zelk::cpu::kDetected);
  ReselectKernels();
  current = mask;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 4) return 0;
  const uint8_t* config = bytes + size - 4;
  const uint32_t width = 1 + config[0] % 80;
  const uint32_t height = 1 + config[1] % 64;
  const uint8_t f = config[2];
  const bool headerAlpha = f & 1;
  uint32_t flags = 0;
  if (f & 2) flags |= kDecodeAlpha;
  if (f & 4) flags |= kDecodeOldRevision;
  if (f & 8) flags |= kDecodeGrayscale;
  if (f & 16) flags |= kDecodeSkipLuma;
  const uint32_t sets = (f & 32) ? 1 : 2;
  const bool useMap = (f & 64) != 0;
  static const uint32_t detected = zelk::cpu::Mask();
  constexpr uint32_t kWide = zelk::cpu::kAVX2 | zelk::cpu::kAVX512;
  uint32_t kernels = detected;
  if (f & 128) kernels &= (config[3] & 1) ? ~kWide : ~(kWide | zelk::cpu::kSSE2);
  UseKernels(kernels);

  ZelkPlanes planes = DescribePlanes(width, height, sets, headerAlpha && (flags & kDecodeAlpha));
  std::vector<std::vector<uint8_t>> storage;
  for (uint32_t s = 0; s < sets; ++s) {
    for (int p = 0; p < 4; ++p) {
      Plane& plane = planes.sets[s].plane[p];
      if (!plane.present) continue;
      const uint32_t rows = (p == kPlaneY || p == kPlaneAlpha) ? planes.lumaHeight : planes.chromaHeight;
      storage.emplace_back(size_t{plane.pitch} * rows, static_cast<uint8_t>(config[3] + p));
      plane.data = storage.back().data();
    }
  }
  if (sets == 1) planes.sets[1] = planes.sets[0];

  const uint32_t alignedWidth = (planes.lumaWidth + 15) & ~15u;
  std::vector<uint8_t> area(ListBufferTotal(alignedWidth));
  const ListBuffers buffers = CarveListBuffers(area.data(), alignedWidth);

  // The block map as stream open sizes it.
  const uint32_t across = (((width + 15) / 16) + 15) & ~15u;
  std::vector<uint8_t> mapBytes(size_t{across} * ((height + 15) / 16) + 16, 0);
  BlockMap map;
  if (useMap) map = {mapBytes.data(), across, static_cast<uint32_t>(mapBytes.size())};

  const std::vector<uint8_t> data(bytes, bytes + size - 4);
  ZelkDecodeVideo(planes, 0, sets == 1 ? 0 : 1, data.data(), static_cast<uint32_t>(data.size()), headerAlpha,
                  flags, map, buffers);
  return 0;
}
