// qelvideo convert: options and --switches reach the same arguments, the
// outputs' formats, and errors as "qelvideo: FILE: message".

#include <Magick++.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "encoder/core/enc_colour.h"
#include "tests/qelutil_input/input_fixture.h"
#include "tools/qelvideo/commands.h"

namespace zelk::test {
namespace {

class Convert : public InputFixture {
 protected:
  // Raw frame files: frame f is one palette colour, (R, G, B) = (10 f, 100, 200).
  void WriteClip(const std::string& name, uint32_t w, uint32_t h, uint32_t frames) {
    std::vector<uint8_t> v = {'R', 'A', 'W', 'B'};
    Put32(&v, frames);
    Put32(&v, w);
    Put32(&v, h);
    Put32(&v, 4000);  // 25 frames per second
    Put32(&v, 0);
    for (int i = 0; i < 256; ++i) v.insert(v.end(), {static_cast<uint8_t>(i * 10), 100, 200});
    for (uint32_t f = 0; f < frames; ++f) {
      Put32(&v, 1);
      v.insert(v.end(), size_t{w} * h, static_cast<uint8_t>(f));
    }
    Write(name, v);
  }
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "convert");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return qelvideo::RunConvert(static_cast<int>(argv.size()), argv.data());
  }
  std::string Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Convert, OptionsAndSwitchesReachTheSameArguments) {
  WriteClip("clip.raw", 10, 6, 6);
  ASSERT_EQ(Run({Path("clip.raw"), "--first", "2", "--last", "4", "--out-rate", "50", "--crop", "-2,0,10,6", "-o",
                 Path("a.y4m")}),
            0);
  ASSERT_EQ(Run({Path("clip.raw"), "--switches", "/S2 /E4 /A50 /X-2 /W10 /H6", "-o", Path("b.y4m")}), 0);
  const std::string a = Read("a.y4m"), b = Read("b.y4m");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.substr(0, a.find('\n')), "YUV4MPEG2 W10 H6 F50:1 Ip A1:1 C420jpeg");
  const size_t frame = 6 + 60 + 2 * 15;
  EXPECT_EQ(a.size(), a.find('\n') + 1 + 6 * frame);
  // The second output frame is source frame 2 (0-based 1): R = 10.
  const size_t y0 = a.find('\n') + 1 + frame + 6;
  EXPECT_EQ(static_cast<uint8_t>(a[y0 + 1]), 16u);  // the black band of the crop
  EXPECT_EQ(static_cast<uint8_t>(a[y0 + 2]), zelk::enc::LumaOf(10, 100, 200));
  // The options win over the switch text.
  ASSERT_EQ(Run({Path("clip.raw"), "--switches", "/S5", "--first", "1", "--last", "1", "--chroma", "444", "-o",
                 Path("c.y4m")}),
            0);
  const std::string c = Read("c.y4m");
  EXPECT_EQ(c.size(), c.find('\n') + 1 + 6 + 3 * 60);
  EXPECT_EQ(static_cast<uint8_t>(c[c.find('\n') + 7]), zelk::enc::LumaOf(0, 100, 200));
}

TEST_F(Convert, ZelkAndWaveOutputs) {
  WriteClip("clip.raw", 16, 16, 4);
  ASSERT_EQ(Run({Path("clip.raw"), "--kbps", "300", "-o", Path("clip.zlk")}), 0);
  GFile* g = GFileOpen(Path("clip.zlk").c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 256, 0, 0, 0, nullptr,
                       nullptr, nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->frame_count, 4u);
  EXPECT_EQ(g->out_rate_num, 25u);
  GFileClose(g);

  std::vector<uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  Put32(&wav, 16);
  Put16(&wav, 1);
  Put16(&wav, 2);
  Put32(&wav, 8000);
  Put32(&wav, 32000);
  Put16(&wav, 4);
  Put16(&wav, 16);
  wav.insert(wav.end(), {'d', 'a', 't', 'a'});
  Put32(&wav, 8);
  for (uint16_t s : {1000, 3000, 200, 400}) Put16(&wav, s);
  Write("in.wav", wav);
  ASSERT_EQ(Run({Path("in.wav"), "--sound-channels", "1", "--sound-bits", "8", "-o", Path("out.wav")}), 0);
  const std::string out = Read("out.wav");
  ASSERT_EQ(out.size(), 44u + 2);
  EXPECT_EQ(out.substr(0, 4), "RIFF");
  EXPECT_EQ(static_cast<uint8_t>(out[22]), 1u);   // channels
  EXPECT_EQ(static_cast<uint8_t>(out[34]), 8u);   // bits
  EXPECT_EQ(static_cast<uint8_t>(out[44]), 135u);  // (1000 + 3000) / 2 / 256 + 128
  EXPECT_EQ(static_cast<uint8_t>(out[45]), 129u);
}

// The output files: AVI, FLIC (8-bit) and numbered still images, each read
// back through frame input.
TEST_F(Convert, AviFlicAndStillImageOutputs) {
  WriteClip("clip.raw", 16, 16, 4);
  struct Case {
    const char* output;
    const char* reread;
    int tolerance;
  };
  for (const Case& c : {Case{"clip.avi", "clip.avi", 0}, Case{"clip.flc", "clip.flc", 0},
                        Case{"pic.png", "pic2.png", 0}, Case{"pic.gif", "pic2.gif", 0}}) {
    SCOPED_TRACE(c.output);
    ASSERT_EQ(Run({Path("clip.raw"), "-o", Path(c.output)}), 0);
    GFile* g = GFileOpen(Path(c.reread).c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 256, 0, 0, 0, nullptr,
                         nullptr, nullptr);
    ASSERT_NE(g, nullptr);
    const bool single = std::string(c.output).rfind("pic", 0) == 0;
    EXPECT_EQ(g->frame_count, single ? 1u : 4u);
    // Frame 2 (the third): (R, G, B) = (20, 100, 200).
    for (uint32_t f = 0; f < (single ? 1u : 3u); ++f) ASSERT_TRUE(GFileGet(g, 0, 0, 0, 100, 1.0f, 0));
    const uint8_t* p = g->out_pixels + g->out_pitch * 8 + 4 * 8;
    EXPECT_NEAR(p[0], 200, c.tolerance);
    EXPECT_NEAR(p[1], 100, c.tolerance);
    EXPECT_NEAR(p[2], 20, c.tolerance);
    GFileClose(g);
  }
  EXPECT_EQ(access(Path("clip.part.avi").c_str(), F_OK), -1);
}

TEST_F(Convert, ErrorsNameTheFile) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run({Path("missing.png"), "-o", Path("x.y4m")}), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("qelvideo: " + Path("missing.png") + ": Error opening: " +
                                                        Path("missing.png")),
            std::string::npos);
  WriteClip("clip.raw", 4, 4, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run({Path("clip.raw"), "-o", Path("x.xyz")}), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("qelvideo: " + Path("x.xyz") + ": "), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run({Path("clip.raw"), "-o", Path("clip.wav")}), 1);  // no sound in the input
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error opening the audio input file."), std::string::npos);
  EXPECT_EQ(access(Path("clip.wav").c_str(), F_OK), -1);
  EXPECT_EQ(access(Path("x.y4m.tmp").c_str(), F_OK), -1);
}

// The progress window's SDL2 back-end, headless: the conversion runs as
// with the terminal's progress line and writes the same file.
TEST_F(Convert, ProgressInAWindow) {
  WriteClip("clip.raw", 10, 6, 3);
  ASSERT_EQ(Run({Path("clip.raw"), "-o", Path("terminal.y4m")}), 0);
  setenv("SDL_VIDEODRIVER", "dummy", 1);
#ifdef ZELK_HAVE_SDL_UI
  ASSERT_EQ(Run({Path("clip.raw"), "--window", "-o", Path("window.y4m")}), 0);
  EXPECT_EQ(Read("window.y4m"), Read("terminal.y4m"));
  // The terminal's progress line again afterwards.
  ASSERT_EQ(Run({Path("clip.raw"), "-o", Path("again.y4m")}), 0);
#else
  EXPECT_EQ(Run({Path("clip.raw"), "--window", "-o", Path("window.y4m")}), 2);
#endif
}

#ifdef ZELK_QELVIDEO
// ---- qelvideo convert as a program ------------------------------------------------

// Solid-colour PNG pictures: (R, G, B) = (red, 100, 50).
void WritePng(const std::string& path, uint8_t red) {
  static const bool initialised = [] {
    Magick::InitializeMagick(nullptr);
    return true;
  }();
  (void)initialised;
  std::vector<uint8_t> px(size_t{32} * 16 * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 50;
    px[i + 1] = 100;
    px[i + 2] = red;
    px[i + 3] = 255;
  }
  Magick::Image image(32, 16, "BGRA", Magick::CharPixel, px.data());
  image.matte(false);
  image.magick("PNG");
  image.write(path);
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ConvertProgram : public Convert {
 protected:
  // Starts qelvideo with `args` in a process group of its own (as a
  // terminal's foreground job), stdout and stderr to files in the folder.
  pid_t Start(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env) {
    const std::string out = Path("stdout.txt"), err = Path("stderr.txt");
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
      std::vector<char*> argv;
      std::vector<std::string> words = args;
      words.insert(words.begin(), "qelvideo");
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(ZELK_QELVIDEO, argv.data());
      _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
    return pid;
  }
  // Waits for the program's end; -1 after `seconds` (a hang), when it is
  // killed. The limit only guards against a hang.
  static int Finish(pid_t pid, int seconds = 120) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Stderr() { return Read("stderr.txt"); }
  // True once the program has ended (it is left for Finish to collect).
  static bool Exited(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
};

// Ctrl-C while converting: exit code 130, nothing under the output's name
// and no temporary file. The decoder is made to hang on the fifth picture,
// so that the conversion is surely still running when the interrupt comes.
TEST_F(ConvertProgram, CtrlCLeavesNothingBehind) {
  for (int i = 1; i <= 8; ++i) WritePng(Path("f" + std::to_string(i) + ".png"), static_cast<uint8_t>(25 * i));
  const std::vector<std::string> before = FilesIn(dir_);
  // The outputs and the temporary names they are written under.
  for (const auto& [output, temp] : {std::pair{"out.zlk", "out.zlk.tmp"}, std::pair{"out.y4m", "out.y4m.tmp"},
                                     std::pair{"out.avi", "out.part.avi"}}) {
    SCOPED_TRACE(output);
    const pid_t pid = Start({"convert", Path("f?.png"), "-o", Path(output)},
                            {{"ZELK_TEST_STILL_DECODER_HANG", "f5.png"}, {"ZELK_STILL_DECODE_TIMEOUT_MS", "600000"}});
    ASSERT_GT(pid, 0);
    // Signalled once it writes its output.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (access(Path(temp).c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until && !Exited(pid))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(access(Path(temp).c_str(), F_OK), 0);
    kill(-pid, SIGINT);
    EXPECT_EQ(Finish(pid), 130) << Stderr();
    EXPECT_NE(Stderr().find("interrupted: nothing was written to " + Path(output)), std::string::npos) << Stderr();
    std::vector<std::string> after = FilesIn(dir_);
    std::erase(after, "stdout.txt");
    std::erase(after, "stderr.txt");
    EXPECT_EQ(after, before);
  }
}

// A decoder that really crashes (SIGSEGV in the decoder child) on a
// picture that appears twice: the conversion goes on, both frames keep the
// previous picture, the message shows once.
TEST_F(ConvertProgram, AStillDecoderCrashCostsTheFrameAndIsToldOnce) {
  for (int i = 1; i <= 4; ++i) WritePng(Path("c" + std::to_string(i) + ".png"), static_cast<uint8_t>(50 * i));
  WriteText("crash.lst", "c1.png\nc2.png\nc3.png\nc2.png\nc4.png\n");
  const pid_t pid = Start({"convert", Path("crash.lst"), "--chroma", "444", "-o", Path("out.y4m")},
                          {{"ZELK_TEST_STILL_DECODER_FAULT", "c2.png"}});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(Finish(pid), 0) << Stderr();
  const std::string err = Stderr();
  const std::string message = "Crashed while reading this file (possibly corrupted)!!";
  ASSERT_NE(err.find(message), std::string::npos) << err;
  EXPECT_EQ(err.find(message, err.find(message) + 1), std::string::npos) << err;
  // Frames of 32 x 16 luma, Cb and Cr samples; each frame's first luma
  // sample tells its picture.
  const std::string y4m = Read("out.y4m");
  const size_t header = y4m.find('\n') + 1, frame = 6 + 3 * 32 * 16;
  ASSERT_EQ(y4m.size(), header + 5 * frame);
  auto luma = [&](int k) { return static_cast<uint8_t>(y4m[header + static_cast<size_t>(k) * frame + 6]); };
  const uint8_t c1 = zelk::enc::LumaOf(50, 100, 50), c3 = zelk::enc::LumaOf(150, 100, 50),
                c4 = zelk::enc::LumaOf(200, 100, 50);
  EXPECT_EQ(luma(0), c1);
  EXPECT_EQ(luma(1), c1);
  EXPECT_EQ(luma(2), c3);
  EXPECT_EQ(luma(3), c3);
  EXPECT_EQ(luma(4), c4);
}
#endif

}  // namespace
}  // namespace zelk::test
