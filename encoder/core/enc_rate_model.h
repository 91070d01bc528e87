#pragma once
// PlaneRateModel: the per-plane price list the block analysis reads. Eight
// average costs in 1/256 bit, moved between frames towards what the plane
// writer really spent (the last four frames), plus a colour cost that follows
// each frame's pixel entropy and the error of the previous estimate.

#include <cstddef>
#include <cstdint>

#include "codec/video/list_buffers.h"

namespace zelk::enc {

enum class PlaneKind : uint8_t { kLuma, kChroma, kAlpha };

enum CostEntry : int {
  kTypeCost = 0,
  kSubTypeCost,
  kColourCost,
  kPatternMaskCost,
  kMotionCost,
  kIntraExtraCost,
  kInterExtraCost,
  kRunCost,
  kCostEntryCount
};

struct PlaneRateModel {
  uint32_t cost[kCostEntryCount];
  // Newest first. The colour entry keeps its own state below instead.
  uint32_t bitsHistory[kCostEntryCount][4];
  uint32_t countHistory[kCostEntryCount][4];
  int32_t colourCorrection;
  int32_t lastDelta;
  uint32_t samples;

  uint32_t typeCost() const { return cost[kTypeCost]; }
  uint32_t subTypeCost() const { return cost[kSubTypeCost]; }
  uint32_t colourCost() const { return cost[kColourCost]; }
  uint32_t patternMaskCost() const { return cost[kPatternMaskCost]; }
  uint32_t motionCost() const { return cost[kMotionCost]; }
  uint32_t intraExtraCost() const { return cost[kIntraExtraCost]; }
  uint32_t interExtraCost() const { return cost[kInterExtraCost]; }
  uint32_t runCost() const { return cost[kRunCost]; }
};

// Elements written and bits spent per value list in the second writing pass
// of one plane (index = video::ListKind), count fields included.
struct ListTotals {
  uint32_t values[video::kListKindCount];
  uint32_t bits[video::kListKindCount];
};

inline constexpr uint32_t kCostMinimum[kCostEntryCount] = {102, 76, 640, 8192, 1024, 1152, 947, 384};
inline constexpr uint32_t kCostMaximum[kCostEntryCount] = {1024, 1024, 2048, 16384, 2560, 2816, 2816, 1024};

// Starting histories; every entry's values settle from here.
void InitRateModel(PlaneRateModel& model, PlaneKind kind);

// Before each frame's budget: entries from their histories, histories age.
void UpdateRateModel(PlaneRateModel& model);

// Before a frame's analysis. `reference` is ignored for key frames. Both
// planes are width x height with the given pitch (padded size).
void EstimateColourCost(PlaneRateModel& model, const uint8_t* source, const uint8_t* reference,
                        uint32_t width, uint32_t height, uint32_t pitch, bool keyFrame);

// EstimateColourCost in two steps, so that bands of rows can be counted on
// different threads: the histogram of the counted pixels of rows
// [firstRow, endRow) added into `histogram` and `counted` (the first pixel
// of a row follows the last of the row above), then the cost from the sums.
void CountColourChanges(const uint8_t* source, const uint8_t* reference, uint32_t width, uint32_t firstRow,
                        uint32_t endRow, uint32_t pitch, bool keyFrame, uint32_t histogram[256], uint32_t* counted);
void SetColourCost(PlaneRateModel& model, const uint32_t histogram[256], uint32_t counted);

// After the frame's planes are written (and fed).
void CorrectColourCost(PlaneRateModel& model);

// After one plane is written, with the writer's per-list totals.
void FeedRateModel(PlaneRateModel& model, const ListTotals& totals);

// Entropy size in bytes of a histogram: sum of n_v * min(32, -log2(n_v / N))
// over the values present, divided by 8 and rounded.
uint32_t EntropySize(const uint32_t* histogram, size_t valueCount);

}  // namespace zelk::enc
