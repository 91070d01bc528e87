#pragma once
// Greedy marginal allocation: every block starts at the cheapest point of
// its hull, then the step with the largest error decrease per bit is bought
// again and again until the budget is spent. Of equal slopes the most
// recently inserted step is bought first: the steps wait in a binary heap
// ordered by slope and then by insertion number, which takes them in the
// order of a search tree where equal slopes queue behind those present and
// the largest is taken from the back.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace zelk::enc {

// Budgets of this many bytes or more buy every step.
inline constexpr uint64_t kUnlimitedBudgetBytes = uint64_t{1} << 20;

// Copies each record's chosen hull point (chosenIndex) into its chosen
// fields, as both allocations end.
template <class Record>
void SettleChoices(std::span<const std::span<Record>> groups) {
  for (const std::span<Record>& group : groups) {
    for (Record& r : group) {
      if (r.hullCount == 0) continue;
      const uint32_t k = r.chosenIndex;
      r.chosenType = r.hullTypes[k];
      r.chosenParam = r.hullParams[k];
      r.chosenBits = r.hullBits[k];
      r.chosenError = r.hullErrors[k];
    }
  }
}

// Record needs: hullCount, hullBits[], hullErrors[], hullTypes[],
// hullParams[], chosenIndex, chosenType, chosenParam, chosenBits,
// chosenError. Groups are walked in order (planes Y, Cr, Cb, alpha).
template <class Record>
void AllocateGreedy(uint64_t budgetBytes, std::span<const std::span<Record>> groups) {
  const bool unlimited = budgetBytes >= kUnlimitedBudgetBytes;
  int64_t remaining = static_cast<int64_t>(budgetBytes) * 2048;  // 1/256 bit units
  // A waiting step carries what buying it needs (its bits, the record's
  // point and point count), so that a purchase touches the record only to
  // price the record's next step: records are large and bought in no
  // particular order, and each record line read is a cache miss.
  struct Step {
    double slope;
    uint64_t inserted;
    Record* record;
    uint32_t bits;
    uint8_t point;  // the record's chosen point before this step
    uint8_t count;  // the record's hullCount
  };
  auto before = [](const Step& a, const Step& b) {
    return a.slope < b.slope || (!(b.slope < a.slope) && a.inserted < b.inserted);
  };
  size_t records = 0;
  for (const std::span<Record>& group : groups) records += group.size();
  // Kept per thread from call to call: a frame's allocations reuse the
  // last frame's memory instead of faulting in fresh pages.
  thread_local std::vector<Step> queue;
  queue.clear();
  queue.reserve(records);  // at most one waiting step per record
  uint64_t inserted = 0;
  auto next_step = [&](Record& r, uint32_t k, uint32_t count) {
    const uint32_t bits = r.hullBits[k + 1] - r.hullBits[k];
    const double gain = static_cast<double>(r.hullErrors[k]) - static_cast<double>(r.hullErrors[k + 1]);
    return Step{bits != 0 ? gain / bits : gain * 2.0e9, inserted++, &r, bits, static_cast<uint8_t>(k),
                static_cast<uint8_t>(count)};
  };
  for (const std::span<Record>& group : groups) {
    for (Record& r : group) {
      r.chosenIndex = 0;
      if (r.hullCount == 0) continue;
      remaining -= r.hullBits[0];
      if (r.hullCount >= 2) queue.push_back(next_step(r, 0, r.hullCount));
    }
  }
  // (slope, insertion) orders the steps completely, so any heap holding
  // the same steps hands them out in the same order: building it at once
  // takes them as inserting one by one would, and a record's next step
  // replaces the step just bought at the top and sinks to its place (one
  // pass instead of a pop and a push).
  std::make_heap(queue.begin(), queue.end(), before);
  size_t size = queue.size();
  auto sink = [&](Step item) {
    size_t hole = 0;
    for (;;) {
      const size_t left = 2 * hole + 1;
      if (left >= size) break;
      size_t child = left;
      if (left + 1 < size && before(queue[left], queue[left + 1])) child = left + 1;
      if (!before(item, queue[child])) break;
      queue[hole] = queue[child];
      hole = child;
    }
    queue[hole] = item;
  };
  // The next purchase prices its record's next step, and its record is
  // the bought one's (in cache) or one of the top's two children: start
  // loading theirs before the sink rather than after it.
  auto prefetch = [&](size_t at) {
    const Step& s = queue[at];
    __builtin_prefetch(&s.record->hullBits[s.point + 1]);
    __builtin_prefetch(&s.record->hullErrors[s.point + 1]);
  };
  while ((unlimited || remaining > 0) && size > 0) {
    if (size > 2) {
      prefetch(1);
      prefetch(2);
    } else if (size > 1) {
      prefetch(1);
    }
    const Step bought = queue[0];
    Record& r = *bought.record;
    const uint32_t k = bought.point + 1u;
    r.chosenIndex = static_cast<uint8_t>(k);
    remaining -= bought.bits;
    if (k + 1 < bought.count) {
      sink(next_step(r, k, bought.count));
    } else {
      --size;
      sink(queue[size]);
    }
  }
  SettleChoices(groups);
}

}  // namespace zelk::enc
