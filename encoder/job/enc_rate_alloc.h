#pragma once
// Greedy marginal allocation: every block starts at the cheapest point of
// its hull, then the step with the largest error decrease per bit is bought
// again and again until the budget is spent. Of equal slopes the most
// recently inserted step is bought first: the steps wait in a heap ordered
// by slope and then by insertion number, which takes them in the
// order of a search tree where equal slopes queue behind those present and
// the largest is taken from the back.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace zelk::enc {

// Budgets of this many bytes or more buy every step.
inline constexpr uint64_t kUnlimitedBudgetBytes = uint64_t{1} << 20;

namespace alloc_detail {

// One waiting step: its slope and insertion number order it, `record`
// numbers its record in the walk over the groups. Counter is uint32_t
// whenever both numbers fit (16-byte steps, four children to a cache line),
// else uint64_t.
template <class Counter>
struct Step {
  double slope;
  Counter inserted;
  Counter record;
};

template <class Record, class Counter>
void AllocateGreedyWith(uint64_t budgetBytes, std::span<const std::span<Record>> groups, size_t records) {
  const bool unlimited = budgetBytes >= kUnlimitedBudgetBytes;
  int64_t remaining = static_cast<int64_t>(budgetBytes) * 2048;  // 1/256 bit units
  using Item = Step<Counter>;
  auto before = [](const Item& a, const Item& b) {
    return a.slope < b.slope || (!(b.slope < a.slope) && a.inserted < b.inserted);
  };
  // Kept per thread from call to call: a frame's allocations reuse the
  // last frame's memory instead of faulting in fresh pages.
  thread_local std::vector<Record*> recordAt;
  thread_local std::vector<Item> storage;
  recordAt.clear();
  recordAt.reserve(records);
  if (storage.size() < records + 4) storage.resize(records + 4);
  // A four-way heap (at most one waiting step per record); the children of
  // node i are 4 i + 1 .. 4 i + 4, so with entry 1 on a 64-byte boundary
  // each node's 16-byte children share one cache line.
  Item* queue = storage.data();
  for (int skip = 0; skip < 3 && reinterpret_cast<uintptr_t>(queue + 1) % 64 != 0; ++skip) ++queue;
  size_t size = 0;
  Counter inserted = 0;
  auto next_step = [&](Record& r, Counter index) {
    const uint32_t k = r.chosenIndex;
    r.step = r.hullBits[k + 1] - r.hullBits[k];
    const double gain = static_cast<double>(r.hullErrors[k]) - static_cast<double>(r.hullErrors[k + 1]);
    return Item{r.step != 0 ? gain / r.step : gain * 2.0e9, inserted++, index};
  };
  for (const std::span<Record>& group : groups) {
    for (Record& r : group) {
      const auto index = static_cast<Counter>(recordAt.size());
      recordAt.push_back(&r);
      r.chosenIndex = 0;
      if (r.hullCount == 0) continue;
      remaining -= r.hullBits[0];
      if (r.hullCount >= 2) queue[size++] = next_step(r, index);
    }
  }
  // (slope, insertion) orders the steps completely, so any heap holding
  // the same steps hands them out in the same order: building it at once
  // takes them as inserting one by one would, and a record's next step
  // replaces the step just bought at the top and sinks to its place (one
  // pass instead of a pop and a push).
  auto sinkFrom = [&](size_t hole, Item item) {
    for (;;) {
      const size_t first = 4 * hole + 1;
      if (first >= size) break;
      size_t child = first;
      const size_t last = std::min(first + 4, size);
      for (size_t c = first + 1; c < last; ++c) {
        if (before(queue[child], queue[c])) child = c;
      }
      if (!before(item, queue[child])) break;
      queue[hole] = queue[child];
      hole = child;
    }
    queue[hole] = item;
  };
  if (size > 1) {
    for (size_t i = (size - 2) / 4 + 1; i-- > 0;) sinkFrom(i, queue[i]);
  }
  while ((unlimited || remaining > 0) && size > 0) {
    const Counter index = queue[0].record;
    Record& r = *recordAt[index];
    ++r.chosenIndex;
    remaining -= r.step;
    if (r.chosenIndex + 1u < r.hullCount) {
      sinkFrom(0, next_step(r, index));
    } else {
      --size;
      sinkFrom(0, queue[size]);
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

}  // namespace alloc_detail

// Record needs: hullCount, hullBits[], hullErrors[], hullTypes[],
// hullParams[], chosenIndex, step, chosenType, chosenParam, chosenBits,
// chosenError. Groups are walked in order (planes Y, Cr, Cb, alpha).
template <class Record>
void AllocateGreedy(uint64_t budgetBytes, std::span<const std::span<Record>> groups) {
  size_t records = 0;
  for (const std::span<Record>& group : groups) records += group.size();
  // Insertions: fewer than the hull points, hullCount at most per record.
  constexpr uint64_t kMostPoints = std::numeric_limits<decltype(Record::hullCount)>::max();
  if (records <= UINT32_MAX / kMostPoints) {
    alloc_detail::AllocateGreedyWith<Record, uint32_t>(budgetBytes, groups, records);
  } else {
    alloc_detail::AllocateGreedyWith<Record, uint64_t>(budgetBytes, groups, records);
  }
}

}  // namespace zelk::enc
