// The engine's side of sound: the feeder's ring arithmetic, waiting for
// more than a chunk and flushing near the end, 8-bit conversion, sound
// on/off with the pre-fill silence and the clock re-base, which tracks are
// opened, and packets whose sound blocks lie about their sizes.

#include <gtest/gtest.h>

#include <string>

#include "codec/audio/dec_audio.h"
#include "codec/audio/sound_block.h"
#include "tests/sound/sound_test_support.h"

namespace zelk::sound::testing {
namespace {

// An output that takes whatever it is offered, `offer` bytes at a time.
struct Recorder {
  uint32_t offer = 128;
  uint32_t chunk = 64;
  std::vector<uint8_t> got;
  uint8_t destination[1 << 16];
};
Recorder g_recorder;

const OutputOps kRecorderOps = {
    [](ZelkSoundTrack*) { return true; },
    [](ZelkSoundTrack*, uint32_t* bytes) {
      *bytes = g_recorder.offer;
      return g_recorder.destination;
    },
    [](ZelkSoundTrack*, uint32_t bytes) {
      g_recorder.got.insert(g_recorder.got.end(), g_recorder.destination, g_recorder.destination + bytes);
    },
    [](ZelkSoundTrack*, uint32_t) {},
    [](ZelkSoundTrack*, uint32_t) {},
    [](ZelkSoundTrack*, bool) {},
    [](ZelkSoundTrack*, bool) { return true; },
    [](ZelkSoundTrack*) {},
    nullptr,
    nullptr};

int OpenRecorder(ZelkSoundTrack* t, uint32_t, uint32_t bits, uint32_t, uint32_t, ZelkStream*) {
  t->ops = &kRecorderOps;
  t->eightBit = bits == 8;
  t->outputChunk = g_recorder.chunk * (t->eightBit ? 2 : 1);
  return 1;
}
ZelkTrackOpenFunc RecorderInstaller() { return OpenRecorder; }

class FeedTest : public SoundTest {
 protected:
  void SetUp() override {
    SoundTest::SetUp();
    g_recorder = Recorder{};
    ASSERT_EQ(ZelkInstallSound(RecorderInstaller), 1);
  }
  // A stream of 45 frames at 30 fps (lastPrefillFrame 23) with one track.
  ZelkStream* Open(uint32_t bits) {
    TrackParams p;
    p.bits = bits;
    p.frames = 45;
    image_ = SoundFile(p).Build();
    ZelkStream* s = OpenWithSound(image_);
    EXPECT_NE(s, nullptr);
    return s;
  }
  // Puts `count` pattern bytes into the ring from `readAt` on (wrapping).
  static std::vector<uint8_t> Fill(ZelkSoundTrack* t, uint32_t readAt, uint32_t count) {
    std::vector<uint8_t> pattern(count);
    for (uint32_t i = 0; i < count; ++i) {
      pattern[i] = static_cast<uint8_t>(i * 7 + 3);
      t->ringStart[(readAt + i) % t->ringSize] = pattern[i];
    }
    t->ringRead = t->ringStart + readAt;
    t->ringWrite = t->ringStart + (readAt + count) % t->ringSize;
    return pattern;
  }
  std::vector<uint8_t> image_;
};

// Across the ring's end: whole offers while more than a chunk waits, the
// rest only from lastPrefillFrame on, masked with blockMask.
TEST_F(FeedTest, FeedsAcrossTheRingEndAndFlushesNearTheEnd) {
  ZelkStream* s = Open(16);
  ASSERT_NE(s, nullptr);
  ZelkSoundTrack* t = &s->tracks[0];
  ASSERT_EQ(t->lastPrefillFrame, 45u - 22u);
  const std::vector<uint8_t> pattern = Fill(t, t->ringSize - 100, 300);
  EXPECT_EQ(RingBuffered(t), 300u);

  FeedSound(s);
  EXPECT_TRUE(g_recorder.got.empty()) << "nothing before a frame was shown";

  s->framesShown = 1;
  s->currentFrame = t->lastPrefillFrame;
  FeedSound(s);
  ASSERT_EQ(g_recorder.got.size(), 256u) << "two offers; 44 bytes wait for more";
  EXPECT_TRUE(std::equal(g_recorder.got.begin(), g_recorder.got.end(), pattern.begin()));
  EXPECT_EQ(t->ringRead, t->ringStart + 156);
  EXPECT_EQ(RingBuffered(t), 44u);

  t->blockMask = ~15u;  // a decoder asking for 16-byte pieces
  s->currentFrame = t->lastPrefillFrame + 1;
  FeedSound(s);
  ASSERT_EQ(g_recorder.got.size(), 256u + 32u) << "the flush is masked";
  EXPECT_TRUE(std::equal(g_recorder.got.begin(), g_recorder.got.end(), pattern.begin()));
  ZelkStreamClose(s);
}

// Eight-bit outputs get one byte per 16-bit sample, its high byte plus 128,
// across the ring's end too; the offer counts output bytes.
TEST_F(FeedTest, EightBitTakesTheHighBytePlus128) {
  ZelkStream* s = Open(8);
  ASSERT_NE(s, nullptr);
  ZelkSoundTrack* t = &s->tracks[0];
  ASSERT_TRUE(t->eightBit);
  const std::vector<uint8_t> pattern = Fill(t, t->ringSize - 30, 512);
  s->framesShown = 1;
  s->currentFrame = 2;
  FeedSound(s);
  ASSERT_EQ(g_recorder.got.size(), 256u) << "two offers of 128 output bytes take 512 ring bytes";
  for (size_t i = 0; i < g_recorder.got.size(); ++i) {
    ASSERT_EQ(g_recorder.got[i], static_cast<uint8_t>(pattern[2 * i + 1] + 128)) << i;
  }
  EXPECT_EQ(RingBuffered(t), 0u);
  ZelkStreamClose(s);
}

// Off empties the ring and leaves the pre-fill silence before the read
// position, except at frame 1 not yet decoded; on re-bases the clock once.
TEST_F(FeedTest, SoundOffLeavesThePrefillAndOnRebasesTheClock) {
  const struct {
    const char* name;
    uint32_t frame, lastDecoded;
    bool silence;
  } cases[] = {{"frame 1 not yet decoded", 1, 0, false},
               {"frame 1 decoded", 1, 1, true},
               {"frame 1 after a wrap, not yet decoded", 1, 45, false},
               {"frame 9", 9, 8, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZelkStream* s = Open(16);
    ASSERT_NE(s, nullptr);
    ZelkSoundTrack* t = &s->tracks[0];
    // 22,050 Hz stereo: 750 ms of 16-bit samples.
    EXPECT_EQ(t->prefill, 66148u);
    Fill(t, 1000, 5000);
    s->currentFrame = c.frame;
    s->lastDecodedFrame = c.lastDecoded;
    s->framesShown = 7;
    s->clockStart = 5;
    s->clockBaseFrame = 2;
    s->pauseOffset = 9;
    EXPECT_FALSE(SoundOnOff(s, false));
    EXPECT_FALSE(s->soundOn);
    EXPECT_EQ(t->ringWrite, t->ringStart);
    if (c.silence) {
      ASSERT_EQ(RingBuffered(t), t->prefill);
      EXPECT_EQ(t->ringRead, t->ringEnd - t->prefill);
      EXPECT_TRUE(std::all_of(t->ringRead, t->ringEnd, [](uint8_t b) { return b == 0; }));
    } else {
      EXPECT_EQ(RingBuffered(t), 0u);
    }
    EXPECT_EQ(s->clockStart, 5u) << "off leaves the clock";

    g_fakeNow = 4321;
    EXPECT_TRUE(SoundOnOff(s, true));
    EXPECT_TRUE(s->soundOn);
    EXPECT_EQ(s->clockStart, 4321u);
    EXPECT_EQ(s->clockBaseFrame, 6u);
    EXPECT_EQ(s->pauseOffset, 0u);
    g_fakeNow = 5000;
    EXPECT_TRUE(SoundOnOff(s, true));
    EXPECT_EQ(s->clockStart, 4321u) << "re-based once, when sound came on";
    ZelkStreamClose(s);
  }
}

// Which tracks are opened: the two-second ring limit counts 16-bit data
// for 8-bit tracks too; without a device or when it fails, the track is
// dropped and the stream plays on without sound.
TEST_F(FeedTest, TrackOpenLimitsAndMissingDevices) {
  const struct {
    const char* name;
    uint32_t format, bufferSize;
    bool queued, noDevice, failOpen;
    uint32_t opened;
  } cases[] = {
      // Ring 50,192 bytes: over two seconds of 8-bit mono (44,100), within
      // two seconds of its 16-bit samples (88,200).
      {"8-bit track with the 0.75 s lead", 22050 | test::kFirstVariant, 40000, false, false, false, 1},
      {"8-bit track over two seconds", 22050 | test::kFirstVariant, 80000, false, false, false, 0},
      {"16-bit stereo within two seconds", 22050 | test::kFirstVariant | test::kStereo | test::kSixteenBit, 140000,
       false, false, false, 1},
      {"no sound in the track", 22050 | test::kSixteenBit, 4000, false, false, false, 0},
      {"no audio device", 22050 | test::kFirstVariant | test::kSixteenBit, 4000, true, true, false, 0},
      {"the device fails to open", 22050 | test::kFirstVariant | test::kSixteenBit, 4000, true, false, true, 0},
      {"queued output on the null device", 22050 | test::kFirstVariant | test::kSixteenBit, 4000, true, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZelkInstallSound(c.queued ? QueuedBuffersInstaller : RecorderInstaller);
    UseAudioDevice(c.noDevice ? nullptr : &kNullAudioDevice);
    null_device::FailOpens(c.failOpen);
    test::ZelkFileBuilder b;
    b.AddTrack({c.bufferSize, c.format, 0});
    b.AddPatternFrames(5, 16);
    const std::vector<uint8_t> image = b.Build();
    ZelkStream* s = OpenWithSound(image);
    ASSERT_NE(s, nullptr) << ZelkLastError();
    EXPECT_EQ(s->openedTracks, c.opened);
    EXPECT_EQ(s->soundOn, c.opened > 0);
    EXPECT_EQ(ZelkLoadFrame(s, 2), 1) << "playback goes on";
    AppendPacketSound(s);
    FeedSound(s);
    ZelkStreamClose(s);
    EXPECT_EQ(null_device::OpenCount(), 0u);
  }
}

// Two tracks of coded sound; the first packet's blocks are damaged in
// place and the packet is handed to the decoder in a buffer of exactly its
// size, so any read outside it is caught.
TEST_F(FeedTest, LyingSoundBlocksAreDroppedInsideThePacket) {
  TrackParams p;
  p.frames = 6;
  test::ZelkFileBuilder b = SoundFile(p);
  TrackParams q = p;
  q.rate = 11025;
  q.channels = 1;
  q.variant = audio::Variant::kRealDft;
  test::ZelkFileBuilder second = SoundFile(q);
  b.AddTrack({second.tracks[0].bufferSize, second.tracks[0].format, 1});
  for (size_t f = 0; f < b.frames.size(); ++f) b.frames[f].sound.push_back(second.frames[f].sound[0]);
  const std::vector<uint8_t> goodPacket = b.Packet(0);
  const uint32_t block0 = test::Get32(goodPacket, 0);
  const size_t track1At = 4 + block0;
  const uint32_t block1 = test::Get32(goodPacket, track1At);

  // The undamaged sound of each track's first block.
  uint32_t whole[2];
  for (int k = 0; k < 2; ++k) {
    const uint32_t rate = k == 0 ? p.rate : q.rate, channels = k == 0 ? 2 : 1;
    audio::ZelkAudioDecoder* d = audio::ZelkAudioOpen(rate, channels, k == 0 ? p.variant : q.variant);
    const size_t at = k == 0 ? 4 : track1At + 4;
    const uint32_t bytes = k == 0 ? block0 : block1;
    std::vector<uint8_t> sink;
    whole[k] = audio::DecodeSoundBlock(
        d, goodPacket.data() + at, bytes, [](void*, const uint8_t*, uint32_t) {}, nullptr);
    audio::ZelkAudioClose(d);
  }

  const struct {
    const char* name;
    size_t at;            // field to overwrite (SIZE_MAX: none)
    uint32_t value;
    size_t cutTo;         // packet size handed over (0: whole)
    int64_t expect[2];    // bytes appended per track (-1: some, bounded)
  } cases[] = {
      {"whole packet", SIZE_MAX, 0, 0, {whole[0], whole[1]}},
      {"track 0 size runs past the packet", 0, 0x7FFFFFF0u, 0, {0, 0}},
      {"track 1 size runs past the packet", track1At, 0xFFFFFFFFu, 0, {whole[0], 0}},
      {"packet cut inside track 0's block", SIZE_MAX, 0, 4 + block0 / 2, {0, 0}},
      {"packet cut inside track 1's size field", SIZE_MAX, 0, track1At + 2, {whole[0], 0}},
      {"track 0's block shorter than its frames", 0, 12, 0, {-1, 0}},
      {"track 0's decoded count far too large", 4, 0x7FFFFFFFu, 0, {-1, -1}},
      {"empty packet", SIZE_MAX, 0, 1, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t ids[2] = {0, 1};
    ZelkSelectTracks(2, ids);
    const std::vector<uint8_t> image = b.Build();
    ZelkStream* s = OpenWithSound(image, false, ZelkOpenTrackList);
    ASSERT_NE(s, nullptr) << ZelkLastError();
    ASSERT_EQ(s->openedTracks, 2u);
    std::vector<uint8_t> packet = goodPacket;
    if (c.at != SIZE_MAX) test::Put32(packet, c.at, c.value);
    if (c.cutTo != 0) packet.resize(c.cutTo);
    auto exact = std::make_unique<uint8_t[]>(packet.size());
    std::memcpy(exact.get(), packet.data(), packet.size());
    s->packet = exact.get();
    s->packetSize = static_cast<uint32_t>(packet.size());
    AppendPacketSound(s);
    for (int k = 0; k < 2; ++k) {
      const uint32_t got = RingBuffered(&s->tracks[k]);
      if (c.expect[k] >= 0) {
        EXPECT_EQ(got, static_cast<uint32_t>(c.expect[k])) << "track " << k;
      } else {
        EXPECT_LE(got, s->tracks[k].ringSize - 16) << "track " << k;
      }
    }
    s->packet = nullptr;
    ZelkStreamClose(s);
  }
}

}  // namespace
}  // namespace zelk::sound::testing
