// Parallel stages: every item exactly once, for any thread count.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "encoder/job/enc_job_workers.h"

namespace zelk::enc {
namespace {

TEST(Stage, EveryItemExactlyOnce) {
  const uint32_t saved = StageThreadCount();
  for (uint32_t threads : {1u, 2u, 8u, 32u}) {
    SetStageThreadCount(threads);
    for (uint32_t items : {0u, 1u, 5u, 1000u, 70001u}) {  // (the last taken several at a time, with a remainder)
      std::vector<std::atomic<uint32_t>> seen(items);
      auto process = [&](uint32_t i) { seen[i].fetch_add(1); };
      RunStage(items, process);
      for (uint32_t i = 0; i < items; ++i) ASSERT_EQ(seen[i].load(), 1u) << threads << " threads, item " << i;
    }
  }
  SetStageThreadCount(saved);
}

// The caller returns once every item is done, without waiting for helpers
// that found nothing left; the items' plain (non-atomic) writes are then
// visible to it, and the stage's context on the caller's stack is never
// touched afterwards. Many short stages in a row, each with its own stack
// context, leave late helpers behind on purpose.
TEST(Stage, ItemsAreDoneAndVisibleOnReturn) {
  const uint32_t saved = StageThreadCount();
  SetStageThreadCount(8);
  for (uint32_t round = 0; round < 300; ++round) {
    const uint32_t items = 1 + round % 7;
    std::vector<uint32_t> written(items, 0);
    auto process = [&](uint32_t i) { written[i] = round + i; };
    auto side = [&] { written.reserve(items); };
    RunStageBeside(items, process, side);
    for (uint32_t i = 0; i < items; ++i) ASSERT_EQ(written[i], round + i) << "round " << round << ", item " << i;
  }
  SetStageThreadCount(saved);
}

}  // namespace
}  // namespace zelk::enc
