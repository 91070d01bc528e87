// Persistence of each block's picture over the queued frames, and the
// error weights it gives (improved decisions).
#include "encoder/job/enc_persistence.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "encoder/core/enc_kernels.h"
#include "encoder/job/enc_job_workers.h"

namespace zelk::enc {
namespace {

// Added to a block's activity before its change is set against it, so
// that a flat block's small changes do not count as all new.
constexpr double kActivityFloor = 64.0;
// Sixteenths of weight a frame's worth of kept content adds.
constexpr double kWeightPerFrame = 3.0;
// Content kept below this share no longer adds to a block's weight.
constexpr double kKeptLeast = 0.01;

}  // namespace

void MeasureBlockChanges(const JobState& job, const uint8_t* planes, const uint8_t* previous, const int8_t offset[2],
                         BlockChanges& changes) {
  const uint32_t width = job.PlaneWidth(kJobY), height = job.PlaneHeight(kJobY);
  const uint32_t across = width / 8, down = height / 8;
  changes.change.resize(size_t{across} * down);
  changes.activity.resize(size_t{across} * down);
  const int32_t dx = offset[0], dy = offset[1];
  const EncoderKernelTable& k = EncoderKernels();
  auto row = [&](uint32_t by) {
    static const uint8_t zeros[64] = {};
    for (uint32_t bx = 0; bx < across; ++bx) {
      const uint32_t x = bx * 8, y = by * 8;
      uint8_t block[64];
      for (uint32_t r = 0; r < 8; ++r) std::memcpy(block + 8 * r, planes + size_t{y + r} * width + x, 8);
      // The activity is the block's SAD from a block of its own mean.
      const uint32_t sum = k.sad8x8(block, zeros, 8, UINT32_MAX);
      uint8_t mean[64];
      std::memset(mean, static_cast<int>((sum + 32) / 64), sizeof mean);
      const size_t b = size_t{by} * across + bx;
      changes.activity[b] = static_cast<uint16_t>(k.sad8x8(block, mean, 8, UINT32_MAX));
      // Where the offset brings the block from outside the picture, the
      // nearest block inside stands for where it came from.
      const int64_t sx = std::clamp<int64_t>(int64_t{x} + dx, 0, width - 8);
      const int64_t sy = std::clamp<int64_t>(int64_t{y} + dy, 0, height - 8);
      changes.change[b] =
          static_cast<uint16_t>(k.sad8x8(block, previous + static_cast<size_t>(sy) * width + sx, width, UINT32_MAX));
    }
  };
  RunStage(down, row);
}

void PersistenceWeights(const JobState& job, uint32_t slot, std::vector<uint16_t> weights[kJobPlaneCount]) {
  const uint32_t width = job.PlaneWidth(kJobY), height = job.PlaneHeight(kJobY);
  const uint32_t across = width / 8, down = height / 8;
  const size_t blocks = size_t{across} * down;
  for (int p = 0; p < kJobPlaneCount; ++p) weights[p].clear();
  // Frames queued before the improved decisions were chosen have no maps.
  for (uint32_t f = slot; f < job.queued; ++f) {
    if (job.blockChanges[f].change.size() != blocks) return;
  }
  std::vector<uint16_t>& luma = weights[kJobY];
  luma.assign(blocks, kPersistenceUnit);
  const std::vector<uint16_t>& activity = job.blockChanges[slot].activity;
  auto row = [&](uint32_t by) {
    for (uint32_t bx = 0; bx < across; ++bx) {
      const size_t b = size_t{by} * across + bx;
      const double perChange = 1.0 / (activity[b] + kActivityFloor);
      // Where the block's picture is in each later frame: the offsets
      // carry it (pixel x of a frame comes from x + offset of the one
      // before), and the nearest block there stands for it (the one
      // towards the top left when two are as near).
      int32_t x = static_cast<int32_t>(bx * 8), y = static_cast<int32_t>(by * 8);
      double kept = 1.0, frames = 0.0;
      for (uint32_t f = slot + 1; f < job.queued && job.keyFlags[f] == 0; ++f) {
        x -= job.pictureOffset[f][0];
        y -= job.pictureOffset[f][1];
        if (x < 0 || y < 0 || x + 8 > static_cast<int32_t>(width) || y + 8 > static_cast<int32_t>(height)) break;
        const uint32_t nx = std::min<uint32_t>((static_cast<uint32_t>(x) + 3) / 8, across - 1);
        const uint32_t ny = std::min<uint32_t>((static_cast<uint32_t>(y) + 3) / 8, down - 1);
        const uint16_t change = job.blockChanges[f].change[size_t{ny} * across + nx];
        kept *= std::max(0.0, 1.0 - change * perChange);
        if (kept < kKeptLeast) break;
        frames += kept;
      }
      luma[b] = static_cast<uint16_t>(kPersistenceUnit + std::lround(kWeightPerFrame * frames));
    }
  };
  RunStage(down, row);
  for (int p = 0; p < kJobPlaneCount; ++p) {
    if (p == kJobY || !job.PlaneCoded(p)) continue;
    const uint32_t planeAcross = job.PlaneWidth(p) / 8, planeDown = job.PlaneHeight(p) / 8;
    std::vector<uint16_t>& plane = weights[p];
    if (planeAcross == across && planeDown == down) {
      plane = luma;  // alpha: the luma plane's own blocks
      continue;
    }
    // A chroma block covers 2x2 luma blocks (those inside the luma plane).
    plane.assign(size_t{planeAcross} * planeDown, kPersistenceUnit);
    for (uint32_t cy = 0; cy < planeDown; ++cy) {
      for (uint32_t cx = 0; cx < planeAcross; ++cx) {
        uint32_t sum = 0, count = 0;
        for (uint32_t ly = 2 * cy; ly < std::min(2 * cy + 2, down); ++ly) {
          for (uint32_t lx = 2 * cx; lx < std::min(2 * cx + 2, across); ++lx) {
            sum += luma[size_t{ly} * across + lx];
            ++count;
          }
        }
        if (count != 0) plane[size_t{cy} * planeAcross + cx] = static_cast<uint16_t>((sum + count / 2) / count);
      }
    }
  }
}

}  // namespace zelk::enc
