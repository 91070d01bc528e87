#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "codec/common/cpu_features.h"
#include "platform/timer.h"

namespace {

TEST(Timer, StartsAtZeroAndNeverStepsBack) {
  // This binary calls the timer nowhere else, so this is the first call.
  EXPECT_EQ(zelk::timer::ReadMs(), 0u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      uint32_t last = zelk::timer::ReadMs();
      for (int i = 0; i < 20000; ++i) {
        const uint32_t now = zelk::timer::ReadMs();
        ASSERT_GE(now, last);
        last = now;
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(CpuFeatures, MaskRule) {
  using namespace zelk::cpu;
  const uint32_t detected = Detect();
  ASSERT_TRUE(detected & kDetected);
#if defined(__x86_64__)
  // Every x86-64 processor has MMX, SSE and SSE2.
  EXPECT_EQ(detected & (kMMX | kSSE | kSSE2), kMMX | kSSE | kSSE2);
#endif
  EXPECT_EQ(Mask(), detected) << "the detected set is in force at first";
  if (detected & kAVX512) {
    EXPECT_TRUE(detected & kAVX2) << "AVX-512 kernels are only used together with AVX2";
  }
  // Disabling removes only detected bits; bit 31 stays.
  EXPECT_EQ(Control(0, kSSE2 | kAVX2), detected & ~(kSSE2 | kAVX2));
  // Enabling cannot add what the processor lacks.
  EXPECT_EQ(Control(0xFFFFFFFFu, 0), detected);
  EXPECT_EQ(Control(0, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(Control(detected, 0), detected);
}

}  // namespace
