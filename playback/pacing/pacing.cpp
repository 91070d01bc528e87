// The frame clock: waiting, lateness and skipping, advancing, pause, and
// the sound restart that puts sound and pictures back in step.

#include "playback/pacing/pacing.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "playback/engine_clock.h"
#include "playback/sound.h"
#include "playback/stream.h"

namespace zelk::pacing {
namespace {

// The ring is refilled to this share of its target before a sound restart
// lets the clock run again.
inline constexpr uint64_t kRestartFillNum = 29;
inline constexpr uint64_t kRestartFillDen = 32;
// A service read that keeps answering "busy" is not waited for forever.
inline constexpr int kRestartBusyTries = 1000;

uint64_t RingFill(const ZelkStream* s) {
  return static_cast<uint64_t>(std::max<int64_t>(s->io->fill.load(std::memory_order_acquire), 0));
}

// The bytes the ring should hold before the player may idle: the smaller
// of the peak one-second rate and the back-end's current target.
uint64_t ReadGoal(const ZelkStream* s) {
  return std::min<uint64_t>(s->peakRate, s->io->target.load(std::memory_order_relaxed));
}

bool SoundFellBehind(ZelkStream* s) {
  bool restart = false;
  for (uint32_t i = 0; i < s->openedTracks; ++i) {
    ZelkSoundTrack* t = &s->tracks[i];
    // The flag is set by the output (possibly on the sound service thread,
    // under the sound lock).
    bool underrun;
    {
      std::lock_guard<std::recursive_mutex> guard(stream::SoundLock(s));
      underrun = t->underrun;
      t->underrun = false;
    }
    if (underrun && s->currentFrame > 1 && t->lastPrefillFrame >= s->currentFrame) restart = true;
  }
  return restart;
}

}  // namespace

void StartClockIfNeeded(ZelkStream* s, uint32_t now) {
  if (s->clockStart != 0) return;
  RebaseClock(s, now);
}

void RebaseClock(ZelkStream* s, uint32_t now) {
  s->clockStart = now;
  s->clockBaseFrame = s->framesShown - 1;
  s->pauseOffset = 0;
}

void StopClock(ZelkStream* s) {
  s->clockStart = 0;
  s->pauseOffset = 0;
}

uint32_t DueTime(const ZelkStream* s) {
  const uint64_t frames = static_cast<uint32_t>(s->framesShown - s->clockBaseFrame);
  return s->clockStart + static_cast<uint32_t>(frames * 1000 * s->rateDen / s->rateNum);
}

bool NeverSkip(const ZelkStream* s) { return (s->flags & ZelkOpenNeverSkip) != 0; }

void OpenCall(ZelkStream* s, uint32_t now) { s->callStart = now; }

void CloseCall(ZelkStream* s, uint32_t now) {
  if (s->callStart != 0 && s->callStart != -1) s->callTime += now - static_cast<uint32_t>(s->callStart);
  s->callStart = 0;
}

void RestartSound(ZelkStream* s) {
  s->soundSkips += 1;
  std::lock_guard<std::recursive_mutex> readGuard(stream::ReadLock(s));
  std::lock_guard<std::recursive_mutex> soundGuard(stream::SoundLock(s));
  sound::SoundOnOff(s, false);
  const uint64_t goal = s->io->target.load(std::memory_order_relaxed) * kRestartFillNum / kRestartFillDen;
  int busyTries = 0;
  while (s->preloaded == nullptr && RingFill(s) < goal) {
    const int32_t r = s->io->ops->ServiceRead(s->io);
    if (r == 0) break;
    if (r < 0) {
      if (++busyTries > kRestartBusyTries) break;
      std::this_thread::yield();
    }
  }
  StopClock(s);
  sound::SoundOnOff(s, true);
}

}  // namespace zelk::pacing

using namespace zelk;

int ZelkShouldWait(ZelkStream* s) {
  if (s == nullptr || s->failed || (s->framesShown == 0 && !s->paused)) return 0;
  const uint32_t now = engine_clock::Now();
  pacing::StartClockIfNeeded(s, now);
  if (s->openedTracks > 0) sound::FeedSound(s);
  pacing::CloseCall(s, now);
  if (!s->paused && (s->openedTracks == 0 || s->soundOn)) {
    if (s->rateNum == 0 || static_cast<int32_t>(now - pacing::DueTime(s)) >= 0) {
      // The frame's work (advance, decode, copy, blit) counts from here.
      pacing::OpenCall(s, now);
      return 0;
    }
  }
  if (s->preloaded != nullptr) return 1;
  if (s->readThreadClient && pacing::RingFill(s) >= pacing::ReadGoal(s) / 2) return 1;
  std::unique_lock<std::recursive_mutex> lock(stream::ReadLock(s), std::try_to_lock);
  if (lock.owns_lock()) s->io->ops->ServiceRead(s->io);
  return 1;
}

int ZelkLateTest(ZelkStream* s, int countOnly) {
  if (s == nullptr) return 0;
  const uint32_t now = engine_clock::Now();
  pacing::StartClockIfNeeded(s, now);
  if (s->rateNum != 0) {
    const int32_t late = static_cast<int32_t>(now - pacing::DueTime(s));
    if (late >= 0 && static_cast<uint32_t>(late) > s->twoFrameTime) {
      if (s->openedTracks > 0) {
        if (late > pacing::kResyncLateMs) s->resyncNeeded = true;
        if (s->lateRun > 2) {
          // After three skipped blits in a row one is shown.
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
      // Without sound there is nothing to keep in step with: show the
      // frame and let the clock start again from it.
      pacing::RebaseClock(s, now);
    }
  }
  s->blitDecision = pacing::kBlitShow;
  return 0;
}

void ZelkAdvanceFrame(ZelkStream* s) {
  if (s == nullptr) return;
  if (s->blitDecision == pacing::kBlitUndecided) ZelkLateTest(s, 0);
  bool restart = false;
  if (s->resyncNeeded) {
    s->resyncNeeded = false;
    restart = true;
  } else if (s->openedTracks > 0) {
    restart = pacing::SoundFellBehind(s);
  }
  if (restart) pacing::RestartSound(s);

  s->busy = true;
  if (s->openedTracks > 0) sound::FeedSound(s);
  pacing::CloseCall(s, engine_clock::Now());
  const uint32_t next = s->currentFrame >= s->frameCount ? 1 : s->currentFrame + 1;
  ZelkLoadFrame(s, next);
  pacing::OpenCall(s, engine_clock::Now());
  s->busy = false;
}

int ZelkSetPaused(ZelkStream* s, int paused) {
  if (s == nullptr) return 0;
  const uint32_t now = engine_clock::Now();
  pacing::CloseCall(s, now);
  const bool was = s->paused;
  s->paused = paused != 0;
  {
    std::lock_guard<std::recursive_mutex> guard(stream::SoundLock(s));
    for (uint32_t i = 0; i < s->openedTracks; ++i) {
      ZelkSoundTrack* t = &s->tracks[i];
      if (t->open && t->ops != nullptr && t->ops->Pause != nullptr) t->ops->Pause(t, s->paused);
    }
  }
  if (s->paused && !was) {
    s->pauseOffset = s->clockStart != 0 ? now - s->clockStart : 0;
  } else if (!s->paused && was) {
    s->clockStart = now - s->pauseOffset;
  }
  if (s->openedTracks > 0) sound::FeedSound(s);
  return s->paused ? 1 : 0;
}

int ZelkSoundOnOff(ZelkStream* s, int on) {
  if (s == nullptr) return 0;
  return sound::SoundOnOff(s, on != 0) ? 1 : 0;
}
