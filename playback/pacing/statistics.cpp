// Playback figures: the last second from the statistics rings (the live
// statistics line) and the summary of a whole run.

#include <algorithm>
#include <cstring>

#include "playback/container.h"
#include "playback/engine_clock.h"
#include "playback/stream.h"

using namespace zelk;

// Zeroes the report first, so a null stream gives all-zero figures. The window d is
// framesPerSecond - 1 frames, cut to the frames played so far, then kept between 1 and length - 1.
// For example, framesPerSecond 30, current frame 10 and length 64 give d = min(29, 9) = 9, so the
// old entry is (index + 9) % 64.
void ZelkRecentStats(ZelkStream* s, ZelkRecent* r) {
  if (r == nullptr) return;
  std::memset(r, 0, sizeof(*r));
  if (s == nullptr) return;
  r->frame = s->framesShown;
  r->rateNum = s->rateNum;
  r->rateDen = s->rateDen;
  // The rings hold statisticsLength entries; the newest is at the index and
  // d frames older at index + d.
  const uint32_t length = s->statisticsLength;
  // A current frame of 0xFFFFFFFF is treated as frame 1, so current - 1 never wraps.
  const uint32_t current = s->currentFrame == 0xFFFFFFFFu ? 1 : std::max<uint32_t>(s->currentFrame, 1);
  uint32_t d = std::min(s->framesPerSecond - 1, current - 1);
  d = std::min(std::max<uint32_t>(d, 1), length > 1 ? length - 1 : 1);
  r->window = d;
  const uint32_t now = s->statisticsIndex, old = (s->statisticsIndex + d) % length;
  auto delta = [&](int ring) { return s->statistics[ring][now] - s->statistics[ring][old]; };
  using namespace zelk::stream;
  // Kept at least 1, so a window with no measured time never reports 0 ms.
  r->elapsed = std::max<uint32_t>(delta(kFinishTime), 1);
  r->videoTime = delta(kVideoDecodeTime);
  r->audioTime = delta(kAudioDecodeTime);
  r->blitTime = delta(kBlitTime);
  r->readTime = delta(kFrameReadTime);
  r->idleReadTime = delta(kIdleReadTime);
  r->backgroundReadTime = delta(kBackgroundReadTime);
  // Target and fill are clamped into 32 bits, and a negative fill reads as 0.
  r->bufferTarget = static_cast<uint32_t>(std::min<uint64_t>(s->io->target.load(std::memory_order_relaxed), 0xFFFFFFFFu));
  r->bufferFill = static_cast<uint32_t>(
      std::clamp<int64_t>(s->io->fill.load(std::memory_order_relaxed), 0, int64_t{0xFFFFFFFF}));
  // The bytes between the frame-index offsets d frames apart, scaled to a second at the file's
  // rate. For example, 90000 bytes over d = 9 at 30/1 give 90000 * 30 / 9 = 300000 bytes per
  // second. The guard current > d keeps current - 1 - d at 0 or above.
  if (current > d && s->fileRateDen != 0 && current <= s->frameCount) {
    const uint64_t bytes = container::EntryOffset(s->frameIndex[current - 1]) -
                           uint64_t{container::EntryOffset(s->frameIndex[current - 1 - d])};
    r->dataRate = static_cast<uint32_t>(
        std::min<uint64_t>(bytes * s->fileRateNum / (uint64_t{d} * s->fileRateDen), 0xFFFFFFFFu));
  }
}

// Zeroes the summary first, so a null stream leaves every field 0.
void ZelkCollectSummary(ZelkStream* s, ZelkSummary* m) {
  if (m == nullptr) return;
  std::memset(m, 0, sizeof(*m));
  if (s == nullptr) return;
  m->width = s->width;
  m->height = s->height;
  m->frameCount = s->frameCount;
  m->framesShown = s->framesShown;
  m->rateNum = s->rateNum;
  m->rateDen = s->rateDen;
  m->fileRateNum = s->fileRateNum;
  m->fileRateDen = s->fileRateDen;
  m->skippedFrames = 0;  // frames are never dropped from decoding
  m->skippedBlits = s->skippedBlits;
  m->soundSkips = s->soundSkips;
  // Measured from playStart up to now, and 0 until a frame has been shown.
  m->playTime = s->framesShown > 0 ? engine_clock::Now() - s->playStart : 0;
  m->openTime = s->openTime;
  m->videoTime = s->videoTime.load(std::memory_order_relaxed);
  m->audioTime = s->audioTime.load(std::memory_order_relaxed);
  // Reports callTime, the sum of the intervals that OpenCall opens and CloseCall closes.
  m->blitTime = s->callTime;
  const ZelkIO* io = s->io;
  m->frameReadTime = io->frameReadTime.load(std::memory_order_relaxed);
  m->idleReadTime = io->idleReadTime.load(std::memory_order_relaxed);
  m->backgroundReadTime = io->busyReadTime.load(std::memory_order_relaxed);
  // Bytes per second of physical reading; the + 1 keeps the divisor above 0. For example, 4000000
  // bytes in 999 ms give 4000000 * 1000 / 1000 = 4000000.
  m->deviceSpeed = static_cast<uint32_t>(std::min<uint64_t>(
      io->bytesRead.load(std::memory_order_relaxed) * 1000 / (uint64_t{io->readTime.load(std::memory_order_relaxed)} + 1),
      0xFFFFFFFFu));
  // Payload is the file size less the first frame's offset, and 0 if the first offset lies beyond
  // it.
  const uint64_t first = container::EntryOffset(s->frameIndex[0]);
  const uint64_t data = s->sizeMinus8 > first ? s->sizeMinus8 - first : 0;
  if (s->frameCount > 0 && s->fileRateDen != 0) {
    m->averageRate = static_cast<uint32_t>(
        std::min<uint64_t>(data * s->fileRateNum / (uint64_t{s->frameCount} * s->fileRateDen), 0xFFFFFFFFu));
    m->averageFrameSize = static_cast<uint32_t>(data / s->frameCount);
  }
  m->peakRate = s->peakRate;
  m->peakFrame = s->peakFrame;  // already counted from 1
  m->slowestTime = s->slowestTime;
  m->slowestFrame = s->slowestFrame;
  m->secondSlowestTime = s->secondSlowestTime;
  m->secondSlowestFrame = s->secondSlowestFrame;
  m->memoryUsed = s->memoryUsed;
  // The ring's usable size after FileSetBuffer's alignment and chunk trimming.
  m->inputMemory = io->ringSize;
  m->highestInputMemory = static_cast<uint32_t>(
      std::clamp<int64_t>(io->highestFill.load(std::memory_order_relaxed), 0, int64_t{0xFFFFFFFF}));
}
