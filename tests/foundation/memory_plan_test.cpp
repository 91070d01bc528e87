/*
 * Checks how MemoryPlan lays out pieces. Each Add returns the current total as a 32-aligned
 * offset, then grows the total by the size rounded up to 32 plus a stagger padding of between 0
 * and 31 slices of 32 bytes.
 */
#include <gtest/gtest.h>

#include "platform/memory_plan.h"

namespace {

using zelk::mem::MemoryPlan;

TEST(MemoryPlan, RoundsAndStaggersPieces) {
  // Worked by hand from the rule: pad = 32 * ((total/32 - rounded/32 + 1) mod 32).
  struct Step {
    size_t bytes, offset, total_after;
  };
  const Step steps[] = {
      {10, 0, 32 + 32 * 0},          // rounded 32: (0 - 1 + 1) mod 32 = 0
      {64, 32, 32 + 64 + 32 * 0},    // total 32 -> 1 - 2 + 1 = 0
      {1, 96, 96 + 32 + 32 * 3},     // total 96 -> 3 - 1 + 1 = 3
      {4096, 224, 224 + 4096 + 32 * ((7u - 128u + 1u) & 31u)},
  };
  MemoryPlan plan;
  for (const Step& s : steps) {
    EXPECT_EQ(plan.Add(s.bytes), s.offset);
    EXPECT_EQ(plan.total(), s.total_after);
  }
  EXPECT_EQ(plan.AllocationSize(100), 128 + plan.total());
}

TEST(MemoryPlan, PaddingStaysWithinBounds) {
  MemoryPlan plan;
  size_t previous = 0;
  for (size_t i = 1; i < 500; ++i) {
    const size_t bytes = (i * 7919) % 5000 + 1;
    const size_t offset = plan.Add(bytes);
    EXPECT_EQ(offset % 32, 0u);
    EXPECT_EQ(offset, previous);
    const size_t used = plan.total() - offset;
    EXPECT_GE(used, MemoryPlan::RoundUp32(bytes));
    // 992 is 31 × 32, the largest padding the mod-32 rule can give.
    EXPECT_LE(used, MemoryPlan::RoundUp32(bytes) + 992);
    previous = plan.total();
  }
}

}  // namespace
