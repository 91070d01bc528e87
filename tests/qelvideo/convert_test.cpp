// qelvideo convert: options and --switches reach the same arguments, the
// outputs' formats, and errors as "qelvideo: FILE: message".

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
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

}  // namespace
}  // namespace zelk::test
