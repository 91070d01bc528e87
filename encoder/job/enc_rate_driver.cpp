// The per-frame plane compression driver: analysis stages on worker
// threads, the greedy allocation over all 8x8 blocks, the merge of 16x16
// areas into scaled blocks, and the writing of each plane.
#include <algorithm>
#include <cmath>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "codec/video/reconstruct.h"
#include "encoder/core/enc_analysis.h"
#include "encoder/core/enc_plane_writer.h"
#include "encoder/job/enc_job_workers.h"
#include "encoder/job/enc_persistence.h"
#include "encoder/job/enc_rate.h"
#include "encoder/job/enc_rate_alloc.h"
#include "encoder/job/enc_rate_bands.h"
#include "encoder/job/enc_rate_merge.h"
#include "platform/allocator.h"
#include "platform/memory_plan.h"

namespace zelk::enc {

static_assert(kJobPlaneCount <= kMostStagePlanes);
namespace {

constexpr const char* kAnalyseText[kJobPlaneCount] = {"Compressing Y plane", "Compressing Cr plane",
                                                      "Compressing Cb plane", "Compressing alpha plane"};
constexpr const char* kEncodeText[kJobPlaneCount] = {"Encoding Y plane", "Encoding Cr plane", "Encoding Cb plane",
                                                     "Encoding alpha plane"};

// Improved decisions: a block takes the plane's common motion offset when
// its SAD there is at most this much (plus an eighth) above its own best.
constexpr uint32_t kCommonMotionTolerance = 16;
// Improved decisions: the full motion search runs only where the search
// around the last frame's offsets leaves a SAD above this (4 a pixel).
constexpr uint32_t kFullSearchAbove = 256;
// Improved decisions: the SAD per block that a row's agreed motion offset
// may add is this many times the plane's last root-mean-square error, within the
// bounds below (measured on pans and zooms at 480p and 720p).
constexpr double kRowAgreementPerRms = 25.0;
constexpr double kRowAgreementLeast = 16.0;
constexpr double kRowAgreementMost = 64.0;
// Improved decisions: a delta frame's 16x16 area is not analysed when each
// of its four 8x8 blocks can be kept or moved with at most this squared
// error (4 a pixel): a scaled block is next to never merged there, and
// the areas of a pan are most of the area analysis's time.
constexpr uint32_t kCopiedBlockError = 256;
// Improved decisions: a delta frame's 8x8 block that can be kept or moved
// with a squared error of at most 64 times the plane's last mean squared
// error a pixel, and at most this (1 a pixel), is priced only as a copy or
// an inter transform.
constexpr double kCopiedBlockMost = 64.0;

// One plane's inputs and records for the stages of one frame.
struct PlaneStage {
  PlaneView source;
  PlaneView reference;
  BlockRecord* blocks = nullptr;
  BlockRecord* areas = nullptr;
  uint32_t blocksAcross = 0, blocksDown = 0;
  uint32_t areasAcross = 0, areasDown = 0;
  const PlaneRateModel* model = nullptr;
  const int8_t* lastMotion = nullptr;  // (dx, dy) per block in the last frame
  int8_t lastCommon[2] = {0, 0};       // the last frame's most frequent offset
  bool keyFrame = false;
  const uint16_t* persistence = nullptr;  // error weight per block (kPersistenceUnit = 1), or none
};

// Multiplies a record's candidate errors by `weight` sixteenths.
void WeighErrors(BlockRecord& record, uint32_t weight) {
  if (weight == kPersistenceUnit) return;
  for (uint32_t h = 0; h < record.hullCount; ++h) {
    record.hullErrors[h] =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{record.hullErrors[h]} * weight / kPersistenceUnit, UINT32_MAX));
  }
}

// Index of block `k` (0-3 in raster order) of 16x16 area (column, row).
uint32_t AreaBlock(const PlaneStage& s, uint32_t column, uint32_t row, uint32_t k) {
  return (2 * row + k / 2) * s.blocksAcross + 2 * column + k % 2;
}

// Whether every 8x8 block of 16x16 area (column, row) has a keep or move
// coding among its candidates with at most kCopiedBlockError (before its
// weight).
bool AreaCopied(const PlaneStage& s, uint32_t column, uint32_t row) {
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t i = AreaBlock(s, column, row, k);
    const BlockRecord& b = s.blocks[i];
    const uint64_t limit =
        s.persistence != nullptr ? uint64_t{kCopiedBlockError} * s.persistence[i] / kPersistenceUnit : kCopiedBlockError;
    bool copied = false;
    for (uint32_t h = 0; h < b.hullCount && !copied; ++h) {
      copied = b.hullErrors[h] <= limit && (b.hullTypes[h] == video::kBlockKeep || b.hullTypes[h] == video::kBlockMove);
    }
    if (!copied) return false;
  }
  return true;
}

// Colour cost estimates of every coded plane, counted in bands of rows on
// the stage threads.
void EstimateColourCosts(JobState& job, const PlaneStage* stages, bool keyFrame) {
  constexpr uint32_t kBandRows = 32;
  struct Band {
    int plane;
    uint32_t firstRow, endRow;
    uint32_t histogram[256];
    uint32_t counted;
  };
  std::vector<Band> bands;
  for (int p = 0; p < kJobPlaneCount; ++p) {
    if (!job.PlaneCoded(p)) continue;
    const uint32_t h = stages[p].source.height;
    for (uint32_t y = 0; y < h; y += kBandRows) bands.push_back(Band{p, y, std::min(h, y + kBandRows), {}, 0});
  }
  auto count = [&](uint32_t item) {
    Band& b = bands[item];
    const PlaneStage& s = stages[b.plane];
    CountColourChanges(s.source.data, s.reference.data, s.source.width, b.firstRow, b.endRow, s.source.pitch,
                       keyFrame, b.histogram, &b.counted);
  };
  RunStage(static_cast<uint32_t>(bands.size()), count);
  for (size_t first = 0; first < bands.size();) {
    uint32_t histogram[256] = {}, counted = 0;
    size_t next = first;
    for (; next < bands.size() && bands[next].plane == bands[first].plane; ++next) {
      for (int v = 0; v < 256; ++v) histogram[v] += bands[next].histogram[v];
      counted += bands[next].counted;
    }
    SetColourCost(job.rateModels[bands[first].plane], histogram, counted);
    first = next;
  }
}

// The squared error of a plane's reconstruction against its source over
// the visible part of the plane, and the number of samples.
void PlaneQuality(const JobState& job, int p, const uint8_t* src, const uint8_t* rec, uint64_t* sum,
                  uint64_t* samples) {
  const PlaneGeometry& g = job.geometry;
  const bool colour = p == kJobCr || p == kJobCb;
  const uint32_t w = colour ? (g.width + 1) / 2 : g.width;
  const uint32_t h = colour ? (g.height + 1) / 2 : g.height;
  const uint32_t pitch = job.PlaneWidth(p);
  uint64_t total = 0;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* a = src + size_t{y} * pitch;
    const uint8_t* b = rec + size_t{y} * pitch;
    uint32_t row = 0;  // at most 255^2 * 65535 fits
    for (uint32_t x = 0; x < w; ++x) {
      const int d = int{a[x]} - int{b[x]};
      row += static_cast<uint32_t>(d * d);
    }
    total += row;
  }
  *sum = total;
  *samples = uint64_t{w} * h;
}

}  // namespace

JobState::FrameWork::~FrameWork() { mem::Free(block); }

bool CompressFramePlanes(JobState& job, uint32_t slot, uint32_t budget) {
  const bool keyFrame = job.keyFlags[slot] != 0;
  PlaneStage stages[kJobPlaneCount];

  // Working memory for this frame: block and area records of every coded
  // plane. (The plane writer keeps its list chunks in memory of its own.)
  mem::MemoryPlan plan;
  size_t blocksAt[kJobPlaneCount] = {}, areasAt[kJobPlaneCount] = {};
  for (int p = 0; p < kJobPlaneCount; ++p) {
    if (!job.PlaneCoded(p)) continue;
    PlaneStage& s = stages[p];
    const uint32_t w = job.PlaneWidth(p), h = job.PlaneHeight(p);
    s.source = PlaneView{job.queuePlanes[slot][p], w, w, h};
    s.reference = PlaneView{job.CurrentReconstruction(p), w, w, h};
    s.blocksAcross = w / 8;
    s.blocksDown = h / 8;
    s.areasAcross = w / 16;
    s.areasDown = h / 16;
    s.model = &job.rateModels[p];
    s.keyFrame = keyFrame;
    blocksAt[p] = plan.Add(sizeof(BlockRecord) * s.blocksAcross * s.blocksDown);
    areasAt[p] = plan.Add(sizeof(BlockRecord) * std::max<uint32_t>(1, s.areasAcross * s.areasDown));
  }
  const size_t workSize = plan.AllocationSize(0);
  if (job.frameWork.size < workSize) {
    mem::Free(job.frameWork.block);
    job.frameWork.size = 0;
    job.frameWork.block = mem::Allocate(workSize);
    if (job.frameWork.block == nullptr) return false;
    job.frameWork.size = workSize;
  }
  void* block = job.frameWork.block;
  for (int p = 0; p < kJobPlaneCount; ++p) {
    if (!job.PlaneCoded(p)) continue;
    PlaneStage& s = stages[p];
    s.blocks = reinterpret_cast<BlockRecord*>(mem::MemoryPlan::Piece(block, 0, blocksAt[p]));
    s.areas = reinterpret_cast<BlockRecord*>(mem::MemoryPlan::Piece(block, 0, areasAt[p]));
    // Each record is constructed by the stage item that fills it, on the
    // worker's thread and just before use, rather than all here.
  }

  const int32_t frameNumber = job.pub.progressFrame;
  job.pub.progressFrame = -1;
  EstimateColourCosts(job, stages, keyFrame);
  // Blocks whose picture the next frames keep weigh more (improved
  // decisions).
  std::vector<uint16_t> persistence[kJobPlaneCount];
  if (job.improved()) {
    PersistenceWeights(job, slot, persistence);
    for (int p = 0; p < kJobPlaneCount; ++p) {
      if (!persistence[p].empty()) stages[p].persistence = persistence[p].data();
    }
  }
  // 8x8 analysis of every plane as one stage (each block's motion first on
  // delta frames): the planes do not depend on each other.
  PlaneItems blockItems;
  for (int p = 0; p < kJobPlaneCount; ++p) {
    if (!job.PlaneCoded(p)) continue;
    ReportProgress(job, kAnalyseText[p]);
    PlaneStage& s = stages[p];
    std::vector<int8_t>& last = job.lastMotion[p];
    last.resize(size_t{2} * s.blocksAcross * s.blocksDown);  // no motion before the first frame
    s.lastMotion = last.data();
    if (job.improved() && !keyFrame) {
      // The offset most blocks had in the last frame.
      int32_t dx, dy;
      MostFrequentOffset(
          last.size() / 2, [&](size_t b) { return std::pair<int32_t, int32_t>(last[2 * b], last[2 * b + 1]); }, &dx,
          &dy);
      s.lastCommon[0] = static_cast<int8_t>(dx);
      s.lastCommon[1] = static_cast<int8_t>(dy);
    }
    blockItems.Add(p, s.blocksAcross * s.blocksDown);
  }
  // The improved decisions settle every offset before any block is
  // analysed (a block may take the plane's common offset), so the search
  // runs as a stage of its own.
  const bool searchApart = job.improved() && !keyFrame;
  std::vector<uint32_t> rowMotionPrices[kJobPlaneCount];
  if (searchApart) {
    auto searchBlock = [&](uint32_t item) {
      uint32_t i;
      const PlaneStage& s = stages[blockItems.Locate(item, &i)];
      new (&s.blocks[i]) BlockRecord;
      const uint32_t column = i % s.blocksAcross, row = i / s.blocksAcross;
      // Starts: the block's own offset and its neighbours' in the last
      // frame, and the last frame's common offset.
      int8_t starts[6][2];
      uint32_t n = 0;
      auto add = [&](uint32_t b) {
        starts[n][0] = s.lastMotion[2 * b];
        starts[n++][1] = s.lastMotion[2 * b + 1];
      };
      add(i);
      if (column > 0) add(i - 1);
      if (column + 1 < s.blocksAcross) add(i + 1);
      if (row > 0) add(i - s.blocksAcross);
      if (row + 1 < s.blocksDown) add(i + s.blocksAcross);
      starts[n][0] = s.lastCommon[0];
      starts[n++][1] = s.lastCommon[1];
      const uint32_t found = SearchBlockMotionAround(s.source, s.reference, column, row, starts, n, s.blocks[i]);
      // Where nothing near the starts fits, the motion is new: the full search.
      if (found > kFullSearchAbove) SearchBlockMotion(s.source, s.reference, column, row, s.lastMotion + 2 * i, s.blocks[i]);
    };
    RunStage(blockItems.Total(), searchBlock);
    for (uint32_t g = 0; g < blockItems.planes; ++g) {
      const PlaneStage& s = stages[blockItems.plane[g]];
      SmoothPlaneMotion(s.source, s.reference, kCommonMotionTolerance, s.blocks);
      // The error a row's agreement may add, in SAD per block, follows the
      // plane's last reconstruction error: the worse the picture, the more
      // the bits an offset costs are worth against the error it saves.
      const double rms = std::sqrt(job.lastPlaneError[blockItems.plane[g]]);
      const double tolerance = std::clamp(kRowAgreementPerRms * rms, kRowAgreementLeast, kRowAgreementMost);
      AgreeRowMotion(s.source, s.reference, static_cast<uint32_t>(tolerance), s.blocks);
      // Offsets are priced by the row they are in: the model's average
      // over the plane would make a motion coding as dear in a one-value
      // row as in a row of differing offsets.
      rowMotionPrices[blockItems.plane[g]].resize(s.blocksDown);
      PriceRowMotion(s.source, s.blocks, rowMotionPrices[blockItems.plane[g]].data());
    }
  }
  // (A block copied as well as the plane's last reconstruction matched its
  // source on average next to never ends up coded afresh.)
  uint32_t copiedBelow[kJobPlaneCount] = {};
  if (job.improved() && !keyFrame) {
    for (int p = 0; p < kJobPlaneCount; ++p) {
      copiedBelow[p] = static_cast<uint32_t>(std::min(kCopiedBlockMost, 64.0 * job.lastPlaneError[p]));
    }
  }
  auto analyseBlock = [&](uint32_t item) {
    uint32_t i;
    const int p = blockItems.Locate(item, &i);
    const PlaneStage& s = stages[p];
    const uint32_t column = i % s.blocksAcross, row = i / s.blocksAcross;
    if (!searchApart) {
      new (&s.blocks[i]) BlockRecord;
      if (!s.keyFrame) SearchBlockMotion(s.source, s.reference, column, row, s.lastMotion + 2 * i, s.blocks[i]);
    }
    AnalyseBlock(s.source, s.reference, column, row, s.keyFrame, *s.model, s.blocks[i], job.improved(),
                 rowMotionPrices[p].empty() ? kModelMotionPrice : rowMotionPrices[p][row], copiedBelow[p]);
    if (s.persistence != nullptr) WeighErrors(s.blocks[i], s.persistence[i]);
  };
  RunStage(blockItems.Total(), analyseBlock);
  // 16x16 analysis of every plane as one stage (Cr and Cb share one
  // progress text). The allocation over the 8x8 blocks and the keeping of
  // their offsets for the next frame need nothing the areas read or write,
  // so the calling thread does them first while the other threads start
  // on the areas (and take more of the areas the longer it takes).
  ReportProgress(job, "Compressing Y high-plane");
  if (!job.grayscale()) ReportProgress(job, "Compressing Cr high-plane");
  if (job.alpha()) ReportProgress(job, "Compressing alpha high-plane");
  ReportProgress(job, "Allocating bandwidth");
  std::span<BlockRecord> blockGroups[kJobPlaneCount];
  MergePlane mergePlanes[kJobPlaneCount];
  PlaneItems areaItems;
  size_t groupCount = 0;
  for (int p = 0; p < kJobPlaneCount; ++p) {
    if (!job.PlaneCoded(p)) continue;
    PlaneStage& s = stages[p];
    blockGroups[groupCount] = std::span<BlockRecord>(s.blocks, s.blocksAcross * s.blocksDown);
    mergePlanes[groupCount] = MergePlane{s.blocks, s.areas, s.blocksAcross, s.blocksDown};
    areaItems.Add(p, s.areasAcross * s.areasDown);
    ++groupCount;
  }
  auto analyseArea = [&](uint32_t item) {
    uint32_t i;
    const PlaneStage& s = stages[areaItems.Locate(item, &i)];
    new (&s.areas[i]) BlockRecord;
    const uint32_t column = i % s.areasAcross, row = i / s.areasAcross;
    // (The allocation beside this stage writes only the blocks' choices,
    // never their candidates.)
    if (job.improved() && !s.keyFrame && AreaCopied(s, column, row)) return;  // no candidates: never merged
    // The improved decisions' shortcuts (fewer run candidates, every other
    // level) are for delta frames; a key frame's areas get the whole list.
    AnalyseArea(s.source, s.reference, column, row, s.keyFrame, *s.model, s.areas[i], job.improved() && !s.keyFrame);
    if (s.persistence != nullptr) {
      // An area's errors weigh as much as its four blocks' on average.
      uint32_t sum = 0;
      for (uint32_t k = 0; k < 4; ++k) sum += s.persistence[AreaBlock(s, column, row, k)];
      WeighErrors(s.areas[i], (sum + 2) / 4);
    }
  };
  auto allocate = [&] {
    const std::span<const std::span<BlockRecord>> groups(blockGroups, groupCount);
    // (The improved decisions buy by slope bands: the same purchase up to
    // the order inside one band, without a heap operation per step.)
    if (job.improved()) {
      AllocateBySlopeBands<BlockRecord>(budget, groups);
    } else {
      AllocateGreedy<BlockRecord>(budget, groups);
    }
    for (uint32_t g = 0; g < blockItems.planes; ++g) {
      const PlaneStage& s = stages[blockItems.plane[g]];
      std::vector<int8_t>& last = job.lastMotion[blockItems.plane[g]];
      for (size_t i = 0; i < last.size() / 2; ++i) {
        last[2 * i] = s.blocks[i].motionX;
        last[2 * i + 1] = s.blocks[i].motionY;
      }
    }
  };
  RunStageBeside(areaItems.Total(), analyseArea, allocate);

  ReportProgress(job, "Merging multi-resolution planes");
  MergeScaledAreas(budget, std::span<const MergePlane>(mergePlanes, groupCount), job.improved());

  // The planes are written side by side on the stage threads (each has its
  // own output, reconstruction and list totals); the progress texts go out
  // in plane order first.
  int coded[kJobPlaneCount];
  uint32_t codedCount = 0;
  for (int p = 0; p < kJobPlaneCount; ++p) {
    if (!job.PlaneCoded(p)) continue;
    ReportProgress(job, kEncodeText[p]);
    coded[codedCount++] = p;
  }
  PlaneCodingResult results[kJobPlaneCount];
  uint64_t squaredError[kJobPlaneCount] = {}, samples[kJobPlaneCount] = {};
  auto writePlane = [&](uint32_t item) {
    const int p = coded[item];
    const PlaneStage& s = stages[p];
    job.planeWriters[p].SetImprovedLists(job.improved());
    results[p] = job.planeWriters[p].CodePlane(s.source, s.reference, job.NextReconstruction(p), s.blocks,
                                               job.planeOutput[p], job.planeOutputCapacity[p]);
    if (results[p].complete) {
      PlaneQuality(job, p, s.source.data, job.NextReconstruction(p), &squaredError[p], &samples[p]);
    }
  };
  RunStage(codedCount, writePlane);
  bool ok = true;
  for (uint32_t i = 0; i < codedCount; ++i) {
    const int p = coded[i];
    // Data cut short at the end of the output buffer would not decode to the
    // reconstruction; the frame fails rather than write it.
    if (!results[p].complete) {
      ok = false;
      break;
    }
    job.planeBytes[p] = results[p].bytes;
    FeedRateModel(job.rateModels[p], results[p].totals);
  }
  if (ok) {
    for (uint32_t i = 0; i < codedCount; ++i) {
      job.quality.squaredError[coded[i]] += squaredError[coded[i]];
      job.quality.samples[coded[i]] += samples[coded[i]];
      if (samples[coded[i]] != 0) {
        job.lastPlaneError[coded[i]] = static_cast<double>(squaredError[coded[i]]) / static_cast<double>(samples[coded[i]]);
      }
    }
    job.reconstructionSelector ^= 1;
    for (int p = 0; p < kJobPlaneCount; ++p) {
      if (job.PlaneCoded(p)) CorrectColourCost(job.rateModels[p]);
    }
  }
  job.pub.progressFrame = frameNumber;
  return ok;
}

}  // namespace zelk::enc
