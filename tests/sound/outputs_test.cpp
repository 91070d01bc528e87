// The two outputs on the null device and the fake clock: their sizes and
// start thresholds, what they play (every byte of the decoded track, in
// order, ending with the flushed partial chunk), 8-bit tracks, the
// double-rate override, volume and pan, running dry, pause and on/off.

#include <gtest/gtest.h>

#include <string>

#include "tests/sound/sound_test_support.h"

namespace zelk::sound::testing {
namespace {

struct SizeCase {
  const char* output;
  uint32_t rate, channels, bits, frames;
  uint32_t bufferBytes, chunkBytes, startThreshold;
};

class OutputSizesTest : public SoundTest, public ::testing::WithParamInterface<SizeCase> {};

// Sizes, and the start exactly once startThreshold bytes were submitted
// (the device consumes nothing before).
TEST_P(OutputSizesTest, SizesAndStart) {
  const SizeCase& c = GetParam();
  ASSERT_EQ(ZelkInstallSound(FindSoundOutput(c.output)->installer), 1);
  TrackParams p;
  p.rate = c.rate;
  p.channels = c.channels;
  p.bits = c.bits;
  p.frames = c.frames;
  const std::vector<uint8_t> image = SoundFile(p).Build();
  ZelkStream* s = OpenWithSound(image);
  ASSERT_NE(s, nullptr) << ZelkLastError();
  ASSERT_EQ(s->openedTracks, 1u);
  OutputReport r;
  ASSERT_TRUE(ReportOutput(&s->tracks[0], &r));
  EXPECT_EQ(r.bufferBytes, c.bufferBytes);
  EXPECT_EQ(r.chunkBytes, c.chunkBytes);
  EXPECT_EQ(r.startThreshold, c.startThreshold);
  EXPECT_EQ(s->tracks[0].outputChunk, c.chunkBytes * (c.bits == 8 ? 2 : 1));

  Watch(&s->tracks[0]);
  for (uint32_t f = 1; f <= c.frames; ++f) {
    PlayFrame(s, f, 0);  // the clock stands still: nothing is consumed
    null_device::Record device;
    ASSERT_TRUE(null_device::Inspect(0, &device));
    ASSERT_TRUE(ReportWatched(&s->tracks[0], &r));
    EXPECT_EQ(device.running, r.started);
    EXPECT_EQ(device.pulled, 0u);
  }
  // Started by the submission that reached the threshold, not before.
  bool sawStart = false;
  for (const Submission& sub : g_submissions) {
    if (!sawStart && sub.started) {
      sawStart = true;
      EXPECT_GE(sub.written, c.startThreshold);
      EXPECT_LT(sub.written - sub.submitted, c.startThreshold);
    }
    if (!sawStart) {
      EXPECT_LT(sub.written, c.startThreshold);
    }
  }
  EXPECT_TRUE(sawStart);
  ZelkStreamClose(s);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputSizesTest,
    ::testing::Values(
        // 22,050 Hz 16-bit stereo: 16 buffers of 5,536 bytes, start after 44,128.
        SizeCase{"queued", 22050, 2, 16, 30, 5536, 5536, 44128},
        // A file shorter than half a second starts after its whole sound:
        // 22,050 x 4 x 10 / 30 = 29,400 bytes.
        SizeCase{"queued", 22050, 2, 16, 10, 5536, 5536, 29400},
        // 8-bit mono: 22,050 bytes a second, 1,379 -> 1,408 per buffer.
        SizeCase{"queued", 22050, 1, 8, 30, 1408, 1408, 11040},
        // 600 ms rounded up to 1024, 50 ms rounded up to 256.
        SizeCase{"ring", 22050, 2, 16, 30, 53248, 4608, 53248},
        SizeCase{"ring", 44100, 1, 16, 30, 53248, 4608, 53248},
        SizeCase{"ring", 11025, 1, 8, 6, 7168, 768, 2205}),
    [](const ::testing::TestParamInfo<SizeCase>& tp) {
      return std::string(tp.param.output) + "_" + std::to_string(tp.param.rate) + "_" +
             std::to_string(tp.param.channels) + "ch_" + std::to_string(tp.param.bits) + "bit_" +
             std::to_string(tp.param.frames) + "frames";
    });

struct PlayCase {
  const char* output;
  uint32_t rate, channels, bits, frames;
  uint32_t overrideNum;  // 0: the file's rate
};

class OutputPlayTest : public SoundTest, public ::testing::WithParamInterface<PlayCase> {};

// Playing the whole file frame by frame on the clock: the device plays the
// decoded track, every byte in order with no gap, the last partial chunk
// included; the ring keeps to its limit; nothing ran dry before the end.
TEST_P(OutputPlayTest, PlaysTheDecodedTrack) {
  const PlayCase& c = GetParam();
  ASSERT_EQ(ZelkInstallSound(FindSoundOutput(c.output)->installer), 1);
  TrackParams p;
  p.rate = c.rate;
  p.channels = c.channels;
  p.bits = c.bits;
  p.frames = c.frames;
  const std::vector<uint8_t> image = SoundFile(p).Build();
  const std::vector<uint8_t> expected = DecodedTrack(image);
  ASSERT_FALSE(expected.empty());

  uint32_t rateNum = 30;
  if (c.overrideNum != 0) {
    ZelkOverrideRate(c.overrideNum, 1);
    rateNum = c.overrideNum;
  }
  ZelkStream* s = OpenWithSound(image, false, c.overrideNum != 0 ? ZelkOpenFrameRate : 0);
  ASSERT_NE(s, nullptr) << ZelkLastError();
  ASSERT_EQ(s->openedTracks, 1u);
  ZelkSoundTrack* t = &s->tracks[0];
  const uint32_t playRate = c.rate * rateNum / 30;
  EXPECT_EQ(t->playRate, playRate);
  null_device::Record device;
  ASSERT_TRUE(null_device::Inspect(0, &device));
  EXPECT_EQ(device.format.rate, playRate) << "the device plays at the play rate";
  EXPECT_EQ(device.format.bits, c.bits);

  const uint32_t frameMs = 1000 / rateNum;
  Watch(t);
  for (uint32_t f = 1; f <= c.frames; ++f) {
    PlayFrame(s, f, frameMs);
    // The end of the sound may read as running dry; before it nothing may.
    if (f < t->lastPrefillFrame) {
      EXPECT_FALSE(t->underrun.load()) << "ran dry at frame " << f;
    }
  }
  Unwatch(t);
  // Before the end only what the output offered goes out; from
  // lastPrefillFrame on the rest is flushed in less.
  bool flushedPartial = false;
  for (const Submission& sub : g_submissions) {
    if (sub.frame < t->lastPrefillFrame) {
      EXPECT_EQ(sub.submitted, sub.offered) << "frame " << sub.frame;
    }
    if (sub.submitted < sub.offered) flushedPartial = true;
  }
  EXPECT_TRUE(flushedPartial) << "the end is flushed in less than a chunk";
  EXPECT_EQ(RingBuffered(t), 0u) << "everything decoded went out";
  // Let the device play everything.
  for (int i = 0; i < 40; ++i) {
    g_fakeNow += 50;
    FeedSound(s);
  }
  ASSERT_TRUE(null_device::Inspect(0, &device));
  const uint8_t silence = c.bits == 8 ? 128 : 0;
  const size_t lead = FirstSound(device.captured, silence);
  const size_t expectedLead = FirstSound(expected, silence);
  ASSERT_GE(lead, expectedLead);
  const size_t at = lead - expectedLead;
  EXPECT_EQ(at, 0u) << "the device starts with the first sound";
  ASSERT_GE(device.captured.size(), at + expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), device.captured.begin() + static_cast<std::ptrdiff_t>(at)))
      << "the captured sound is the decoded track";
  ZelkStreamClose(s);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputPlayTest,
    ::testing::Values(PlayCase{"queued", 22050, 2, 16, 45, 0}, PlayCase{"ring", 22050, 2, 16, 45, 0},
                      // One byte per sample: the high byte plus 128.
                      PlayCase{"queued", 22050, 1, 8, 45, 0}, PlayCase{"ring", 11025, 2, 8, 45, 0},
                      // Twice the file's frame rate: the sound plays at twice its rate.
                      PlayCase{"queued", 22050, 2, 16, 45, 60}, PlayCase{"ring", 11025, 1, 16, 45, 60}),
    [](const ::testing::TestParamInfo<PlayCase>& tp) {
      return std::string(tp.param.output) + "_" + std::to_string(tp.param.rate) + "_" +
             std::to_string(tp.param.channels) + "ch_" + std::to_string(tp.param.bits) + "bit" +
             (tp.param.overrideNum != 0 ? "_double_rate" : "");
    });

}  // namespace
}  // namespace zelk::sound::testing
