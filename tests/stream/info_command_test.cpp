// qelvideo info on built files: the description of a good file, the exact
// error line for each kind of bad file, and the exit status.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/zelk_file_builder.h"

namespace {

using zelk::test::Put32;
using zelk::test::TempFile;
using zelk::test::ZelkFileBuilder;

// Result of one run of the info command: the exit status stays -1 unless the command ran and
// exited normally, and everything it wrote to standard output and standard error is kept as text.
struct CommandRun {
  int status = -1;
  std::string out, err;
};

// Runs the built qelvideo binary's info subcommand through the shell and collects its output,
// status and error text. If the pipe cannot be opened, the result keeps status -1 and empty
// output.
CommandRun Info(const std::vector<std::string>& args) {
  TempFile errors(std::vector<uint8_t>{});
  std::string command = QELVIDEO_PATH " info";
  // Each argument goes in single quotes so that every temporary path reaches the command as one
  // word.
  for (const std::string& a : args) command += " '" + a + "'";
  // Standard error is redirected into the temporary file and read back only after pclose, when the
  // command has finished writing.
  command += " 2>'" + errors.path() + "'";
  CommandRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, n);
  // pclose waits for the command to end. A command that did not exit normally, for example one
  // killed by a signal, is reported as -1 rather than as an exit code.
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  FILE* err = std::fopen(errors.c_str(), "r");
  if (err != nullptr) {
    while ((n = std::fread(buffer, 1, sizeof(buffer), err)) > 0) run.err.append(buffer, n);
    std::fclose(err);
  }
  return run;
}

// A valid file that touches each field info prints: 320x240 at 30000/1001, display option 4 and an
// alpha plane in the video flags, and two tracks. It holds twelve 1000-byte pattern frames, with a
// key frame every fourth giving 3 key frames.
ZelkFileBuilder GoodFile() {
  ZelkFileBuilder b;
  b.width = 320;
  b.height = 240;
  b.rateNum = 30000;
  b.rateDen = 1001;
  b.videoFlags = (4u << 28) | 0x100000;  // display option 4, alpha plane
  // Track 0 has a 4096-byte buffer, 22050 Hz with the stereo, 16-bit and first-variant bits, and
  // identifier 0. Track 1 is plain 44100 Hz with identifier 7; having no variant bit, it is
  // printed as "no sound".
  b.AddTrack({4096, 22050 | zelk::test::kStereo | zelk::test::kSixteenBit | zelk::test::kFirstVariant, 0});
  b.AddTrack({512, 44100, 7});
  b.AddPatternFrames(12, 1000, 4);
  // The first frame gets a sound block, making it 8 + 104 + 1000 = 1112 bytes, the largest frame
  // the description reports.
  b.frames[0].sound = {zelk::test::SoundBlock(2000, std::vector<uint8_t>(100, 5))};
  return b;
}

TEST(InfoCommand, DescribesAFile) {
  const std::vector<uint8_t> bytes = GoodFile().Build();
  TempFile file(bytes);
  const CommandRun run = Info({file.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string size = std::to_string(bytes.size());
  for (const std::string& line : {
           file.path() + ":",
           std::string("  revision:        i"),
           "  size:            " + size + " bytes",
           std::string("  frames:          12 (index room for 12)"),
           std::string("  frame size:      320x240"),
           std::string("  rate:            30000/1001 (29.970 fps)"),
           std::string("  display option:  4 (width and height doubled)"),
           std::string("  alpha:           yes"),
           std::string("  grayscale:       no"),
           std::string("  tracks:          2"),
           std::string("    track 0: id 0, 22050 Hz, 2 channels, 16 bits, variant 1, buffer 4096 bytes, sound"),
           std::string("    track 1: id 7, 44100 Hz, 1 channel, 8 bits, no variant, buffer 512 bytes, no sound"),
           std::string("  key frames:      3"),
           // Frame 1: two size fields, a 104-byte sound block, 1000 video bytes.
           std::string("  largest frame:   1112 bytes"),
           // Twelve frames are less than a second: the file's average at 30
           // fps over the raw entries (frame 1's key mark counts: 12199 bytes).
           std::string("  peak rate:       30497 bytes/s (244.0 kbit/s) from frame 1"),
           std::string("  average rate:    30470 bytes/s (243.8 kbit/s)"),
       }) {
    // Each expected line must appear followed by a newline, so "tracks: 2" cannot match a longer
    // "tracks: 20". The order of the lines is not checked.
    EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << "missing: " << line << "\n" << run.out;
  }
}

// Bad files are built by overwriting one 32-bit field of a good build: a zero frame count, a zero
// rate denominator, a file cut at index entry 5, and a zeroed index entry 3. Standard error must
// list one line per bad file in argument order. The good file among them is still described, and
// the exit status is 1.
TEST(InfoCommand, ReportsEachBadFileAndExitsWithOne) {
  ZelkFileBuilder b = GoodFile();
  std::vector<uint8_t> noFrames = b.Build();
  Put32(noFrames, zelk::test::kFrameCountAt, 0);
  std::vector<uint8_t> corrupt = b.Build();
  Put32(corrupt, zelk::test::kRateDenAt, 0);
  std::vector<uint8_t> shortIndex = b.Build();
  shortIndex.resize(b.IndexEntryAt(5));
  std::vector<uint8_t> badIndex = b.Build();
  Put32(badIndex, b.IndexEntryAt(3), 0);
  const TempFile good(b.Build()), text(std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}), f1(noFrames), f2(corrupt),
      f3(shortIndex), f4(badIndex);
  const std::string missing = good.path() + ".missing";
  const CommandRun run = Info({text.path(), f1.path(), good.path(), f2.path(), f3.path(), f4.path(), missing});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "qelvideo: " + text.path() + ": Not a Zelk file.\n" +                                   //
                         "qelvideo: " + f1.path() + ": The file doesn't contain any compressed frames yet.\n" +  //
                         "qelvideo: " + f2.path() + ": The file has a corrupt header.\n" +                       //
                         "qelvideo: " + f3.path() + ": Error reading Zelk header.\n" +                           //
                         "qelvideo: " + f4.path() + ": This file has bad frame size data.\n" +                   //
                         "qelvideo: " + missing + ": Error opening file.\n");
  EXPECT_NE(run.out.find(good.path() + ":\n"), std::string::npos) << "the good file is still described";
}

// No argument and an unknown option are usage errors with status 2. --help succeeds and prints the
// usage line on standard output.
TEST(InfoCommand, UsageErrors) {
  EXPECT_EQ(Info({}).status, 2);
  EXPECT_EQ(Info({"--bogus"}).status, 2);
  const CommandRun help = Info({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: qelvideo info FILE..."), std::string::npos);
}

}  // namespace
