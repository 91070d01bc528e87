// Random access: key-frame search through the frame index and seeking by
// decoding forward from a key frame (or from the frame itself).

#include <algorithm>
#include <cstring>
#include <mutex>

#include "playback/container.h"
#include "playback/engine_clock.h"
#include "playback/pacing/pacing.h"
#include "playback/sound.h"
#include "playback/stream.h"

namespace zelk::pacing {
namespace {

bool IsKey(const ZelkStream* s, uint32_t frame) {
  return (s->frameIndex[frame - 1] & container::kKeyFrameBit) != 0;
}

// Decodes the loaded packet whole and completes it as a frame whose blit
// was skipped, so that the next copy covers its changes.
void DecodeSkipped(ZelkStream* s) {
  if (ZelkStartFrame(s) == nullptr) return;
  ZelkDecodePacket(s, ZelkDecodeLuma | ZelkDecodeOther);
  ZelkFinishFrame(s, engine_clock::Now());
  s->previousSkipped = true;
}

}  // namespace
}  // namespace zelk::pacing

using namespace zelk;

uint32_t ZelkFindKeyFrame(ZelkStream* s, uint32_t frame, uint32_t searchFlags) {
  if (s == nullptr || s->frameCount == 0) return 0;
  frame = std::clamp<uint32_t>(frame, 1, s->frameCount);
  if (!(searchFlags & ZelkFindExclude) && pacing::IsKey(s, frame)) return frame;
  switch (searchFlags & 0x7F) {
    case ZelkFindBackward:
      for (uint32_t f = frame - 1; f >= 1; --f) {
        if (pacing::IsKey(s, f)) return f;
      }
      return 1;
    case ZelkFindForward:
      for (uint32_t f = frame + 1; f <= s->frameCount; ++f) {
        if (pacing::IsKey(s, f)) return f;
      }
      return 0;
    case ZelkFindNearest:
      for (uint32_t d = 1; d < s->frameCount; ++d) {
        const bool back = d < frame, ahead = frame + d <= s->frameCount;
        if (!back && !ahead) break;
        if (back && pacing::IsKey(s, frame - d)) return frame - d;
        if (ahead && pacing::IsKey(s, frame + d)) return frame + d;
      }
      return 0;
    default:
      return 0;
  }
}

uint32_t ZelkSeekFrame(ZelkStream* s, uint32_t frame, uint32_t seekFlags) {
  if (s == nullptr || s->frameCount == 0) return 0;
  const uint32_t a = std::clamp<uint32_t>(frame, 1, s->frameCount);
  s->blitDecision = pacing::kBlitUndecided;
  s->busy = true;
  // A second of sound before the frame primes the sound decoders.
  uint32_t c = a;
  if (s->openedTracks > 0 && !(seekFlags & ZelkSeekNoPreroll) && s->rateDen != 0) {
    const uint32_t second = (s->rateNum + s->rateDen - 1) / s->rateDen;
    c = a > second ? a - second : 1;
  }
  if (a == s->currentFrame) {
    s->busy = false;
    return a;
  }
  if ((seekFlags & ZelkSeekExact) && (seekFlags & ZelkSeekNoPreroll)) {
    ZelkLoadFrame(s, a);
    s->busy = false;
    return s->currentFrame;
  }
  const uint32_t d = (seekFlags & ZelkSeekExact) ? a : ZelkFindKeyFrame(s, a, ZelkFindBackward);
  if (c >= d) c = d;
  const bool continueFromCurrent = s->currentFrame != 0xFFFFFFFFu && s->currentFrame >= c && s->currentFrame < a;
  if (!continueFromCurrent) {
    ZelkLoadFrame(s, c);
    // The destination shows an unrelated frame: the next copy is whole.
    if (stream::EnsureBlockMaps(s)) std::memset(s->blockMap, 1, s->blockCount);
    s->changedShare = 100;
  }

  std::lock_guard<std::recursive_mutex> guard(stream::SoundLock(s));
  const bool soundWasOn = s->soundOn;
  if (soundWasOn) sound::SoundOnOff(s, false);
  while (!s->failed && !s->io->errorFlag.load(std::memory_order_acquire)) {
    if (s->lastDecodedFrame != s->currentFrame) pacing::DecodeSkipped(s);
    if (s->currentFrame >= a) break;
    if (ZelkLoadFrame(s, s->currentFrame + 1) == 0) break;
  }
  pacing::StopClock(s);
  if (soundWasOn) sound::SoundOnOff(s, true);
  s->busy = false;
  return s->currentFrame;
}
