// The frame clock and lateness.

#include "playback/pacing/pacing.h"

#include "playback/engine_clock.h"
#include "playback/stream.h"

namespace zelk::pacing {

void StartClockIfNeeded(ZelkStream* s, uint32_t now) {
  if (s->clockStart != 0) return;
  RebaseClock(s, now);
}

void RebaseClock(ZelkStream* s, uint32_t now) {
  s->clockStart = now;
  s->clockBaseFrame = s->framesShown - 1;
  s->pauseOffset = 0;
}

uint32_t DueTime(const ZelkStream* s) {
  const uint64_t frames = static_cast<uint32_t>(s->framesShown - s->clockBaseFrame);
  return s->clockStart + static_cast<uint32_t>(frames * 1000 * s->rateDen / s->rateNum);
}

bool NeverSkip(const ZelkStream* s) { return (s->flags & ZelkOpenNeverSkip) != 0; }

}  // namespace zelk::pacing

int ZelkLateTest(ZelkStream* s, int countOnly) {
  using namespace zelk;
  if (s == nullptr) return 0;
  const uint32_t now = engine_clock::Now();
  pacing::StartClockIfNeeded(s, now);
  if (s->rateNum != 0) {
    const int32_t late = static_cast<int32_t>(now - pacing::DueTime(s));
    if (late >= 0 && static_cast<uint32_t>(late) > s->twoFrameTime) {
      if (s->openedTracks > 0) {
        if (late > pacing::kResyncLateMs) s->resyncNeeded = true;
        if (s->lateRun > 2) {
          s->blitDecision = pacing::kBlitShow;
          s->lateRun = 0;
          return 0;
        }
        s->lateRun += 1;
        if (countOnly) return 1;
        s->skippedBlits += 1;
        s->blitDecision = pacing::kBlitSkip;
        s->previousSkipped = true;
        return 1;
      }
      pacing::RebaseClock(s, now);
    }
  }
  s->blitDecision = pacing::kBlitShow;
  return 0;
}
