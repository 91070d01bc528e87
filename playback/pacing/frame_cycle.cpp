// One frame's decode cycle on the stream: prepare (ZelkStartFrame), decode
// in one or two parts (ZelkDecodePacket, possibly on two threads at once),
// complete (ZelkFinishFrame).
//
// Plane sets: the decoder always writes the set that is not current, so the
// frame being copied is never written while a copy may read it. A stream of
// key frames only is opened with one set; its second set is added at the
// first ZelkStartFrame (tools that only step through frames never pay for
// it).
//
// Block maps: the decoder marks the changed areas of the frame in work in
// the spare map, cleared for every frame. When a frame's blit was skipped
// its marks are merged into the next frame's map as that frame finishes,
// so the next copy covers both.

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/video/plane_decoder.h"
#include "platform/allocator.h"
#include "playback/engine_clock.h"
#include "playback/frame_step.h"
#include "playback/pacing/pacing.h"
#include "playback/sound.h"
#include "playback/stream.h"

namespace zelk::pacing {
namespace {

// Adds the second plane set to a stream opened with one: same geometry,
// one block of its own, zero-filled.
bool EnsureSecondSet(ZelkStream* s) {
  video::ZelkPlanes& p = *s->planes;
  if (p.setCount >= 2) return true;
  const video::PlaneSet& first = p.sets[0];
  size_t bytes[4] = {};
  size_t total = 0;
  for (int slot = 0; slot < 4; ++slot) {
    if (!first.plane[slot].present) continue;
    const uint32_t rows = (slot == video::kPlaneY || slot == video::kPlaneAlpha) ? p.lumaHeight : p.chromaHeight;
    bytes[slot] = (size_t{first.plane[slot].pitch} * rows + 31) & ~size_t{31};
    total += bytes[slot];
  }
  s->extraPlaneSet = static_cast<uint8_t*>(mem::AllocateZeroed(total));
  if (s->extraPlaneSet == nullptr) return false;
  s->memoryUsed += total;
  uint8_t* at = s->extraPlaneSet;
  for (int slot = 0; slot < 4; ++slot) {
    p.sets[1].plane[slot] = first.plane[slot];
    if (!first.plane[slot].present) continue;
    p.sets[1].plane[slot].data = at;
    at += bytes[slot];
  }
  p.setCount = 2;
  return true;
}

// The second part's own list buffers and block map, so that the two parts
// share nothing they write.
bool EnsureOtherPart(ZelkStream* s) {
  if (s->otherPartLists == nullptr) {
    uint32_t total = 0;
    for (int k = 0; k < video::kListKindCount; ++k) total += s->listBufferBytes[k];
    s->otherPartLists = static_cast<uint8_t*>(mem::AllocateZeroed(total));
    if (s->otherPartLists == nullptr) return false;
  }
  if (s->otherPartMap == nullptr) {
    s->otherPartMap = static_cast<uint8_t*>(mem::AllocateZeroed(size_t{s->blockCount} + 16));
    if (s->otherPartMap == nullptr) return false;
  }
  return true;
}

video::ListBuffers Lists(const ZelkStream* s, uint8_t* otherBlock) {
  video::ListBuffers buffers;
  buffers.alignedWidth = (s->headerWidth + 15) & ~15u;
  uint8_t* at = otherBlock;
  for (int k = 0; k < video::kListKindCount; ++k) {
    buffers.size[k] = s->listBufferBytes[k];
    if (otherBlock == nullptr) {
      buffers.buffer[k] = s->listBuffers[k];
      continue;
    }
    buffers.buffer[k] = at;
    at += s->listBufferBytes[k];
  }
  return buffers;
}

uint32_t PartOf(uint32_t mask) { return (mask & ZelkDecodeLuma) ? 0 : 1; }

}  // namespace
}  // namespace zelk::pacing

using namespace zelk;

ZelkStream* ZelkStartFrame(ZelkStream* s) {
  if (s == nullptr || s->currentFrame == s->lastDecodedFrame) return nullptr;
  if (s->io->errorFlag.load(std::memory_order_acquire)) s->failed = true;
  if (s->failed) return nullptr;
  const uint32_t now = engine_clock::Now();
  pacing::CloseCall(s, now);
  if (s->loopResync) {
    s->loopResync = false;
    if (s->soundOn) {
      sound::SoundOnOff(s, false);
      sound::SoundOnOff(s, true);
    }
    pacing::StopClock(s);
  }
  if (s->paused) pacing::StopClock(s);
  s->blitDecision = pacing::kBlitUndecided;
  s->busy = true;
  if (s->planes != nullptr) {
    if (!pacing::EnsureSecondSet(s) || !stream::EnsureBlockMaps(s)) {
      s->failed = true;
      s->busy = false;
      return nullptr;
    }
    std::memset(s->blockMapSpare, 0, s->blockCount);
    if (s->otherPartMap != nullptr) std::memset(s->otherPartMap, 0, s->blockCount);
    s->decodeSet = s->planes->current ^ 1;
  }
  s->partShare[0].store(0, std::memory_order_relaxed);
  s->partShare[1].store(0, std::memory_order_relaxed);
  s->decodePrepared = true;
  pacing::OpenCall(s, now);
  return s;
}

uint32_t ZelkDecodePacket(ZelkStream* s, uint32_t partMask) {
  if (s == nullptr || (partMask & 3) == 0) return 0;
  const bool luma = (partMask & ZelkDecodeLuma) != 0;
  const bool other = (partMask & ZelkDecodeOther) != 0;
  if (other && s->openedTracks > 0) {
    const uint32_t started = engine_clock::Now();
    sound::AppendPacketSound(s);
    s->audioTime.fetch_add(engine_clock::Now() - started, std::memory_order_relaxed);
  }
  if (s->planes == nullptr || s->blockMapSpare == nullptr) return 0;

  // The flags for this part: without the luma bit the luma plane is left
  // out; without the other bit the chroma and alpha planes are. Older
  // streams cannot leave the luma plane out (their chroma planes start
  // where the luma plane ends), so there the luma part decodes the chroma
  // planes too and the other part only the alpha plane.
  const bool old = (s->flags & video::kDecodeOldRevision) != 0;
  uint32_t flags = s->flags & (video::kDecodeOldRevision | video::kDecodeGrayscale | video::kDecodeAlpha);
  const bool split = luma != other;
  if (split && !luma) {
    flags |= video::kDecodeSkipLuma;
    if (old) flags |= video::kDecodeGrayscale;
  }
  if (split && !other) {
    flags &= ~video::kDecodeAlpha;
    if (!old) flags |= video::kDecodeGrayscale;
  }
  const bool ownLists = split && !luma;
  if (ownLists && !pacing::EnsureOtherPart(s)) return 0;

  video::BlockMap map;
  map.bytes = ownLists ? s->otherPartMap : s->blockMapSpare;
  map.stride = s->blocksAcross;
  map.size = s->blockCount;
  const stream::VideoPart part = stream::FindVideoPart(s);
  const uint32_t started = engine_clock::Now();
  const video::ZelkPlanes& planes = *s->planes;
  uint32_t share = 0;
  if (part.data != nullptr) {
    share = video::ZelkDecodeVideo(planes, planes.current, s->decodeSet, part.data, part.size,
                                   (s->videoFlags & video::kHeaderAlphaBit) != 0, flags, map,
                                   pacing::Lists(s, ownLists ? s->otherPartLists : nullptr));
  }
  s->videoTime.fetch_add(engine_clock::Now() - started, std::memory_order_relaxed);
  s->partShare[pacing::PartOf(partMask)].store(share, std::memory_order_relaxed);
  return share;
}

void ZelkFinishFrame(ZelkStream* s, uint32_t now) {
  if (s == nullptr) return;
  // Statistics: the rings step backwards, so entry index + d is d frames
  // older.
  const uint32_t length = s->statisticsLength;
  s->statisticsIndex = s->statisticsIndex == 0 ? length - 1 : s->statisticsIndex - 1;
  const uint32_t at = s->statisticsIndex;
  using namespace zelk::stream;
  s->statistics[kFinishTime][at] = now;
  s->statistics[kVideoDecodeTime][at] = s->videoTime.load(std::memory_order_relaxed);
  s->statistics[kAudioDecodeTime][at] = s->audioTime.load(std::memory_order_relaxed);
  s->statistics[kBlitTime][at] = s->callTime;
  s->statistics[kFrameReadTime][at] = s->io->frameReadTime.load(std::memory_order_relaxed);
  s->statistics[kIdleReadTime][at] = s->io->idleReadTime.load(std::memory_order_relaxed);
  s->statistics[kBackgroundReadTime][at] = s->io->busyReadTime.load(std::memory_order_relaxed);

  if (s->framesShown == 0) {
    // The first frame's interval counts as one frame time.
    const uint32_t frameTime =
        s->fileRateNum != 0 ? static_cast<uint32_t>(uint64_t{1000} * s->fileRateDen / s->fileRateNum) : 0;
    s->statistics[kFinishTime][(at + 1) % length] = now - frameTime;
    s->playStart = now;
    s->io->frameReadTime.store(0, std::memory_order_relaxed);
    s->io->idleReadTime.store(0, std::memory_order_relaxed);
    s->io->busyReadTime.store(0, std::memory_order_relaxed);
  } else {
    const uint32_t interval = now - s->lastFinish;
    if (interval > s->slowestTime) {
      s->secondSlowestTime = s->slowestTime;
      s->secondSlowestFrame = s->slowestFrame;
      s->slowestTime = interval;
      s->slowestFrame = s->currentFrame;
    } else if (interval > s->secondSlowestTime) {
      s->secondSlowestTime = interval;
      s->secondSlowestFrame = s->currentFrame;
    }
    if (s->openedTracks > 0) sound::FeedSound(s);
  }
  s->lastFinish = now;

  // A frame shown again without a new decode (a one-frame file looping)
  // counts for the clock and the statistics but changes no planes.
  const bool decoded = s->decodePrepared;
  s->decodePrepared = false;
  if (decoded && s->planes != nullptr && s->blockMapSpare != nullptr) {
    uint32_t share = std::max(s->partShare[0].load(std::memory_order_relaxed),
                              s->partShare[1].load(std::memory_order_relaxed));
    if (s->otherPartMap != nullptr) {
      for (uint32_t i = 0; i < s->blockCount; ++i) s->blockMapSpare[i] |= s->otherPartMap[i];
    }
    s->planes->current = s->decodeSet;
    std::swap(s->blockMap, s->blockMapSpare);
    if (s->previousSkipped) {
      // The skipped frame's changes never reached the destination.
      for (uint32_t i = 0; i < s->blockCount; ++i) s->blockMap[i] |= s->blockMapSpare[i];
      share = std::min<uint32_t>(100, share + s->changedShare);
      s->previousSkipped = false;
    }
    s->changedShare = share;
  }
  s->framesShown += 1;
  pacing::StartClockIfNeeded(s, now);
  s->callStart = -1;
  if (decoded) s->lastDecodedFrame = s->currentFrame;
  s->busy = false;
}
