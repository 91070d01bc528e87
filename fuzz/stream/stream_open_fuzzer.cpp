// Opens arbitrary bytes as a Zelk memory image of exactly that size and
// loads every frame, touching each packet and its slack. The last byte
// chooses how the API is driven: alpha, display option, planes or not, an
// unaligned image (tables copied rather than read in place), a track list
// and a sound output that accepts every track.

#include <cstdint>
#include <cstring>
#include <vector>

#include "playback/container.h"
#include "playback/stream.h"
#include "zelk/playback.h"

namespace {

// Plane memory the harness lets one input ask for; larger frames are
// opened without planes (their zero fill alone would dominate the run).
constexpr uint64_t kMaxPlaneBytes = 16u << 20;
constexpr uint32_t kMaxLoads = 20000;

int AcceptTrack(ZelkSoundTrack*, uint32_t, uint32_t, uint32_t, uint32_t, ZelkStream*) { return 1; }
ZelkTrackOpenFunc InstallAccepting() { return AcceptTrack; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t control = size > 0 ? data[size - 1] : 0;
  uint32_t flags = ZelkOpenNoThread;
  if (control & 1) flags |= ZelkOpenAlpha;
  flags |= static_cast<uint32_t>((control >> 1) & 7) << ZelkOpenDisplayShift;
  if (control & 0x10) flags |= ZelkOpenNoFrameBuffers;
  if (size >= zelk::container::kHeaderBytes) {
    const zelk::container::ZelkHeader h = zelk::container::ParseHeader(data);
    if (uint64_t{h.width % 32768 + 8} * (h.height % 32768 + 8) * 6 > kMaxPlaneBytes) flags |= ZelkOpenNoFrameBuffers;
  }
  if (control & 0x40) {
    const uint32_t ids[3] = {0, 1, control};
    ZelkSelectTracks(3, ids);
    flags |= ZelkOpenTrackList;
  }
  ZelkInstallSound((control & 0x80) ? InstallAccepting : nullptr);

  // An exactly sized copy, placed off 4-byte alignment when asked.
  const size_t shift = (control & 0x20) ? 1 : 0;
  std::vector<uint8_t> buffer(size + shift);
  if (size > 0) std::memcpy(buffer.data() + shift, data, size);
  ZelkStream* s = zelk::stream::OpenImage(buffer.data() + shift, size, flags);
  if (s != nullptr) {
    uint32_t sum = 0;
    const uint32_t loads = s->frameCount < kMaxLoads ? s->frameCount : kMaxLoads;
    for (uint32_t f = 1; f <= loads; ++f) {
      ZelkLoadFrame(s, f);
      for (uint32_t i = 0; i < s->packetSize + zelk::stream::kPacketSlack; i += 61) sum += s->packet[i];
      sum += s->packet[s->packetSize + zelk::stream::kPacketSlack - 1];
    }
    ZelkLoadFrame(s, s->frameCount + 1);
    volatile uint32_t sink = sum;
    (void)sink;
    ZelkStreamClose(s);
  }
  ZelkInstallSound(nullptr);
  return 0;
}
