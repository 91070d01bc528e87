// Loading a frame's packet: from preloaded data or a memory image in place,
// otherwise through the back-end into the packet buffer.

#include <cstring>

#include "platform/allocator.h"
#include "playback/engine_clock.h"
#include "playback/container.h"
#include "playback/stream.h"

namespace zelk::stream {
namespace {

inline constexpr uint32_t kLoopResyncMs = 300000;  // five minutes between passes through frame 1

// What a failed load leaves as the packet: nothing, with readable slack.
const uint8_t kEmptyPacket[kPacketSlack] = {};

int LoadFailed(ZelkStream* s) {
  io::Fail(s->io);
  s->packet = kEmptyPacket;
  s->packetSize = 0;
  return 0;
}

// A packet in place in a memory image needs its slack inside the image;
// one too close to the end is copied out with zeroed slack behind it.
const uint8_t* InPlace(ZelkStream* s, uint64_t at, uint32_t size) {
  const uint8_t* p = s->preloaded + at;
  if (s->preloadBlock != nullptr || s->preloadedBytes - at - size >= kPacketSlack) return p;
  const uint64_t need = uint64_t{size} + kPacketSlack;
  if (need > s->tailPacketBytes) {
    mem::Free(s->tailPacket);
    s->tailPacket = static_cast<uint8_t*>(mem::Allocate(need));
    s->tailPacketBytes = s->tailPacket != nullptr ? need : 0;
    if (s->tailPacket == nullptr) return nullptr;
  }
  std::memcpy(s->tailPacket, p, size);
  std::memset(s->tailPacket + size, 0, kPacketSlack);
  return s->tailPacket;
}

}  // namespace
}  // namespace zelk::stream

int ZelkLoadFrame(ZelkStream* s, uint32_t frame) {
  using namespace zelk;
  if (s == nullptr) return 0;
  if (frame == 0) frame = 1;
  s->blitDecision = 0;
  sound::FeedSound(s);
  if (frame > s->frameCount) return 0;
  if (frame == 1) {
    const uint32_t now = engine_clock::Now();
    if (s->lastFrameOneTime == 0) {
      s->lastFrameOneTime = now;
    } else if (now - s->lastFrameOneTime > stream::kLoopResyncMs) {
      s->lastFrameOneTime = now;
      s->loopResync = true;
    }
  }
  const uint32_t entry = s->frameIndex[frame - 1];
  const uint32_t offset = container::EntryOffset(entry);
  // Raw entries increase strictly, so offsets never go backwards.
  const uint32_t size = container::EntryOffset(s->frameIndex[frame]) - offset;
  s->keyFrame = (entry & container::kKeyFrameBit) != 0;
  s->currentFrame = frame;
  // A packet larger than the header's largest frame means the file is
  // damaged; it would not fit the packet buffer either.
  // Once a read failed the stream stays failed.
  if (size > s->largestFrame || s->io->errorFlag.load(std::memory_order_acquire)) return stream::LoadFailed(s);

  if (s->preloaded != nullptr) {
    const uint64_t at = offset - uint64_t{container::EntryOffset(s->frameIndex[0])};
    if (at > s->preloadedBytes || size > s->preloadedBytes - at) return stream::LoadFailed(s);
    const uint8_t* packet = stream::InPlace(s, at, size);
    if (packet == nullptr) return stream::LoadFailed(s);
    s->packet = packet;
    s->packetSize = size;
  } else {
    const uint32_t got = s->io->ops->ReadFrame(s->io, frame, offset, s->packetBuffer, size);
    if (got != size) return stream::LoadFailed(s);
    // Zeroed slack keeps what a decoder reads past the end the same for
    // every load.
    std::memset(s->packetBuffer + size, 0, stream::kPacketSlack);
    s->packet = s->packetBuffer;
    s->packetSize = size;
  }
  sound::FeedSound(s);
  return 1;
}
