/*
 * Finds a loaded packet's video part by skipping, per track, a 4-byte size word and that many
 * sound bytes, then decodes it into the other plane set against the current one and makes it
 * current. StepToFrame decodes only after ZelkLoadFrame succeeds, since both use the packet the
 * load left on the stream.
 */
#include "playback/frame_step.h"

#include "codec/video/plane_decoder.h"
#include "playback/container.h"

namespace zelk::stream {

VideoPart FindVideoPart(const ZelkStream* s) {
  VideoPart part;
  if (s->packet == nullptr) return part;
  uint64_t at = 0;
  for (uint32_t t = 0; t < s->trackCount; ++t) {
    if (at + 4 > s->packetSize) return part;
    const uint32_t soundBytes = video::ReadWordAt(s->packet, at, s->packetSize);
    at += 4 + uint64_t{soundBytes};
  }
  if (at > s->packetSize) return part;
  part.data = s->packet + at;
  part.size = static_cast<uint32_t>(s->packetSize - at);
  return part;
}

int DecodeLoadedFrame(ZelkStream* s, uint32_t extraFlags) {
  if (s == nullptr || s->planes == nullptr) return -1;
  video::ZelkPlanes& planes = *s->planes;
  const uint32_t ref = planes.current & 1;
  // With two sets, bit 0 of current picks the reference and the other set is written (current 1:
  // ref 1, dst 0); with one set the decode overwrites its own reference.
  const uint32_t dst = planes.setCount > 1 ? ref ^ 1 : ref;

  video::ListBuffers buffers;
  buffers.alignedWidth = (s->headerWidth + 15) & ~15u;
  for (int k = 0; k < video::kListKindCount; ++k) {
    buffers.buffer[k] = s->listBuffers[k];
    buffers.size[k] = s->listBufferBytes[k];
  }
  // Only the skip-luma bit comes from the caller; the other decode flags come from the stream.
  const uint32_t flags = (s->flags & (video::kDecodeOldRevision | video::kDecodeGrayscale | video::kDecodeAlpha)) |
                         (extraFlags & video::kDecodeSkipLuma);
  const VideoPart part = FindVideoPart(s);
  const uint32_t share = video::ZelkDecodeVideo(planes, ref, dst, part.data, part.size,
                                                (s->videoFlags & video::kHeaderAlphaBit) != 0, flags, {}, buffers);
  planes.current = dst;
  s->lastDecodedFrame = s->currentFrame;
  return static_cast<int>(share);
}

bool StepToFrame(ZelkStream* s, uint32_t frame, int* changedShare) {
  if (ZelkLoadFrame(s, frame) == 0) return false;
  const int share = DecodeLoadedFrame(s);
  if (changedShare != nullptr) *changedShare = share;
  return true;
}

}  // namespace zelk::stream
