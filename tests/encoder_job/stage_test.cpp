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
    for (uint32_t items : {0u, 1u, 5u, 1000u}) {
      std::vector<std::atomic<uint32_t>> seen(items);
      auto process = [&](uint32_t i) { seen[i].fetch_add(1); };
      RunStage(items, process);
      for (uint32_t i = 0; i < items; ++i) ASSERT_EQ(seen[i].load(), 1u) << threads << " threads, item " << i;
    }
  }
  SetStageThreadCount(saved);
}

}  // namespace
}  // namespace zelk::enc
