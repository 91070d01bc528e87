// The sound service thread feeding a stream while the player thread loads
// frames, feeds, pauses, switches sound off and on and sets volume and pan,
// a decode worker appends each packet's sound, and a device thread consumes
// what the outputs hold. Run under ThreadSanitizer (label `threads`).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/sound/sound_test_support.h"

namespace zelk::sound::testing {
namespace {

// The player's pause as the pacing calls it: every track's output under
// the sound lock.
void PauseAll(ZelkStream* s, bool paused) {
  std::lock_guard<std::recursive_mutex> guard(stream::SoundLock(s));
  for (uint32_t i = 0; i < s->openedTracks; ++i) s->tracks[i].ops->Pause(&s->tracks[i], paused);
}

class SoundThreadsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    UseAudioDevice(&kNullAudioDevice);
    null_device::FailOpens(false);
    null_device::Capture(false);
  }
  void TearDown() override { ZelkInstallSound(nullptr); }
};

TEST_P(SoundThreadsTest, ServiceThreadAgainstPlayerCalls) {
  ASSERT_EQ(ZelkInstallSound(FindSoundOutput(GetParam())->installer), 1);
  TrackParams p;
  p.frames = 90;
  p.fileRateNum = 60;
  const std::vector<uint8_t> image = SoundFile(p).Build();
  ZelkStream* s = OpenWithSound(image, true);
  ASSERT_NE(s, nullptr) << ZelkLastError();
  ASSERT_EQ(s->openedTracks, 1u);
  ASSERT_TRUE(s->soundThreadClient) << "the sound service thread serves the stream";
  ZelkSoundTrack* t = &s->tracks[0];

  std::atomic<bool> stop{false};
  std::thread device([&] {
    while (!stop.load()) {
      null_device::CatchUp();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  uint32_t underruns = 0;
  for (uint32_t f = 1; f <= s->frameCount; ++f) {
    if (f > 1) {
      ASSERT_EQ(ZelkLoadFrame(s, f), 1);
    }
    // The decode worker takes the packet's sound part meanwhile.
    std::thread worker([s] { AppendPacketSound(s); });
    FeedSound(s);
    if (f % 10 == 0) ZelkTrackVolume(s, 0, f * 500);
    if (f % 15 == 0) ZelkTrackPan(s, 0, f * 300);
    if (f % 20 == 0) {
      PauseAll(s, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      PauseAll(s, false);
    }
    if (f % 30 == 0) {
      // A sound restart.
      SoundOnOff(s, false);
      SoundOnOff(s, true);
    }
    worker.join();
    s->lastDecodedFrame = f;
    s->framesShown += 1;
    if (t->underrun.exchange(false)) ++underruns;
    FeedSound(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  stop = true;
  device.join();
  {
    std::lock_guard<std::recursive_mutex> guard(stream::SoundLock(s));
    EXPECT_LT(RingBuffered(t), t->ringSize - 15);
    OutputReport r;
    EXPECT_TRUE(ReportOutput(t, &r));
    EXPECT_GT(r.written, 0u);
  }
  ZelkStreamClose(s);
  EXPECT_EQ(null_device::OpenCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Outputs, SoundThreadsTest, ::testing::Values("ring", "queued"));

}  // namespace
}  // namespace zelk::sound::testing
