#include "encoder/core/enc_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "codec/video/reconstruct.h"
#include "encoder/core/enc_bit_writer.h"
#include "encoder/core/enc_coefficients.h"
#include "encoder/core/enc_kernels.h"
#include "encoder/core/enc_quant.h"

namespace zelk::enc {
namespace {

inline constexpr uint32_t kListRoom = 1024;

struct CandidateList {
  BlockCandidate items[kListRoom];
  uint32_t count = 0;
  void Add(uint32_t bits, uint32_t error, uint32_t param, uint8_t type) {
    if (count < kListRoom) items[count++] = {bits, error, static_cast<uint16_t>(param), type};
  }
  // Adds the candidate only when it has less error than the first one,
  // which the caller puts first as the one with the fewest bits of all
  // (keep, or fill on a key frame). Any other candidate lies above and to
  // the right of it: on no hull, and no twin of a hull point. Leaving them
  // out spares the hull's sort, and the list walks give the same hull (their
  // first pass drops exactly these, keeping the rest in order).
  void AddBelowFirst(uint32_t bits, uint32_t error, uint32_t param, uint8_t type) {
    if (error < items[0].error) Add(bits, error, param, type);
  }
};

// Per quantiser level: the reciprocals of the encoder and the decoder's
// dequantisation multipliers, fetched once.
struct LevelTables {
  const uint32_t* intraReciprocal[16];
  const uint32_t* interReciprocal[16];
  const int32_t* intraQuant[16];
  const int32_t* interQuant[16];
};

const LevelTables& Levels() {
  static const LevelTables tables = [] {
    LevelTables t{};
    for (uint32_t q = 0; q < 16; ++q) {
      t.intraReciprocal[q] = IntraReciprocal(q);
      t.interReciprocal[q] = InterReciprocal(q);
      t.intraQuant[q] = video::IntraQuant(q).data();
      t.interQuant[q] = video::InterQuant(q).data();
    }
    return t;
  }();
  return tables;
}

// The quantiser levels a block's transform candidates are priced at, with
// their tables in the same order.
struct LevelChoice {
  uint32_t count;
  uint8_t level[16];
  const uint32_t* intraReciprocal[16];
  const int32_t* intraQuant[16];
  const uint32_t* interReciprocal[16];
  const int32_t* interQuant[16];
  // The same tables with each two chosen levels side by side
  // (LevelPricing::pairedReciprocals).
  alignas(64) uint32_t pairedIntraReciprocal[8][8][16];
  alignas(64) int32_t pairedIntraQuant[8][8][16];
  alignas(64) uint32_t pairedInterReciprocal[8][8][16];
  alignas(64) int32_t pairedInterQuant[8][8][16];
};

// Entries 2 p and 2 p + 1 of `tables` side by side, row by row.
template <typename T>
void PairLevels(const T* const* tables, uint32_t count, T (*paired)[8][16]) {
  for (uint32_t n = 0; n + 1 < count; n += 2) {
    for (uint32_t j = 0; j < 8; ++j) {
      for (uint32_t i = 0; i < 8; ++i) {
        paired[n / 2][j][i] = tables[n][8 * j + i];
        paired[n / 2][j][8 + i] = tables[n + 1][8 * j + i];
      }
    }
  }
}

// The levels whose bit is set in `mask` (bit q for level q).
LevelChoice ChooseLevels(uint32_t mask) {
  const LevelTables& levels = Levels();
  LevelChoice choice{};
  for (uint32_t q = 0; q < 16; ++q) {
    if (!(mask >> q & 1)) continue;
    const uint32_t n = choice.count++;
    choice.level[n] = static_cast<uint8_t>(q);
    choice.intraReciprocal[n] = levels.intraReciprocal[q];
    choice.intraQuant[n] = levels.intraQuant[q];
    choice.interReciprocal[n] = levels.interReciprocal[q];
    choice.interQuant[n] = levels.interQuant[q];
  }
  PairLevels(choice.intraReciprocal, choice.count, choice.pairedIntraReciprocal);
  PairLevels(choice.intraQuant, choice.count, choice.pairedIntraQuant);
  PairLevels(choice.interReciprocal, choice.count, choice.pairedInterReciprocal);
  PairLevels(choice.interQuant, choice.count, choice.pairedInterQuant);
  return choice;
}

const LevelChoice& AllLevels() {
  static const LevelChoice choice = ChooseLevels(0xFFFF);
  return choice;
}

// Improved decisions: levels 0, 2, ..., 14. Neighbouring levels differ by
// a few percent in size and error, so the hull loses little, and pricing
// takes half the time.
const LevelChoice& EveryOtherLevel() {
  static const LevelChoice choice = ChooseLevels(0x5555);
  return choice;
}

void CopyBlock8(const PlaneView& plane, uint32_t x, uint32_t y, uint8_t* out) {
  for (uint32_t r = 0; r < 8; ++r) std::memcpy(out + 8 * r, plane.At(x, y + r), 8);
}

void CopyArea16(const PlaneView& plane, uint32_t x, uint32_t y, uint8_t* out) {
  for (uint32_t r = 0; r < 16; ++r) std::memcpy(out + 16 * r, plane.At(x, y + r), 16);
}

void Enlarge(const uint8_t values[64], uint8_t out[256]) {
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      const uint8_t v = values[8 * r + c];
      uint8_t* o = out + 32 * r + 2 * c;
      o[0] = o[1] = o[16] = o[17] = v;
    }
  }
}

// Median of sorted[from..to] (inclusive): the middle value, or the mean of
// the two middle values rounded down.
inline uint32_t SortedMedian(const uint8_t* sorted, uint32_t from, uint32_t to) {
  const uint32_t n = to - from + 1;
  if (n & 1) return sorted[from + n / 2];
  return (static_cast<uint32_t>(sorted[from + n / 2 - 1]) + sorted[from + n / 2]) >> 1;
}

}  // namespace

bool FindTwoColours(const uint8_t sorted[64], uint8_t* lo, uint8_t* hi) {
  return EncoderKernels().twoColours(sorted, lo, hi);
}

namespace {


void StoreHull(BlockCandidate* list, uint32_t count, uint32_t overhead, BlockRecord& record) {
  record.hullCount = static_cast<uint8_t>(count);
  for (uint32_t i = 0; i < count; ++i) {
    record.hullTypes[i] = list[i].type;
    record.hullParams[i] = list[i].param;
    record.hullBits[i] = list[i].bits + overhead;
    record.hullErrors[i] = list[i].error;
  }
}

// Sums over the 2x2 pixel group behind each value of an area's
// half-resolution block: the pixels and their squares. The error of the
// enlarged block of values v is sum over groups of 4 v^2 - 2 v S1 + S2.
struct AreaGroups {
  uint32_t pixels[64];
  uint32_t squares[64];
};

void SumAreaGroups(const uint8_t area[256], AreaGroups* groups) {
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      const uint8_t* p = area + 32 * r + 2 * c;
      const uint32_t a = p[0], b = p[1], d = p[16], e = p[17];
      groups->pixels[8 * r + c] = a + b + d + e;
      groups->squares[8 * r + c] = a * a + b * b + d * d + e * e;
    }
  }
}

}  // namespace

uint32_t RunCandidates(const uint8_t reduced[64], const uint8_t area[256], uint32_t scan, const PlaneRateModel& model,
                       BlockCandidate* out) {
  return EncoderKernels().runCandidates(reduced, area, scan, model.runCost(), model.colourCost(), out);
}

bool MotionInside(const PlaneView& plane, uint32_t x, uint32_t y, int32_t dx, int32_t dy) {
  const int64_t left = int64_t{x} + dx, top = int64_t{y} + dy;
  return dx >= -kMotionRange && dx <= kMotionRange && dy >= -kMotionRange && dy <= kMotionRange && left >= 0 &&
         top >= 0 && left + 8 <= plane.width && top + 8 <= plane.height;
}

// ---- Shared pieces ----------------------------------------------------------

void ReduceArea(const uint8_t* area, uint32_t pitch, uint8_t reduced[64]) {
  // The two middle values of four: of the smaller of each pair the larger,
  // and of the larger of each pair the smaller, however the four are
  // paired. Pairing each pixel with the one below it lets the compiler do
  // the row pair with vectors.
  for (uint32_t r = 0; r < 8; ++r) {
    const uint8_t* top = area + static_cast<size_t>(2 * r) * pitch;
    const uint8_t* bottom = top + pitch;
    uint8_t smaller[16], larger[16];
    for (uint32_t c = 0; c < 16; ++c) {
      smaller[c] = top[c] < bottom[c] ? top[c] : bottom[c];
      larger[c] = top[c] < bottom[c] ? bottom[c] : top[c];
    }
    for (uint32_t c = 0; c < 8; ++c) {
      const uint8_t low = smaller[2 * c] > smaller[2 * c + 1] ? smaller[2 * c] : smaller[2 * c + 1];
      const uint8_t high = larger[2 * c] < larger[2 * c + 1] ? larger[2 * c] : larger[2 * c + 1];
      reduced[8 * r + c] = static_cast<uint8_t>((low & high) + ((low ^ high) >> 1));  // (low + high) >> 1
    }
  }
}

void MapTwoColours(const uint8_t values[64], uint8_t lo, uint8_t hi, uint8_t mapped[64]) {
  for (int i = 0; i < 64; ++i) {
    const int v = values[i];
    mapped[i] = std::abs(v - lo) < std::abs(v - hi) ? lo : hi;
  }
}

uint32_t ChooseRunScan(const uint8_t values[64]) {
  uint32_t costs[16];
  EncoderKernels().runScanCosts(values, costs);
  uint32_t best = 0;
  for (uint32_t k = 1; k < 16; ++k) {
    if (costs[k] < costs[best]) best = k;
  }
  return best;
}

uint32_t RunMedians(const uint8_t scanned[64], uint32_t tolerance, uint8_t medians[64]) {
  uint32_t next = 256;
  uint32_t j = 0;
  while (j < 64) {
    uint32_t lo = scanned[j], hi = scanned[j], e = j + 1;
    while (e < 64 && e - j < 16) {
      const uint32_t nlo = std::min<uint32_t>(lo, scanned[e]);
      const uint32_t nhi = std::max<uint32_t>(hi, scanned[e]);
      if (nhi - nlo > tolerance) {
        next = std::min(next, nhi - nlo);
        break;
      }
      lo = nlo;
      hi = nhi;
      ++e;
    }
    // Insertion sort: a run holds at most 16 values.
    uint8_t sorted[16];
    const uint32_t n = e - j;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t v = scanned[j + i];
      uint32_t k = i;
      for (; k > 0 && sorted[k - 1] > v; --k) sorted[k] = sorted[k - 1];
      sorted[k] = v;
    }
    const uint8_t median = static_cast<uint8_t>(SortedMedian(sorted, 0, e - j - 1));
    std::memset(medians + j, median, e - j);
    j = e;
  }
  return next;
}

uint32_t CutRunSegments(const uint8_t v[64], RunSegment segments[64], bool* lastPixelAlone) {
  uint32_t count = 0, covered = 0;
  *lastPixelAlone = false;
  while (covered < 64) {
    if (covered == 63) {
      *lastPixelAlone = true;
      break;
    }
    const uint32_t j = covered;
    uint32_t length;
    bool repeated;
    if (v[j + 1] == v[j]) {
      repeated = true;
      length = 2;
      while (j + length < 64 && length < 16 && v[j + length] == v[j]) ++length;
    } else {
      repeated = false;
      uint32_t e = j + 1;
      while (e < 64 && e - j < 16 && !(e + 1 < 64 && v[e] == v[e + 1])) ++e;
      length = e - j;
    }
    segments[count++] = {static_cast<uint8_t>(j), static_cast<uint8_t>(length), repeated};
    covered += length;
  }
  return count;
}

// ---- Motion search ----------------------------------------------------------

void SearchBlockMotion(const PlaneView& source, const PlaneView& reference, uint32_t column, uint32_t row,
                       const int8_t* guess, BlockRecord& record) {
  const int32_t x = static_cast<int32_t>(column * 8), y = static_cast<int32_t>(row * 8);
  const int32_t w = static_cast<int32_t>(source.width), h = static_cast<int32_t>(source.height);
  uint8_t block[64];
  CopyBlock8(source, column * 8, row * 8, block);
  const int32_t loX = std::max(-kMotionRange, -x), hiX = std::min(kMotionRange, w - x - 8);
  const int32_t loY = std::max(-kMotionRange, -y), hiY = std::min(kMotionRange, h - y - 8);
  const uint32_t count = static_cast<uint32_t>(hiX - loX + 1), first = static_cast<uint32_t>(-loX);
  // The row kernel reads 40 bytes from the leftmost offset of each row. Where
  // that would pass the end of the plane, the search window is copied.
  constexpr uint32_t kWindowPitch = 48;
  uint8_t window[(2 * kMotionRange + 8) * kWindowPitch];
  const uint8_t* top = reference.At(static_cast<uint32_t>(x + loX), static_cast<uint32_t>(y + loY));
  ptrdiff_t pitch = reference.pitch;
  const size_t lastRead = static_cast<size_t>(y + hiY + 7) * reference.pitch + static_cast<size_t>(x + loX) + 39;
  if (lastRead >= static_cast<size_t>(reference.pitch) * reference.height) {
    const uint32_t rows = static_cast<uint32_t>(hiY - loY + 8), used = count + 7;
    for (uint32_t r = 0; r < rows; ++r) {
      std::memcpy(window + r * kWindowPitch, top + r * static_cast<size_t>(pitch), used);
      std::memset(window + r * kWindowPitch + used, 0, kWindowPitch - used);
    }
    top = window;
    pitch = kWindowPitch;
  }
  // Visiting order: dy = 0 upward to the top limit, then the negatives from
  // the lowest; within a row dx likewise (the kernel's order from `first`).
  // The answer is the first visited offset of the smallest SAD. The search
  // starts from a guess (the block's offset in the previous frame, else no
  // motion), so that rows whose first four rows of SADs already reach the
  // best so far can be passed over (fullSearch, enc_kernels.h).
  const EncoderKernelTable& k = EncoderKernels();
  auto stepOf = [&](int32_t dy) { return dy >= 0 ? dy : hiY + 1 + (dy - loY); };
  int32_t guessX = 0, guessY = 0;
  if (guess != nullptr && guess[0] >= loX && guess[0] <= hiX && guess[1] >= loY && guess[1] <= hiY) {
    guessX = guess[0];
    guessY = guess[1];
  }
  MotionBest best{k.sad8x8(block, top + (guessY - loY) * pitch + (guessX - loX), pitch, UINT32_MAX), guessX, guessY,
                  stepOf(guessY)};
  k.fullSearch({block, top, pitch, count, first, loX, loY, hiY}, &best);
  record.motionX = static_cast<int8_t>(best.x);
  record.motionY = static_cast<int8_t>(best.y);
}

uint32_t SearchBlockMotionAround(const PlaneView& source, const PlaneView& reference, uint32_t column, uint32_t row,
                                 const int8_t (*starts)[2], uint32_t startCount, BlockRecord& record) {
  const EncoderKernelTable& k = EncoderKernels();
  const uint32_t x = column * 8, y = row * 8;
  uint8_t block[64];
  CopyBlock8(source, x, y, block);
  auto sadAt = [&](int32_t dx, int32_t dy) {
    return k.sad8x8(block, reference.At(x + dx, y + dy), reference.pitch, UINT32_MAX);
  };
  int32_t bestX = 0, bestY = 0;
  uint32_t best = sadAt(0, 0);
  for (uint32_t i = 0; i < startCount; ++i) {
    const int32_t dx = starts[i][0], dy = starts[i][1];
    if ((dx == bestX && dy == bestY) || !MotionInside(source, x, y, dx, dy)) continue;
    const uint32_t sad = sadAt(dx, dy);
    if (sad < best) {
      best = sad;
      bestX = dx;
      bestY = dy;
    }
  }
  // Steps of a +-2 window from the best start, while the window finds a
  // smaller SAD away from its centre.
  for (int step = 0; step < 4 && best != 0; ++step) {
    const int32_t left = static_cast<int32_t>(x) + bestX - 2, top = static_cast<int32_t>(y) + bestY - 2;
    uint32_t sads[25];
    const bool whole = left >= 0 && top >= 0 && left + 16 <= static_cast<int32_t>(reference.width) &&
                       top + 12 <= static_cast<int32_t>(reference.height) &&
                       MotionInside(source, x, y, bestX - 2, bestY - 2) && MotionInside(source, x, y, bestX + 2, bestY + 2);
    if (whole) {
      k.sadWindow5x5(block, reference.At(static_cast<uint32_t>(left), static_cast<uint32_t>(top)), reference.pitch, sads);
    } else {
      for (int32_t wy = 0; wy < 5; ++wy) {
        for (int32_t wx = 0; wx < 5; ++wx) {
          const int32_t dx = bestX + wx - 2, dy = bestY + wy - 2;
          sads[5 * wy + wx] = MotionInside(source, x, y, dx, dy) ? sadAt(dx, dy) : UINT32_MAX;
        }
      }
    }
    int32_t moveX = 0, moveY = 0;
    for (int32_t wy = 0; wy < 5; ++wy) {
      for (int32_t wx = 0; wx < 5; ++wx) {
        if (sads[5 * wy + wx] < best) {
          best = sads[5 * wy + wx];
          moveX = wx - 2;
          moveY = wy - 2;
        }
      }
    }
    if (moveX == 0 && moveY == 0) break;
    bestX += moveX;
    bestY += moveY;
  }
  record.motionX = static_cast<int8_t>(bestX);
  record.motionY = static_cast<int8_t>(bestY);
  return best;
}

void SmoothPlaneMotion(const PlaneView& source, const PlaneView& reference, uint32_t tolerance,
                       BlockRecord* blocks) {
  const EncoderKernelTable& k = EncoderKernels();
  const uint32_t across = source.width / 8, down = source.height / 8;
  // The offset most blocks found: on a pan, the picture's own motion.
  int32_t commonX, commonY;
  MostFrequentOffset(
      size_t{across} * down, [&](size_t i) { return std::pair<int32_t, int32_t>(blocks[i].motionX, blocks[i].motionY); },
      &commonX, &commonY);
  uint8_t block[64];
  for (uint32_t row = 0; row < down; ++row) {
    BlockRecord* line = blocks + row * across;
    // The vertical offset most blocks of the row found: under a zoom or a
    // tilt it is the row's own, and the vertical list can still take the
    // one-value form.
    uint32_t rowVotes[2 * kMotionRange + 1] = {};
    for (uint32_t column = 0; column < across; ++column) ++rowVotes[line[column].motionY + kMotionRange];
    const int32_t rowY = static_cast<int32_t>(std::max_element(rowVotes, rowVotes + 2 * kMotionRange + 1) - rowVotes) -
                         kMotionRange;
    for (uint32_t column = 0; column < across; ++column) {
      BlockRecord& record = line[column];
      if (record.motionX == commonX && record.motionY == commonY) continue;
      const uint32_t x = column * 8, y = row * 8;
      CopyBlock8(source, x, y, block);
      const uint32_t own = k.sad8x8(block, reference.At(x + record.motionX, y + record.motionY), reference.pitch, UINT32_MAX);
      const uint32_t allowed = own + tolerance + own / 8;
      const int32_t choices[2][2] = {{commonX, commonY}, {record.motionX, rowY}};
      for (const auto& c : choices) {
        if ((c[0] == record.motionX && c[1] == record.motionY) || !MotionInside(source, x, y, c[0], c[1])) continue;
        if (k.sad8x8(block, reference.At(x + c[0], y + c[1]), reference.pitch, UINT32_MAX) <= allowed) {
          record.motionX = static_cast<int8_t>(c[0]);
          record.motionY = static_cast<int8_t>(c[1]);
          break;
        }
      }
    }
  }
}

void AgreeRowMotion(const PlaneView& source, const PlaneView& reference, uint32_t tolerance, BlockRecord* blocks) {
  const EncoderKernelTable& k = EncoderKernels();
  const uint32_t across = source.width / 8, down = source.height / 8;
  constexpr int32_t kSpan = 2 * kMotionRange + 1;
  // A block that cannot take the row's offset at all counts as this much
  // SAD (its analysis then offers no motion coding).
  constexpr uint32_t kOutside = 64 * 64;
  // Blocks without motion that match the reference this well will be kept
  // and take no offset: they neither count nor change.
  constexpr uint32_t kStillBelow = 64;
  std::vector<uint8_t> sourceBlocks(static_cast<size_t>(across) * 64);
  std::vector<uint32_t> sads(across), trial(across);
  std::vector<uint8_t> still(across);
  for (uint32_t row = 0; row < down; ++row) {
    BlockRecord* line = blocks + row * across;
    const uint32_t y = row * 8;
    auto sadAt = [&](uint32_t column, int32_t dx, int32_t dy) {
      return k.sad8x8(&sourceBlocks[column * 64], reference.At(column * 8 + dx, y + dy), reference.pitch, UINT32_MAX);
    };
    for (uint32_t column = 0; column < across; ++column) {
      CopyBlock8(source, column * 8, y, &sourceBlocks[column * 64]);
      const BlockRecord& r = line[column];
      sads[column] = MotionInside(source, column * 8, y, r.motionX, r.motionY) ? sadAt(column, r.motionX, r.motionY)
                                                                                : kOutside;
      still[column] = r.motionX == 0 && r.motionY == 0 && sads[column] < kStillBelow;
    }
    // The vertical offset first (one value a row fits a tilt or a zoom as
    // well as a pan), then the horizontal one.
    for (int vertical = 1; vertical >= 0; --vertical) {
      uint32_t votes[kSpan] = {}, moving = 0;
      for (uint32_t column = 0; column < across; ++column) {
        ++votes[(vertical ? line[column].motionY : line[column].motionX) + kMotionRange];
        moving += !still[column];
      }
      if (moving == 0) break;
      const int32_t agreed = static_cast<int32_t>(std::max_element(votes, votes + kSpan) - votes) - kMotionRange;
      uint64_t added = 0;
      for (uint32_t column = 0; column < across; ++column) {
        const BlockRecord& r = line[column];
        if (still[column]) continue;
        const int32_t dx = vertical ? r.motionX : agreed, dy = vertical ? agreed : r.motionY;
        trial[column] = sads[column];
        if (dx == r.motionX && dy == r.motionY) continue;
        trial[column] = MotionInside(source, column * 8, y, dx, dy) ? sadAt(column, dx, dy) : kOutside;
        if (trial[column] > sads[column]) added += trial[column] - sads[column];
      }
      if (added > uint64_t{tolerance} * moving) continue;
      for (uint32_t column = 0; column < across; ++column) {
        BlockRecord& r = line[column];
        if (still[column]) continue;
        (vertical ? r.motionY : r.motionX) = static_cast<int8_t>(agreed);
        sads[column] = trial[column];
      }
    }
    // Where the row's moving blocks agree on an offset of one list, the
    // still blocks take that value too: they are kept as they are, and a
    // motion coding of theirs then does not split the row's one-value list.
    for (int vertical = 0; vertical < 2; ++vertical) {
      int32_t value = 0;
      bool agreed = true, any = false;
      for (uint32_t column = 0; column < across && agreed; ++column) {
        if (still[column]) continue;
        const int32_t v = vertical ? line[column].motionY : line[column].motionX;
        agreed = !any || v == value;
        value = v;
        any = true;
      }
      if (!agreed || !any) continue;
      for (uint32_t column = 0; column < across; ++column) {
        if (still[column]) (vertical ? line[column].motionY : line[column].motionX) = static_cast<int8_t>(value);
      }
    }
  }
}

void PriceRowMotion(const PlaneView& source, const BlockRecord* blocks, uint32_t* rowPrices) {
  const uint32_t across = source.width / 8, down = source.height / 8;
  // Offsets of the rows that do not agree, per list: their magnitudes'
  // entropy and a sign bit is what each such offset costs, plus what the
  // plane's code loses against the entropy. An offset of a one-value row
  // takes a share of its refill's few bits.
  constexpr uint32_t kCodeOverhead = 96;
  constexpr uint32_t kOneValueShare = 64;
  uint32_t histogram[2][kMotionRange + 1] = {};
  std::vector<uint8_t> uniform(static_cast<size_t>(down) * 2);
  for (uint32_t row = 0; row < down; ++row) {
    const BlockRecord* line = blocks + row * across;
    for (int list = 0; list < 2; ++list) {
      const int8_t first = list ? line[0].motionY : line[0].motionX;
      bool same = true;
      for (uint32_t column = 1; column < across && same; ++column) {
        same = (list ? line[column].motionY : line[column].motionX) == first;
      }
      uniform[2 * row + list] = same;
      if (same) continue;
      for (uint32_t column = 0; column < across; ++column) {
        const int32_t m = list ? line[column].motionY : line[column].motionX;
        ++histogram[list][m < 0 ? -m : m];
      }
    }
  }
  uint32_t listPrice[2];
  for (int list = 0; list < 2; ++list) {
    uint64_t total = 0;
    for (uint32_t m = 0; m <= kMotionRange; ++m) total += histogram[list][m];
    double bits = 0;
    for (uint32_t m = 0; m <= kMotionRange; ++m) {
      if (histogram[list][m] == 0) continue;
      const double p = static_cast<double>(histogram[list][m]) / static_cast<double>(total);
      bits += p * (-std::log2(p) + (m != 0 ? 1.0 : 0.0));
    }
    listPrice[list] = static_cast<uint32_t>(256.0 * bits) + kCodeOverhead;
  }
  for (uint32_t row = 0; row < down; ++row) {
    rowPrices[row] = (uniform[2 * row] ? kOneValueShare : listPrice[0]) +
                     (uniform[2 * row + 1] ? kOneValueShare : listPrice[1]);
  }
}

// ---- 8x8 blocks -------------------------------------------------------------

void AnalyseBlock(const PlaneView& source, const PlaneView& reference, uint32_t column, uint32_t row, bool keyFrame,
                  const PlaneRateModel& model, BlockRecord& record, bool improved, uint32_t motionPrice,
                  uint32_t copiedBelow) {
  const uint32_t motionCost = motionPrice != kModelMotionPrice ? motionPrice : model.motionCost();
  // Quantisation is the encoder's; the transform candidates' errors come
  // from the decoder's dequantisation and inverse transform (priceLevels).
  const EncoderKernelTable& k = EncoderKernels();
  const uint32_t x = column * 8, y = row * 8;
  uint8_t s[64], sorted[64];
  CopyBlock8(source, x, y, s);
  static thread_local CandidateList list;
  list.count = 0;
  auto finish = [&] {
    const uint32_t n = Thin(list.items, ConvexHull(list.items, list.count), kBlockHullMax);
    StoreHull(list.items, n, model.typeCost(), record);
  };

  uint8_t moved[64];
  bool motionUsable = !keyFrame;
  if (!keyFrame) {
    uint8_t previous[64];
    CopyBlock8(reference, x, y, previous);
    const uint32_t error = k.ssd(previous, s, 64);
    list.Add(0, error, 0, video::kBlockKeep);
    if (error == 0) return finish();
    int32_t mx = record.motionX, my = record.motionY;
    if (!MotionInside(source, x, y, mx, my)) {
      // The improved decisions may give a block its row's offset even
      // where that leaves the plane: the block then has no motion coding.
      motionUsable = !improved;
      mx = my = 0;
    }
    CopyBlock8(reference, static_cast<uint32_t>(static_cast<int32_t>(x) + mx),
               static_cast<uint32_t>(static_cast<int32_t>(y) + my), moved);
  }

  // A block that its copy already matches this well is not coded afresh
  // (fill, two colours, intra) in the end, and those are most of its
  // analysis.
  const bool copied = motionUsable && copiedBelow != 0 &&
                      std::min(list.items[0].error, k.ssd(moved, s, 64)) <= copiedBelow;
  int16_t input[64];
  int32_t transformed[64];
  LevelPrices prices;
  // (Key frames are priced at every level: one frame in hundreds, and every
  // later frame builds on its picture.)
  const LevelChoice& choice = improved && !keyFrame ? EveryOtherLevel() : AllLevels();
  if (!copied) {
    k.sort64(s, sorted);
    const uint8_t fill = static_cast<uint8_t>((sorted[31] + sorted[32]) >> 1);
    const uint32_t fillError = k.twoLevelError(s, 64, fill, fill);
    if (list.count == 0) {
      list.Add(model.colourCost(), fillError, fill, video::kBlockSolid);
    } else {
      list.AddBelowFirst(model.colourCost(), fillError, fill, video::kBlockSolid);
    }
    if (fillError == 0) return finish();

    uint8_t lo, hi;
    if (FindTwoColours(sorted, &lo, &hi)) {
      // Each pixel takes the nearer colour (hi on ties): its error is the
      // smaller distance.
      list.AddBelowFirst(model.patternMaskCost() + 2 * model.colourCost(), k.twoLevelError(s, 64, lo, hi),
                         lo + 256u * hi, video::kBlockTwoTone);
    }

    // Levels from 0 up: intra stops before the first level that leaves no
    // AC value, inter after pricing it.
    for (int i = 0; i < 64; ++i) input[i] = s[i];
    k.forwardTransform(input, transformed);
    const uint32_t intraLevels =
        k.priceLevels({transformed, choice.intraReciprocal, choice.intraQuant, 0, kIntraDcLimit, false, nullptr, s,
                       nullptr, 0, choice.count, choice.pairedIntraReciprocal[0][0], choice.pairedIntraQuant[0][0]},
                      &prices);
    for (uint32_t n = 0; n < intraLevels; ++n) {
      list.AddBelowFirst(model.intraExtraCost() + 256 * prices.bits[n] + 1024, prices.errors[n], choice.level[n],
                         video::kBlockIntra);
    }
  }

  if (motionUsable) {
    for (int i = 0; i < 64; ++i) input[i] = static_cast<int16_t>(s[i] - moved[i]);
    k.forwardTransform(input, transformed);
    // The first inter DC element is a 10-bit magnitude.
    const uint32_t interLevels =
        k.priceLevels({transformed, choice.interReciprocal, choice.interQuant, -kInterDcLimit, kInterDcLimit, true,
                       moved, s, nullptr, 0, choice.count, choice.pairedInterReciprocal[0][0],
                       choice.pairedInterQuant[0][0]},
                      &prices);
    for (uint32_t n = 0; n < interLevels; ++n) {
      list.AddBelowFirst(model.interExtraCost() + motionCost + 256 * prices.bits[n] + 1024, prices.errors[n],
                         choice.level[n], video::kBlockInter);
    }
    list.AddBelowFirst(motionCost, k.ssd(moved, s, 64), 0, video::kBlockMove);
  }

  list.AddBelowFirst(64 * model.colourCost(), 0, 0, video::kBlockLiteral);
  finish();
}

// ---- 16x16 areas --------------------------------------------------------------

void AnalyseArea(const PlaneView& source, const PlaneView& reference, uint32_t column, uint32_t row, bool keyFrame,
                 const PlaneRateModel& model, BlockRecord& record, bool fewRuns) {
  const EncoderKernelTable& k = EncoderKernels();
  const uint32_t x = column * 16, y = row * 16;
  uint8_t area[256], big[256], r[64], t[64], work[64];
  CopyArea16(source, x, y, area);
  ReduceArea(area, 16, r);
  if (!keyFrame) {  // (before any other work: still areas of a delta frame end here)
    uint8_t previous[256];
    CopyArea16(reference, x, y, previous);
    Enlarge(r, big);
    if (std::memcmp(big, previous, 256) == 0) {
      record.hullCount = 0;
      return;
    }
  }
  // Errors of enlarged values come from the area's group sums.
  int16_t doubleSums[64];
  uint32_t squares = 0;
  {
    AreaGroups groups;
    SumAreaGroups(area, &groups);
    for (int i = 0; i < 64; ++i) {
      doubleSums[i] = static_cast<int16_t>(2 * groups.pixels[i]);
      squares += groups.squares[i];
    }
  }
  auto enlargedError = [&](const uint8_t* enlarged) { return k.groupError(enlarged, doubleSums, squares); };
  static thread_local CandidateList list;
  list.count = 0;
  auto finish = [&] {
    const uint32_t n = Thin(list.items, Staircase(list.items, list.count), kAreaHullMax);
    StoreHull(list.items, n, 2 * model.typeCost() + model.subTypeCost(), record);
  };

  const uint8_t fill = k.middleOf256(area);
  const uint32_t fillError = k.twoLevelError(area, 256, fill, fill);
  list.Add(model.colourCost(), fillError, fill, video::kBlockSolid);
  if (fillError == 0) return finish();

  k.sort64(r, t);
  uint8_t lo, hi;
  if (FindTwoColours(t, &lo, &hi)) {
    MapTwoColours(r, lo, hi, work);
    list.Add(model.patternMaskCost() + 2 * model.colourCost(), enlargedError(work), lo + 256u * hi,
             video::kBlockTwoTone);
  }

  // Run blocks pay off on areas of a few flat colours; pricing them on a
  // busy area takes a fifth of the analysis and they are next to never
  // chosen there, so the improved decisions leave them to the former.
  uint32_t distinct = 1;
  for (int i = 1; i < 64; ++i) distinct += t[i] != t[i - 1];
  if (!fewRuns || distinct <= kRunAreaMostValues) {
    static thread_local CandidateList runs;
    runs.count = RunCandidates(r, area, ChooseRunScan(r), model, runs.items);
    const uint32_t n = Staircase(runs.items, runs.count);
    for (uint32_t i = 0; i < n; ++i) list.Add(runs.items[i].bits, runs.items[i].error, runs.items[i].param,
                                              runs.items[i].type);
  }

  int16_t input[64];
  int32_t transformed[64];
  for (int i = 0; i < 64; ++i) input[i] = r[i];
  k.forwardTransform(input, transformed);
  LevelPrices prices;
  const LevelChoice& choice = fewRuns ? EveryOtherLevel() : AllLevels();
  const uint32_t intraLevels =
      k.priceLevels({transformed, choice.intraReciprocal, choice.intraQuant, 0, kIntraDcLimit, false, nullptr, nullptr,
                     doubleSums, squares, choice.count, choice.pairedIntraReciprocal[0][0],
                     choice.pairedIntraQuant[0][0]},
                    &prices);
  for (uint32_t n = 0; n < intraLevels; ++n) {
    list.Add(model.intraExtraCost() + 256 * prices.bits[n] + 1024, prices.errors[n], choice.level[n],
             video::kBlockIntra);
  }

  list.Add(64 * model.colourCost(), enlargedError(r), 0, video::kBlockLiteral);
  finish();
}

// ---- Whole planes -------------------------------------------------------------

void SearchPlaneMotion(const PlaneView& source, const PlaneView& reference, BlockRecord* blocks) {
  const uint32_t columns = source.width / 8, rows = source.height / 8;
  for (uint32_t row = 0; row < rows; ++row) {
    for (uint32_t column = 0; column < columns; ++column) {
      SearchBlockMotion(source, reference, column, row, nullptr, blocks[row * columns + column]);
    }
  }
}

void AnalysePlaneBlocks(const PlaneView& source, const PlaneView& reference, bool keyFrame,
                        const PlaneRateModel& model, BlockRecord* blocks) {
  const uint32_t columns = source.width / 8, rows = source.height / 8;
  for (uint32_t row = 0; row < rows; ++row) {
    for (uint32_t column = 0; column < columns; ++column) {
      AnalyseBlock(source, reference, column, row, keyFrame, model, blocks[row * columns + column]);
    }
  }
}

void AnalysePlaneAreas(const PlaneView& source, const PlaneView& reference, bool keyFrame,
                       const PlaneRateModel& model, BlockRecord* areas) {
  const uint32_t columns = source.width / 16, rows = source.height / 16;
  for (uint32_t row = 0; row < rows; ++row) {
    for (uint32_t column = 0; column < columns; ++column) {
      AnalyseArea(source, reference, column, row, keyFrame, model, areas[row * columns + column]);
    }
  }
}

}  // namespace zelk::enc
