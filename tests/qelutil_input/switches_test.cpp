// Switches, text helpers, numbers, paths and the two command-line readers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "zelk/qelutil.h"

namespace {

TEST(Switches, ExtractorsTakeTheFirstMatchingForm) {
  char text[] = "/V /V5 /Vname";
  // Only the first matching form counts for each extractor: the bare /V for GetSwitch, /V5 for the
  // number, /Vname for the string.
  EXPECT_TRUE(GetSwitch(text, 'V'));
  EXPECT_EQ(GetSwitchNum(text, 'V', -1), 5);
  char value[64];
  EXPECT_TRUE(GetSwitchStr(text, 'V', value, "x"));
  EXPECT_STREQ(value, "name");
  // Once /Vname has been taken no /V with a value is left, so the fallback is copied out and false
  // is returned.
  EXPECT_FALSE(GetSwitchStr(text, 'V', value, "fallback"));
  EXPECT_STREQ(value, "fallback");

  char neg[] = "/F-3";
  EXPECT_EQ(GetSwitchNum(neg, 'F', 7), -3);
  // A parsed switch is cut out of the text; an unparsable /F-x is left in place and the default 7
  // is returned.
  EXPECT_STREQ(neg, "");
  char notnum[] = "/F-x";
  EXPECT_EQ(GetSwitchNum(notnum, 'F', 7), 7);
  EXPECT_STREQ(notnum, "/F-x");

  char lower[] = "a /s12 b";  // letters compare after upper-casing the text
  EXPECT_EQ(GetSwitchNum(lower, 'S', 0), 12);
  // Cutting the switch leaves both of its neighbouring blanks.
  EXPECT_STREQ(lower, "a  b");

  char quoted[] = "/T\"a b/c\" /X";
  EXPECT_TRUE(GetSwitchStr(quoted, 'T', value, ""));
  // The quotes are stripped, and the blank and slash inside them stay part of the value.
  EXPECT_STREQ(value, "a b/c");
  EXPECT_STREQ(quoted, " /X");
}

TEST(Switches, OnlyAtTheStartOrAfterABlank) {
  // A slash inside a path is not a switch.
  char text[] = "clips/S1.png /S4";
  // "/S1.png" follows a letter rather than a blank, so only /S4 is taken; the trailing blank
  // remains.
  EXPECT_EQ(GetSwitchNum(text, 'S', 0), 4);
  EXPECT_STREQ(text, "clips/S1.png ");
  char flag[] = "dir/L";
  EXPECT_FALSE(GetSwitch(flag, 'L'));
}

TEST(Switches, FractionsAndCancelling) {
  char text[] = "/F29.97 /A30000;1001";
  int32_t n, d;
  // 29.97 becomes 2997/100; a semicolon separates numerator and denominator, as in 30000;1001.
  GetSwitchFractional(text, 'F', &n, &d, 0, 0);
  EXPECT_EQ(n, 2997);
  EXPECT_EQ(d, 100);
  GetSwitchFractional(text, 'A', &n, &d, 0, 0);
  EXPECT_EQ(n, 30000);
  EXPECT_EQ(d, 1001);
  // The first A call removed /A from the text, so this call finds no switch and returns the
  // defaults 4/5.
  GetSwitchFractional(text, 'A', &n, &d, 4, 5);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(d, 5);

  char cancel[] = "/L2 /Tx /-L /L3";
  // /-L removes itself and the earlier /L2 but not the later /L3. Letters match without regard to
  // case, and a quoted value goes along with its switch.
  RemoveMinusSwitches(cancel);
  EXPECT_STREQ(cancel, " /Tx  /L3");
  char quoted[] = "/T\"a b\" /-t";
  RemoveMinusSwitches(quoted);
  EXPECT_STREQ(quoted, " ");
  char tail[] = "/X1 /-";
  RemoveMinusSwitches(tail);
  EXPECT_STREQ(tail, "/X1 ");
}

TEST(Numbers, Table) {
  struct Case {
    const char* text;
    int32_t n, d;
    size_t used;
  } cases[] = {
      {"-.5", -1, 2, 3}, {"abc", 0, 1, 0}, {"29.97", 2997, 100, 5}, {"30000;1001", 30000, 1001, 10},
      {"25;2.5", 10, 1, 6}, {"12x", 12, 1, 2}, {"99999999999999999999", 0, 0, 20},
  };
  for (const Case& c : cases) {
    int32_t n = 99, d = 99;
    const char* end = atofr(c.text, &n, &d);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
    if (c.d != 0) {
      EXPECT_EQ(n, c.n) << c.text;
      EXPECT_EQ(d, c.d) << c.text;
    } else {
      EXPECT_NE(d, 0) << c.text;  // absurd digit runs: any value, never a zero denominator
    }
  }
  struct Rate {
    int32_t in, out;
  } rates[] = {{0, 0}, {-30, 3000}, {-2997, 2997}, {40, 2500}, {100000, 5}, {-1500, 150000}, {-1501, 1501}};
  for (const Rate& r : rates) EXPECT_EQ(MakeFrameRate(r.in), r.out) << r.in;
  int32_t n = 0, d = 6;
  // A zero numerator leaves the denominator unchanged, and -4/6 reduces to -2/3 with the sign kept
  // on the numerator.
  GCDNums(&n, &d);
  EXPECT_EQ(d, 6);
  n = -4;
  d = 6;
  GCDNums(&n, &d);
  EXPECT_EQ(n, -2);
  EXPECT_EQ(d, 3);
}

TEST(Text, ReadableNumbersAndDurations) {
  char out[64];
  struct Elapsed {
    uint32_t ms;
    const char* text;
  } elapsed[] = {{0, "0 milliseconds"},   {1, "1 millisecond"},        {999, "999 milliseconds"},
                 {1000, "1 second"},      {61000, "1 minute 1 second"}, {120000, "2 minutes 0 seconds"},
                 {7260000, "2 hours 1 minute"}, {3600000, "1 hour 0 minutes"}};
  for (const Elapsed& e : elapsed) EXPECT_STREQ(GetElapsedTime(out, e.ms), e.text) << e.ms;
  struct Comma {
    uint64_t v;
    const char* text;
  } commas[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"},
                {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const Comma& c : commas) EXPECT_STREQ(CommaNum(out, c.v), c.text);
  // U32toa returns a pointer to the terminating zero it wrote, not the start of the buffer.
  EXPECT_EQ(*U32toa(out, 4294967295u), 0);
  EXPECT_STREQ(out, "4294967295");
  // atoU32 stops at the first character that is not a digit.
  EXPECT_EQ(atoU32("123abc"), 123u);
}

TEST(Text, WordsTrimmingAndQuotes) {
  char text[] = "  first  , second \"third word\"  ";
  char word[64];
  // Blanks before a comma stay with the word, so "first  ," comes back as one word; the blanks
  // after it are trimmed from the rest.
  EXPECT_STREQ(GetAndRemoveFirst(word, text), "first  ,");
  EXPECT_STREQ(text, "second \"third word\"  ");
  EXPECT_STREQ(GetAndRemoveFirst(word, text), "second");
  EXPECT_STREQ(GetAndRemoveFirstQuoted(word, text), "third word");
  EXPECT_STREQ(text, "");
  EXPECT_STREQ(GetAndRemoveFirst(word, text), "");

  char open[] = "\"unclosed word";
  // Without a closing quote the opening quote is kept and the word ends at the first blank.
  EXPECT_STREQ(GetAndRemoveFirstQuoted(word, open), "\"unclosed");

  char high[] = "\x85 name \xA0";  // bytes from 0x80 count as blanks
  Trim(high);
  EXPECT_STREQ(high, "name");
  char quotes[] = "  \"a b\" ";
  RemoveQuotes(quotes);
  EXPECT_STREQ(quotes, "a b");
  char single[] = "\"";
  RemoveQuotes(single);
  // A lone quote is not a pair, so it is left alone.
  EXPECT_STREQ(single, "\"");
  const char* abc = "abc";
  EXPECT_EQ(findchar(abc, 'c'), abc + 2);
  EXPECT_EQ(findchar(abc, 'x'), nullptr);
}

TEST(Paths, SlashPaths) {
  // Only a dot in the last path component counts as an extension; the result points at the last
  // dot, the one before "gz".
  EXPECT_EQ(HasExtension("/dir.x/file"), nullptr);
  const char* p = "/dir/file.tar.gz";
  EXPECT_EQ(HasExtension(p), p + 13);
  // Surrounding blanks are trimmed and a slash is added only if one is not already there.
  char path[768] = "  /tmp/a ";
  AddBackslash(path);
  EXPECT_STREQ(path, "/tmp/a/");
  AddBackslash(path);
  EXPECT_STREQ(path, "/tmp/a/");
  char rel[768] = "x/../y/./z.txt";
  // A relative path is made absolute from the working directory, and ".." and "." components are
  // resolved.
  EXPECT_EQ(GetDrive(rel), '/');
  char cwd[512];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(rel), std::string(cwd) + "/y/z.txt");

  char name[64];
  EXPECT_STREQ(GetTempName(name, "/t/", "ZK", 0x2100), "/t/ZKBCAAAA.AAA");

  char pieces[768] = "/a/b/name.ext";
  // With these flags only the name and extension remain.
  GetFilePieces(pieces, 1, 0, 1, 1);
  EXPECT_STREQ(pieces, "name.ext");
  char dir[768] = "/tmp";
  GetFilePieces(dir, 1, 1, 1, 1);
  EXPECT_STREQ(dir, "/tmp/");
  char isdir[768] = "/tmp/";
  EXPECT_TRUE(IsDirectory(isdir, 0));
  // A trailing slash is stripped except on the root. The working directory is checked afterwards
  // to show these calls leave it unchanged.
  EXPECT_STREQ(isdir, "/tmp");
  char root[768] = "/";
  EXPECT_TRUE(IsDirectory(root, 0));
  EXPECT_STREQ(root, "/");
  char missing[768] = "/no/such/dir";
  EXPECT_FALSE(IsDirectory(missing, 0));
  char after[512];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(after, cwd);
}

TEST(Paths, FilesDuplicatesAndOverwrite) {
  char dir[] = "/tmp/qelutil_pathsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/log.txt";
  LogString(log.c_str(), "one ");
  LogString(log.c_str(), "two");
  // LogString appends, so "one " and "two" together make 7 bytes.
  EXPECT_EQ(qelfilesize(log.c_str()), 7u);
  EXPECT_EQ(qelfilesize("/no/such/file"), 0u);
  // A missing file can always be written.
  EXPECT_EQ(overwrite("/no/such/file", 0), 1);
  // With nobody to ask, an existing file takes the default answer: No.
  EXPECT_EQ(overwrite(log.c_str(), 0), 0);
  const std::string a = std::string(dir) + "/a.avi", b = std::string(dir) + "/A.AVI", c = std::string(dir) + "/./b.avi";
  testing::internal::CaptureStderr();
  // Names that differ only in case count as the same file, and the refusal is printed to stderr.
  EXPECT_FALSE(CheckForDup(a.c_str(), b.c_str()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Output filename must be different than the input filename."),
            std::string::npos);
  EXPECT_TRUE(CheckForDup(a.c_str(), c.c_str()));
  unlink(log.c_str());
  rmdir(dir);
}

TEST(CommandLines, FrameInputSwitches) {
  char text[] = "/Z2105 /;9 /F-40 /A-2000 /(-1;2 /)240 /X-10 /S3 /E9 /Q200 /]1;2 /&\"pal.png\" /[50";
  uint32_t flags, fpp, pfirst, pcount, reserve, sys, mode, median, soften, levels;
  int32_t in_n, in_d, out_n, out_d, w, h, x, y, cw, ch, brightness, threshold;
  uint32_t first, last;
  float gamma;
  char pal[64];
  GFileCommandLine(text, &flags, &in_n, &in_d, &out_n, &out_d, &median, &soften, &levels, &brightness, &gamma,
                   &threshold, &w, &h, &x, &y, &cw, &ch, &first, &last, &fpp, &pfirst, &pcount, &reserve, &sys, &mode,
                   pal);
  // 2105: keep alpha and premultiply; 105: resample mode 1, palette value 5.
  EXPECT_EQ(flags, GFILE_KEEP_ALPHA | GFILE_PREMULTIPLY | GFILE_RESAMPLE_1 | 5u | GFILE_DEINTERLACE_1 |
                       GFILE_DEINTERLACE_BLEND);
  EXPECT_EQ(in_n, 25);  // a 40 ms frame time
  EXPECT_EQ(in_d, 1);
  EXPECT_EQ(out_n, 50);  // a 2000 x 10 us frame time
  EXPECT_EQ(out_d, 1);
  EXPECT_EQ(w, -1500);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(x, -10);
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(last, 9u);
  EXPECT_EQ(pcount, 200u);
  EXPECT_EQ(pfirst, 28u);
  EXPECT_EQ(fpp, 0x10000u);
  EXPECT_FLOAT_EQ(gamma, 0.5f);
  EXPECT_EQ(brightness, 50);
  EXPECT_STREQ(pal, "pal.png");

  struct SizeCase {
    const char* text;
    int32_t value;
  } sizes[] = {{"/(320", 320}, {"/(-1", -1}, {"/(-2", -3000}, {"/(0", 0}, {"/(-3;3", -1}, {"", 0}};
  for (const SizeCase& s : sizes) {
    char t[32];
    std::strcpy(t, s.text);
    // Every output but w is null, so the outputs are optional; empty text sets w to 0.
    GFileCommandLine(t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, &w, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(w, s.value) << s.text;
  }
}

TEST(CommandLines, SoundInputSwitches) {
  char text[] = "/Y3 /D22050 /K44 /R8000 /S-2";
  uint32_t rate, bits, channels, track, raw;
  int32_t start, end;
  uint64_t offset;
  SFileCommandLine(text, &rate, &bits, &channels, &start, &end, &track, &raw, &offset);
  // 176402 is 22050 << 3 | 2, taken together with /D22050, and /K44 gives the 44-byte offset.
  EXPECT_EQ(raw, 176402u);
  EXPECT_EQ(offset, 44u);
  EXPECT_EQ(rate, 8000u);
  EXPECT_EQ(start, -2);
  char none[] = "/Y9";
  SFileCommandLine(none, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &raw, &offset);
  // /Y9 on its own leaves raw at 0.
  EXPECT_EQ(raw, 0u);
}

}  // namespace
