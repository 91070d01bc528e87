// Reductions of candidate lists: the lower convex hull (8x8 blocks and
// merged lists), the staircase (scaled lists) and thinning.
#include <algorithm>
#include <cstdint>

#include "encoder/core/enc_analysis.h"
#include "encoder/core/enc_kernels.h"

namespace zelk::enc {
namespace {

// Fewest bits first, then smaller error.
inline bool CheaperThan(const BlockCandidate& a, const BlockCandidate& b) {
  return a.bits < b.bits || (a.bits == b.bits && a.error < b.error);
}

}  // namespace

// ---- Reductions -------------------------------------------------------------

// The reductions as list walks: each step scans the candidates still in
// play, keeping their order except for the swap that brings the chosen one
// forward. Between candidates of equal bits and error the choice depends on
// that order, so these are the definitions; the sorted forms below fall
// back to them when a point they would take has such a twin.
uint32_t ConvexHullInOrder(BlockCandidate* list, uint32_t count) {
  if (count == 0) return 0;
  uint32_t first = 0;
  uint32_t smallestError = list[0].error;
  for (uint32_t i = 1; i < count; ++i) {
    if (CheaperThan(list[i], list[first])) first = i;
    smallestError = std::min(smallestError, list[i].error);
  }
  std::swap(list[0], list[first]);
  uint32_t hull = 1;       // list[0 .. hull) are the points so far
  uint32_t remaining = count;  // list[hull .. remaining) are still in play
  while (list[hull - 1].error > smallestError && hull < remaining) {
    const BlockCandidate current = list[hull - 1];
    uint32_t kept = hull;
    int32_t best = -1;
    for (uint32_t i = hull; i < remaining; ++i) {
      const BlockCandidate c = list[i];
      if (c.bits <= current.bits || c.error >= current.error) continue;  // dropped
      list[kept] = c;
      if (best < 0) {
        best = static_cast<int32_t>(kept);
      } else {
        // Larger error decrease per extra bit wins; ties go to fewer extra bits.
        const BlockCandidate& b = list[best];
        const uint64_t lhs = uint64_t{current.error - c.error} * (b.bits - current.bits);
        const uint64_t rhs = uint64_t{current.error - b.error} * (c.bits - current.bits);
        if (lhs > rhs || (lhs == rhs && c.bits < b.bits)) best = static_cast<int32_t>(kept);
      }
      ++kept;
    }
    remaining = kept;
    if (best < 0) break;
    std::swap(list[hull], list[best]);
    ++hull;
  }
  return hull;
}

uint32_t StaircaseInOrder(BlockCandidate* list, uint32_t count) {
  if (count == 0) return 0;
  uint32_t first = 0;
  for (uint32_t i = 1; i < count; ++i) {
    if (CheaperThan(list[i], list[first])) first = i;
  }
  std::swap(list[0], list[first]);
  uint32_t steps = 1, remaining = count;
  while (list[steps - 1].error > 0 && steps < remaining) {
    const BlockCandidate current = list[steps - 1];
    uint32_t kept = steps;
    int32_t best = -1;
    for (uint32_t i = steps; i < remaining; ++i) {
      const BlockCandidate c = list[i];
      if (c.bits <= current.bits || c.error >= current.error) continue;
      list[kept] = c;
      if (best < 0 || CheaperThan(c, list[best])) best = static_cast<int32_t>(kept);
      ++kept;
    }
    remaining = kept;
    if (best < 0) break;
    std::swap(list[steps], list[best]);
    ++steps;
  }
  return steps;
}

namespace {

constexpr uint32_t kSortedLimit = 1024;

// Sort keys: bits (below 2^21), error and list position packed into 64 bits,
// so that the order is (bits, error) and every key is distinct.
constexpr uint32_t kPositionBits = 11;
inline uint32_t KeyPosition(uint64_t key) { return static_cast<uint32_t>(key) & ((1u << kPositionBits) - 1); }

// The list's positions in (bits, error) order, as keys; null when bits are
// too large for the keys. Lists are
// built in a few monotone stretches (levels in order, tolerances in
// order), so the natural runs of either direction are found and merged.
const uint64_t* SortByCost(const BlockCandidate* list, uint32_t count, uint64_t* keys, uint64_t* scratch) {
  if (count > kSortedLimit) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    if (list[i].bits >= (1u << 21)) return nullptr;
    keys[i] = uint64_t{list[i].bits} << (32 + kPositionBits) | uint64_t{list[i].error} << kPositionBits | i;
  }
  if (count <= kSortKeysMax) {  // the lists of 8x8 blocks and merged areas
    EncoderKernels().sortKeys(keys, count, scratch);
    return scratch;
  }
  uint32_t bounds[kSortedLimit + 1];
  uint32_t runs = 0;
  for (uint32_t i = 0; i < count;) {
    uint32_t j = i + 1;
    if (j < count && keys[j] < keys[i]) {
      while (j < count && keys[j] < keys[j - 1]) ++j;
      std::reverse(keys + i, keys + j);
    } else {
      while (j < count && keys[j] > keys[j - 1]) ++j;
    }
    bounds[runs++] = i;
    i = j;
  }
  bounds[runs] = count;
  uint64_t* from = keys;
  uint64_t* to = scratch;
  while (runs > 1) {
    uint32_t merged = 0;
    for (uint32_t r = 0; r < runs; r += 2) {
      const uint32_t a0 = bounds[r], a1 = bounds[r + 1];
      const uint32_t b1 = r + 1 < runs ? bounds[r + 2] : a1;
      uint32_t a = a0, b = a1, o = a0;
      // Without branches on the comparison: the lists' order is not
      // predictable, and a mispredicted branch per element costs more than
      // the merge itself.
      while (a < a1 && b < b1) {
        const uint64_t x = from[a], y = from[b];
        const bool takeB = y < x;
        to[o++] = takeB ? y : x;
        a += !takeB;
        b += takeB;
      }
      while (a < a1) to[o++] = from[a++];
      while (b < b1) to[o++] = from[b++];
      bounds[merged++] = a0;
    }
    bounds[merged] = count;
    runs = merged;
    std::swap(from, to);
  }
  return from;
}

}  // namespace

// Why the sorted forms agree with the walks: every point the walks take is
// on the lower hull (or the staircase) and so is dominated by no other
// candidate; the walks' choice depends on the list's order only between
// candidates of equal bits and error. So when no point taken after the
// first has such a twin, the points are those of the geometry alone (the
// first point is the cheapest, the earliest in the list among twins, in
// both). Otherwise the walk decides.
namespace {

inline uint64_t CostOf(uint64_t key) { return key >> kPositionBits; }

// True when the candidate at sorted position n has a twin of equal cost.
inline bool HasTwin(const uint64_t* sorted, uint32_t count, uint32_t n) {
  return (n > 0 && CostOf(sorted[n - 1]) == CostOf(sorted[n])) ||
         (n + 1 < count && CostOf(sorted[n + 1]) == CostOf(sorted[n]));
}

// The hull's costs are those of the geometry; which of two twins the walk
// takes depends on where the list walk has moved them. That order is
// followed here as ConvexHullInOrder moves it (survivors kept in order, the
// point taken swapped with the first survivor), knowing which cost each
// step takes: the first survivor of that cost is the walk's point, as the
// walk keeps the earlier of equal slopes and bits. False if a step finds no
// survivor of its cost (the geometry and the walk disagree: the caller
// walks).
bool PickTwins(const BlockCandidate* list, uint32_t count, const uint64_t* sorted, const uint16_t* at,
               uint32_t points, BlockCandidate* hull) {
  uint16_t order[kSortedLimit];
  for (uint32_t i = 0; i < count; ++i) order[i] = static_cast<uint16_t>(i);
  std::swap(order[0], order[KeyPosition(sorted[at[0]])]);
  uint32_t remaining = count;
  for (uint32_t taken = 1; taken < points; ++taken) {
    const BlockCandidate current = list[order[taken - 1]];
    const uint64_t cost = CostOf(sorted[at[taken]]);
    const uint32_t wantBits = static_cast<uint32_t>(cost >> 32), wantError = static_cast<uint32_t>(cost);
    uint32_t kept = taken, best = UINT32_MAX;
    for (uint32_t i = taken; i < remaining; ++i) {
      const BlockCandidate& c = list[order[i]];
      if (c.bits <= current.bits || c.error >= current.error) continue;
      if (best == UINT32_MAX && c.bits == wantBits && c.error == wantError) best = kept;
      order[kept++] = order[i];
    }
    if (best == UINT32_MAX) return false;
    remaining = kept;
    std::swap(order[taken], order[best]);
  }
  for (uint32_t n = 0; n < points; ++n) hull[n] = list[order[n]];
  return true;
}

}  // namespace

uint32_t ConvexHull(BlockCandidate* list, uint32_t count) {
  if (count == 0) return 0;
  uint64_t keys[kSortedLimit], scratch[kSortedLimit];
  const uint64_t* sorted = SortByCost(list, count, keys, scratch);
  if (sorted == nullptr) return ConvexHullInOrder(list, count);
  // Lower hull of the distinct points in (bits, error) order, keeping
  // points that lie on an edge (the walk takes the nearer of equal slopes,
  // then the next).
  int64_t bits[kSortedLimit], error[kSortedLimit];
  uint16_t at[kSortedLimit];  // sorted position of each chain point
  uint32_t length = 0;
  // Only points with less error than every cheaper one can be hull points
  // before the smallest error (the rest lie above or right of one of those).
  // Those points (the staircase) are picked first without a branch per
  // candidate: whether a candidate is one is as good as random.
  uint16_t stairs[kSortedLimit];
  uint32_t stairCount = 0;
  {
    uint64_t leastError = UINT64_MAX;
    for (uint32_t n = 0; n < count; ++n) {
      const uint64_t e = CostOf(sorted[n]) & 0xFFFFFFFFu;
      stairs[stairCount] = static_cast<uint16_t>(n);
      stairCount += e < leastError;  // also skips twins of the point before
      leastError = e < leastError ? e : leastError;
    }
  }
  for (uint32_t s = 0; s < stairCount; ++s) {
    const uint32_t n = stairs[s];
    const int64_t e = static_cast<int64_t>(CostOf(sorted[n]) & 0xFFFFFFFFu);
    const int64_t b = static_cast<int64_t>(sorted[n] >> (32 + kPositionBits));
    while (length >= 2) {
      const int64_t cross = (bits[length - 1] - bits[length - 2]) * (e - error[length - 2]) -
                            (error[length - 1] - error[length - 2]) * (b - bits[length - 2]);
      if (cross >= 0) break;
      --length;
    }
    bits[length] = b;
    error[length] = e;
    at[length++] = static_cast<uint16_t>(n);
  }
  int64_t smallestError = error[0];
  for (uint32_t n = 1; n < length; ++n) smallestError = std::min(smallestError, error[n]);
  // From the cheapest point down to the first point of smallest error.
  uint32_t points = 1;  // the chain's first point is never popped
  bool twins = false;
  while (points < length && error[points - 1] > smallestError && bits[points] > bits[points - 1] &&
         error[points] < error[points - 1]) {
    twins |= HasTwin(sorted, count, at[points]);
    ++points;
  }
  BlockCandidate hull[kSortedLimit];
  if (!twins) {
    for (uint32_t n = 0; n < points; ++n) hull[n] = list[KeyPosition(sorted[at[n]])];
  } else if (!PickTwins(list, count, sorted, at, points, hull)) {
    return ConvexHullInOrder(list, count);
  }
  std::copy(hull, hull + points, list);
  return points;
}

uint32_t Staircase(BlockCandidate* list, uint32_t count) {
  if (count == 0) return 0;
  uint64_t keys[kSortedLimit], scratch[kSortedLimit];
  const uint64_t* sorted = SortByCost(list, count, keys, scratch);
  if (sorted == nullptr) return StaircaseInOrder(list, count);
  // Each step is the next candidate in (bits, error) order with less error,
  // picked without a branch per candidate (whether one is a step is as good
  // as random); after a step of error 0 none can follow.
  uint16_t at[kSortedLimit];
  uint32_t points = 1;
  at[0] = 0;
  uint64_t leastError = CostOf(sorted[0]) & 0xFFFFFFFFu;
  for (uint32_t n = 1; n < count; ++n) {
    const uint64_t e = CostOf(sorted[n]) & 0xFFFFFFFFu;
    at[points] = static_cast<uint16_t>(n);
    points += e < leastError;
    leastError = e < leastError ? e : leastError;
  }
  for (uint32_t k = 1; k < points; ++k) {
    if (HasTwin(sorted, count, at[k])) return StaircaseInOrder(list, count);
  }
  BlockCandidate steps[kSortedLimit];
  for (uint32_t k = 0; k < points; ++k) steps[k] = list[KeyPosition(sorted[at[k]])];
  std::copy(steps, steps + points, list);
  return points;
}

uint32_t Thin(BlockCandidate* list, uint32_t count, uint32_t limit) {
  if (count <= limit) return count;
  for (uint32_t k = 0; k < limit; ++k) list[k] = list[static_cast<uint64_t>(k) * (count - 1) / (limit - 1)];
  return limit;
}

}  // namespace zelk::enc
