// Each output on the real SDL2 device with SDL's disk driver: the file it
// writes holds the decoded track, byte for byte, after the leading silence.
// Runs on the real clock (the device plays in real time); the test keeps
// the output as full as the ring allows, so a slow moment of the machine
// does not starve it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "playback/sound_out/sdl_device.h"
#include "tests/sound/sound_test_support.h"

namespace zelk::sound::testing {
namespace {

struct DiskCase {
  const char* output;
  uint32_t rate, channels, bits;
};

class SdlDiskTest : public ::testing::TestWithParam<DiskCase> {};

TEST_P(SdlDiskTest, CapturedSoundIsTheDecodedTrack) {
  const DiskCase& c = GetParam();
  char pattern[] = "/tmp/zelk-sound-disk-XXXXXX";
  const int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string path = pattern;
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);

  TrackParams p;
  p.rate = c.rate;
  p.channels = c.channels;
  p.bits = c.bits;
  p.frames = 30;
  const std::vector<uint8_t> image = SoundFile(p).Build();
  const std::vector<uint8_t> expected = DecodedTrack(image);
  ASSERT_FALSE(expected.empty());

  ASSERT_TRUE(InstallSdlSound(c.output));
  ZelkStream* s = OpenWithSound(image, true);
  ASSERT_NE(s, nullptr) << ZelkLastError();
  ASSERT_EQ(s->openedTracks, 1u) << "the disk device opens";
  ZelkSoundTrack* t = &s->tracks[0];
  uint32_t frame = 1;
  while (frame <= s->frameCount) {
    if (RingBuffered(t) < t->ringSize / 2) {
      if (frame > 1) ZelkLoadFrame(s, frame);
      AppendPacketSound(s);
      s->lastDecodedFrame = frame;
      s->framesShown += 1;
      ++frame;
    }
    FeedSound(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Until everything went out, then long enough for the device to play it.
  for (int i = 0; i < 400 && RingBuffered(t) > 0; ++i) {
    FeedSound(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(RingBuffered(t), 0u);
  for (int i = 0; i < 150; ++i) {
    FeedSound(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ZelkStreamClose(s);
  ZelkInstallSound(nullptr);

  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> captured((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path.c_str());
  const uint8_t silence = c.bits == 8 ? 128 : 0;
  const size_t lead = FirstSound(captured, silence);
  const size_t expectedLead = FirstSound(expected, silence);
  ASSERT_LT(lead, captured.size()) << "the file holds sound";
  ASSERT_GE(lead, expectedLead);
  const size_t at = lead - expectedLead;
  EXPECT_EQ(at % (c.channels * c.bits / 8), 0u);
  ASSERT_GE(captured.size(), at + expected.size());
  size_t same = 0;
  while (same < expected.size() && captured[at + same] == expected[same]) ++same;
  EXPECT_EQ(same, expected.size()) << "the captured sound is the decoded track (differs from byte " << same << ")";
}

INSTANTIATE_TEST_SUITE_P(Outputs, SdlDiskTest,
                         ::testing::Values(DiskCase{"ring", 22050, 2, 16}, DiskCase{"queued", 22050, 2, 16},
                                           DiskCase{"queued", 11025, 1, 8}),
                         [](const ::testing::TestParamInfo<DiskCase>& tp) {
                           return std::string(tp.param.output) + "_" + std::to_string(tp.param.rate) + "_" +
                                  std::to_string(tp.param.bits) + "bit";
                         });

}  // namespace
}  // namespace zelk::sound::testing
