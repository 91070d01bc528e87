// zelkplay played through: the SDL dummy video driver and the disk audio
// driver, the program's own command line, the summary on stdout, the sound
// it played against the decoded track, keys sent as events, and files that
// are damaged or cut short.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "playback/stream.h"
#include "player/command_line.h"
#include "player/loop/player.h"
#include "tests/support/encoded_clip.h"
#include "zelk/playback.h"

namespace zelk::player {
namespace {

using test::ClipOptions;
using test::EncodedClip;

// Gives the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every sound byte of track `number` as the library decodes it.
std::vector<uint8_t> DecodedTrack(const EncodedClip& clip, uint32_t number) {
  std::vector<uint8_t> out;
  // The stream is opened without its own thread and loaded frame by frame. Each frame's share of
  // the track is read into a block of packetLimit bytes and appended.
  ZelkStream* s = ZelkStreamOpen(clip.c_str(), ZelkOpenNoThread);
  if (s == nullptr) return out;
  ZelkTrackReader* reader = ZelkTrackReaderOpen(s, number);
  if (reader != nullptr) {
    std::vector<uint8_t> block(reader->packetLimit);
    for (uint32_t f = 1; f <= s->frameCount; ++f) {
      // The first frame that fails to load ends the track, and what was read so far is returned.
      if (ZelkLoadFrame(s, f) == 0) break;
      const uint32_t n = ZelkTrackReaderRead(reader, block.data());
      out.insert(out.end(), block.begin(), block.begin() + n);
    }
    ZelkTrackReaderClose(reader);
  }
  ZelkStreamClose(s);
  return out;
}

// Returns the first nonzero byte's index rounded down to a multiple of 4, the bytes in one sample
// frame (22050 * 4 bytes make one second below). For example, a first nonzero byte at 10 gives 8.
// All-zero input gives the size rounded down the same way.
size_t FirstSound(const std::vector<uint8_t>& pcm) {
  size_t i = 0;
  while (i < pcm.size() && pcm[i] == 0) ++i;
  return i & ~size_t{3};
}

size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  // The next search starts one past the last hit, so overlapping hits count: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

class PlayerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp only reserves a unique name. The disk audio driver then writes every byte it plays
    // into that file, read back afterwards.
    char pattern[] = "/tmp/zelkplayXXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    soundFile_ = pattern;
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", soundFile_.c_str(), 1);
    setenv("ZELK_NO_BOXES", "1", 1);
    // The variables are set before SDL_Init so the dummy video and disk audio drivers are the ones
    // chosen.
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
  }
  void TearDown() override {
    SDL_Quit();
    unlink(soundFile_.c_str());
  }

  // Runs the player on `args` (the words after the program name); the
  // output goes to out_ and err_.
  int Play(const std::vector<std::string>& args) {
    // The argv pointers borrow from args, which lives until Play returns. The screen is fixed at
    // 1024x768 so parsing does not depend on the machine.
    std::vector<const char*> argv = {"zelkplay"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    PlayerEnvironment env;
    env.programPath = "zelkplay";
    env.screenWidth = 1024;
    env.screenHeight = 768;
    const PlayerCommand command = ParsePlayerCommandLine(static_cast<int>(argv.size()), argv.data(), env);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Parsing happens before capture starts. Help and error text reach out_ and err_ only because
    // ShowInformation runs inside the capture, and a message action returns the parser's exit
    // code.
    int status = command.exitCode;
    if (command.action == PlayerAction::kPlay) {
      status = RunPlayer(command, shell_);
    } else if (command.action == PlayerAction::kMessage) {
      ShowInformation(shell_, command.boxTitle.c_str(), command.boxText);
    }
    ZelkInstallSound(nullptr);  // later opens (the reference decodes) stay off the device
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return status;
  }

  std::string soundFile_;
  // Shared with the tests, which set onFrameShown hooks on it before calling Play.
  PlayerShell shell_;
  std::string out_, err_;
};

// The sound played from its first sample on equals the decoded track for
// at least a second (the tail still in the ring when the file ends is not
// played).
void ExpectPlayedTrack(const std::vector<uint8_t>& played, const std::vector<uint8_t>& track, uint32_t bytesPerSecond) {
  // Both streams are lined up at their first sound and compared over the length they share. That
  // length must be at least one second: 22050 Hz * 4 bytes = 88200 bytes.
  const size_t p = FirstSound(played), t = FirstSound(track);
  ASSERT_LT(p, played.size());
  ASSERT_LT(t, track.size());
  const size_t n = std::min(played.size() - p, track.size() - t);
  ASSERT_GE(n, bytesPerSecond) << "played " << played.size() << " bytes";
  EXPECT_TRUE(std::equal(track.begin() + static_cast<std::ptrdiff_t>(t), track.begin() + static_cast<std::ptrdiff_t>(t + n),
                         played.begin() + static_cast<std::ptrdiff_t>(p)));
}

struct OutputCase {
  const char* name;
  // The test name appended to the parameterised suite.
  const char* extra;  // switch choosing the sound output, or ""
};
class PlayerSound : public PlayerRun, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(PlayerSound, PlaysAFileWithItsSound) {
  // 75 frames at 25 frames a second last 3 seconds, so the played sound is long enough for the
  // one-second check. Both cases play one clip: "ring" with no extra switch and "queued" with /Z.
  EncodedClip clip({.frames = 75, .rateNum = 25, .soundRate = 22050});
  ASSERT_TRUE(clip.ok());
  std::vector<std::string> args = {clip.path(), "/S"};
  if (*GetParam().extra) args.push_back(GetParam().extra);
  EXPECT_EQ(Play(args), 0) << err_;
  EXPECT_NE(out_.find("Total frames played: 75\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("Sound skips: 0\n"), std::string::npos) << out_;
  const std::vector<uint8_t> played = ReadFile(soundFile_);
  ExpectPlayedTrack(played, DecodedTrack(clip, 0), 22050 * 4);
}

INSTANTIATE_TEST_SUITE_P(Outputs, PlayerSound,
                         ::testing::Values(OutputCase{"ring", ""}, OutputCase{"queued", "/Z"}),
                         [](const ::testing::TestParamInfo<OutputCase>& p) { return std::string(p.param.name); });

TEST_F(PlayerRun, TheTrackSwitchChoosesTheSecondTrack) {
  // /T1 chooses track 1, counting from 0.
  EncodedClip clip({.frames = 75, .rateNum = 25, .soundRate = 22050, .soundTracks = 2});
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(Play({clip.path(), "/T1"}), 0) << err_;
  const std::vector<uint8_t> played = ReadFile(soundFile_);
  ExpectPlayedTrack(played, DecodedTrack(clip, 1), 22050 * 4);
  const std::vector<uint8_t> first = DecodedTrack(clip, 0);
  // The start of the played sound must also differ from track 0 over 4096 bytes, so a match of
  // both tracks cannot pass.
  EXPECT_FALSE(std::equal(first.begin() + FirstSound(first), first.begin() + FirstSound(first) + 4096,
                          played.begin() + FirstSound(played)));
}

TEST_F(PlayerRun, AsFastAsPossibleLoopsThreeTimes) {
  EncodedClip clip({.frames = 20, .soundRate = 22050});
  ASSERT_TRUE(clip.ok());
  // /L3 shows the 20 frames three times: 60 in total.
  EXPECT_EQ(Play({clip.path(), "/F", "/L3", "/S"}), 0) << err_;
  EXPECT_NE(out_.find("Total frames played: 60\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("Frame rate played: As fast as possible\n"), std::string::npos) << out_;
}

TEST_F(PlayerRun, TwoFilesWithTwoLoopsPlayFourTimes) {
  EncodedClip a({.frames = 6}), b({.frames = 4, .rateNum = 60});
  ASSERT_TRUE(a.ok() && b.ok());
  // Each file appears twice. Some summary line reports 4, b's own frame count, rather than the 20
  // frames of all four plays.
  EXPECT_EQ(Play({a.path(), b.path(), "/L2", "/S"}), 0) << err_;
  EXPECT_EQ(Count(out_, "Playing: " + a.path()), 2u) << out_;
  EXPECT_EQ(Count(out_, "Playing: " + b.path()), 2u) << out_;
  EXPECT_NE(out_.find("Total frames played: 4\n"), std::string::npos) << out_;
}

// Keys, sent as the window system would: Space pauses, Enter then shows
// exactly one frame and the pause stays, Escape quits.
TEST_F(PlayerRun, SpaceEnterAndEscape) {
  EncodedClip clip({.frames = 300, .rateNum = 30});
  ASSERT_TRUE(clip.ok());
  // Frames are counted from the player's hook while another thread reads the count, hence the
  // atomic.
  std::atomic<uint32_t> shown{0};
  shell_.onFrameShown = [&](ZelkStream*) { shown.fetch_add(1); };
  auto key = [](SDL_Keycode code) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = code;
    SDL_PushEvent(&e);
  };
  uint32_t paused = 0, stillPaused = 0, afterEnter = 0, afterWait = 0;
  // The thread waits until 5 frames have been shown, then presses Space and samples the count
  // twice 300 ms apart. Then Enter, two more samples, and Escape. The plain counters are read only
  // after join.
  std::thread steer([&] {
    while (shown.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    key(SDLK_SPACE);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    paused = shown.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stillPaused = shown.load();
    key(SDLK_RETURN);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    afterEnter = shown.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    afterWait = shown.load();
    key(SDLK_ESCAPE);
  });
  EXPECT_EQ(Play({clip.path(), "/S"}), 0) << err_;
  steer.join();
  EXPECT_EQ(paused, stillPaused);
  EXPECT_EQ(afterEnter, stillPaused + 1);
  EXPECT_EQ(afterWait, afterEnter);
  // At 30 frames a second the 300 frames would take ten seconds.
  EXPECT_LT(shown.load(), 300u);  // Escape ended the file early
  EXPECT_NE(out_.find("Total frames played: "), std::string::npos) << out_;
}

TEST_F(PlayerRun, PeriodMovesToTheNextFile) {
  EncodedClip a({.frames = 300}), b({.frames = 5});
  ASSERT_TRUE(a.ok() && b.ok());
  std::atomic<bool> sent{false};
  shell_.onFrameShown = [&](ZelkStream* s) {
    // exchange makes sure only one Period key is pushed, on frame 4 or later of the 300-frame
    // clip. b's own 5-frame summary then shows that the player went on to b.
    if (s->frameCount == 300 && s->currentFrame >= 4 && !sent.exchange(true)) {
      SDL_Event e{};
      e.type = SDL_KEYDOWN;
      e.key.keysym.sym = SDLK_PERIOD;
      SDL_PushEvent(&e);
    }
  };
  EXPECT_EQ(Play({a.path(), b.path(), "/S"}), 0) << err_;
  EXPECT_EQ(Count(out_, "Playing: "), 2u) << out_;
  EXPECT_NE(out_.find("Total frames played: 5\n"), std::string::npos) << out_;
}

TEST_F(PlayerRun, ADamagedFileIsAnErrorAndACutFilePlaysWhatItHolds) {
  char pattern[] = "/tmp/zelkbadXXXXXX";
  const int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  const std::string bad = std::string(pattern) + ".zlk";
  // The text begins with the file's 4-byte "ZLKi" tag but holds nothing playable. The rename gives
  // it the ".zlk" extension.
  ASSERT_EQ(write(fd, "ZLKi this is not a video file at all, only words", 49), 49);
  close(fd);
  ASSERT_EQ(rename(pattern, bad.c_str()), 0);
  EXPECT_EQ(Play({bad, "/S"}), 1);
  // rfind at position 0 checks that the error message starts with the program's prefix.
  EXPECT_EQ(err_.rfind("zelkplay: ", 0), 0u) << err_;
  EXPECT_EQ(out_.find("Total frames"), std::string::npos);
  unlink(bad.c_str());

  // Cut in the middle of frame 31's packet: frames 1-30 are whole.
  EncodedClip clip({.frames = 60});
  ASSERT_TRUE(clip.ok());
  ZelkStream* s = ZelkStreamOpen(clip.c_str(), ZelkOpenNoThread);
  ASSERT_NE(s, nullptr);
  // The cut is the midpoint of frame index entries 30 and 31, each with bit 0 cleared. For
  // example, 1000 and 1400 give 1200.
  const uint32_t cutAt = ((s->frameIndex[30] & ~1u) + (s->frameIndex[31] & ~1u)) / 2;
  ZelkStreamClose(s);
  const std::vector<uint8_t> whole = ReadFile(clip.path());
  const std::string cut = clip.path() + ".cut.zlk";
  {
    std::ofstream out(cut, std::ios::binary);
    out.write(reinterpret_cast<const char*>(whole.data()), cutAt);
  }
  // Both switches are run and must end the same way: 30 frames played and status 0.
  for (const char* preload : {"/P", "/E65536"}) {
    EXPECT_EQ(Play({cut, "/S", preload}), 0) << err_;
    EXPECT_NE(out_.find("Total frames played: 30\n"), std::string::npos) << preload << out_;
  }
  unlink(cut.c_str());
}

TEST_F(PlayerRun, AnUnknownSwitchShowsTheHelp) {
  // /Q5 is unknown, so parsing fails and help goes to stdout with status 1. clip.zlk never has to
  // exist.
  EXPECT_EQ(Play({"clip.zlk", "/Q5"}), 1);
  EXPECT_NE(out_.find("Zelk"), std::string::npos);
}

}  // namespace
}  // namespace zelk::player
