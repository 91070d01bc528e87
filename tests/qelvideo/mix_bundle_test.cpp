// `qelvideo mix` and `qelvideo bundle` run as programs: their results
// opened with the playback library, their errors on stderr with exit 1,
// and a bundle played headless with no arguments.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "playback/stream.h"
#include "tests/support/encoded_clip.h"
#include "zelk/playback.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A one-second 440 Hz stereo tone as a 16-bit WAV file.
void WriteTone(const std::string& path, uint32_t rate) {
  std::vector<int16_t> samples;
  for (uint32_t i = 0; i < rate; ++i) {
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    samples.push_back(v), samples.push_back(v);
  }
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4), u32(36 + data), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(2), u32(rate),
      u32(rate * 4), u16(4), u16(16), out.write("data", 4), u32(data);
  out.write(reinterpret_cast<const char*>(samples.data()), data);
}

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelkmixcliXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Runs a command line (words already quoted as needed); stdout and
  // stderr go to out_ and err_.
  int Run(const std::string& command, const std::string& env = "") {
    const std::string line = env + " " + command + " >'" + dir_ + "/out' 2>'" + dir_ + "/err'";
    const int status = std::system(line.c_str());
    out_ = ReadText(dir_ + "/out");
    err_ = ReadText(dir_ + "/err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Q(const std::string& args) { return std::string("'") + ZELK_QELVIDEO + "' " + args; }

  std::string dir_, out_, err_;
};

TEST_F(Tools, MixAddsReplacesAndRemovesTracks) {
  zelk::test::EncodedClip clip({.frames = 30, .soundRate = 22050, .soundTracks = 2});
  ASSERT_TRUE(clip.ok());
  const std::string wav = dir_ + "/tone.wav", out = dir_ + "/out.zlk";
  WriteTone(wav, 44100);
  ASSERT_EQ(Run(Q("mix '" + clip.path() + "' -o '" + out + "' --add '" + wav + "' --replace 1='" + wav +
                  ",compression=2' --rate 25")),
            0)
      << err_;
  ZelkStream* s = ZelkStreamOpen(out.c_str(), ZelkOpenNoThread);
  ASSERT_NE(s, nullptr) << ZelkLastError();
  EXPECT_EQ(s->frameCount, 30u);
  EXPECT_EQ(s->rateNum, 25u);
  ASSERT_EQ(s->trackCount, 3u);
  EXPECT_EQ(s->trackIds[2], 2u);                     // added after the input's tracks, with the next free id
  EXPECT_EQ(s->trackFormats[1] & 0xFFFF, 44100u);    // the replaced track has the WAV's rate
  EXPECT_EQ(s->trackFormats[0] & 0xFFFF, 22050u);    // the other one is copied
  ZelkStreamClose(s);

  // In place, removing a track.
  ASSERT_EQ(Run(Q("mix '" + out + "' --remove 0")), 0) << err_;
  s = ZelkStreamOpen(out.c_str(), ZelkOpenNoThread);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->trackCount, 2u);
  ZelkStreamClose(s);
}

TEST_F(Tools, MixErrorsLeaveTheInputAlone) {
  zelk::test::EncodedClip clip({.frames = 10, .soundRate = 22050});
  ASSERT_TRUE(clip.ok());
  const std::string wav = dir_ + "/tone.wav", notZelk = dir_ + "/not.zlk";
  WriteTone(wav, 22050);
  std::ofstream(notZelk) << "this is no video";
  const std::string before = ReadText(clip.path());
  struct Case {
    std::string args, message;
  };
  const std::vector<Case> cases = {
      {"--remove 0 --replace 0='" + wav + "'", clip.path() + ": track 0 is named more than once"},
      {"--remove 4", clip.path() + ": there is no track 4 to remove"},
      {"--add '" + dir_ + "/missing.wav'", dir_ + "/missing.wav: No such file or directory"},
      {"--add '" + notZelk + "'", notZelk + ": "},  // not a WAV file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Run(Q("mix '" + clip.path() + "' " + c.args)), 1);
    EXPECT_EQ(err_.rfind("qelvideo: " + c.message, 0), 0u) << err_;
    EXPECT_EQ(ReadText(clip.path()), before);
  }
  EXPECT_EQ(Run(Q("mix '" + notZelk + "' --remove 0")), 1);
  EXPECT_EQ(err_, "qelvideo: " + notZelk + ": Not a Zelk file.\n");
}

TEST_F(Tools, ABundlePlaysWithNoArguments) {
  zelk::test::EncodedClip clip({.frames = 12});
  ASSERT_TRUE(clip.ok());
  const std::string player = dir_ + "/player", summary = dir_ + "/summary";
  const std::string headless = "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy ZELK_NO_BOXES=1";
  ASSERT_EQ(Run(Q("bundle '" + clip.path() + "' -o '" + player + "' --player '" + ZELK_ZELKPLAY + "'")), 0) << err_;
  ASSERT_EQ(Run("'" + player + "'", headless), 0) << err_;
  EXPECT_EQ(out_.rfind("Playing: :", 0), 0u) << out_;
  // Switches stored with the video apply: the summary, two loops.
  ASSERT_EQ(Run(Q("bundle '" + clip.path() + "' -o '" + summary + "' --player '" + ZELK_ZELKPLAY +
                  "' --switches '/S /L2'")),
            0)
      << err_;
  ASSERT_EQ(Run("'" + summary + "'", headless), 0) << err_;
  EXPECT_NE(out_.find("Total frames played: 24\n"), std::string::npos) << out_;  // twice through
  // A bundle is not a player to bundle again: its command line is used.
  EXPECT_EQ(Run(Q("bundle '" + clip.path() + "' -o '" + dir_ + "/again' --player '" + summary + "'")), 1);
  EXPECT_NE(err_.find("not a zelkplay program with an unused default command line"), std::string::npos) << err_;
}

}  // namespace
