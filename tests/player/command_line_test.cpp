// The player's command line as a whole: file names apart from switches,
// screensaver detection, the stored default command line (read back from a
// patched copy of a program) and what reaches stdout and stderr.

#include <elf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "player/command_line.h"

namespace zelk::player {
namespace {

// argv[0] is the program, and the environment carries the stored default line and a fixed 1920 x
// 1080 screen.
PlayerCommand Parse(const std::vector<std::string>& args, const std::string& program = "zelkplay",
                    const std::string& stored = "") {
  std::vector<const char*> argv{program.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  PlayerEnvironment env;
  env.programPath = program;
  env.defaultCommandLine = stored;
  env.screenWidth = 1920;
  env.screenHeight = 1080;
  return ParsePlayerCommandLine(static_cast<int>(argv.size()), argv.data(), env);
}

std::vector<std::string> Paths(const PlayerCommand& c) {
  std::vector<std::string> paths;
  // Entries from the program's own file are listed by name, all others by path.
  for (const FileEntry& f : c.files) paths.push_back(f.source == FileSource::kOwnExecutable ? f.name : f.path);
  return paths;
}

// A file that exists under a name whose start cannot be told from a switch
// by its letters alone ("/./tmp/...").
class ExistingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp fills in the Xs with a unique name and creates the file; it is closed but kept, so
    // existence checks find it until TearDown removes it.
    char name[] = "/tmp/zelk_options_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_;
};

TEST_F(ExistingFile, FileNamesStayApartFromSwitches) {
  struct {
    std::string word;
    bool afterDashes;
    bool fileName;
  } cases[] = {
      {"a.zlk", false, true},
      {"./clips/b.zlk", false, true},
      {"clips/b", false, true},
      {":1024", false, true},
      {"movie.bin|1024", false, true},
      {"/home/me/a.zlk", false, true},   // ends in .zlk
      {"/home/me/a", false, true},       // "/h" followed by a letter is no switch
      {"/A/CLIP.ZLK", false, true},
      {"/x/y|64", false, true},
      {"/." + path_, false, true},       // exists
      {"/./tmp/zelk_no_such_file", false, false},
      {"/L3", false, false},
      {"/L/S", false, false},
      {"/s", false, false},
      {"/F29.97", false, false},
      {"/W-2", false, false},
      {"/-L", false, false},
      {"/#12", false, false},
      {"/!", false, false},
      {"/L3", true, true},               // after "--"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFileNameWord(c.word, c.afterDashes), c.fileName) << c.word;
  }
}

TEST(PlayerCommandLine, SplitsFileNames) {
  struct {
    std::vector<std::string> args;
    std::string stored;
    std::vector<std::string> paths;
  } cases[] = {
      {{"/home/me/a.zlk"}, "", {"/home/me/a.zlk"}},
      {{"./clips/b"}, "", {"./clips/b.zlk"}},
      {{"a.zlk,b.zlk"}, "", {"a.zlk,b.zlk"}},
      {{"a.zlk", ",", "b.zlk"}, "", {"a.zlk", "b.zlk"}},
      {{"my clip.zlk", "/S"}, "", {"my clip.zlk"}},
      {{"", "a"}, "", {"a.zlk"}},
      {{"--", "/S", "-x.zlk"}, "", {"/S.zlk", "-x.zlk"}},
      {{"c.zlk"}, "a.zlk , b.zlk /L2", {"a.zlk", "b.zlk", "c.zlk"}},
      {{}, "\"my clip\" :4096", {"my clip.zlk", ":4096"}},
      {{"/S"}, ":4096 /S", {}},  // one /S too many: help
  };
  for (const auto& c : cases) {
    PlayerCommand cmd = Parse(c.args, "zelkplay", c.stored);
    std::string joined = c.stored;
    for (const auto& a : c.args) joined += " [" + a + "]";
    EXPECT_EQ(Paths(cmd), c.paths) << joined;
    // Help or a message is expected exactly when no files remain; otherwise the player plays.
    EXPECT_EQ(cmd.action, c.paths.empty() ? PlayerAction::kMessage : PlayerAction::kPlay) << joined;
  }
}

TEST(PlayerScreensaver, ProgramNames) {
  struct {
    const char* path;
    bool screensaver;
  } cases[] = {
      {"zelkplay.scr", true},  {"/usr/bin/zelkplay.SCR", true}, {"zelkplay.scr\"", true}, {"a.scr", true},
      {"zelkplayscr", true},   {".scr", false},                  {"scr", false},            {"zelkplay", false},
      {"zelkplay.scr ", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsScreensaverProgram(c.path), c.screensaver) << c.path;
}

TEST(PlayerScreensaver, Requests) {
  struct {
    std::vector<std::string_view> args;
    int64_t mode;
  } cases[] = {
      {{}, 1},
      {{"/s"}, 2},
      {{"-S"}, 2},
      {{"/c"}, 3},
      {{"/c:1234"}, 3},
      {{"/p", "1234"}, 1234},
      {{"/P:5678"}, 5678},
      {{"/p"}, 0},
      {{"/x"}, 1},
      {{"plain", "words"}, 1},
      {{"-root"}, 2},
      {{"-window-id", "0x1a00003"}, 0x1a00003},
      {{"-window-id", "123456"}, 123456},
      {{"-window-id"}, 0},
      {{"-window-id", "0x"}, 0},
      {{"-window-id", "12ab"}, 0},
      {{"-window-id", "3"}, 0},  // would read as "configure"
      {{"-foo"}, 1},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto a : c.args) joined += std::string(a) + " ";
    EXPECT_EQ(DetectScreensaverArguments(c.args), c.mode) << joined;
  }
}

TEST(PlayerScreensaver, RunPreviewConfigure) {
  const std::string kStored = ":4096 /L2 /B5";
  // Running: full screen, controls off, forever, DIB section; the
  // arguments are not read as switches.
  PlayerCommand run = Parse({"/s"}, "/usr/bin/zelkplay.scr", kStored);
  ASSERT_EQ(run.action, PlayerAction::kPlay);
  EXPECT_EQ(run.options.screensaverMode, 2);
  EXPECT_EQ(run.options.loopCount, 0);
  EXPECT_TRUE(run.options.blackBackground && run.options.hideCursor);
  EXPECT_FALSE(run.options.showSummary);
  EXPECT_EQ(run.options.windowStyle, 2);
  EXPECT_EQ(run.options.alwaysOnTop, 1);
  EXPECT_EQ(run.options.disabledControls, 15);
  EXPECT_EQ(run.options.bufferFlags & kBufferStyleMask, 2u);
  ASSERT_EQ(run.files.size(), 1u);
  EXPECT_EQ(run.files[0].source, FileSource::kOwnExecutable);
  EXPECT_EQ(run.files[0].offset, 4096u);

  // Previewing inside a window: no sound, not full screen.
  PlayerCommand preview = Parse({"-window-id", "0x2c00007"}, "zelkplay.scr", kStored + " /D208");
  ASSERT_EQ(preview.action, PlayerAction::kPlay);
  EXPECT_EQ(preview.options.screensaverMode, 0x2c00007);
  EXPECT_EQ(preview.options.soundTrack, -1);
  EXPECT_FALSE(preview.options.blackBackground);
  EXPECT_EQ(preview.options.loopCount, 0);
  EXPECT_EQ(preview.options.bufferFlags, 2u);
  EXPECT_EQ(preview.options.screenWidth, 1920);

  PlayerCommand configure = Parse({"/c"}, "zelkplay.scr", kStored);
  EXPECT_EQ(configure.action, PlayerAction::kMessage);
  EXPECT_EQ(configure.boxText, "There are no settings for this screensaver.");
  EXPECT_EQ(configure.boxTitle, "Zelk Video Player");
  EXPECT_EQ(configure.exitCode, 0);

  // A preview request with no handle exits quietly with code 0.
  PlayerCommand noWindow = Parse({"/p"}, "zelkplay.scr", kStored);
  EXPECT_EQ(noWindow.action, PlayerAction::kExit);
  EXPECT_EQ(noWindow.exitCode, 0);
}

TEST(PlayerDefaultCommandLine, TextRunsToTheFirstTilde) {
  std::string unpatched(512, '~');
  EXPECT_EQ(DefaultCommandLineFrom(unpatched.data(), 512), "");
  std::string patched = ":4096 /L" + std::string(504, '~');
  // Text runs up to the first "~", and the rest of the area is padding.
  EXPECT_EQ(DefaultCommandLineFrom(patched.data(), 512), ":4096 /L");
  std::string full(512, 'a');
  // An area with no "~" loses its last byte, leaving 511 characters.
  EXPECT_EQ(DefaultCommandLineFrom(full.data(), 512), std::string(511, 'a'));
  std::string nul = std::string("a.zlk\0/S", 8) + std::string(504, '~');
  // A NUL ends the text just as a "~" does.
  EXPECT_EQ(DefaultCommandLineFrom(nul.data(), 512), "a.zlk");
  EXPECT_EQ(DefaultCommandLine(), "");  // this program's own, unpatched
}

std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file offset and size of a section of an ELF file.
bool FindSection(const std::vector<char>& elf, const char* name, uint64_t* offset, uint64_t* size) {
  // Only the 64-bit ELF layout is read.
  Elf64_Ehdr eh;
  if (elf.size() < sizeof eh) return false;
  std::memcpy(&eh, elf.data(), sizeof eh);
  auto header = [&](unsigned i, Elf64_Shdr* sh) {
    // Header i sits e_shoff + i * e_shentsize bytes into the file; reading past the end fails.
    uint64_t at = eh.e_shoff + uint64_t{i} * eh.e_shentsize;
    if (at + sizeof *sh > elf.size()) return false;
    std::memcpy(sh, elf.data() + at, sizeof *sh);
    return true;
  };
  Elf64_Shdr names;
  // e_shstrndx is the section holding the section names.
  if (!header(eh.e_shstrndx, &names)) return false;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!header(i, &sh) || names.sh_offset + sh.sh_name >= elf.size()) return false;
    if (std::strcmp(elf.data() + names.sh_offset + sh.sh_name, name) == 0) {
      *offset = sh.sh_offset;
      *size = sh.sh_size;
      return true;
    }
  }
  return false;
}

struct RunResult {
  std::string out;
  int exitCode;
};

RunResult RunProgram(const std::string& command) {
  RunResult r{"", -1};
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The program named by ZELK_OPTIONS_DRIVER is copied, its stored text patched in, and the copy
// run.
TEST(PlayerDefaultCommandLine, PatchedProgramReadsItsStoredText) {
  std::vector<char> program = ReadAll(ZELK_OPTIONS_DRIVER);
  ASSERT_FALSE(program.empty());
  // The only run of 512 "~" is the section's content.
  std::string tildes(512, '~');
  auto first = std::search(program.begin(), program.end(), tildes.begin(), tildes.end());
  ASSERT_NE(first, program.end());
  // Searching again from one byte later fails only if the run of tildes is exactly 512 long and no
  // other run exists.
  EXPECT_EQ(std::search(first + 1, program.end(), tildes.begin(), tildes.end()), program.end());
  uint64_t offset = 0, size = 0;
  ASSERT_TRUE(FindSection(program, ".zelk_cmdline", &offset, &size));
  EXPECT_EQ(offset, static_cast<uint64_t>(first - program.begin()));
  EXPECT_GE(size, 512u);

  const std::string kStored = ":1234 /L3 \"my clip\"";
  // Only the start is overwritten, so the stored text ends at the first remaining "~".
  std::copy(kStored.begin(), kStored.end(), program.begin() + static_cast<ptrdiff_t>(offset));
  char copy[] = "/tmp/zelk_patched_XXXXXX";
  int fd = mkstemp(copy);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, program.data(), program.size()), static_cast<ssize_t>(program.size()));
  // The copy must be executable for popen to run it.
  fchmod(fd, 0700);
  close(fd);
  RunResult r = RunProgram(std::string(copy) + " c.zlk /S 2>&1");
  unlink(copy);
  EXPECT_EQ(r.exitCode, 0);
  // The stored file entries come first: the program itself at 1234, then "my clip" with ".zlk"
  // added, then c.zlk from the command line; /L3 gives 3 loops.
  EXPECT_EQ(r.out,
            "default: :1234 /L3 \"my clip\"\n"
            "loops: 3 screensaver: 0\n"
            "file: exe  1234\n"
            "file: path my clip.zlk 0\n"
            "file: path c.zlk 0\n");
}

TEST(PlayerCommandLine, HelpGoesToStdoutAndExitsWithOne) {
  // No arguments, an unknown switch, --help and a repeated /L all lead to help; stderr is thrown
  // away so that only stdout is compared.
  for (const char* args : {"", " a.zlk /V", " --help", " a.zlk /L /L"}) {
    RunResult r = RunProgram(std::string(ZELK_OPTIONS_DRIVER) + args + " 2>/dev/null");
    EXPECT_EQ(r.exitCode, 1) << args;
    EXPECT_EQ(r.out, HelpText() + "\n") << args;
  }
}

TEST(PlayerCommandLine, BoxTextsOnTheStreams) {
  char* text = nullptr;
  size_t size = 0;
  // open_memstream collects everything written into one growing buffer, which must be freed after
  // fclose.
  FILE* f = open_memstream(&text, &size);
  WriteError("Error opening EXE file.", f);
  WriteInformation("line one\nline two", f);
  WriteInformation("ends with a break\n", f);
  std::fclose(f);
  // Errors are prefixed with the program name, and a line break is added only when the text lacks
  // one.
  EXPECT_EQ(std::string(text, size),
            "zelkplay: Error opening EXE file.\nline one\nline two\nends with a break\n");
  std::free(text);
}

}  // namespace
}  // namespace zelk::player
