#pragma once
// Greedy marginal allocation: every block starts at the cheapest point of
// its hull, then the step with the largest error decrease per bit is bought
// again and again until the budget is spent. Steps wait in a balanced tree
// keyed by slope; equal slopes queue behind those already present and the
// largest slope is taken from the back, so of equal slopes the most
// recently inserted is bought first.

#include <cstdint>
#include <iterator>
#include <map>
#include <memory_resource>
#include <span>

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
  // Tree nodes come from blocks that are reused as steps come and go and
  // are all released together at the end.
  std::pmr::unsynchronized_pool_resource nodes(std::pmr::pool_options{512, 0});
  std::pmr::multimap<double, Record*> queue(&nodes);
  auto push_step = [&](Record& r) {
    const uint32_t k = r.chosenIndex;
    r.step = r.hullBits[k + 1] - r.hullBits[k];
    const double gain = static_cast<double>(r.hullErrors[k]) - static_cast<double>(r.hullErrors[k + 1]);
    queue.emplace(r.step != 0 ? gain / r.step : gain * 2.0e9, &r);
  };
  for (const std::span<Record>& group : groups) {
    for (Record& r : group) {
      r.chosenIndex = 0;
      if (r.hullCount == 0) continue;
      remaining -= r.hullBits[0];
      if (r.hullCount >= 2) push_step(r);
    }
  }
  while ((unlimited || remaining > 0) && !queue.empty()) {
    auto top = std::prev(queue.end());
    Record& r = *top->second;
    queue.erase(top);
    ++r.chosenIndex;
    remaining -= r.step;
    if (r.chosenIndex + 1u < r.hullCount) push_step(r);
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
