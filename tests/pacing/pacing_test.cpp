// The frame clock on a fake clock: waiting, lateness and skipping with and
// without sound, pause, the wrap to frame 1, the five-minute loop rule;
// the decode cycle (whole and in two parts) against plain stepping; key
// frame search and seeking; the statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "codec/video/planes.h"
#include "playback/engine_clock.h"
#include "playback/frame_step.h"
#include "playback/sound.h"
#include "playback/stream.h"
#include "tests/support/encoded_clip.h"
#include "tests/video/literal_clip.h"
#include "zelk/playback.h"

namespace zelk {
namespace {

using test::ClipOptions;
using test::EncodedClip;

uint32_t g_now = 1000;
uint32_t FakeNow() { return g_now; }

// A sound output that accepts every track and never takes any sound: the
// stream has tracks "playing" without a device.
bool NeverReady(ZelkSoundTrack*) { return false; }
void Ignore(ZelkSoundTrack*, uint32_t) {}
void IgnorePause(ZelkSoundTrack*, bool) {}
void IgnoreClose(ZelkSoundTrack*) {}
const sound::OutputOps kSilentOps = {NeverReady, nullptr, nullptr, Ignore, Ignore, IgnorePause, nullptr, IgnoreClose,
                                     nullptr, nullptr};
int OpenSilent(ZelkSoundTrack* t, uint32_t, uint32_t, uint32_t, uint32_t, ZelkStream*) {
  t->ops = &kSilentOps;
  return 1;
}
ZelkTrackOpenFunc SilentInstaller() { return OpenSilent; }

class Pacing : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    engine_clock::Replace(FakeNow);
  }
  void TearDown() override {
    ZelkStreamClose(stream_);
    engine_clock::Replace(nullptr);
    ZelkInstallSound(nullptr);
  }
  ZelkStream* Open(const EncodedClip& clip, uint32_t flags = ZelkOpenNoThread, bool sound = false) {
    ZelkInstallSound(sound ? SilentInstaller : nullptr);
    stream_ = ZelkStreamOpen(clip.c_str(), flags);
    return stream_;
  }
  // One pass of the player's loop body once the frame is due.
  void ShowFrame(ZelkStream* s) {
    ZelkAdvanceFrame(s);
    ASSERT_NE(ZelkStartFrame(s), nullptr);
    ZelkDecodePacket(s, ZelkDecodeLuma | ZelkDecodeOther);
    ZelkFinishFrame(s, g_now);
  }
  // Decodes frame 1 (loaded by open) so that the clock can start.
  void FirstFrame(ZelkStream* s) {
    ASSERT_NE(ZelkStartFrame(s), nullptr);
    ZelkDecodePacket(s, 3);
    ZelkFinishFrame(s, g_now);
  }
  ZelkStream* stream_ = nullptr;
};

TEST_F(Pacing, DueTimesFollowTheRateAndPauseShiftsThem) {
  EncodedClip clip({.frames = 6, .rateNum = 25});
  ASSERT_TRUE(clip.ok());
  ZelkStream* s = Open(clip);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ZelkShouldWait(s), 0);  // nothing shown yet
  FirstFrame(s);
  // The clock starts with frame 1: frame 2 is due 40 ms later.
  EXPECT_EQ(ZelkShouldWait(s), 1);
  g_now += 39;
  EXPECT_EQ(ZelkShouldWait(s), 1);
  g_now += 1;
  EXPECT_EQ(ZelkShouldWait(s), 0);
  ShowFrame(s);
  // Ten seconds of pause move every due time by ten seconds.
  EXPECT_EQ(ZelkSetPaused(s, 1), 1);
  g_now += 10000;
  EXPECT_EQ(ZelkShouldWait(s), 1);
  EXPECT_EQ(ZelkSetPaused(s, 0), 0);
  g_now += 39;
  EXPECT_EQ(ZelkShouldWait(s), 1);
  g_now += 1;
  EXPECT_EQ(ZelkShouldWait(s), 0);
}

TEST_F(Pacing, RateZeroNeverWaitsAndIsNeverLate) {
  EncodedClip clip({.frames = 4});
  ASSERT_TRUE(clip.ok());
  ZelkOverrideRate(0, 1);
  ZelkStream* s = Open(clip, ZelkOpenNoThread | ZelkOpenFrameRate, true);
  ASSERT_NE(s, nullptr);
  FirstFrame(s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ZelkShouldWait(s), 0);
    g_now += 100000;
    EXPECT_EQ(ZelkLateTest(s, 0), 0);
    ShowFrame(s);
  }
  EXPECT_EQ(s->skippedBlits, 0u);
}

TEST_F(Pacing, WithoutSoundALateFrameIsShownAndTheClockRebased) {
  EncodedClip clip({.frames = 4, .rateNum = 10});
  ASSERT_TRUE(clip.ok());
  ZelkStream* s = Open(clip);
  ASSERT_NE(s, nullptr);
  FirstFrame(s);
  g_now += 5000;
  EXPECT_EQ(ZelkLateTest(s, 0), 0);
  EXPECT_EQ(s->clockStart, g_now);
  EXPECT_EQ(s->skippedBlits, 0u);
  // The next frame is due one frame time after the re-based clock.
  EXPECT_EQ(ZelkShouldWait(s), 1);
  g_now += 99;
  EXPECT_EQ(ZelkShouldWait(s), 1);
  g_now += 1;
  EXPECT_EQ(ZelkShouldWait(s), 0);
}

TEST_F(Pacing, WithSoundThreeBlitsAreSkippedThenOneIsShown) {
  EncodedClip clip({.frames = 10, .rateNum = 10, .soundRate = 22050});
  ASSERT_TRUE(clip.ok());
  ZelkStream* s = Open(clip, ZelkOpenNoThread, true);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->openedTracks, 1u);
  FirstFrame(s);
  g_now += 500;  // 400 ms late: beyond two frame times (200), below the resync limit
  std::vector<int> late;
  for (int i = 0; i < 4; ++i) {
    late.push_back(ZelkLateTest(s, 0));
    s->blitDecision = 0;
  }
  EXPECT_EQ(late, (std::vector<int>{1, 1, 1, 0}));
  EXPECT_EQ(s->skippedBlits, 3u);
  EXPECT_FALSE(s->resyncNeeded);
  // Counting only: the run grows, nothing is marked skipped.
  EXPECT_EQ(ZelkLateTest(s, 1), 1);
  EXPECT_EQ(s->skippedBlits, 3u);
  EXPECT_NE(s->blitDecision, 2u);
  // Far behind: the sound must be restarted at the next advance.
  g_now += 1000;
  ZelkLateTest(s, 0);
  EXPECT_TRUE(s->resyncNeeded);
  ZelkAdvanceFrame(s);
  EXPECT_FALSE(s->resyncNeeded);
  EXPECT_EQ(s->soundSkips, 1u);
  EXPECT_EQ(s->clockStart, 0u);  // starts again at the next check
}

TEST_F(Pacing, AdvanceWrapsToFrameOneAndALongLoopResyncs) {
  EncodedClip clip({.frames = 3});
  ASSERT_TRUE(clip.ok());
  ZelkStream* s = Open(clip);
  ASSERT_NE(s, nullptr);
  FirstFrame(s);
  ShowFrame(s);
  ShowFrame(s);
  EXPECT_EQ(s->currentFrame, 3u);
  g_now += 300001;  // more than five minutes since frame 1 was last loaded
  ShowFrame(s);
  EXPECT_EQ(s->currentFrame, 1u);
  EXPECT_EQ(s->framesShown, 4u);
  // The loop re-based the clock at the start of frame 1's decode; it runs
  // again from the frame's finish.
  EXPECT_FALSE(s->loopResync);
  EXPECT_EQ(s->clockStart, g_now);
}

// Decoding through the cycle, whole or in two parts (one after the other
// or on two threads at once), leaves the same planes as plain stepping.
struct CycleCase {
  const char* name;
  ClipOptions clip;
  uint32_t openFlags;
};

class DecodeCycle : public ::testing::TestWithParam<CycleCase> {};

std::vector<uint8_t> Snapshot(const ZelkStream* s) {
  const video::ZelkPlanes& p = *s->planes;
  std::vector<uint8_t> out;
  for (int slot = 0; slot < 4; ++slot) {
    const video::Plane& plane = p.sets[p.current].plane[slot];
    if (!plane.present) continue;
    const uint32_t rows = (slot == video::kPlaneY || slot == video::kPlaneAlpha) ? p.lumaHeight : p.chromaHeight;
    out.insert(out.end(), plane.data, plane.data + size_t{plane.pitch} * rows);
  }
  return out;
}

// The planes of frames 1..frames, stepping through the file in order.
std::vector<std::vector<uint8_t>> PlanesOfEveryFrame(const char* path, uint32_t frames, uint32_t flags) {
  std::vector<std::vector<uint8_t>> planes;
  ZelkStream* s = ZelkStreamOpen(path, flags);
  for (uint32_t f = 1; s != nullptr && f <= frames && stream::StepToFrame(s, f); ++f) planes.push_back(Snapshot(s));
  ZelkStreamClose(s);
  return planes;
}

TEST_P(DecodeCycle, PartsGiveThePlanesOfPlainStepping) {
  const CycleCase& c = GetParam();
  EncodedClip clip(c.clip);
  ASSERT_TRUE(clip.ok());
  const std::vector<std::vector<uint8_t>> expected = PlanesOfEveryFrame(clip.c_str(), c.clip.frames, c.openFlags);
  ASSERT_EQ(expected.size(), c.clip.frames);

  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    ZelkOverrideRate(0, 1);
    ZelkStream* s = ZelkStreamOpen(clip.c_str(), c.openFlags | ZelkOpenFrameRate);
    ASSERT_NE(s, nullptr);
    for (uint32_t f = 1; f <= c.clip.frames; ++f) {
      if (f > 1) ZelkAdvanceFrame(s);
      ASSERT_EQ(ZelkStartFrame(s), s);
      if (way == 0) {
        ZelkDecodePacket(s, ZelkDecodeLuma | ZelkDecodeOther);
      } else if (way == 1) {
        ZelkDecodePacket(s, ZelkDecodeOther);
        ZelkDecodePacket(s, ZelkDecodeLuma);
      } else {
        std::thread other([s] { ZelkDecodePacket(s, ZelkDecodeOther); });
        ZelkDecodePacket(s, ZelkDecodeLuma);
        other.join();
      }
      ZelkFinishFrame(s, FakeNow());
      ASSERT_EQ(Snapshot(s), expected[f - 1]) << "frame " << f;
      // The copy map marks at least the changed share the decoder saw.
      if (s->changedShare == 100) {
        for (uint32_t i = 0; i < s->blockCount; i += s->blocksAcross) EXPECT_NE(s->blockMap[i], 0) << i;
      }
    }
    EXPECT_EQ(ZelkStartFrame(s), nullptr);  // nothing new loaded
    ZelkStreamClose(s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, DecodeCycle,
    ::testing::Values(CycleCase{"delta", {.frames = 8}, ZelkOpenNoThread},
                      CycleCase{"all_key", {.frames = 4, .keyInterval = 1}, ZelkOpenNoThread},
                      CycleCase{"alpha", {.frames = 6, .mode = 1000}, ZelkOpenNoThread | ZelkOpenAlpha},
                      CycleCase{"gray", {.frames = 6, .mode = 100}, ZelkOpenNoThread},
                      CycleCase{"odd_size", {.width = 37, .height = 21, .frames = 6}, ZelkOpenNoThread},
                      CycleCase{"preloaded", {.frames = 6}, ZelkOpenNoThread | ZelkOpenPreload}),
    [](const ::testing::TestParamInfo<CycleCase>& p) { return std::string(p.param.name); });

// Older streams keep no luma length, so their chroma planes cannot be
// found without decoding the luma plane: split in two parts, the luma part
// decodes the chroma planes as well and the frame still comes out whole.
TEST(DecodeParts, OlderRevisionsStillGiveTheWholeFrame) {
  for (const char revision : {'f', 'h', 'i'}) {
    for (const bool alpha : {false, true}) {
      SCOPED_TRACE(std::string(1, revision) + (alpha ? " alpha" : ""));
      video::testing::Clip c;
      c.revision = revision;
      c.alpha = alpha;
      const test::TempFile file(video::testing::Build(c).Build());
      const uint32_t flags = ZelkOpenNoThread | (alpha ? ZelkOpenAlpha : 0);
      const std::vector<std::vector<uint8_t>> expected = PlanesOfEveryFrame(file.c_str(), c.frames, flags);
      ASSERT_EQ(expected.size(), c.frames);
      ZelkStream* s = ZelkStreamOpen(file.c_str(), flags);
      ASSERT_NE(s, nullptr);
      for (uint32_t f = 1; f <= c.frames; ++f) {
        if (f > 1) ZelkLoadFrame(s, f);
        ASSERT_EQ(ZelkStartFrame(s), s);
        ZelkDecodePacket(s, ZelkDecodeOther);
        ZelkDecodePacket(s, ZelkDecodeLuma);
        ZelkFinishFrame(s, FakeNow());
        EXPECT_EQ(Snapshot(s), expected[f - 1]) << "frame " << f;
      }
      ZelkStreamClose(s);
    }
  }
}

TEST(KeyFrames, SearchEveryDirection) {
  // Key frames at 1, 5, 9 (interval 4) of 10 frames.
  EncodedClip clip({.frames = 10, .keyInterval = 4});
  ASSERT_TRUE(clip.ok());
  ZelkStream* s = ZelkStreamOpen(clip.c_str(), ZelkOpenNoThread);
  ASSERT_NE(s, nullptr);
  struct Case {
    uint32_t frame, flags, expected;
  } cases[] = {
      {5, ZelkFindBackward, 5},  {5, ZelkFindBackward | ZelkFindExclude, 1},
      {8, ZelkFindBackward, 5},  {1, ZelkFindBackward | ZelkFindExclude, 1},
      {6, ZelkFindForward, 9},   {9, ZelkFindForward | ZelkFindExclude, 0},
      {7, ZelkFindNearest, 5},   {8, ZelkFindNearest, 9},
      {3, ZelkFindNearest, 1},   {5, ZelkFindNearest | ZelkFindExclude, 1},
      {0, ZelkFindBackward, 1},  {99, ZelkFindBackward, 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZelkFindKeyFrame(s, c.frame, c.flags), c.expected) << c.frame << " flags " << c.flags;
  }
  ZelkStreamClose(s);
}

TEST(Seeking, GivesThePlanesOfDecodingFromFrameOne) {
  EncodedClip clip({.frames = 14, .keyInterval = 5});
  ASSERT_TRUE(clip.ok());
  const std::vector<std::vector<uint8_t>> expected = PlanesOfEveryFrame(clip.c_str(), 14, ZelkOpenNoThread);
  ASSERT_EQ(expected.size(), 14u);

  ZelkStream* s = ZelkStreamOpen(clip.c_str(), ZelkOpenNoThread);
  ASSERT_NE(s, nullptr);
  // Backwards and forwards, from key frames (1, 6, 11) and on from the
  // frame already decoded; exact seeks to key frames.
  struct Step {
    uint32_t frame, flags;
  } steps[] = {{9, 0}, {3, 0}, {14, 0}, {14, 0}, {1, 0}, {12, 0}, {6, ZelkSeekExact}, {11, ZelkSeekExact},
               {13, 0}, {99, 0}};
  for (const Step& st : steps) {
    const uint32_t want = std::min<uint32_t>(st.frame, 14);
    EXPECT_EQ(ZelkSeekFrame(s, st.frame, st.flags), want);
    ASSERT_EQ(s->lastDecodedFrame, want);
    EXPECT_EQ(Snapshot(s), expected[want - 1]) << "seek to " << st.frame;
    EXPECT_EQ(ZelkStartFrame(s), nullptr);  // already decoded
  }
  ZelkStreamClose(s);
}

TEST_F(Pacing, ASkippedFramesChangesReachTheNextCopy) {
  EncodedClip clip({.frames = 6});
  ASSERT_TRUE(clip.ok());
  ZelkStream* s = Open(clip);
  ASSERT_NE(s, nullptr);
  FirstFrame(s);
  ShowFrame(s);
  ShowFrame(s);
  const std::vector<uint8_t> skippedMarks(s->blockMap, s->blockMap + s->blockCount);
  s->previousSkipped = true;  // the blit of frame 3 was skipped
  ShowFrame(s);
  for (uint32_t i = 0; i < s->blockCount; ++i) {
    if (skippedMarks[i] != 0) {
      EXPECT_NE(s->blockMap[i], 0) << "area " << i;
    }
  }
  EXPECT_FALSE(s->previousSkipped);
}

TEST_F(Pacing, StatisticsCoverTheLastSecond) {
  EncodedClip clip({.frames = 12, .rateNum = 10});
  ASSERT_TRUE(clip.ok());
  ZelkStream* s = Open(clip);
  ASSERT_NE(s, nullptr);
  ZelkSummary summary;
  ZelkCollectSummary(s, &summary);
  EXPECT_EQ(summary.framesShown, 0u);
  FirstFrame(s);
  // Frames every 100 ms except one that takes 700 ms.
  for (uint32_t f = 2; f <= 8; ++f) {
    g_now += f == 5 ? 700 : 100;
    ShowFrame(s);
  }
  ZelkRecent recent;
  ZelkRecentStats(s, &recent);
  EXPECT_EQ(recent.frame, 8u);
  EXPECT_EQ(recent.window, 7u);  // min(fps - 1 = 9, current - 1 = 7)
  EXPECT_EQ(recent.elapsed, 1300u);
  EXPECT_GT(recent.dataRate, 0u);
  ZelkCollectSummary(s, &summary);
  EXPECT_EQ(summary.framesShown, 8u);
  EXPECT_EQ(summary.frameCount, 12u);
  EXPECT_EQ(summary.slowestTime, 700u);
  EXPECT_EQ(summary.slowestFrame, 5u);
  EXPECT_EQ(summary.secondSlowestTime, 100u);
  EXPECT_EQ(summary.playTime, 1300u);
  EXPECT_EQ(summary.skippedFrames, 0u);
  EXPECT_GT(summary.averageRate, 0u);
}

}  // namespace
}  // namespace zelk
