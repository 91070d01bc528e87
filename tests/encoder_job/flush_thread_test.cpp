// A flush from a second thread while frames are being written: the file on
// disk opens as a valid Zelk file at every moment after the first frame,
// and closing keeps every frame.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/encoder_job/job_test_support.h"
#include "zelk/playback.h"
#include "zelk/zelkmake.h"

namespace zelk::enc {
namespace {

TEST(FlushThread, FileStaysValidWhileWritten) {
  testing::ScratchDir dir;
  const std::string out = dir.File("live.zlk");
  constexpr uint32_t kWidth = 64, kHeight = 48, kFrames = 120;
  EncoderJob* job = ZelkMake(out.c_str(), 4 * kWidth, kWidth, kHeight, kFrames, 10, 0, 25, 1, 0, nullptr, 3, nullptr);
  ASSERT_NE(job, nullptr);
  StateOf(job)->coder = testing::FakeCoder;
  const std::string temp = job->tempName;

  std::atomic<bool> firstFrameIn{false}, done{false};
  std::atomic<uint32_t> flushes{0}, opens{0}, failures{0};
  std::string firstFailure;
  auto check_open = [&] {
    ZelkStream* stream = ZelkStreamOpen(temp.c_str(), ZelkOpenNoThread | ZelkOpenNoFrameBuffers);
    if (stream == nullptr) {
      if (failures.fetch_add(1) == 0) firstFailure = ZelkLastError();
      return;
    }
    opens.fetch_add(1);
    ZelkStreamClose(stream);
  };
  std::thread flusher([&] {
    while (!done.load()) {
      if (ZelkMakeFlush(job) == 1) flushes.fetch_add(1);
      if (firstFrameIn.load()) check_open();
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      if (firstFrameIn.load()) check_open();
    }
  });
  for (uint32_t f = 0; f < kFrames; ++f) {
    const std::vector<uint8_t> px = testing::PatternFrame(kWidth, kHeight, f);
    ZelkMakePutVideo(job, 3000, 20000, f == 0, px.data());
    // Frame 1 was written (and patched in) by the batch of the third frame.
    if (f == 2) firstFrameIn.store(true);
  }
  done.store(true);
  flusher.join();
  reader.join();
  ZelkMakeClose(job, 0);
  EXPECT_EQ(failures.load(), 0u) << firstFailure;
  EXPECT_GT(flushes.load(), 0u);
  EXPECT_GT(opens.load(), 0u);
  const std::vector<uint8_t> bytes = testing::ReadAll(out);
  EXPECT_EQ(testing::Word(bytes, 8), kFrames);
  EXPECT_EQ(testing::Word(bytes, 4), bytes.size() - 8);
  ZelkStream* stream = ZelkStreamOpen(out.c_str(), ZelkOpenNoThread | ZelkOpenNoFrameBuffers);
  EXPECT_NE(stream, nullptr) << ZelkLastError();
  ZelkStreamClose(stream);
}

}  // namespace
}  // namespace zelk::enc
