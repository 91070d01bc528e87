#pragma once
// Allocation by slope bands (improved decisions). It buys what the greedy
// allocation buys: every block starts at the cheapest point of its hull,
// then steps are bought steepest first until the budget is spent. The
// steps are not ordered one by one in a heap. Each step's slope falls into
// one of 4096 logarithmic bands (about 4 % wide), and whole bands are bought
// from the steepest down. In the band where the budget runs out, the steps
// are bought in record order. So the result differs from the greedy order
// only inside that one band, and it takes two passes over the records
// instead of a heap operation per purchase.

#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "encoder/job/enc_rate_alloc.h"

namespace zelk::enc {

inline constexpr uint32_t kSlopeBandCount = 4096;

// The band of a step that saves `gain` error for `bits` (1/256 bit): the top
// bits of the slope's float pattern, which order positive floats as their
// values. Free steps go into the top band, steps that save nothing into the
// bottom one.
inline uint32_t SlopeBand(uint32_t errorBefore, uint32_t errorAfter, uint32_t bits) {
  if (errorAfter >= errorBefore) return 0;
  if (bits == 0) return kSlopeBandCount - 1;
  const float slope = static_cast<float>(errorBefore - errorAfter) / static_cast<float>(bits);
  const uint32_t band = std::bit_cast<uint32_t>(slope) >> 19;
  return band < kSlopeBandCount - 1 ? band : kSlopeBandCount - 2;
}

// Record needs: as AllocateGreedy.
template <class Record>
void AllocateBySlopeBands(uint64_t budgetBytes, std::span<const std::span<Record>> groups) {
  const bool unlimited = budgetBytes >= kUnlimitedBudgetBytes;
  int64_t remaining = static_cast<int64_t>(budgetBytes) * 2048;  // 1/256 bit units
  auto stepBand = [](const Record& r, uint32_t k) {
    return SlopeBand(r.hullErrors[k], r.hullErrors[k + 1], r.hullBits[k + 1] - r.hullBits[k]);
  };
  for (const std::span<Record>& group : groups) {
    for (Record& r : group) {
      r.chosenIndex = 0;
      if (r.hullCount != 0) remaining -= r.hullBits[0];
    }
  }
  // The bits of each band, kept per thread from call to call.
  thread_local std::array<uint64_t, kSlopeBandCount> bandBits;
  uint32_t threshold = 0;  // the band where the budget runs out
  bool everything = unlimited;
  if (!unlimited && remaining > 0) {
    bandBits.fill(0);
    for (const std::span<Record>& group : groups) {
      for (const Record& r : group) {
        for (uint32_t k = 0; k + 1 < r.hullCount; ++k) bandBits[stepBand(r, k)] += r.hullBits[k + 1] - r.hullBits[k];
      }
    }
    uint64_t above = 0;
    everything = true;
    for (uint32_t b = kSlopeBandCount; b-- > 0;) {
      if (above + bandBits[b] >= static_cast<uint64_t>(remaining)) {
        threshold = b;
        everything = false;
        break;
      }
      above += bandBits[b];
    }
    remaining -= static_cast<int64_t>(above);
  }
  if (everything) {
    for (const std::span<Record>& group : groups) {
      for (Record& r : group) {
        if (r.hullCount != 0) r.chosenIndex = static_cast<uint8_t>(r.hullCount - 1);
      }
    }
  } else if (remaining > 0) {
    // Every step steeper than the threshold band; along a hull the slopes
    // fall, so these are the first steps of each record.
    for (const std::span<Record>& group : groups) {
      for (Record& r : group) {
        uint32_t k = 0;
        while (k + 1 < r.hullCount && stepBand(r, k) > threshold) ++k;
        r.chosenIndex = static_cast<uint8_t>(k);
      }
    }
    // The threshold band's steps in record order while budget is left (the
    // last one bought may pass it, as the greedy purchase's does).
    for (const std::span<Record>& group : groups) {
      for (Record& r : group) {
        if (remaining <= 0) break;
        uint32_t k = r.chosenIndex;
        while (remaining > 0 && k + 1 < r.hullCount && stepBand(r, k) == threshold) {
          remaining -= r.hullBits[k + 1] - r.hullBits[k];
          ++k;
        }
        r.chosenIndex = static_cast<uint8_t>(k);
      }
    }
  }
  SettleChoices(groups);
}

}  // namespace zelk::enc
