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

// Record needs: hullCount, hullBits[], hullErrors[], hullTypes[],
// hullParams[], chosenIndex, step, chosenType, chosenParam, chosenBits,
// chosenError. Groups are walked in order (planes Y, Cr, Cb, alpha).
template <class Record>
void AllocateGreedy(uint64_t budgetBytes, std::span<const std::span<Record>> groups) {
  const bool unlimited = budgetBytes >= kUnlimitedBudgetBytes;
  int64_t remaining = static_cast<int64_t>(budgetBytes) * 2048;  // 1/256 bit units
  struct Step {
    double slope;
    uint64_t inserted;
    Record* record;
  };
  auto before = [](const Step& a, const Step& b) {
    return a.slope < b.slope || (!(b.slope < a.slope) && a.inserted < b.inserted);
  };
  size_t records = 0;
  for (const std::span<Record>& group : groups) records += group.size();
  std::vector<Step> queue;
  queue.reserve(records);  // at most one waiting step per record
  uint64_t inserted = 0;
  auto next_step = [&](Record& r) {
    const uint32_t k = r.chosenIndex;
    r.step = r.hullBits[k + 1] - r.hullBits[k];
    const double gain = static_cast<double>(r.hullErrors[k]) - static_cast<double>(r.hullErrors[k + 1]);
    return Step{r.step != 0 ? gain / r.step : gain * 2.0e9, inserted++, &r};
  };
  for (const std::span<Record>& group : groups) {
    for (Record& r : group) {
      r.chosenIndex = 0;
      if (r.hullCount == 0) continue;
      remaining -= r.hullBits[0];
      if (r.hullCount >= 2) queue.push_back(next_step(r));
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
  while ((unlimited || remaining > 0) && size > 0) {
    Record& r = *queue[0].record;
    ++r.chosenIndex;
    remaining -= r.step;
    if (r.chosenIndex + 1u < r.hullCount) {
      sink(next_step(r));
    } else {
      --size;
      sink(queue[size]);
    }
  }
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

}  // namespace zelk::enc
