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

// Opens a 22,050 Hz stereo file of `frames` frames on the named output and
// plays its first `played` frames.
class OutputControlTest : public SoundTest {
 protected:
  ZelkStream* Play(const char* output, uint32_t frames, uint32_t played) {
    EXPECT_EQ(ZelkInstallSound(FindSoundOutput(output)->installer), 1);
    TrackParams p;
    p.frames = frames;
    image_ = SoundFile(p).Build();
    ZelkStream* s = OpenWithSound(image_);
    EXPECT_NE(s, nullptr);
    if (s == nullptr || s->openedTracks != 1) return s;
    for (uint32_t f = 1; f <= played; ++f) PlayFrame(s, f, 33);
    return s;
  }
  static OutputReport Report(ZelkStream* s) {
    OutputReport r;
    EXPECT_TRUE(ReportOutput(&s->tracks[0], &r));
    return r;
  }
  std::vector<uint8_t> image_;
};

// Volume and pan arithmetic of both outputs, as stored and as gains on the
// samples (32767 = unchanged).
TEST_F(OutputControlTest, VolumeAndPan) {
  const struct {
    const char* output;
    uint32_t volume, pan;  // 0xFFFFFFFF: not set
    int32_t attenuation, panning;
    uint32_t left, right;
  } cases[] = {
      {"ring", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 32767, 32767},
      {"ring", 65536, 32768, 0, 0, 32767, 32767},
      {"ring", 32768, 32768, -1003, 0, 10326, 10326},
      {"ring", 0, 32768, -10000, 0, 0, 0},
      {"ring", 65536, 0, 0, -10000, 32767, 0},
      {"ring", 65536, 65536, 0, 10000, 0, 32767},
      {"ring", 65536, 49152, 0, 5000, 104, 32767},
      {"queued", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 32767, 32767},
      {"queued", 65536, 32767, 0, 0, 32767, 32767},
      {"queued", 65536, 32768, 0, 0, 32766, 32767},
      {"queued", 0, 32767, 0, 0, 0, 0},
      {"queued", 32768, 0, 0, 0, 16383, 0},
      {"queued", 65536, 65536, 0, 0, 0, 32767},
      {"queued", 65536, 16384, 0, 0, 32767, 16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " volume " + std::to_string(c.volume) + " pan " + std::to_string(c.pan));
    ZelkStream* s = Play(c.output, 10, 0);
    ASSERT_NE(s, nullptr);
    if (c.volume != 0xFFFFFFFFu) ZelkTrackVolume(s, 0, c.volume);
    if (c.pan != 0xFFFFFFFFu) ZelkTrackPan(s, 0, c.pan);
    ZelkTrackVolume(s, 1, 0);  // no such track: ignored
    const OutputReport r = Report(s);
    EXPECT_EQ(r.attenuation, c.attenuation);
    EXPECT_EQ(r.panning, c.panning);
    EXPECT_EQ(r.leftGain, c.left);
    EXPECT_EQ(r.rightGain, c.right);
    ZelkStreamClose(s);
  }
}

// Volume 0 silences what plays from then on; the looping-ring output also
// stores speaker layouts and channel volumes (in hundredths of a decibel).
TEST_F(OutputControlTest, VolumeZeroIsSilence) {
  for (const char* output : {"ring", "queued"}) {
    SCOPED_TRACE(output);
    ZelkStream* s = Play(output, 45, 30);
    ASSERT_NE(s, nullptr);
    null_device::Record before;
    ASSERT_TRUE(null_device::Inspect(0, &before));
    ASSERT_GT(before.pulled, 0u);
    ASSERT_NE(FirstSound(before.captured, 0), before.captured.size()) << "sound before";
    ZelkTrackVolume(s, 0, 0);
    for (uint32_t f = 31; f <= 45; ++f) PlayFrame(s, f, 33);
    null_device::Record after;
    ASSERT_TRUE(null_device::Inspect(0, &after));
    ASSERT_GT(after.captured.size(), before.captured.size() + 20000);
    EXPECT_TRUE(std::all_of(after.captured.begin() + static_cast<std::ptrdiff_t>(before.captured.size()),
                            after.captured.end(), [](uint8_t b) { return b == 0; }));
    if (std::string(output) == "ring") {
      EXPECT_EQ(Report(s).attenuation, -10000);
      const uint32_t speakers[3] = {1, 2, 4};
      const uint32_t volumes[3] = {32767, 0, 3277};
      s->tracks[0].ops->SetSpeakers(&s->tracks[0], 3, speakers);
      s->tracks[0].ops->SetChannelVolumes(&s->tracks[0], 3, volumes);
      const OutputReport r = Report(s);
      EXPECT_EQ(r.speakerCount, 3u);
      EXPECT_EQ(r.speakers[2], 4u);
      EXPECT_EQ(r.channelAttenuation[0], 0);
      EXPECT_EQ(r.channelAttenuation[1], -10000);
      EXPECT_EQ(r.channelAttenuation[2], -2000);
    }
    ZelkStreamClose(s);
  }
}

// Running dry: starved past the end of its buffers, each output sets the
// underrun flag; the queued output returns to not started and starts again
// at the threshold, the looping ring puts silence where the play cursor
// goes next. A pause, however long, is no underrun.
TEST_F(OutputControlTest, RunningDryAndPausing) {
  for (const char* output : {"ring", "queued"}) {
    SCOPED_TRACE(output);
    const bool queued = std::string(output) == "queued";
    ZelkStream* s = Play(output, 90, 20);
    ASSERT_NE(s, nullptr);
    ZelkSoundTrack* t = &s->tracks[0];
    ASSERT_TRUE(Report(s).started);
    EXPECT_FALSE(t->underrun.load());

    PauseTracks(s);
    g_fakeNow += 3000;
    FeedSound(s);
    EXPECT_TRUE(Report(s).paused);
    null_device::Record device;
    ASSERT_TRUE(null_device::Inspect(0, &device));
    EXPECT_FALSE(device.running);
    t->ops->Pause(t, false);
    FeedSound(s);
    EXPECT_FALSE(t->underrun.load()) << "a pause is no underrun";

    // Nothing new is decoded for 1.5 s: the device plays everything.
    for (int i = 0; i < 30; ++i) {
      g_fakeNow += 50;
      FeedSound(s);
    }
    EXPECT_TRUE(t->underrun.load());
    OutputReport r = Report(s);
    if (queued) {
      EXPECT_FALSE(r.started);
      t->underrun = false;
      for (uint32_t f = 21; f <= 60; ++f) PlayFrame(s, f, 0);
      r = Report(s);
      EXPECT_TRUE(r.started) << "started again";
      EXPECT_GE(r.written, r.startThreshold);
    } else {
      EXPECT_TRUE(r.started);
      // What plays next is silence, not the buffer's old sound.
      ASSERT_TRUE(null_device::Inspect(0, &device));
      const size_t mark = device.captured.size();
      g_fakeNow += 80;
      ASSERT_TRUE(null_device::Inspect(0, &device));
      null_device::CatchUp();
      ASSERT_TRUE(null_device::Inspect(0, &device));
      ASSERT_GT(device.captured.size(), mark);
      EXPECT_TRUE(std::all_of(device.captured.begin() + static_cast<std::ptrdiff_t>(mark), device.captured.end(),
                              [](uint8_t b) { return b == 0; }));
    }
    ZelkStreamClose(s);
  }
}

// Off and on around a restart: the queued output closes its device and
// opens it again; the looping ring rewinds to silence. Both wait for the
// threshold again.
TEST_F(OutputControlTest, OffAndOnAgain) {
  for (const char* output : {"ring", "queued"}) {
    SCOPED_TRACE(output);
    ZelkStream* s = Play(output, 90, 20);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(Report(s).started);
    EXPECT_FALSE(SoundOnOff(s, false));
    EXPECT_EQ(null_device::OpenCount(), std::string(output) == "queued" ? 0u : 1u);
    EXPECT_EQ(RingBuffered(&s->tracks[0]), s->tracks[0].prefill);
    EXPECT_TRUE(SoundOnOff(s, true));
    EXPECT_EQ(null_device::OpenCount(), 1u);
    null_device::Record device;
    ASSERT_TRUE(null_device::Inspect(0, &device));
    const size_t mark = device.captured.size();
    OutputReport r = Report(s);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.written, 0u);
    for (uint32_t f = 21; f <= 50; ++f) PlayFrame(s, f, 33);
    r = Report(s);
    EXPECT_TRUE(r.started);
    // The device goes on with the pre-fill silence, then the sound.
    ASSERT_TRUE(null_device::Inspect(0, &device));
    const std::vector<uint8_t> since(device.captured.begin() + static_cast<std::ptrdiff_t>(mark), device.captured.end());
    EXPECT_GE(FirstSound(since, 0), s->tracks[0].prefill);
    EXPECT_LT(FirstSound(since, 0), since.size());
    ZelkStreamClose(s);
  }
}

// The player's loop through the pacing calls on the fake clock: the sound
// decoded by ZelkDecodePacket and fed while waiting reaches the device
// whole, with no sound restart.
TEST_F(OutputControlTest, PlaysThroughThePacingCalls) {
  for (const char* output : {"ring", "queued"}) {
    SCOPED_TRACE(output);
    ASSERT_EQ(ZelkInstallSound(FindSoundOutput(output)->installer), 1);
    TrackParams p;
    p.frames = 60;
    const std::vector<uint8_t> image = SoundFile(p).Build();
    const std::vector<uint8_t> expected = DecodedTrack(image);
    ZelkStream* s = OpenWithSound(image);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->openedTracks, 1u);
    ASSERT_NE(ZelkStartFrame(s), nullptr);
    ZelkDecodePacket(s, ZelkDecodeLuma | ZelkDecodeOther);
    ZelkFinishFrame(s, engine_clock::Now());
    for (uint32_t f = 2; f <= s->frameCount; ++f) {
      while (ZelkShouldWait(s) != 0) g_fakeNow += 1;
      ZelkAdvanceFrame(s);
      ASSERT_EQ(s->currentFrame, f);
      ASSERT_NE(ZelkStartFrame(s), nullptr);
      ZelkDecodePacket(s, ZelkDecodeLuma | ZelkDecodeOther);
      ZelkFinishFrame(s, engine_clock::Now());
    }
    for (int i = 0; i < 60; ++i) {
      g_fakeNow += 25;
      ZelkShouldWait(s);
    }
    EXPECT_EQ(s->soundSkips, 0u);
    null_device::Record device;
    ASSERT_TRUE(null_device::Inspect(0, &device));
    const size_t at = FirstSound(device.captured, 0) - FirstSound(expected, 0);
    ASSERT_GE(device.captured.size(), at + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), device.captured.begin() + static_cast<std::ptrdiff_t>(at)));
    ZelkStreamClose(s);
  }
}

}  // namespace
}  // namespace zelk::sound::testing
