// File names: splitting a text, what a name means, opening videos stored
// inside other files, and the list with its loops.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "player/file_list.h"
#include "support/zelk_file_builder.h"
#include "zelk/playback.h"

namespace zelk::player {
namespace {

// Each case pairs a text with the names TakeNextFileName yields from it, in order. Whitespace
// separates names, and a comma counts as a separator only when it stands alone between spaces.
// Double quotes keep inner spaces but drop the padding next to the quotes. A quote without its
// partner stays part of the name, and an empty quoted pair gives an empty name.
TEST(PlayerFileNames, Splitting) {
  struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"a.zlk,b.zlk", {"a.zlk,b.zlk"}},        // a comma stuck to a name is part of it
      {"a.zlk , b.zlk", {"a.zlk", "b.zlk"}},
      {"a.zlk ,b.zlk", {"a.zlk", "b.zlk"}},
      {"a , , b", {"a", ",", "b"}},            // only one comma is a separator
      {"  a\tb\r\n", {"a", "b"}},
      {"\"my clip.zlk\" b", {"my clip.zlk", "b"}},
      {"\" padded \"", {"padded"}},
      {"\"unclosed name", {"\"unclosed name"}},
      {"\"\" b", {"", "b"}},
      {"   ", {}},
      {"", {}},
  };
  // Names are taken until TakeNextFileName reports none is left, so each call must consume what it
  // returns from the front of text.
  for (const auto& c : cases) {
    std::string text = c.text, name;
    std::vector<std::string> names;
    while (TakeNextFileName(text, &name)) names.push_back(name);
    EXPECT_EQ(names, c.names) << c.text;
    // Every case must leave the text empty, so trailing whitespace, and text that is only
    // whitespace, is consumed too.
    EXPECT_EQ(text, "") << c.text;
  }
}

// InterpretFileName adds ".zlk" when the last path component has no dot. ":digits" means the
// player's own executable at that offset. "path|digits" means another file at that offset, split
// at the last "|", so "/x/a|b|12" gives path "/x/a|b" and offset 12. A non-digit, a missing
// number, a number too big for 64 bits or an empty path before "|" all fall back to a plain path.
TEST(PlayerFileNames, Meaning) {
  struct {
    const char* name;
    FileSource source;
    const char* path;
    uint64_t offset;
  } cases[] = {
      {"a", FileSource::kPath, "a.zlk", 0},
      {"a.zlk", FileSource::kPath, "a.zlk", 0},
      {"clip.avi", FileSource::kPath, "clip.avi", 0},
      {"dir.v\\name", FileSource::kPath, "dir.v\\name.zlk", 0},  // the "." search stops at "\"
      {"dir.v/name", FileSource::kPath, "dir.v/name.zlk", 0},
      {"./clips/b", FileSource::kPath, "./clips/b.zlk", 0},
      {".hidden", FileSource::kPath, ".hidden", 0},
      {":4096", FileSource::kOwnExecutable, "", 4096},
      {":0", FileSource::kOwnExecutable, "", 0},
      {":12x", FileSource::kPath, ":12x.zlk", 0},
      {":", FileSource::kPath, ":.zlk", 0},
      {":99999999999999999999", FileSource::kPath, ":99999999999999999999.zlk", 0},
      {"movie.bin|4096", FileSource::kFileAtOffset, "movie.bin", 4096},
      {"/x/a|b|12", FileSource::kFileAtOffset, "/x/a|b", 12},
      {"a|b", FileSource::kPath, "a|b.zlk", 0},
      {"|12", FileSource::kPath, "|12.zlk", 0},
  };
  for (const auto& c : cases) {
    FileEntry e = InterpretFileName(c.name);
    EXPECT_EQ(e.source, c.source) << c.name;
    EXPECT_EQ(e.path, c.path) << c.name;
    EXPECT_EQ(e.offset, c.offset) << c.name;
    // The original text is kept in name whatever the source, so it can be shown or reported
    // unchanged.
    EXPECT_EQ(e.name, c.name);
  }
}

// A file holding 1000 bytes of something else, then a Zelk file.
class EmbeddedVideo : public ::testing::Test {
 protected:
  // The number of filler bytes in front of the video, which the ":1000" and "|1000" names in the
  // tests below must match.
  static constexpr uint64_t kOffset = 1000;
  // Builds a 32x16 one-frame video, puts kOffset filler bytes in front of it and writes the result
  // to a new temporary file.
  void SetUp() override {
    test::ZelkFileBuilder b;
    b.width = 32;
    b.height = 16;
    b.AddFrame(true, {0x11, 0x22, 0x33, 0x44});
    video_ = b.Build();
    std::vector<uint8_t> bytes(kOffset, 0xEE);
    bytes.insert(bytes.end(), video_.begin(), video_.end());
    char name[] = "/tmp/zelk_embedded_XXXXXX";
    // mkstemp rewrites the XXXXXX in name in place, which is why path_ is copied from name only
    // after this call.
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // A short write fails SetUp here rather than making the later reads fail in confusing ways.
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    path_ = name;
  }
  void TearDown() override { unlink(path_.c_str()); }

  // Opens the entry and checks that the descriptor sits at the Zelk data
  // and that a stream opens from it.
  void ExpectOpens(const FileEntry& e, const char* selfExe) {
    // The error starts non-empty, so the check below proves that OpenEmbedded clears it on
    // success.
    std::string error = "stale";
    int fd = OpenEmbedded(e, &error, selfExe);
    ASSERT_GE(fd, 0) << e.name;
    EXPECT_EQ(error, "");
    char magic[3];
    // pread reads at an explicit position without moving the file offset, so the lseek check below
    // still sees where OpenEmbedded left the descriptor.
    ASSERT_EQ(pread(fd, magic, 3, static_cast<off_t>(kOffset)), 3);
    EXPECT_EQ(std::string(magic, 3), "ZLK");
    // OpenEmbedded must leave the descriptor positioned at the embedded video, not at the start of
    // the file.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(kOffset));
    // The descriptor number is passed through the pointer argument, cast via intptr_t, together
    // with ZelkOpenFileHandle.
    ZelkStream* s = ZelkStreamOpen(reinterpret_cast<const void*>(static_cast<intptr_t>(fd)),
                                   ZelkOpenFileHandle | ZelkOpenNoThread);
    EXPECT_NE(s, nullptr) << ZelkLastError();
    ZelkStreamClose(s);
    // The test owns fd and closes it itself once the stream is closed.
    close(fd);
  }

  std::vector<uint8_t> video_;
  std::string path_;
};

// path_ is passed as selfExe, so the ":1000" entry opens the temporary file as the executable.
TEST_F(EmbeddedVideo, OwnExecutableAtAnOffset) {
  ExpectOpens(InterpretFileName(":1000"), path_.c_str());
}

// selfExe does not exist here, which shows that the "|" form opens its own path and ignores
// selfExe.
TEST_F(EmbeddedVideo, OtherFileAtAnOffset) {
  ExpectOpens(InterpretFileName(path_ + "|1000"), "/nonexistent");
}

// Every case returns -1. A failure with the own executable reports "Error opening EXE file.", and
// a failure with another file reports "Error opening file.". A plain path is not opened here at
// all and leaves the error empty.
TEST_F(EmbeddedVideo, FailuresGiveTheirMessages) {
  // An offset equal to the file size leaves no data behind it, so it already counts as past the
  // end.
  uint64_t size = kOffset + video_.size();
  struct {
    std::string name;
    const char* selfExe;
    const char* error;
  } cases[] = {
      {":1000", "/nonexistent/zelkplay", "Error opening EXE file."},
      {":" + std::to_string(size), path_.c_str(), "Error opening EXE file."},  // offset past the end
      {":1000", "/tmp", "Error opening EXE file."},                            // not a file
      {"/nonexistent/clip.bin|0", path_.c_str(), "Error opening file."},
      {path_ + "|" + std::to_string(size + 5), path_.c_str(), "Error opening file."},
      {"plain.zlk", path_.c_str(), ""},  // opened by name, not here
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(OpenEmbedded(InterpretFileName(c.name), &error, c.selfExe), -1) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// Plays the list the way a player would: it drains Next, then asks Restart for another pass.
// maxPlays caps the result so that an endless list still ends.
std::vector<std::string> Plays(PlayList& list, int maxPlays) {
  std::vector<std::string> plays;
  for (;;) {
    while (const FileEntry* e = list.Next()) {
      plays.push_back(e->name);
      if (static_cast<int>(plays.size()) == maxPlays) return plays;
    }
    // Only a false Restart ends an uncapped run, so a list with no loops left must refuse to
    // restart.
    if (!list.Restart()) return plays;
  }
}

TEST(PlayerFileList, Loops) {
  auto files = [](std::vector<std::string> names) {
    std::vector<FileEntry> v;
    for (auto& n : names) v.push_back(InterpretFileName(n));
    return v;
  };
  // One file loops by itself.
  PlayList one(files({"a"}), 3);
  // With a single file, the loop count moves to fileLoops and the list yields the file only once.
  // For example, a count of 3 gives fileLoops 3 and the plays {"a"}.
  EXPECT_EQ(one.fileLoops(), 3);
  EXPECT_EQ(Plays(one, 10), std::vector<std::string>({"a"}));

  // Several files: each plays once, the list twice.
  PlayList two(files({"a", "b"}), 2);
  // With two or more files, each file plays once per pass and the count applies to the whole list,
  // so 2 gives a, b, a, b.
  EXPECT_EQ(two.fileLoops(), 1);
  EXPECT_EQ(Plays(two, 10), std::vector<std::string>({"a", "b", "a", "b"}));

  // Loop count 0 repeats the list forever; stopping ends it.
  PlayList forever(files({"a", "b"}), 0);
  // The cap of 7 stops the endless list partway through its fourth pass.
  EXPECT_EQ(Plays(forever, 7), std::vector<std::string>({"a", "b", "a", "b", "a", "b", "a"}));
  // After Stop, Next yields nothing and Restart refuses, even though the loop count is 0.
  forever.Stop();
  EXPECT_EQ(forever.Next(), nullptr);
  EXPECT_FALSE(forever.Restart());

  // An empty list gives no plays even with a loop count of 0. Restart must say no here, or Plays
  // would never return.
  PlayList none({}, 0);
  EXPECT_EQ(Plays(none, 3), std::vector<std::string>());
}

}  // namespace
}  // namespace zelk::player
