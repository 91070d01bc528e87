#pragma once
// Per-frame byte targets for `qelvideo encode --kbps`. The library spreads
// each frame's target over its look-ahead queue, but its bank keeps at most
// one frame's target of savings or debt, so a costly key frame or a long
// still stretch moves the whole file off the asked rate. The front end
// therefore steers: each new frame's target is what the file may still
// spend, less what the queued frames were promised, shared among the frames
// still to come. Frames that keep spending less than their targets (long
// still stretches at the library's floor) can still leave the file short.

#include <algorithm>
#include <cstdint>

namespace qelvideo {

class RateSteering {
 public:
  // `base`: bytes per frame for the asked rate; `planned`: frames to encode.
  RateSteering(uint32_t base, uint32_t planned) : base_(std::max<uint32_t>(base, 1)), planned_(planned) {}

  // Target for frame `put` (0-based) given the frames the library has
  // written and the file's size after them. Kept within a third and three
  // times the base so that one odd frame cannot swing the rest.
  uint32_t NextTarget(uint32_t put, uint32_t framesWritten, uint64_t fileBytes) {
    uint64_t promised = 0;  // targets of frames queued but not yet written
    for (uint32_t f = std::max(framesWritten, first_); f < put; ++f) promised += targets_[f % kWindow];
    const int64_t left = static_cast<int64_t>(uint64_t{planned_} * base_) - static_cast<int64_t>(fileBytes) -
                         static_cast<int64_t>(promised);
    const uint32_t framesToCome = planned_ > put ? planned_ - put : 1;
    const int64_t share = left / static_cast<int64_t>(framesToCome);
    const int64_t lo = std::max<int64_t>(1, base_ / 3), hi = int64_t{base_} * 3;
    const auto target = static_cast<uint32_t>(std::clamp(share, lo, hi));
    if (put >= first_ + kWindow) first_ = put + 1 - kWindow;
    targets_[put % kWindow] = target;
    return target;
  }

 private:
  static constexpr uint32_t kWindow = 128;  // more than the largest look-ahead
  uint32_t base_;
  uint32_t planned_;
  uint32_t first_ = 0;  // oldest frame whose target is still held
  uint32_t targets_[kWindow] = {};
};

}  // namespace qelvideo
