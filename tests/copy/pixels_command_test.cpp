// `qelvideo decode --pixels` on an encoded clip: the output, frame after
// frame, equals a full copy of each decoded frame through the plain
// converters into a zeroed picture, whatever the options; the changed-block
// output equals the --full-copy output; and the usage errors.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "playback/copy/copy_frame.h"
#include "playback/frame_step.h"
#include "playback/stream.h"
#include "tests/copy/copy_test_support.h"
#include "tests/encoder_job/job_test_support.h"
#include "tools/qelvideo/commands.h"
#include "zelk/zelkmake.h"

namespace zelk::copy {
namespace {

constexpr uint32_t kWidth = 72, kHeight = 40, kFrames = 6;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int RunCommand(std::vector<std::string> args) {
  args.insert(args.begin(), "decode");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return qelvideo::RunDecode(static_cast<int>(argv.size()), argv.data());
}

class PixelsCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clip_ = ::testing::TempDir() + "pixels_clip.zlk";
    // Alpha plane (mode 1000), one key frame, then delta frames.
    EncoderJob* job = ZelkMake(clip_.c_str(), 4 * kWidth, kWidth, kHeight, kFrames, 0, 1000, 30, 1, 0, nullptr, 2, nullptr);
    ASSERT_NE(job, nullptr);
    for (uint32_t f = 0; f < kFrames; ++f) {
      const std::vector<uint8_t> px = enc::testing::SceneFrame(kWidth, kHeight, f);
      ZelkMakePutVideo(job, 3000, 12000, f == 0, px.data());
    }
    ZelkMakeClose(job, 0);
  }
  static void TearDownTestSuite() { std::remove(clip_.c_str()); }

  // The expected output: every frame decoded from frame 1 and copied whole
  // through the plain converters into a zeroed picture (the picture
  // persists, so interlaced options keep their untouched rows at zero).
  static std::vector<uint8_t> Expected(uint32_t option, uint32_t copyFlags, bool alpha, uint32_t frames) {
    ZelkStream* s = ZelkStreamOpen(clip_.c_str(), ZelkOpenPreload | ZelkOpenNoThread | (alpha ? ZelkOpenAlpha : 0u) |
                                                      (option << ZelkOpenDisplayShift));
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return {};
    const uint32_t format = copyFlags & 15;
    const int32_t pitch = static_cast<int32_t>(s->width * testing::BytesPerPixel(format));
    std::vector<uint8_t> picture(testing::DestinationBytes(format, pitch, s->height), 0), out;
    for (uint32_t f = 1; f <= frames; ++f) {
      EXPECT_TRUE(stream::StepToFrame(s, f));
      CopyFrame(s, picture.data(), pitch, s->height, s->width, s->height, copyFlags | ZelkCopyFullFrame, 0);
      out.insert(out.end(), picture.begin(), picture.end());
    }
    ZelkStreamClose(s);
    return out;
  }

  static std::string clip_;
  const std::string out_ = ::testing::TempDir() + "pixels_out.raw";
  void TearDown() override { std::remove(out_.c_str()); }
};
std::string PixelsCommand::clip_;

TEST_F(PixelsCommand, OutputIsTheFrameCopyOfEveryFrame) {
  struct Case {
    std::vector<std::string> args;
    uint32_t option;  // the display option in force (the file has none of its own)
    uint32_t copyFlags;
    bool alpha;
    uint32_t frames;
  };
  const Case kCases[] = {
      {{"--pixels", "bgrx"}, 0, ZelkPixelBGRX, false, kFrames},
      {{"--pixels", "3", "--full-copy"}, 0, ZelkPixelBGRX, false, kFrames},
      {{"--pixels", "rgb24", "--display-option", "4"}, 4, ZelkPixelRGB24, false, kFrames},
      {{"--pixels", "rgb565", "--display-option", "2"}, 2, ZelkPixelRGB565, false, kFrames},
      {{"--pixels", "argb4444", "--alpha"}, 0, ZelkPixelARGB4444 | ZelkCopyAlphaPlane, true, kFrames},
      {{"--pixels", "rgba", "--show-alpha", "--display-option", "6"}, 6, ZelkPixelRGBA | ZelkCopyShowAlpha, true,
       kFrames},
      {{"--pixels", "yuy2", "--gray", "--display-option", "3"}, 3, ZelkPixelYUY2 | ZelkCopyGrayscale, false, kFrames},
      {{"--pixels", "yv12", "--display-option", "7"}, 0, ZelkPixelYV12, false, kFrames},
      {{"--pixels", "index332", "--frames", "2"}, 0, ZelkPixelIndex332, false, 2},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = {clip_, "-o", out_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    ASSERT_EQ(RunCommand(args), 0) << what;
    const std::vector<uint8_t> got = ReadFile(out_);
    const std::vector<uint8_t> want = Expected(c.option, c.copyFlags, c.alpha, c.frames);
    ASSERT_EQ(got.size(), want.size()) << what;
    EXPECT_TRUE(got == want) << what;
  }
}

TEST_F(PixelsCommand, UsageErrors) {
  const std::vector<std::vector<std::string>> kCases = {
      {clip_, "-o", out_, "--pixels", "rgb32"},
      {clip_, "-o", out_, "--pixels", "16"},
      {clip_, "--pixels", "bgrx"},
      {clip_, "-o", out_, "--gray"},
      {clip_, "-o", out_, "--pixels", "bgrx", "--display-option", "8"},
      {clip_, "-o", out_, "--pixels", "bgrx", "--md5"},
  };
  for (const auto& args : kCases) EXPECT_EQ(RunCommand(args), 2) << args[args.size() - 1];
}

}  // namespace
}  // namespace zelk::copy
