#include "encoder/core/enc_rate_model.h"

#include <algorithm>
#include <cmath>

namespace zelk::enc {
namespace {

// Starting bitsHistory per entry and plane kind (luma, chroma, alpha); every
// countHistory entry starts at 10. The colour entry has no history.
constexpr uint32_t kStartBits[kCostEntryCount][3] = {
    {17, 12, 13},     // typeCost
    {13, 10, 9},      // subTypeCost
    {0, 0, 0},        // colourCost
    {510, 550, 510},  // patternMaskCost
    {80, 90, 70},     // motionCost
    {94, 98, 92},     // intraExtraCost
    {60, 65, 57},     // interExtraCost
    {35, 35, 31},     // runCost
};

uint32_t EntryFromHistory(const PlaneRateModel& model, int entry) {
  uint64_t bits = 0, count = 0;
  for (int i = 0; i < 4; ++i) {
    bits += model.bitsHistory[entry][i];
    count += model.countHistory[entry][i];
  }
  const uint64_t value = count ? 256 * bits / count : kCostMaximum[entry];
  return static_cast<uint32_t>(std::clamp<uint64_t>(value, kCostMinimum[entry], kCostMaximum[entry]));
}

void Record(PlaneRateModel& model, int entry, uint32_t bits, uint32_t count) {
  if (count <= 10) return;  // too few values to say anything
  model.bitsHistory[entry][0] = bits;
  model.countHistory[entry][0] = count + 1;
}

}  // namespace

void InitRateModel(PlaneRateModel& model, PlaneKind kind) {
  model = PlaneRateModel{};
  const int column = static_cast<int>(kind);
  for (int e = 0; e < kCostEntryCount; ++e) {
    if (e == kColourCost) continue;
    for (int i = 0; i < 4; ++i) {
      model.bitsHistory[e][i] = kStartBits[e][column];
      model.countHistory[e][i] = 10;
    }
    model.cost[e] = EntryFromHistory(model, e);
  }
  model.cost[kColourCost] = kCostMinimum[kColourCost];
}

void UpdateRateModel(PlaneRateModel& model) {
  for (int e = 0; e < kCostEntryCount; ++e) {
    if (e == kColourCost) continue;
    model.cost[e] = EntryFromHistory(model, e);
    // Age the history; the newest stays in front until the writer replaces it.
    for (int i = 3; i > 0; --i) {
      model.bitsHistory[e][i] = model.bitsHistory[e][i - 1];
      model.countHistory[e][i] = model.countHistory[e][i - 1];
    }
  }
}

namespace {

// Whether pixels 1..31 of a stretch count in CountColourChanges: changed
// from the reference (or a key frame) and unlike the pixel before. Returns
// their bits or-ed together. Written so that the compiler does it with
// vectors.
uint8_t StretchFlags(const uint8_t* __restrict row, const uint8_t* __restrict ref, bool keyFrame,
                     uint8_t* __restrict flags) {
  const uint8_t key = keyFrame ? 1 : 0;
  uint8_t any = 0;
  for (uint32_t k = 1; k < 32; ++k) {
    const uint8_t a = row[k], b = ref[k], before = row[k - 1];
    const uint8_t difference = static_cast<uint8_t>(a > b ? a - b : b - a);
    const uint8_t f = static_cast<uint8_t>((key | (difference > 1)) & (a != before));
    flags[k] = f;
    any |= f;
  }
  return any;
}

}  // namespace

void CountColourChanges(const uint8_t* source, const uint8_t* reference, uint32_t width, uint32_t firstRow,
                        uint32_t endRow, uint32_t pitch, bool keyFrame, uint32_t histogram[256], uint32_t* counted) {
  uint32_t n = 0;
  // The first pixel always differs from "the one before".
  int previous = firstRow == 0 ? -1 : source[static_cast<size_t>(firstRow - 1) * pitch + width - 1];
  // Counted without branches (whether a pixel counts is as good as random
  // on real pictures), into four histograms by column so that neighbouring
  // pixels of one value do not wait on each other's update.
  uint32_t parts[4][256] = {};
  constexpr uint32_t kStretch = 32;
  for (uint32_t y = firstRow; y < endRow; ++y) {
    const uint8_t* row = source + static_cast<size_t>(y) * pitch;
    // (Key frames may come without a reference.)
    const uint8_t* ref = keyFrame ? row : reference + static_cast<size_t>(y) * pitch;
    auto changed = [&](uint32_t x) {
      const uint8_t a = row[x], b = ref[x];
      return static_cast<uint8_t>(keyFrame | ((a > b ? a - b : b - a) > 1));
    };
    // Stretches of 32 pixels: which pixels count is found first, with a
    // loop the compiler does with vectors. In a delta frame most
    // stretches of a still picture count nothing and end there, keeping
    // only their last pixel as the one before the next.
    uint32_t x = 0;
    for (; x + kStretch <= width; x += kStretch) {
      uint8_t flags[kStretch];
      flags[0] = changed(x) & static_cast<uint8_t>(row[x] != previous);
      const uint8_t any = flags[0] | StretchFlags(row + x, ref + x, keyFrame, flags);
      previous = row[x + kStretch - 1];
      if (any == 0) continue;
      for (uint32_t k = 0; k < kStretch; k += 4) {
        parts[0][row[x + k]] += flags[k];
        parts[1][row[x + k + 1]] += flags[k + 1];
        parts[2][row[x + k + 2]] += flags[k + 2];
        parts[3][row[x + k + 3]] += flags[k + 3];
        n += flags[k] + flags[k + 1] + flags[k + 2] + flags[k + 3];
      }
    }
    for (; x < width; ++x) {
      const int v = row[x];
      const uint32_t counts = changed(x) & static_cast<uint32_t>(v != previous);
      parts[x & 3][v] += counts;
      n += counts;
      previous = v;
    }
  }
  for (int v = 0; v < 256; ++v) histogram[v] += parts[0][v] + parts[1][v] + parts[2][v] + parts[3][v];
  *counted += n;
}

void SetColourCost(PlaneRateModel& model, const uint32_t histogram[256], uint32_t counted) {
  const int64_t a = counted ? static_cast<int64_t>(EntropySize(histogram, 256)) * 2048 / counted : 640;
  const int64_t cost = std::clamp<int64_t>(a + model.colourCorrection, kCostMinimum[kColourCost],
                                           kCostMaximum[kColourCost]);
  model.cost[kColourCost] = static_cast<uint32_t>(cost);
  model.lastDelta = static_cast<int32_t>(cost - a);
  model.colourCorrection = static_cast<int32_t>(cost / 256);
  model.samples = 1;
}

void EstimateColourCost(PlaneRateModel& model, const uint8_t* source, const uint8_t* reference,
                        uint32_t width, uint32_t height, uint32_t pitch, bool keyFrame) {
  uint32_t histogram[256] = {};
  uint32_t counted = 0;
  CountColourChanges(source, reference, width, 0, height, pitch, keyFrame, histogram, &counted);
  SetColourCost(model, histogram, counted);
}

void CorrectColourCost(PlaneRateModel& model) {
  // Unsigned operands: the correction holds the fed bit total (or the scaled
  // estimate) here, never a negative value.
  const uint32_t samples = model.samples ? model.samples : 1;
  const uint32_t measured =
      static_cast<uint32_t>(static_cast<uint64_t>(static_cast<uint32_t>(model.colourCorrection)) * 256 / samples);
  model.colourCorrection = static_cast<int32_t>(measured + static_cast<uint32_t>(model.lastDelta) -
                                                model.cost[kColourCost]);
}

void FeedRateModel(PlaneRateModel& model, const ListTotals& t) {
  Record(model, kTypeCost, t.bits[video::kTypeList], t.values[video::kTypeList]);
  Record(model, kSubTypeCost, t.bits[video::kScaledTypeList], t.values[video::kScaledTypeList]);
  Record(model, kPatternMaskCost, t.bits[video::kPatternList], t.values[video::kPatternList] / 8);
  Record(model, kMotionCost, t.bits[video::kMoveXList] + t.bits[video::kMoveYList], t.values[video::kMoveXList]);
  Record(model, kIntraExtraCost, t.bits[video::kIntraDcList], t.values[video::kIntraDcList]);
  Record(model, kInterExtraCost, t.bits[video::kInterDcList], t.values[video::kInterDcList]);
  Record(model, kRunCost, t.bits[video::kRunList], t.values[video::kRunList]);
  if (t.values[video::kColorList] > 10) {
    model.colourCorrection = static_cast<int32_t>(t.bits[video::kColorList]);
    model.samples = t.values[video::kColorList] + 1;
  }
}

uint32_t EntropySize(const uint32_t* histogram, size_t valueCount) {
  uint64_t total = 0;
  for (size_t v = 0; v < valueCount; ++v) total += histogram[v];
  if (total == 0) return 0;
  double bits = 0.0;
  for (size_t v = 0; v < valueCount; ++v) {
    if (!histogram[v]) continue;
    const double n = histogram[v];
    bits += n * std::min(32.0, -std::log2(n / static_cast<double>(total)));
  }
  return static_cast<uint32_t>(std::llround(bits / 8.0));
}

}  // namespace zelk::enc
