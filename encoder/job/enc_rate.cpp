// Frame-level rate control: complexities of the queued frames, the pool
// they share, each frame's video budget and the bank of saved bytes.
#include "encoder/job/enc_rate.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "encoder/job/enc_job_workers.h"

namespace zelk::enc {
namespace {

// Improved decisions: a key frame's complexity counts twice (three times
// its entropy in all).
constexpr uint32_t kImprovedKeyShare = 2;

// Lower floors of the model's entries under the improved decisions.
constexpr uint32_t kImprovedCostMinimum[kCostEntryCount] = {32, 32, 640, 8192, 64, 1152, 947, 128};

// An entry's average over its history, before any bound.
uint32_t MeasuredCost(const PlaneRateModel& model, int entry) {
  uint64_t bits = 0, count = 0;
  for (int i = 0; i < 4; ++i) {
    bits += model.bitsHistory[entry][i];
    count += model.countHistory[entry][i];
  }
  return count != 0 ? static_cast<uint32_t>(std::min<uint64_t>(256 * bits / count, UINT32_MAX)) : kCostMaximum[entry];
}

int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The whole-picture offset within the motion range that best lines up the
// column and row sums of the `source` luma plane with those of
// `reference`: a pan moves both profiles by the same amount. The offset
// is as the decoder applies it (the pixel at x comes from x + dx).
std::pair<int32_t, int32_t> PictureOffset(const uint8_t* source, const uint8_t* reference, uint32_t width,
                                          uint32_t height) {
  std::vector<uint32_t> columns[2], rows[2];
  const uint8_t* planes[2] = {source, reference};
  for (int k = 0; k < 2; ++k) {
    columns[k].assign(width, 0);
    rows[k].assign(height, 0);
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* line = planes[k] + static_cast<size_t>(y) * width;
      uint32_t sum = 0;
      for (uint32_t x = 0; x < width; ++x) {
        columns[k][x] += line[x];
        sum += line[x];
      }
      rows[k][y] = sum;
    }
  }
  // The shift with the least mean difference over the overlap; zero is
  // tried first and then growing distances, so ties keep the shorter.
  auto best = [](const std::vector<uint32_t>& s, const std::vector<uint32_t>& r) {
    const int32_t n = static_cast<int32_t>(s.size());
    int32_t chosen = 0;
    double lowest = -1.0;
    for (int32_t d = 0; d <= 2 * kMotionRange; ++d) {
      const int32_t shift = (d & 1) ? (d + 1) / 2 : -(d / 2);
      const int32_t from = std::max(0, -shift), to = std::min(n, n - shift);
      if (to - from < n / 2) continue;
      uint64_t total = 0;
      for (int32_t i = from; i < to; ++i) {
        const int64_t a = s[i], b = r[i + shift];
        total += static_cast<uint64_t>(a > b ? a - b : b - a);
      }
      const double mean = static_cast<double>(total) / (to - from);
      if (lowest < 0 || mean < lowest) {
        lowest = mean;
        chosen = shift;
      }
    }
    return chosen;
  };
  return {best(columns[0], columns[1]), best(rows[0], rows[1])};
}

// Weights of a pixel's two change counts under a whole-picture offset:
// moved by more than 2 from the pixel the offset brings to it counts
// kShiftedWeight, from the pixel at its own place 1 (what the whole-pixel
// offset leaves of a pan still costs bytes); the histogram's entropy is
// divided by kShiftedWeight afterwards.
constexpr uint32_t kShiftedWeight = 4;

// Adds the weighted changes of pixels [from, to) of a plane (rows of
// `width`, `height` rows) to the four histograms.
void CountShiftedChanges(const uint8_t* src, const uint8_t* ref, uint32_t width, uint32_t height, int32_t dx,
                         int32_t dy, size_t from, size_t to, uint32_t parts[4][256]) {
  auto moved = [](uint8_t a, uint8_t b) { return static_cast<uint8_t>((a > b ? a - b : b - a) > 2); };
  // Weights go through a small local array, which the compiler knows
  // aliases nothing, so that both loops of a stretch run with vectors.
  constexpr uint32_t kStretch = 32;
  auto addStretch = [&](const uint8_t* line, const uint8_t* same, const uint8_t* shifted, uint32_t count) {
    uint8_t weights[kStretch];
    if (shifted != nullptr) {
      for (uint32_t k = 0; k < kStretch; ++k) {
        weights[k] = static_cast<uint8_t>(kShiftedWeight * moved(line[k], shifted[k]) + moved(line[k], same[k]));
      }
    } else {
      for (uint32_t k = 0; k < kStretch; ++k) weights[k] = kShiftedWeight + moved(line[k], same[k]);
    }
    uint32_t k = 0;
    for (; k + 4 <= count; k += 4) {
      parts[0][line[k]] += weights[k];
      parts[1][line[k + 1]] += weights[k + 1];
      parts[2][line[k + 2]] += weights[k + 2];
      parts[3][line[k + 3]] += weights[k + 3];
    }
    for (; k < count; ++k) parts[0][line[k]] += weights[k];
  };
  // Pixels the offset brings in from outside the picture are new; the
  // others are compared with the pixel it brings. The three rows start at
  // the range's first pixel.
  auto addRange = [&](const uint8_t* line, const uint8_t* same, const uint8_t* shifted, uint32_t count) {
    uint32_t x = 0;
    for (; x + kStretch <= count; x += kStretch) {
      addStretch(line + x, same + x, shifted != nullptr ? shifted + x : nullptr, kStretch);
    }
    if (x == count) return;
    // The last stretch of a range is read from a copy, so that it reads
    // no pixel beyond the range's end.
    const uint32_t rest = count - x;
    uint8_t tail[3][kStretch] = {};
    std::copy_n(line + x, rest, tail[0]);
    std::copy_n(same + x, rest, tail[1]);
    if (shifted != nullptr) std::copy_n(shifted + x, rest, tail[2]);
    addStretch(tail[0], tail[1], shifted != nullptr ? tail[2] : nullptr, rest);
  };
  for (size_t rowStart = from - from % width; rowStart < to; rowStart += width) {
    const int64_t y = static_cast<int64_t>(rowStart / width), sy = y + dy;
    const uint32_t first = static_cast<uint32_t>(std::max(from, rowStart) - rowStart);
    const uint32_t end = static_cast<uint32_t>(std::min<size_t>(to - rowStart, width));
    const uint8_t* line = src + rowStart;
    const uint8_t* same = ref + rowStart;
    uint32_t insideFrom = end, insideTo = end;
    if (sy >= 0 && sy < height) {
      insideFrom = static_cast<uint32_t>(std::clamp<int64_t>(-int64_t{dx}, first, end));
      insideTo = static_cast<uint32_t>(std::clamp<int64_t>(int64_t{width} - dx, insideFrom, end));
    }
    addRange(line + first, same + first, nullptr, insideFrom - first);
    if (insideFrom < insideTo) {
      const uint8_t* shifted = ref + static_cast<size_t>(sy) * width + (static_cast<int64_t>(insideFrom) + dx);
      addRange(line + insideFrom, same + insideFrom, shifted, insideTo - insideFrom);
    }
    addRange(line + insideTo, same + insideTo, nullptr, end - insideTo);
  }
}

}  // namespace

uint32_t FrameComplexity(const JobState& job, uint8_t* const planes[kJobPlaneCount],
                         uint8_t* const previous[kJobPlaneCount], bool keyFrame, int8_t* offset) {
  // Histograms of pieces of each plane on the stage threads, summed per
  // plane afterwards.
  constexpr size_t kPiece = 65536;
  struct Piece {
    int plane;
    size_t from, to;
  };
  std::vector<Piece> pieces;
  for (int p = 0; p < kJobPlaneCount; ++p) {
    if (!job.PlaneCoded(p)) continue;
    const size_t count = static_cast<size_t>(job.PlaneWidth(p)) * job.PlaneHeight(p);
    for (size_t from = 0; from < count; from += kPiece) pieces.push_back(Piece{p, from, std::min(count, from + kPiece)});
  }
  // Under a pan nearly every pixel changes although little is new: the
  // improved decisions also compare each pixel with the one the
  // picture's common offset brings to it (halved for 4:2:0 chroma).
  int32_t offsetX = 0, offsetY = 0;
  if (!keyFrame && job.improved()) {
    std::tie(offsetX, offsetY) =
        PictureOffset(planes[kJobY], previous[kJobY], job.PlaneWidth(kJobY), job.PlaneHeight(kJobY));
  }
  const bool shifted = offsetX != 0 || offsetY != 0;
  if (offset != nullptr) {
    offset[0] = static_cast<int8_t>(offsetX);
    offset[1] = static_cast<int8_t>(offsetY);
  }
  std::vector<uint32_t> histograms(pieces.size() * 256, 0);
  auto count = [&](uint32_t item) {
    const Piece& piece = pieces[item];
    const uint8_t* src = planes[piece.plane];
    // Four histograms by position, so that neighbouring pixels of one value
    // (smooth parts of a picture) do not wait on each other's update;
    // without a branch per pixel.
    uint32_t parts[4][256] = {};
    if (keyFrame) {
      size_t i = piece.from;
      for (; i + 4 <= piece.to; i += 4) {
        ++parts[0][src[i]];
        ++parts[1][src[i + 1]];
        ++parts[2][src[i + 2]];
        ++parts[3][src[i + 3]];
      }
      for (; i < piece.to; ++i) ++parts[0][src[i]];
    } else if (shifted) {
      const uint32_t width = job.PlaneWidth(piece.plane), height = job.PlaneHeight(piece.plane);
      const bool half = width != job.PlaneWidth(kJobY);
      CountShiftedChanges(src, previous[piece.plane], width, height, half ? offsetX / 2 : offsetX,
                          half ? offsetY / 2 : offsetY, piece.from, piece.to, parts);
    } else {
      const uint8_t* ref = previous[piece.plane];
      auto counts = [&](size_t i) {
        const uint8_t a = src[i], b = ref[i];
        return static_cast<uint8_t>((a > b ? a - b : b - a) > 2);
      };
      // Whether each pixel of a stretch counts is found first (a loop the
      // compiler does with vectors); still parts of a picture have long
      // stretches where none does, passed over before any histogram is
      // touched.
      constexpr size_t kStretch = 32;
      size_t i = piece.from;
      for (; i + kStretch <= piece.to; i += kStretch) {
        uint8_t flags[kStretch];
        uint8_t any = 0;
        for (size_t k = 0; k < kStretch; ++k) {
          flags[k] = counts(i + k);
          any |= flags[k];
        }
        if (any == 0) continue;
        for (size_t k = 0; k < kStretch; k += 4) {
          parts[0][src[i + k]] += flags[k];
          parts[1][src[i + k + 1]] += flags[k + 1];
          parts[2][src[i + k + 2]] += flags[k + 2];
          parts[3][src[i + k + 3]] += flags[k + 3];
        }
      }
      for (; i < piece.to; ++i) parts[0][src[i]] += counts(i);
    }
    uint32_t* histogram = &histograms[size_t{item} * 256];
    for (int v = 0; v < 256; ++v) histogram[v] = parts[0][v] + parts[1][v] + parts[2][v] + parts[3][v];
  };
  RunStage(static_cast<uint32_t>(pieces.size()), count);
  uint64_t sum = 0;
  for (size_t first = 0; first < pieces.size();) {
    uint32_t histogram[256] = {};
    size_t next = first;
    for (; next < pieces.size() && pieces[next].plane == pieces[first].plane; ++next) {
      for (int v = 0; v < 256; ++v) histogram[v] += histograms[next * 256 + v];
    }
    sum += EntropySize(histogram, 256);
    first = next;
  }
  if (shifted) sum /= kShiftedWeight;
  if (keyFrame) sum = sum * 3 / 2;
  return static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
}

void StartBatch(JobState& job) {
  bool allZero = true;
  int64_t pool = job.bank;
  for (uint32_t i = 0; i < job.queued; ++i) {
    job.complexity[i] = job.frameComplexity[i];
    // Every later frame builds on a key frame: the improved decisions give
    // it a larger share than its entropy alone.
    if (job.improved() && job.keyFlags[i] != 0) {
      job.complexity[i] = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{job.complexity[i]} * kImprovedKeyShare, UINT32_MAX));
    }
    if (job.complexity[i] != 0) allZero = false;
    pool += job.targets[i];
  }
  // A queue of frames without measurable content shares the pool evenly.
  if (allZero) {
    for (uint32_t i = 0; i < job.queued; ++i) job.complexity[i] = 1;
  }
  job.pool = pool;
}

uint32_t FrameBudget(JobState& job, uint32_t slot) {
  // Set aside the sound that the frames from this one on will carry.
  uint64_t reserve = 0;
  const uint64_t framesLeft = job.queued - slot;
  for (uint32_t t = 0; t < job.trackCount; ++t) {
    const SoundTrackState& s = job.tracks[t];
    const uint64_t due = framesLeft * s.bytesPerSecond * job.pub.rateDen / job.pub.rateNum;
    const uint64_t decoded = std::min<uint64_t>(s.remaining, due);
    reserve += decoded * s.bytesOut / (s.bytesIn != 0 ? s.bytesIn : 1);
  }
  const int64_t w = job.pool - static_cast<int64_t>(std::min<uint64_t>(reserve, INT64_MAX / 2));
  uint64_t budget = 0;
  if (w > 0) {
    uint64_t complexitySum = 0;
    for (uint32_t i = slot; i < job.queued; ++i) complexitySum += job.complexity[i];
    // Pools beyond 4 GB mean nothing for a frame; capping keeps the product in range.
    const uint64_t pool = std::min<uint64_t>(static_cast<uint64_t>(w), UINT32_MAX);
    budget = complexitySum != 0 ? pool * job.complexity[slot] / complexitySum : 0;
  }
  for (int p = 0; p < kJobPlaneCount; ++p) {
    PlaneRateModel& model = job.rateModels[p];
    uint32_t measured[kCostEntryCount] = {};
    if (job.improved()) {
      for (int e = 0; e < kCostEntryCount; ++e) measured[e] = MeasuredCost(model, e);
    }
    UpdateRateModel(model);
    // The improved list forms can spend far less than the documented
    // floors on a vector or a block kind (a row of one offset costs a few
    // bits): the improved decisions believe the measurement down to lower
    // floors.
    if (job.improved()) {
      for (int e = 0; e < kCostEntryCount; ++e) {
        if (e == kColourCost || model.cost[e] != kCostMinimum[e]) continue;
        model.cost[e] = std::clamp(measured[e], kImprovedCostMinimum[e], kCostMinimum[e]);
      }
    }
  }
  // A delta frame whose picture did not change (no pixel moved by more than
  // two) can only refine what is already shown, which buys less than the
  // same bytes in the frames that change: the improved decisions give it a
  // floor of a hundredth of its target and leave the rest in the pool.
  const bool unchanged = job.improved() && job.keyFlags[slot] == 0 && job.complexity[slot] == 0;
  budget = std::max<uint64_t>(budget, job.targets[slot] / (unchanged ? 100 : 10));
  // Floor: every block must at least be able to say what kind it is.
  auto blocks = [](uint64_t w8, uint64_t h8) { return w8 * h8 / 64 + w8 * h8 / 256; };
  const PlaneGeometry& g = job.geometry;
  uint64_t floorBits = job.rateModels[kJobY].typeCost() * blocks(g.paddedWidth, g.paddedHeight);
  if (!job.grayscale()) {
    floorBits += static_cast<uint64_t>(job.rateModels[kJobCr].typeCost() + job.rateModels[kJobCb].typeCost()) *
                 blocks(g.chromaWidth, g.chromaHeight);
  }
  if (job.alpha()) floorBits += job.rateModels[kJobAlpha].typeCost() * blocks(g.paddedWidth, g.paddedHeight);
  if (!unchanged) budget = std::max<uint64_t>(budget, (2 * floorBits) / 2048);
  budget = std::min<uint64_t>(budget, job.maxima[slot]);
  return static_cast<uint32_t>(budget);
}

void AfterPacket(JobState& job, uint32_t slot, uint32_t packetBytes) {
  job.bank = ClampToInt32(static_cast<int64_t>(job.bank) + job.targets[slot] - static_cast<int64_t>(packetBytes));
  job.pool -= packetBytes;
}

void ClampBank(JobState& job, uint64_t batchTargets) {
  const int64_t limit = static_cast<int64_t>(std::min<uint64_t>(batchTargets, INT32_MAX));
  job.bank = static_cast<int32_t>(std::clamp<int64_t>(job.bank, -limit, limit));
}

}  // namespace zelk::enc
