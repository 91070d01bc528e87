#pragma once
// Frame analysis: the motion search of a delta frame and, for every 8x8
// block and every aligned 16x16 area of a plane, the short list of codings
// worth having at some budget (bits in 1/256 bit, error as SSD against the
// source), reduced to its lower hull. Every item reads only the source, the
// reference reconstruction, the model and its own record, so items may be
// analysed in any order and on any thread.

#include <cstddef>
#include <cstdint>

#include "encoder/core/enc_rate_model.h"

namespace zelk::enc {

inline constexpr uint32_t kBlockHullMax = 32;   // 8x8 blocks
inline constexpr uint32_t kAreaHullMax = 31;    // scaled areas, before the merged entry
inline constexpr uint32_t kRecordHullSize = 32; // room in a record
inline constexpr uint8_t kKeepOwnCodings = 15;  // merged-list entry: the four blocks keep theirs
inline constexpr int32_t kMotionRange = 15;

// What the plane writer emits for a block (BlockRecord::coding).
enum BlockCodingMark : uint32_t {
  kCodingBlock = 0,          // the block's own chosenType / chosenParam
  kCodingScaledTopLeft = 1,  // a scaled area starts here: chosenParam is the area's param,
                             // the sub-kind is the top-right record's chosenType
  kCodingScaledTopRight = 2,
  kCodingScaledCovered = 3,  // lower half of a scaled area
};

// One 8x8 block of a plane (raster order), or one aligned 16x16 area.
struct BlockRecord {
  int8_t motionX = 0, motionY = 0;
  uint8_t hullCount = 0;
  uint8_t chosenIndex = 0;
  uint8_t hullTypes[kRecordHullSize];
  uint16_t hullParams[kRecordHullSize];
  uint32_t hullBits[kRecordHullSize];  // increasing, type overhead included
  uint32_t hullErrors[kRecordHullSize];  // decreasing
  uint8_t chosenType = 0;
  uint16_t chosenParam = 0;
  uint32_t chosenBits = 0, chosenError = 0;
  uint32_t coding = kCodingBlock;

  // Takes hull point i as the chosen coding.
  void Choose(uint32_t i) {
    chosenIndex = static_cast<uint8_t>(i);
    chosenType = hullTypes[i];
    chosenParam = hullParams[i];
    chosenBits = hullBits[i];
    chosenError = hullErrors[i];
  }
};

// A plane of 8-bit samples; width and height are the padded sizes
// (multiples of 8).
struct PlaneView {
  const uint8_t* data = nullptr;
  uint32_t pitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* At(uint32_t x, uint32_t y) const { return data + static_cast<size_t>(y) * pitch + x; }
};

// One candidate coding, as the lists are built.
struct BlockCandidate {
  uint32_t bits;
  uint32_t error;
  uint16_t param;
  uint8_t type;
};

// ---- Per item (block column/row or area column/row) -----------------------

// `guess` (dx, dy; may be null) is where the search looks first, usually
// the block's offset in the previous frame; it changes only the speed.
void SearchBlockMotion(const PlaneView& source, const PlaneView& reference, uint32_t column, uint32_t row,
                       const int8_t* guess, BlockRecord& record);
// The offset (dx, dy) that occurs most often among `count` offsets, the
// i-th given by offsetOf(i) as a pair; of equal counts, the one with the
// smaller dy, then the smaller dx.
template <class OffsetOf>
void MostFrequentOffset(size_t count, OffsetOf&& offsetOf, int32_t* dx, int32_t* dy) {
  constexpr int32_t kSpan = 2 * kMotionRange + 1;
  uint32_t votes[kSpan * kSpan] = {};
  for (size_t i = 0; i < count; ++i) {
    const auto [x, y] = offsetOf(i);
    ++votes[(y + kMotionRange) * kSpan + x + kMotionRange];
  }
  uint32_t top = 0;
  for (uint32_t v = 1; v < kSpan * kSpan; ++v) {
    if (votes[v] > votes[top]) top = v;
  }
  *dx = static_cast<int32_t>(top % kSpan) - kMotionRange;
  *dy = static_cast<int32_t>(top / kSpan) - kMotionRange;
}

// Improved decisions' search: the best of the given starting offsets (and
// no motion), then steps of a +-2 window while it finds a smaller SAD.
// Far fewer positions than the full search; a picture's motion carries
// over from frame to frame, so the starts come from the last frame.
// Returns the SAD of the offset found.
uint32_t SearchBlockMotionAround(const PlaneView& source, const PlaneView& reference, uint32_t column, uint32_t row,
                                 const int8_t (*starts)[2], uint32_t startCount, BlockRecord& record);
// Improved decisions, after the search of a whole plane: a block takes the
// offset most of the plane's blocks found when that offset's SAD is within
// `tolerance` (plus an eighth) of its own best. Rows of one offset let the
// motion lists use their one-value form.
void SmoothPlaneMotion(const PlaneView& source, const PlaneView& reference, uint32_t tolerance,
                       BlockRecord* blocks);
// Improved decisions, after SmoothPlaneMotion: the blocks of a row take the
// row's most frequent vertical offset, and then its most frequent
// horizontal one, when the SAD that adds over the row is at most
// `tolerance` per block with motion. A row of one offset costs a few bits
// in a motion list; one differing offset makes every offset of the row pay
// its code. A block may so get an offset that leaves the plane; its
// analysis then offers no motion coding.
void AgreeRowMotion(const PlaneView& source, const PlaneView& reference, uint32_t tolerance, BlockRecord* blocks);
// Improved decisions: what one block's motion offset costs in each row
// (rowPrices, height / 8 of them, 1/256 bit): next to nothing where the
// row's offsets are all one value, else the entropy of the plane's
// differing offsets.
void PriceRowMotion(const PlaneView& source, const BlockRecord* blocks, uint32_t* rowPrices);
// With `improved` transform candidates are priced at every other quantiser
// level only, and a block whose offset leaves the plane has no motion
// coding. `motionPrice` (1/256 bit) replaces the model's motion cost
// unless it is kModelMotionPrice. A delta-frame block that can be kept or
// moved with a squared error of at most `copiedBelow` gets no fill,
// two-colour or intra candidates (0: every block gets them).
inline constexpr uint32_t kModelMotionPrice = UINT32_MAX;
void AnalyseBlock(const PlaneView& source, const PlaneView& reference, uint32_t column, uint32_t row, bool keyFrame,
                  const PlaneRateModel& model, BlockRecord& record, bool improved = false,
                  uint32_t motionPrice = kModelMotionPrice, uint32_t copiedBelow = 0);
// With `fewRuns` (improved decisions) run candidates are priced only for
// areas of at most kRunAreaMostValues distinct half-resolution values, and
// the transform at every other quantiser level only.
inline constexpr uint32_t kRunAreaMostValues = 8;
void AnalyseArea(const PlaneView& source, const PlaneView& reference, uint32_t column, uint32_t row, bool keyFrame,
                 const PlaneRateModel& model, BlockRecord& record, bool fewRuns = false);

// ---- Whole planes, on the calling thread ----------------------------------
// Records: (width / 8) x (height / 8) blocks, or (width / 16) x (height / 16)
// areas, in raster order.

void SearchPlaneMotion(const PlaneView& source, const PlaneView& reference, BlockRecord* blocks);
void AnalysePlaneBlocks(const PlaneView& source, const PlaneView& reference, bool keyFrame,
                        const PlaneRateModel& model, BlockRecord* blocks);
void AnalysePlaneAreas(const PlaneView& source, const PlaneView& reference, bool keyFrame,
                       const PlaneRateModel& model, BlockRecord* areas);

// True when the 8x8 block at (x + dx, y + dy) lies inside the plane and the
// offset is within the motion range (what the search produces).
bool MotionInside(const PlaneView& plane, uint32_t x, uint32_t y, int32_t dx, int32_t dy);

// ---- List reductions (also used by the merge of scaled areas) -------------

// Lower convex hull in the bits-error plane; returns the point count.
uint32_t ConvexHull(BlockCandidate* list, uint32_t count);
// The staircase of a scaled list (keeps points above the convex hull).
uint32_t Staircase(BlockCandidate* list, uint32_t count);
// The same two as walks over the list in its order: the reference forms,
// used above when two candidates share bits and error.
uint32_t ConvexHullInOrder(BlockCandidate* list, uint32_t count);
uint32_t StaircaseInOrder(BlockCandidate* list, uint32_t count);
// Keeps at most `limit` points, first and last included.
uint32_t Thin(BlockCandidate* list, uint32_t count, uint32_t limit);

// ---- Pieces shared with the plane writer -----------------------------------

// Half-resolution values of the 16x16 area at `area` (rows `pitch` apart):
// for each 2x2 group the mean of its two middle values, rounded down.
void ReduceArea(const uint8_t* area, uint32_t pitch, uint8_t reduced[64]);
// Two-colour search over 64 values sorted ascending: the pair (lo, hi) of
// the cheapest split, first on ties; false when there is no split to price
// (all values equal, or only the last one differs). Runs the kernel table's
// search.
bool FindTwoColours(const uint8_t sorted[64], uint8_t* lo, uint8_t* hi);
// Two-colour mapping: each value becomes lo when |v - lo| < |v - hi|, else hi.
void MapTwoColours(const uint8_t values[64], uint8_t lo, uint8_t hi, uint8_t mapped[64]);
// The run scan order with the smallest roughness, first on ties.
uint32_t ChooseRunScan(const uint8_t values[64]);
// Values in scan order replaced by the medians of their runs at tolerance
// `tolerance`; returns the next tolerance (256 when no spread ended a run).
uint32_t RunMedians(const uint8_t scanned[64], uint32_t tolerance, uint8_t medians[64]);
// The run candidates of a 16x16 area (rows 16 apart) with half-resolution
// values `reduced` for one scan: one per tolerance from 0 up, type
// BlockRuns, param scan * 256 + tolerance, bits and error (over the 256
// pixels) as the area analysis prices them. Returns the count (at most 256).
uint32_t RunCandidates(const uint8_t reduced[64], const uint8_t area[256], uint32_t scan, const PlaneRateModel& model,
                       BlockCandidate* out);

}  // namespace zelk::enc

namespace zelk::enc {

// One segment of a run block as the writer codes it: a run of equal values
// (one colour) or a stretch of differing values (one colour each).
struct RunSegment {
  uint8_t start;
  uint8_t length;  // 1..16
  bool repeated;
};

// Cuts values (in scan order) into segments from the start: a run of equal
// values where the next value equals the current one (up to 16), otherwise
// a stretch that ends just before two equal neighbours, after 16 values or
// at the end. When the segments reach exactly 63 pixels the decoder takes
// the last pixel's colour on its own: *lastPixelAlone is then true.
uint32_t CutRunSegments(const uint8_t scanned[64], RunSegment segments[64], bool* lastPixelAlone);

}  // namespace zelk::enc
