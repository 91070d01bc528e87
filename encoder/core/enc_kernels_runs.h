#pragma once
// The run candidates of a scaled area (RunCandidates in enc_analysis.h) as
// a template over how the middle ranks of a run are picked, so that the
// kernel files can build it with bit-deposit instructions. Everything here
// is in an unnamed namespace: each file that includes it gets its own copy,
// compiled with its own instruction set, and no copy can stand in for
// another at link time.

#include <cstdint>
#include <cstring>

#include "codec/video/reconstruct.h"
#include "encoder/core/enc_analysis.h"
#include "encoder/core/enc_kernels.h"

namespace zelk::enc {
namespace {

// The median of a run from its set of ranks `m` (n bits set, n >= 1): the
// ((n - 1) / 2)-th set rank's value, for an even n the mean with the next
// one rounded down. The plain form clears the lower bits one by one.
struct RanksByClearing {
  static uint32_t Median(uint64_t m, uint32_t n, const uint8_t* byRank) {
    for (uint32_t k = (n - 1) / 2; k > 0; --k) m &= m - 1;
    const uint32_t lower = byRank[__builtin_ctzll(m)];
    if (n & 1) return lower;
    return (lower + byRank[__builtin_ctzll(m & (m - 1))]) >> 1;
  }
};

// 256 where k + 1 values from j would pass the end of the 64.
struct PastTheEnd {
  uint16_t mark[16][64];
};
constexpr PastTheEnd MakePastTheEnd() {
  PastTheEnd t{};
  for (uint32_t k = 0; k < 16; ++k) {
    for (uint32_t j = 0; j < 64; ++j) t.mark[k][j] = j + k >= 64 ? 256 : 0;
  }
  return t;
}
constexpr PastTheEnd kPastTheEnd = MakePastTheEnd();

// The spreads (largest - smallest) of the runs from each start, and the
// length of the run from j at a tolerance: as long as its spread stays
// within it, at most 16 values. Cut(j, n) is the spread that ends a run of
// n values from j, 256 or more when it stops at 16 values or the end. The
// plain form keeps the spreads by length, so that they are built with
// vectors over the starts.
struct SpreadsByLength {
  // at[k][j]: the spread of the k + 1 values from j; 256 or more where they
  // would pass the end or k = 16.
  uint16_t at[17][64];
  void Build(const uint8_t scanned[64]) {
    uint8_t padded[80] = {}, largest[64], smallest[64];
    std::memcpy(padded, scanned, 64);
    std::memcpy(largest, scanned, 64);
    std::memcpy(smallest, scanned, 64);
    for (uint32_t j = 0; j < 64; ++j) at[0][j] = 0;
    for (uint32_t k = 1; k < 16; ++k) {
      for (uint32_t j = 0; j < 64; ++j) {
        // Plain comparisons rather than std::max and std::min, whose
        // out-of-line copies would be shared with the other files.
        largest[j] = padded[j + k] > largest[j] ? padded[j + k] : largest[j];
        smallest[j] = padded[j + k] < smallest[j] ? padded[j + k] : smallest[j];
        at[k][j] = static_cast<uint16_t>((largest[j] - smallest[j]) | kPastTheEnd.mark[k][j]);
      }
    }
    for (uint32_t j = 0; j < 64; ++j) at[16][j] = 256;
  }
  uint32_t Length(uint32_t j, uint32_t tolerance) const {
    // The spreads rise with the length, so the run's length is one more
    // than the number of them within the tolerance (the first is 0): sixteen
    // independent loads, where a search by halves would chain four.
    uint32_t n = 1;
    for (uint32_t k = 1; k < 16; ++k) n += at[k][j] <= tolerance;
    return n;
  }
  uint32_t Cut(uint32_t j, uint32_t n) const { return at[n][j]; }
};

template <class Ranks, class Spreads = SpreadsByLength>
uint32_t RunCandidatesWith(const uint8_t reduced[64], const uint8_t area[256], uint32_t scan, uint32_t runCost,
                           uint32_t colourCostOfModel, BlockCandidate* out) {
  const uint8_t* order = video::kRunScanTable[scan & 15];
  uint8_t scanned[64];
  // The sums over each value's 2x2 pixel group (raster order of the 64),
  // row pair by row pair: the two rows' columns first, then column pairs.
  uint16_t groupPixels[64];
  int32_t groupSquares[64];
  for (uint32_t r = 0; r < 8; ++r) {
    const uint8_t* top = area + 32 * r;
    const uint8_t* bottom = top + 16;
    uint16_t column[16];
    int32_t columnSquares[16];
    for (uint32_t c = 0; c < 16; ++c) {
      column[c] = static_cast<uint16_t>(top[c] + bottom[c]);
      columnSquares[c] = top[c] * top[c] + bottom[c] * bottom[c];
    }
    for (uint32_t c = 0; c < 8; ++c) {
      groupPixels[8 * r + c] = static_cast<uint16_t>(column[2 * c] + column[2 * c + 1]);
      groupSquares[8 * r + c] = columnSquares[2 * c] + columnSquares[2 * c + 1];
    }
  }
  // Prefix sums in scan order, so that the error of a run is O(1).
  int32_t pixelSum[65], squareSum[65];
  {
    int32_t pixels = 0, squares = 0;
    pixelSum[0] = squareSum[0] = 0;
    for (uint32_t j = 0; j < 64; j += 8) {
      for (uint32_t k = j; k < j + 8; ++k) {
        const uint32_t at = order[k];
        scanned[k] = reduced[at];
        pixels += groupPixels[at];
        squares += groupSquares[at];
        pixelSum[k + 1] = pixels;
        squareSum[k + 1] = squares;
      }
    }
  }
  // Each value's rank among the 64 (ties in scan order) and the values in
  // rank order: a run's values are then a set of ranks, one bit each, and
  // its middle values are found by counting set bits. ranksBefore[p] has
  // the rank bits of the values before position p, so the run of n values
  // from j holds ranksBefore[j + n] ^ ranksBefore[j] (the bits all differ).
  uint8_t byRank[64], nextRank[256];
  EncoderKernels().sort64(scanned, byRank);
  for (uint32_t i = 64; i > 0; i -= 8) {  // the first rank of each value
    for (uint32_t k = i; k-- > i - 8;) nextRank[byRank[k]] = static_cast<uint8_t>(k);
  }
  uint64_t ranksBefore[65];
  {
    uint64_t ranks = 0;
    ranksBefore[0] = 0;
    for (uint32_t j = 0; j < 64; j += 8) {
      for (uint32_t k = j; k < j + 8; ++k) {
        ranks |= uint64_t{1} << nextRank[scanned[k]]++;
        ranksBefore[k + 1] = ranks;
      }
    }
  }
  Spreads spreads;
  spreads.Build(scanned);
  // The run starting at j, as far as the tolerance has lengthened it: its
  // length (0 before its first use), the spread that ends it (256 or more
  // when it stops at 16 values or the end), median and error. Runs only ever
  // grow as the tolerance rises, so each start's length moves forward.
  uint8_t runLength[64] = {}, runMedian[64];
  uint16_t runCut[64] = {};
  int32_t runError[64];
  auto grow = [&](uint32_t j, uint32_t tolerance) {
    const uint32_t n = spreads.Length(j, tolerance);
    runCut[j] = static_cast<uint16_t>(spreads.Cut(j, n));
    runLength[j] = static_cast<uint8_t>(n);
    // The lower middle value is the ((n - 1) / 2)-th set rank; for an even
    // length the mean with the next one, rounded down.
    const uint32_t median = Ranks::Median(ranksBefore[j + n] ^ ranksBefore[j], n, byRank);
    const int32_t mi = static_cast<int32_t>(median);
    runMedian[j] = static_cast<uint8_t>(median);
    runError[j] = 4 * mi * mi * static_cast<int32_t>(n) - 2 * mi * (pixelSum[j + n] - pixelSum[j]) +
                  (squareSum[j + n] - squareSum[j]);
  };
  const uint32_t segmentCost = 256 + runCost, colourCost = colourCostOfModel;
  // The walk over the runs at one tolerance. Runs as RunMedians cuts them;
  // runs of equal medians side by side form one stretch of equal values, and
  // the stretches are cut into segments as CutRunSegments cuts the values:
  // repeated segments (one colour) of up to 16 where a value repeats, else
  // segments of differing values (a colour each) that stop before two equal
  // neighbours or at 16; a segment that would start at the last pixel is the
  // lone last pixel instead. `open` counts the differing values of the
  // segment not yet closed; `value` and `length` are the current stretch;
  // `next` is the smallest spread that ended a run so far.
  struct Walk {
    uint32_t j, next, segments, colours, covered, open, value, length;
    int32_t error;
  };
  // The next tolerance is that smallest spread. Every run before the first
  // run it ended keeps its length at the next tolerance, so the next walk
  // starts from the state this one had on reaching that run. The walk keeps
  // its state on reaching each run whose spread is below all before it: the
  // last kept is where the next walk starts, and those before it stay true
  // for the walks after (their runs are unchanged until then).
  Walk lows[64];
  uint32_t lowCount = 0, count = 0, tolerance = 0;
  for (;;) {
    const Walk from = lowCount > 0 ? lows[--lowCount] : Walk{0, 256, 0, 0, 0, 0, 256, 0, 0};
    uint32_t j = from.j, next = from.next, segments = from.segments, colours = from.colours;
    uint32_t covered = from.covered, open = from.open, value = from.value, length = from.length;
    int32_t error = from.error;
    auto single = [&] {  // one pixel that does not equal the next
      if (open > 0 && open < 16) {
        ++open;
      } else {
        if (open > 0) {
          ++segments;
          colours += open;
          open = 0;
        }
        if (covered == 63) {
          ++colours;  // the lone last pixel
        } else {
          open = 1;
        }
      }
      ++covered;
    };
    auto stretch = [&](uint32_t size) {
      if (size == 1) return single();
      if (open > 0) {
        ++segments;
        colours += open;
        open = 0;
      }
      if (size <= 16) {  // one repeated segment (the usual case: one run)
        ++segments;
        ++colours;
        covered += size;
        return;
      }
      const uint32_t repeats = size / 16 + ((size % 16) >= 2);  // 16, ..., the rest when 2 or more
      segments += repeats;
      colours += repeats;
      covered += size;
      if (size % 16 == 1) {  // a single pixel is left over
        --covered;
        single();
      }
    };
    while (j < 64) {
      if (tolerance >= runCut[j]) grow(j, tolerance);  // also a start's first use (cut 0)
      if (runCut[j] < next) {
        lows[lowCount++] = {j, next, segments, colours, covered, open, value, length, error};
        next = runCut[j];
      }
      const uint32_t n = runLength[j], median = runMedian[j];
      error += runError[j];
      if (median == value) {
        length += n;
      } else {
        if (length) stretch(length);
        value = median;
        length = n;
      }
      j += n;
    }
    stretch(length);
    if (open > 0) {
      ++segments;
      colours += open;
    }
    out[count++] = {1024 + segments * segmentCost + colours * colourCost, static_cast<uint32_t>(error),
                    static_cast<uint16_t>(scan * 256 + tolerance), video::kBlockRuns};
    if (next >= 256) break;  // no spread ended a run
    tolerance = next;
  }
  return count;
}

}  // namespace
}  // namespace zelk::enc
