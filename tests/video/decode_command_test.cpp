// `qelvideo decode` on small files whose planes are literal blocks of known
// values: the YUV4MPEG2 header and plane order (with the colour swap of the
// oldest revisions), the raw planes at their padded sizes in stored order
// with alpha appended, --frames, and the error lines with their status.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/video/plane_decoder.h"
#include "codec/video/planes.h"
#include "codec/video/value_list.h"
#include "support/zelk_file_builder.h"
#include "tests/video/literal_clip.h"
#include "tests/video/stream_writer.h"
#include "tools/qelvideo/commands.h"

namespace zelk::video {
namespace {

using test::Put32;
using test::TempFile;
using test::ZelkFileBuilder;
using testing::Clip;
using testing::Coded;
using testing::Decoded;
using testing::Append;
using testing::LiteralPlane;

// Appends width x height bytes row by row, each the value Decoded gives for that frame, plane and
// position. The result is the sample the decoder must output, not the coded one, so older
// revisions already carry their colour mapping around 128.
void PutPlane(std::string& out, const Clip& c, uint32_t frame, int slot, uint32_t width, uint32_t height) {
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) out.push_back(static_cast<char>(Decoded(c, frame, slot, x, y)));
  }
}

// Builds the whole expected YUV4MPEG2 stream: the header line, then for each frame a "FRAME\n"
// marker, luma at the visible size and, unless grayscale, two chroma planes at half the visible
// size rounded up. For example, 33x17 gives chroma of 17x9.
std::string ExpectedY4m(const Clip& c, const std::string& header, uint32_t frames) {
  std::string out = header;
  // Revisions "f" and "g" code the colour differences the other way round.
  const bool swap = c.revision == 'f' || c.revision == 'g';
  for (uint32_t f = 0; f < frames; ++f) {
    out += "FRAME\n";
    PutPlane(out, c, f, kPlaneY, c.width, c.height);
    // Grayscale frames carry luma alone, matching the Cmono header. Alpha never appears in the Y4M
    // stream, whatever the clip says.
    if (c.gray) continue;
    // Without the swap, Y4M order is Cb then Cr, the reverse of the stored order that ExpectedRaw
    // keeps.
    PutPlane(out, c, f, swap ? kPlaneCr : kPlaneCb, (c.width + 1) / 2, (c.height + 1) / 2);
    PutPlane(out, c, f, swap ? kPlaneCb : kPlaneCr, (c.width + 1) / 2, (c.height + 1) / 2);
  }
  return out;
}

// Describes the raw planes output: padded sizes from DescribePlanes with one set, and per frame Y,
// then Cr and Cb unless grayscale, then alpha when present. There are no headers or frame markers.
// A 36x20 clip thus writes 40x24 luma and 24x16 chroma per frame.
std::string ExpectedRaw(const Clip& c, uint32_t frames) {
  const ZelkPlanes p = DescribePlanes(c.width, c.height, 1, c.alpha);
  std::string out;
  for (uint32_t f = 0; f < frames; ++f) {
    PutPlane(out, c, f, kPlaneY, p.lumaWidth, p.lumaHeight);
    if (!c.gray) {
      PutPlane(out, c, f, kPlaneCr, p.chromaWidth, p.chromaHeight);
      PutPlane(out, c, f, kPlaneCb, p.chromaWidth, p.chromaHeight);
    }
    if (c.alpha) PutPlane(out, c, f, kPlaneAlpha, p.lumaWidth, p.lumaHeight);
  }
  return out;
}

// An unopened stream yields an empty string, so a missing output file fails the comparison instead
// of stopping the test.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct CommandRun {
  // Starts at -1 so a run that never stored a status differs from every expected exit code (0, 1
  // or 2).
  int status = -1;
  std::string out, err;
};

// Runs the decode command's code as `qelvideo decode ARGS...`.
CommandRun Decode(std::vector<std::string> args) {
  // "decode" takes the argv[0] slot, so the command's options begin at argv[1], as with the real
  // tool.
  args.insert(args.begin(), "decode");
  std::vector<char*> argv;
  // The argv pointers point into the strings held in args, which lives until the function returns
  // and so outlasts the call. The nullptr keeps the usual terminated argv form.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  CommandRun run;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  run.status = qelvideo::RunDecode(static_cast<int>(args.size()), argv.data());
  // Flushing before the capture ends makes sure output still held in the stdout buffer is counted
  // in run.out.
  std::fflush(stdout);
  run.out = ::testing::internal::GetCapturedStdout();
  run.err = ::testing::internal::GetCapturedStderr();
  return run;
}

class DecodeCommand : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so dir_ gets the unique directory actually created. A
  // failure stops SetUp through the assertion.
  void SetUp() override {
    char pattern[] = "/tmp/zelk-decode-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Only the two output names the tests use are removed. rmdir removes only an empty directory,
    // so any other file left there keeps it.
    for (const char* name : {"/out.y4m", "/out.raw"}) unlink((dir_ + name).c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

struct OutputCase {
  const char* name;
  Clip clip;
  const char* header;   // the expected YUV4MPEG2 stream header
  uint32_t frameLimit;  // --frames (0: not given)
  // This is the smaller of the limit and the clip's frame count, e.g. --frames 9 on a 3-frame clip
  // writes 3.
  uint32_t written;     // frames expected in the output
};

TEST_F(DecodeCommand, WritesY4mAndRawPlanes) {
  // Only revision, colour, alpha and size are set here. Rate and frame count keep the Clip
  // defaults of 30000:1001 and 3 frames, hence F30000:1001 in most headers.
  auto clip = [](char revision, bool gray, bool alpha, uint32_t w, uint32_t h) {
    Clip c;
    c.revision = revision;
    c.gray = gray;
    c.alpha = alpha;
    c.width = w;
    c.height = h;
    return c;
  };
  // 40x16 is whole 8x8 blocks, so nothing is cropped, and the 25:1 rate must reach the header as
  // F25:1.
  Clip pal = clip('i', false, false, 40, 16);
  pal.rateNum = 25;
  pal.rateDen = 1;
  const OutputCase cases[] = {
      // Odd size: Y4M crops to 36x20 and 18x10, raw keeps 40x24 and 24x16.
      {"odd_size", clip('i', false, false, 36, 20), "YUV4MPEG2 W36 H20 F30000:1001 Ip A1:1 C420jpeg\n", 0, 3},
      {"whole_blocks_other_rate", pal, "YUV4MPEG2 W40 H16 F25:1 Ip A1:1 C420jpeg\n", 0, 3},
      // Revisions without a luma length; "f" and "g" swap Cb and Cr in the
      // Y4M stream only, raw planes stay in stored order.
      {"revision_f", clip('f', false, false, 36, 20), "YUV4MPEG2 W36 H20 F30000:1001 Ip A1:1 C420jpeg\n", 0, 3},
      {"revision_g", clip('g', false, false, 33, 17), "YUV4MPEG2 W33 H17 F30000:1001 Ip A1:1 C420jpeg\n", 0, 3},
      {"revision_h", clip('h', false, false, 36, 20), "YUV4MPEG2 W36 H20 F30000:1001 Ip A1:1 C420jpeg\n", 0, 3},
      {"grayscale", clip('i', true, false, 36, 20), "YUV4MPEG2 W36 H20 F30000:1001 Ip A1:1 Cmono\n", 0, 3},
      // Alpha goes to the raw planes only.
      {"alpha", clip('i', false, true, 36, 20), "YUV4MPEG2 W36 H20 F30000:1001 Ip A1:1 C420jpeg\n", 0, 3},
      {"grayscale_alpha", clip('i', true, true, 36, 20), "YUV4MPEG2 W36 H20 F30000:1001 Ip A1:1 Cmono\n", 0, 3},
      {"frames_limit", clip('i', false, true, 36, 20), "YUV4MPEG2 W36 H20 F30000:1001 Ip A1:1 C420jpeg\n", 2, 2},
      {"frames_limit_above_count", clip('i', false, false, 36, 20), "YUV4MPEG2 W36 H20 F30000:1001 Ip A1:1 C420jpeg\n",
       9, 3},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFile file(Build(c.clip).Build());
    // Both outputs come from one run, so the Y4M and raw expectations check the same decode.
    std::vector<std::string> args = {file.path(), "-o", dir_ + "/out.y4m", "--planes", dir_ + "/out.raw"};
    if (c.frameLimit != 0) {
      args.push_back("--frames");
      args.push_back(std::to_string(c.frameLimit));
    }
    const CommandRun run = Decode(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    const std::string y4m = ReadAll(dir_ + "/out.y4m");
    // The header line is compared on its own first, so a mismatch prints readable text rather than
    // only the short message below.
    EXPECT_EQ(y4m.substr(0, y4m.find('\n') + 1), c.header);
    EXPECT_TRUE(y4m == ExpectedY4m(c.clip, c.header, c.written)) << "Y4M stream differs";
    EXPECT_TRUE(ReadAll(dir_ + "/out.raw") == ExpectedRaw(c.clip, c.written)) << "raw planes differ";
  }
}

// A plane of kept blocks, with `changed` in place of the block at its index.
std::vector<uint8_t> KeptPlane(uint32_t width, uint32_t height, size_t at = SIZE_MAX,
                               const testing::BlockLayout& changed = testing::Keep()) {
  // Walks 8x8 blocks row by row over the padded plane, numbering them continuously across rows.
  // Only the block whose number equals `at` takes `changed`, so the SIZE_MAX default keeps the
  // whole plane.
  testing::PlaneBuilder b(width);
  size_t index = 0;
  for (uint32_t y = 0; y < height; y += 8) {
    std::vector<testing::BlockLayout> row;
    for (uint32_t x = 0; x < width; x += 8, ++index) row.push_back(index == at ? changed : testing::Keep());
    b.AddRow(std::move(row));
  }
  return b.Build();
}

TEST_F(DecodeCommand, DeltaFramesBuildOnThePreviousFrameAndSoundBlocksAreSkipped) {
  Clip c;
  c.frames = 1;
  // The builder holds one key frame; the two frames added below are delta frames built on top of
  // it.
  ZelkFileBuilder b = Build(c);
  const ZelkPlanes p = DescribePlanes(c.width, c.height, 1, false);
  // Frame 2 changes the first luma block to 7, frame 3 moves it one block
  // to the right; everything else is kept from the frame before.
  const std::vector<uint8_t> lumas[2] = {KeptPlane(p.lumaWidth, p.lumaHeight, 0, testing::Solid(7)),
                                         KeptPlane(p.lumaWidth, p.lumaHeight, 1, testing::Move(-8, 0))};
  for (const std::vector<uint8_t>& luma : lumas) {
    std::vector<uint8_t> video;
    // Only luma gets a length prefix, matching Build's layout for revision "i" without alpha.
    Append(video, luma, true);
    Append(video, KeptPlane(p.chromaWidth, p.chromaHeight), false);
    Append(video, KeptPlane(p.chromaWidth, p.chromaHeight), false);
    b.AddFrame(false, std::move(video));
  }
  // A sound track and a sound block for every frame are added. The raw output must still hold
  // video planes only.
  b.AddTrack({4096, 22050 | test::kFirstVariant, 0});
  for (auto& frame : b.frames) frame.sound = {test::SoundBlock(512, {1, 2, 3, 4, 5, 6, 7, 8})};
  const TempFile file(b.Build());

  const CommandRun run = Decode({file.path(), "--planes", dir_ + "/out.raw"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string first = ExpectedRaw(c, 1);
  std::string second = first;
  // Luma comes first in each raw frame, so row y of block 0 starts at y * lumaWidth. Overwriting 8
  // bytes in each of 8 rows makes that block solid 7, and every other sample stays as in frame
  // one.
  for (uint32_t y = 0; y < 8; ++y) second.replace(y * p.lumaWidth, 8, 8, '\x07');
  std::string third = second;
  // The move at block 1 copies from 8 pixels to its left in frame two, which is the solid block,
  // so columns 8..15 also become 7. Block 0 is kept and stays 7.
  for (uint32_t y = 0; y < 8; ++y) third.replace(y * p.lumaWidth + 8, 8, 8, '\x07');
  EXPECT_TRUE(ReadAll(dir_ + "/out.raw") == first + second + third);
}

TEST_F(DecodeCommand, Y4mToStandardOutputAndFigures) {
  Clip c;
  c.frames = 2;
  const TempFile file(Build(c).Build());
  // "-" as the output sends the Y4M stream to standard output, which Decode captures.
  CommandRun run = Decode({file.path(), "-o", "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string header = "YUV4MPEG2 W36 H20 F30000:1001 Ip A1:1 C420jpeg\n";
  EXPECT_TRUE(run.out == ExpectedY4m(c, header, 2));

  // With --null nothing is written. Only the figures line's prefix and its fps field are checked,
  // since the timing varies from run to run.
  run = Decode({file.path(), "--null", "--frames", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("frames=1 seconds=", 0), 0u) << run.out;
  EXPECT_NE(run.out.find(" fps="), std::string::npos) << run.out;
}

TEST_F(DecodeCommand, ReportsBadFilesWithTheLibraryTextAndExitsWithOne) {
  Clip c;
  const ZelkFileBuilder b = Build(c);
  const std::vector<uint8_t> good = b.Build();
  struct ErrorCase {
    const char* name;
    std::vector<uint8_t> bytes;  // empty: no file at all
    std::string message;
  };
  std::vector<ErrorCase> cases = {
      {"missing", {}, "Error opening file."},
      {"not_zelk", {'h', 'e', 'l', 'l', 'o'}, "Not a Zelk file."},
      {"no_frames", good, "The file doesn't contain any compressed frames yet."},
      {"corrupt_header", good, "The file has a corrupt header."},
      {"short_index", std::vector<uint8_t>(good.begin(), good.begin() + b.IndexEntryAt(2)),
       "Error reading Zelk header."},
      {"bad_index", good, "This file has bad frame size data."},
      // The last packet ends beyond the file.
      {"packet_past_the_end", good, "frame 3 could not be read"},
  };
  // These patches index the cases by position: 2 is no_frames, 3 corrupt_header, 5 bad_index and 6
  // packet_past_the_end.
  Put32(cases[2].bytes, test::kFrameCountAt, 0);
  Put32(cases[3].bytes, test::kRateDenAt, 0);
  Put32(cases[5].bytes, b.IndexEntryAt(2), 2);
  // The third index entry is set 4096 bytes beyond the file's end, so reading frame 3 fails after
  // the earlier frames.
  Put32(cases[6].bytes, b.IndexEntryAt(3), static_cast<uint32_t>(good.size()) + 4096);
  for (const ErrorCase& e : cases) {
    SCOPED_TRACE(e.name);
    const TempFile file(e.bytes);
    // TempFile still makes a file for empty bytes, so ".missing" is appended to name a path that
    // does not exist.
    const std::string path = e.bytes.empty() ? file.path() + ".missing" : file.path();
    const CommandRun run = Decode({path, "-o", dir_ + "/out.y4m"});
    EXPECT_EQ(run.status, 1);
    // Each error is one line: program name, path, the library's text and a newline, with exit
    // status 1.
    EXPECT_EQ(run.err, "qelvideo: " + path + ": " + e.message + "\n");
  }
}

TEST_F(DecodeCommand, UsageErrorsExitWithTwo) {
  // Exit status 2 covers no arguments, a file with no output chosen, a non-numeric --frames value
  // and an unknown option. --help exits 0 and prints the usage to standard output.
  EXPECT_EQ(Decode({}).status, 2);
  EXPECT_EQ(Decode({"file.zlk"}).status, 2) << "nothing to do";
  EXPECT_EQ(Decode({"file.zlk", "--null", "--frames", "x"}).status, 2);
  EXPECT_EQ(Decode({"file.zlk", "--bogus"}).status, 2);
  const CommandRun help = Decode({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: qelvideo decode FILE.zlk"), std::string::npos);
}

}  // namespace
}  // namespace zelk::video
