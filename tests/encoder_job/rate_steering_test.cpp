// The front end's rate steering: whatever a frame really costs, the whole
// file comes out at the asked size, within the per-frame limits.

#include "tools/qelvideo/rate_steering.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

struct Scenario {
  const char* name;
  uint32_t lookahead;          // frames queued before the first is written
  double keyCost;              // what the first frame spends, as a multiple of its target
  double deltaCost;            // what the others spend, as a multiple of their target
  uint32_t floorBytes;         // no frame spends less than this
};

// Simulates a library that writes each frame `lookahead` frames after it is
// put and spends a fixed multiple of the frame's target (at least a floor).
uint64_t Simulate(const Scenario& s, uint32_t base, uint32_t planned, uint32_t* lowest, uint32_t* highest) {
  qelvideo::RateSteering steering(base, planned);
  std::deque<uint32_t> queue;
  uint64_t fileBytes = 0;
  uint32_t written = 0;
  *lowest = UINT32_MAX, *highest = 0;
  for (uint32_t put = 0; put < planned; ++put) {
    const uint32_t target = steering.NextTarget(put, written, fileBytes);
    *lowest = std::min(*lowest, target), *highest = std::max(*highest, target);
    queue.push_back(target);
    while (queue.size() > s.lookahead || (put + 1 == planned && !queue.empty())) {
      const double cost = (written == 0 ? s.keyCost : s.deltaCost) * queue.front();
      fileBytes += std::max<uint64_t>(s.floorBytes, static_cast<uint64_t>(cost));
      queue.pop_front();
      ++written;
    }
  }
  return fileBytes;
}

TEST(RateSteering, WholeFileLandsAtTheAskedSize) {
  const uint32_t base = 4000, planned = 300;
  const Scenario cases[] = {
      {"exact spender", 16, 1.0, 1.0, 0},
      {"costly key frame", 16, 8.0, 1.0, 0},
      {"costly key frame, short queue", 2, 8.0, 1.0, 0},
      {"frugal frames", 16, 1.0, 0.9, 0},
      {"spendthrift frames", 16, 1.0, 1.15, 0},
      {"small frames at a floor", 16, 3.0, 1.0, 3000},
  };
  for (const Scenario& s : cases) {
    uint32_t lowest = 0, highest = 0;
    const uint64_t bytes = Simulate(s, base, planned, &lowest, &highest);
    EXPECT_NEAR(static_cast<double>(bytes), double{base} * planned, 0.02 * base * planned) << s.name;
    EXPECT_GE(lowest, base / 3) << s.name;
    EXPECT_LE(highest, 3 * base) << s.name;
  }
}

TEST(RateSteering, AnExactSpenderKeepsTheBaseTarget) {
  qelvideo::RateSteering steering(1000, 50);
  uint64_t bytes = 0;
  for (uint32_t put = 0; put < 50; ++put) {
    EXPECT_EQ(steering.NextTarget(put, put, bytes), 1000u) << put;
    bytes += 1000;
  }
}

}  // namespace
