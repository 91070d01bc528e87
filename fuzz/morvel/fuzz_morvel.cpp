// Fuzz target: the input is a Morvel file image. Its last byte chooses how
// the reader is driven: the line mode, the destination kind (8-bit, 5-5-5
// or 5-6-5, top-down or bottom-up) and whether the bytes are also fed to
// the sound chunk decoder directly. Every frame is decoded twice round the
// play order (at most 40 steps), with every track's sound for the first
// frames.

#include <cstdint>
#include <cstring>
#include <vector>

#include "morvel/morv_stream.h"

namespace {

using namespace zelk::morvel;

constexpr uint32_t kMaxPixels = 1u << 20;

void Play(const uint8_t* data, size_t size, uint8_t how) {
  MorvSource src;
  src.image = data;
  src.imageBytes = size;
  const uint32_t lineModes[4] = {0, kOpenAlternateLines, kOpenDoubledLines, kOpenLineModeMask};
  MorvStream* s = MorvOpen(src, kOpenImage | 0x7F * kOpenTrack0 | lineModes[how & 3], -1);
  if (s == nullptr) return;
  const MorvHeader& h = MorvGetHeader(s);
  const uint32_t lines = MorvFrameHeight(s);
  const uint32_t kinds[3] = {0, kKind555, kKind565};
  const uint32_t kind = kinds[(how >> 2) % 3] | ((how >> 4) & 1);
  const uint32_t px = kind >= 0x40000000u ? 2 : 1;
  std::vector<uint8_t> picture;
  if (uint64_t{h.width} * lines <= kMaxPixels && h.width > 0 && lines > 0) {
    const uint32_t pitch = h.width * px + 4;
    picture.assign(size_t{pitch} * (lines + 1), 0);
    MorvSetDestination(s, 1, 1, static_cast<int32_t>(pitch), lines + 1, picture.data(), kind);
  }
  std::vector<uint8_t> sound;
  const uint32_t steps = std::min<uint32_t>(2 * (h.frames + 1), 40);
  for (uint32_t i = 0; i < steps; ++i) {
    MorvDecodeFrame(s);
    // Sound of the first frames only: a chunk may announce megabytes.
    if (i < 4) {
      for (uint32_t t = 0; t < kMaxTracks; ++t) MorvTrackSound(s, t, &sound);
    }
    if (i == 3) MorvSeekCurrent(s);
    MorvAdvance(s);
  }
  MorvClose(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t how = data[size - 1];
  --size;
  Play(data, size, how);
  if ((how & 0x20) != 0 && size > 0) {
    // The bytes as a delta-coded sound chunk into a small ring.
    uint8_t ring[257];
    const uint32_t unpacked = data[0] * 7u;
    MorvDecodeSound(data, data + size, unpacked, ring, ring + 256, ring + (data[0] & 0xFF));
  }
  return 0;
}
