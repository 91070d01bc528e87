// The user's profile (zelk.ini): reading with the old profile calls' rules,
// writing that keeps every other line, and damaged files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/profile.h"

namespace zelk::profile {
namespace {

TEST(Profile, Reading) {
  // One text exercises every reading rule. A section header matches ignoring case and the spaces
  // inside its brackets, so "[  qel video TOOLS ]" answers "Qel Video Tools". Only the first
  // matching section is read, so keys in the later "[Qel Video Tools]" are not found. Lines before
  // any header belong to no section. Lines starting with ';', lines without '=' and an unclosed
  // "[not a section" are skipped without ending the section, so Dup and Nul below them are still
  // found.
  const std::string text =
      "; zelk.ini\r\n"
      "orphan=before any section\n"
      "[Morvel]\n"
      "Debug=1\n"
      "[  qel video TOOLS ]\r\n"
      "  zelkquickplay =  /L /S  \r\n"
      "Quoted=\" both ends \"\n"
      "Single='x'\n"
      "Half=\"x\n"
      "Empty=\n"
      ";LastVersionCheckDate=commented out\n"
      "broken line without equals\n"
      "[not a section\n"
      "Dup=first\n"
      "dup=second\n"
      "Nul=ab" + std::string(1, '\0') + "cd\n"
      "[Qel Video Tools]\n"
      "LastVersionCheckDate=the second section is not read\n"
      "Tail=no line break at the end";
  // Expected outcome per lookup; value is checked only when found is true.
  struct {
    const char* section;
    const char* key;
    bool found;
    const char* value;
  } cases[] = {
      {"Qel Video Tools", "ZelkQuickPlay", true, "/L /S"},
      {"Qel Video Tools", "Quoted", true, " both ends "},
      {"Qel Video Tools", "Single", true, "x"},
      {"Qel Video Tools", "Half", true, "\"x"},
      {"Qel Video Tools", "Empty", true, ""},
      {"Qel Video Tools", "LastVersionCheckDate", false, ""},
      {"Qel Video Tools", "Dup", true, "first"},
      {"Qel Video Tools", "Nul", true, "ab"},
      {"Qel Video Tools", "Tail", false, ""},
      {"Qel Video Tools", "orphan", false, ""},
      {"morvel", "DEBUG", true, "1"},
      {"Morvel", "Missing", false, ""},
      {"Nowhere", "Debug", false, ""},
  };
  for (const auto& c : cases) {
    std::string value;
    // The key is streamed into the failure message so a failing row can be told apart.
    EXPECT_EQ(FindValue(text, c.section, c.key, &value), c.found) << c.key;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.key;
    }
  }
  // Tail in the big text sits in the unread second section; this text shows that a last line
  // without a line break is still read.
  std::string tail;
  EXPECT_TRUE(FindValue("[A]\nTail=no line break", "A", "Tail", &tail));
  EXPECT_EQ(tail, "no line break");
}

// SetValue leaves each untouched line byte for byte. A missing section is appended after a blank
// line, and a missing final line break is added first. A replaced key takes the spelling asked
// for, loses its spaces and keeps its line's "\r\n".
TEST(Profile, SettingKeepsEveryOtherLine) {
  struct {
    const char* text;
    const char* section;
    const char* key;
    const char* value;
    const char* result;
  } cases[] = {
      {"", "Qel Video Tools", "JPEGLevel", "90", "[Qel Video Tools]\nJPEGLevel=90\n"},
      {"[A]\nx=1", "B", "y", "2", "[A]\nx=1\n\n[B]\ny=2\n"},
      {"[A]\r\n x = 1 \r\n;c\r\n", "a", "X", "2", "[A]\r\nX=2\r\n;c\r\n"},
      {"[A]\nx=1\n\n[B]\nz=3\n", "A", "y", "2", "[A]\nx=1\ny=2\n\n[B]\nz=3\n"},
      {"[A]\n[B]\n", "A", "y", "2", "[A]\ny=2\n[B]\n"},
      {"[A]\nx=1", "A", "y", "", "[A]\nx=1\ny=\n"},
  };
  for (const auto& c : cases) {
    std::string result;
    ASSERT_TRUE(SetValue(c.text, c.section, c.key, c.value, &result)) << c.text;
    EXPECT_EQ(result, c.result) << c.text;
    // Each result must read back through FindValue to the value just set.
    std::string back;
    EXPECT_TRUE(FindValue(result, c.section, c.key, &back));
    EXPECT_EQ(back, c.value);
  }
  // Names and values that would break the file's lines are refused.
  std::string result;
  // Refused: a line break or carriage return anywhere, ']' or a line break in the section, an
  // empty key, and a key holding '=' or starting with ';' or '['.
  struct {
    const char *section, *key, *value;
  } refused[] = {{"A", "k", "two\nlines"}, {"A", "k", "cr\r"}, {"A]", "k", "v"}, {"A", "", "v"},
                 {"A", "k=v", "v"}, {"A", ";k", "v"}, {"A", "[k", "v"}, {"A\n", "k", "v"}};
  // The structured binding copies the three pointers from each row.
  for (auto [section, key, value] : refused) {
    EXPECT_FALSE(SetValue("", section, key, value, &result)) << section << "/" << key << "/" << value;
  }
}

// Each test gets a fresh directory from mkdtemp. path_ lies two folders below it that do not exist
// yet, so the first write has to create them.
class ProfileFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zelk_profile_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/config/zelk/zelk.ini";
  }
  // The whole tree goes, file and folders alike; the quotes keep the path one shell word.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Contents() {
    std::ifstream in(path_, std::ios::binary);
    // Reads raw bytes, so "\r" and NUL survive for exact comparison.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void Put(const std::string& text) {
    // Overwrites the file, which needs the folders to exist already.
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string dir_, path_;
};

// A missing file gives the default. Rewriting LastVersionCheckDate changes it in place, keeping it
// ahead of JPEGLevel. The read after that is given lower-case names.
TEST_F(ProfileFile, WriteThenRead) {
  EXPECT_EQ(GetString("Qel Video Tools", "LastVersionCheckDate", "2007-11-04", 16, path_), "2007-11-04");
  ASSERT_TRUE(WriteString("Qel Video Tools", "LastVersionCheckDate", "2026-12-16", path_));  // makes the folders
  ASSERT_TRUE(WriteString("Qel Video Tools", "JPEGLevel", "85", path_));
  ASSERT_TRUE(WriteString("Morvel", "Debug", "-2", path_));
  ASSERT_TRUE(WriteString("Qel Video Tools", "LastVersionCheckDate", "2026-12-17", path_));
  EXPECT_EQ(Contents(),
            "[Qel Video Tools]\nLastVersionCheckDate=2026-12-17\nJPEGLevel=85\n\n[Morvel]\nDebug=-2\n");
  EXPECT_EQ(GetString("qel video tools", "lastversioncheckdate", "", 256, path_), "2026-12-17");
  EXPECT_EQ(GetString("Qel Video Tools", "LastVersionCheckDate", "", 5, path_), "2026");  // 4 characters + end
  EXPECT_EQ(GetInt("Qel Video Tools", "JPEGLevel", 75, path_), 85);
  EXPECT_EQ(GetInt("Morvel", "Debug", 0, path_), -2);
  EXPECT_EQ(GetInt("Morvel", "Missing", 7, path_), 7);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/config/zelk").c_str(), &st), 0);
  // The created folder is private to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(stat((path_ + ".tmp").c_str(), &st), 0);  // no temporary left behind
}

TEST_F(ProfileFile, DamagedFiles) {
  // This write only creates the folders so that Put can place damaged text.
  ASSERT_TRUE(WriteString("A", "k", "v", path_));
  struct {
    std::string text;
    // GetInt reads leading digits and ignores the rest ("12abc" gives 12). Text with no digits, or
    // a bare "-", gives the default of 5. Values past the 32-bit range are clamped to INT32_MAX or
    // INT32_MIN, and an unclosed header leaves no section.
    int32_t number;
  } cases[] = {
      {"[Morvel]\nDebug=12abc\n", 12},
      {"[Morvel]\nDebug=abc\n", 5},      // not a number: the default
      {"[Morvel]\nDebug=-\n", 5},
      {"[Morvel]\nDebug=99999999999\n", INT32_MAX},
      {"[Morvel]\nDebug=-99999999999\n", INT32_MIN},
      {"[Morvel\nDebug=1\n", 5},
      {std::string("\xff\xfe[\0]\n\x80=\x81\n[Morvel]\0\nDebug=3", 27), 3},  // junk does not hide the rest
      {"[Morvel]\n" + std::string(100000, 'x') + "\nDebug=4", 4},
  };
  for (const auto& c : cases) {
    Put(c.text);
    EXPECT_EQ(GetInt("Morvel", "Debug", 5, path_), c.number) << c.text.substr(0, 40);
  }
  // Too large to be a profile: read as missing, never rewritten.
  std::string huge = "[Morvel]\nDebug=1\n" + std::string(kMaxProfileBytes, ';');
  // The text is 17 bytes longer than kMaxProfileBytes.
  Put(huge);
  EXPECT_EQ(GetInt("Morvel", "Debug", 5, path_), 5);
  EXPECT_FALSE(WriteString("Morvel", "Debug", "2", path_));
  // A refused write leaves every byte of the file in place.
  EXPECT_EQ(Contents().size(), huge.size());
  // A folder where the file should be.
  unlink(path_.c_str());
  // A directory at the file's path makes reading give the default and writing fail.
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  EXPECT_EQ(GetString("A", "k", "dflt", 256, path_), "dflt");
  EXPECT_FALSE(WriteString("A", "k", "v", path_));
  rmdir(path_.c_str());
}

TEST(Profile, Location) {
  // Both variables are saved so the test can restore them. One that was unset or empty before is
  // left unset afterwards.
  std::string oldXdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("HOME", "/home/me", 1);
  // An absolute XDG_CONFIG_HOME is used as the base, with "zelk/zelk.ini" under it. Otherwise HOME
  // plus "/.config" is used, and with neither the path is empty.
  EXPECT_EQ(DefaultPath(), "/cfg/zelk/zelk.ini");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(DefaultPath(), "/home/me/.config/zelk/zelk.ini");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(DefaultPath(), "/home/me/.config/zelk/zelk.ini");
  unsetenv("HOME");
  EXPECT_EQ(DefaultPath(), "");
  // The calls without a path, with no location to use, read as missing and refuse to write.
  EXPECT_EQ(GetString("A", "k", "dflt"), "dflt");
  EXPECT_FALSE(WriteString("A", "k", "v"));
  if (!oldXdg.empty()) setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
  if (!oldHome.empty()) setenv("HOME", oldHome.c_str(), 1);
}

}  // namespace
}  // namespace zelk::profile
