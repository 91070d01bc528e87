/*
 * Checks and reads the container's fixed parts. CheckHeader tests the signature, decodes the
 * fields with ParseHeader and returns the first failing message or nullptr. RoundedRate turns the
 * frame-rate fraction into whole frames per second, and ScanIndex uses that as the window length
 * when it looks for the busiest second of data.
 */
#include "playback/container.h"

namespace zelk::container {

ZelkHeader ParseHeader(const uint8_t* bytes) {
  ZelkHeader h;
  std::memcpy(h.signature, bytes, 4);
  uint32_t* fields[] = {&h.sizeMinus8, &h.frameCount, &h.largestFrame, &h.indexCapacity, &h.width,
                        &h.height,     &h.rateNum,    &h.rateDen,      &h.videoFlags,    &h.trackCount};
  // Field i sits at byte 4 + 4i, so the ten fields fill bytes 4 to 43 in declaration order.
  for (size_t i = 0; i < 10; ++i) *fields[i] = LoadLE32(bytes + 4 + 4 * i);
  return h;
}

const char* CheckHeader(const uint8_t* bytes, size_t got, ZelkHeader* header) {
  if (got < kHeaderBytes || bytes[0] != 'Z' || bytes[1] != 'L' || bytes[2] != 'K' || bytes[3] < 'f' ||
      bytes[3] > 'i') {
    return kErrorNotZelk;
  }
  const ZelkHeader h = ParseHeader(bytes);
  if (header != nullptr) *header = h;
  // A file with no frames yet says so, whatever else its header holds.
  if (h.frameCount == 0) return kErrorNoFrames;
  // Evaluated in 32 bits as the writer does; it cannot wrap once the
  // capacity and track limits hold, and any other case fails anyway.
  const uint32_t tableWords = (h.trackCount + 1) * h.indexCapacity * 4;
  const bool sound = h.frameCount <= h.indexCapacity && h.indexCapacity <= kMaxIndexCapacity &&
                     h.largestFrame <= h.sizeMinus8 && h.trackCount <= kMaxTracks && tableWords <= h.sizeMinus8 &&
                     h.width <= kMaxDimension && h.height <= kMaxDimension && h.rateNum != 0 && h.rateDen != 0;
  return sound ? nullptr : kErrorCorruptHeader;
}

uint32_t RoundedRate(uint32_t rateNum, uint32_t rateDen) {
  // A zero denominator, or a rate that rounds to zero, gives 1, so callers may divide by the
  // result; for 30000/1001, (30000 + 500) / 1001 = 30.
  if (rateDen == 0) return 1;
  const uint64_t r = (uint64_t{rateNum} + rateDen / 2) / rateDen;
  if (r == 0) return 1;
  return r > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(r);
}

bool ScanIndex(const uint32_t* entries, uint32_t frameCount, uint32_t framesPerSecond, IndexSummary* summary) {
  for (uint32_t i = 0; i < frameCount; ++i) {
    if (entries[i + 1] <= entries[i]) return false;
  }
  const uint32_t r = framesPerSecond == 0 ? 1 : framesPerSecond;
  uint32_t peak = 0;
  uint32_t start = 0;
  bool took = false;
  if (frameCount > r) {
    // Each window holds r frames and its span is entries[j + r] - entries[j]; with r = 30 and 100
    // frames, j runs from 0 to 69, and on a tie the earliest start is kept.
    for (uint32_t j = 0; j + r < frameCount; ++j) {
      const uint32_t span = entries[j + r] - entries[j];
      if (!took || span > peak) {
        peak = span;
        start = j;
        took = true;
      }
    }
  }
  // With no full window (frameCount <= r) or a zero peak, the bytes of the whole index are scaled
  // to r frames: 5000 bytes over 10 frames at r = 30 gives 15000.
  if (!took || peak == 0) {
    const uint64_t average = uint64_t{entries[frameCount] - entries[0]} * r / frameCount;
    peak = average > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(average);
    start = 0;
  }
  bool allKey = true;
  for (uint32_t i = 0; i < frameCount && allKey; ++i) allKey = (entries[i] & kKeyFrameBit) != 0;
  summary->peakRate = peak;
  summary->peakStart = start;
  summary->allKeyFrames = allKey;
  return true;
}

}  // namespace zelk::container
