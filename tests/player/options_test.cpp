// The player's switches: the edge cases through the whole command line,
// the finders, cancelling, ratios, the help text and the size requests.

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "player/command_line.h"
#include "player/options.h"
#include "zelk/playback.h"

namespace zelk::player {
namespace {

// Builds argv with the program name first, as main receives it, and parses it against a fixed
// 1920x1080 screen. The c_str pointers stay valid because args outlives the call.
PlayerCommand Parse(const std::vector<std::string>& args, const std::string& quickPlay = "") {
  std::vector<const char*> argv{"zelkplay"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  PlayerEnvironment env;
  env.programPath = "/usr/bin/zelkplay";
  env.screenWidth = 1920;
  env.screenHeight = 1080;
  // The quick-play text is captured by value, so the lambda keeps its own copy. Only the /! switch
  // reads it.
  env.readQuickPlay = [quickPlay] { return quickPlay; };
  return ParsePlayerCommandLine(static_cast<int>(argv.size()), argv.data(), env);
}

// Every bad command line must end in the same help box: exit code 1, this title, the full help
// text and no files.
bool IsHelp(const PlayerCommand& c) {
  return c.action == PlayerAction::kMessage && c.exitCode == 1 && c.boxTitle == "Zelk Video Player Help" &&
         c.boxText == HelpText() && c.files.empty();
}

// Pulls the display option field out of openFlags. For example, /A1105 leaves 5 in the field.
uint32_t DisplayOption(uint32_t openFlags) { return (openFlags & ZelkOpenDisplayMask) >> ZelkOpenDisplayShift; }

// what labels the case in failures, args follow the program name and check runs on the parsed
// command.
struct EdgeCase {
  const char* what;
  std::vector<std::string> args;
  std::function<void(const PlayerCommand&)> check;
};

// Each case is parsed with the quick-play text "/L4 b.zlk", which only the /! case calls in. The
// first file must always come out as a.zlk.
TEST(PlayerSwitches, EdgeCases) {
  const EdgeCase cases[] = {
      {"no /L plays once", {"a.zlk"}, [](auto& c) { EXPECT_EQ(c.options.loopCount, 1); }},
      {"bare /L loops forever", {"a.zlk", "/L"}, [](auto& c) { EXPECT_EQ(c.options.loopCount, 0); }},
      {"/L3 plays three times", {"a.zlk", "/L3"}, [](auto& c) { EXPECT_EQ(c.options.loopCount, 3); }},
      {"lower case", {"a.zlk", "/l3"}, [](auto& c) { EXPECT_EQ(c.options.loopCount, 3); }},
      {"switches glued together", {"/L3/S", "a.zlk"},
       [](auto& c) {
         EXPECT_EQ(c.options.loopCount, 3);
         EXPECT_TRUE(c.options.showSummary);
       }},
      {"no /F keeps the file's rate", {"a.zlk"},
       [](auto& c) {
         // -1/-1 with the frame-rate flag clear means no rate was asked for. A bare /F, by
         // contrast, gives 0/0 with the flag set.
         EXPECT_EQ(c.options.rateNum, -1);
         EXPECT_EQ(c.options.rateDen, -1);
         EXPECT_EQ(c.options.openFlags & ZelkOpenFrameRate, 0u);
       }},
      {"bare /F plays as fast as possible", {"a.zlk", "/F"},
       [](auto& c) {
         EXPECT_EQ(c.options.rateNum, 0);
         EXPECT_EQ(c.options.rateDen, 0);
         EXPECT_NE(c.options.openFlags & ZelkOpenFrameRate, 0u);
       }},
      {"/F15", {"a.zlk", "/F15"},
       [](auto& c) {
         EXPECT_EQ(c.options.rateNum, 15);
         EXPECT_EQ(c.options.rateDen, 1);
         EXPECT_NE(c.options.openFlags & ZelkOpenFrameRate, 0u);
       }},
      {"/F30;1.001", {"a.zlk", "/F30;1.001"},
       [](auto& c) {
         // Both numbers are scaled by the same power of ten until the decimals are gone, so
         // 30;1.001 becomes 30000/1001.
         EXPECT_EQ(c.options.rateNum, 30000);
         EXPECT_EQ(c.options.rateDen, 1001);
       }},
      {"a negative rate is ignored", {"a.zlk", "/F-5"},
       [](auto& c) {
         EXPECT_EQ(c.options.rateNum, -1);
         EXPECT_EQ(c.options.openFlags & ZelkOpenFrameRate, 0u);
       }},
      {"/A1105: alpha, grayscale, option 5", {"a.zlk", "/A1105"},
       [](auto& c) {
         // The value splits into parts: 1000 asks for alpha, which also sets two copy flags, 100
         // asks for grayscale, and the rest, 5, is the display option.
         EXPECT_NE(c.options.openFlags & ZelkOpenAlpha, 0u);
         EXPECT_NE(c.options.openFlags & ZelkOpenGrayscale, 0u);
         EXPECT_EQ(DisplayOption(c.options.openFlags), 5u);
         EXPECT_EQ(c.options.copyFlags, ZelkCopyShowAlpha | ZelkCopyAlphaPlane);
       }},
      {"display options above 7 mean force none", {"a.zlk", "/A9"},
       [](auto& c) { EXPECT_EQ(DisplayOption(c.options.openFlags), 7u); }},
      {"a negative display option means none", {"a.zlk", "/A-3"},
       [](auto& c) { EXPECT_EQ(c.options.openFlags, 0u); }},
      {"explicit /X-3000 is centred too", {"a.zlk", "/X-3000", "/Y-20"},
       [](auto& c) {
         // -3000 gives kCentred, while -20 stays an ordinary coordinate.
         EXPECT_EQ(c.options.posX, kCentred);
         EXPECT_EQ(c.options.posY, -20);
       }},
      {"/W-2 is a scale", {"a.zlk", "/W-2", "/H240"},
       [](auto& c) {
         // A negative width is kept as the numerator with denominator 1. ResolveSize later reads
         // it as a scale of the video's own size.
         EXPECT_EQ(c.options.widthNum, -2);
         EXPECT_EQ(c.options.widthDen, 1);
         EXPECT_EQ(c.options.heightNum, 240);
       }},
      {"cancel after", {"a.zlk", "/L5", "/-L"}, [](auto& c) { EXPECT_EQ(c.options.loopCount, 1); }},
      {"cancel before", {"a.zlk", "/-L", "/L5"}, [](auto& c) { EXPECT_EQ(c.options.loopCount, 5); }},
      {"/- at the end cuts only itself", {"a.zlk", "/S", "/-"}, [](auto& c) { EXPECT_TRUE(c.options.showSummary); }},
      {"track, read speed, buffer, controls", {"a.zlk", "/T2", "/M150000", "/E65536", "/U7"},
       [](auto& c) {
         EXPECT_EQ(c.options.soundTrack, 2);
         EXPECT_EQ(c.options.readSpeed, 150000);
         EXPECT_EQ(c.options.readBufferSize, 65536);
         EXPECT_EQ(c.options.disabledControls, 7);
         EXPECT_EQ(c.options.openFlags, ZelkOpenTrackList | ZelkOpenReadSpeed | ZelkOpenBufferSize);
       }},
      {"open flag switches", {"a.zlk", "/N", "/G", "/P", "/K"},
       [](auto& c) {
         EXPECT_EQ(c.options.openFlags, ZelkOpenNeverSkip | ZelkOpenNoFill | ZelkOpenPreload | ZelkOpenNoThread);
       }},
      {"flags", {"a.zlk", "/Z", "/S", "/Q", "/J", "/C"},
       [](auto& c) {
         EXPECT_TRUE(c.options.useWaveOut && c.options.showSummary && c.options.showStats &&
                     c.options.keepPlayingUnfocused && c.options.hideCursor);
         EXPECT_FALSE(c.options.blackBackground);
       }},
      {"/I102: topmost, no window at all", {"a.zlk", "/I102"},
       [](auto& c) {
         // The hundreds digit asks for always-on-top, and the remainder is the window style.
         EXPECT_EQ(c.options.alwaysOnTop, 1);
         EXPECT_EQ(c.options.windowStyle, 2);
       }},
      {"/R forces window style 2", {"a.zlk", "/I1", "/R"},
       [](auto& c) {
         // /R sets style 2 even though /I1 asked for style 1.
         EXPECT_TRUE(c.options.blackBackground);
         EXPECT_EQ(c.options.windowStyle, 2);
       }},
      {"/D208: 640x480, 32 bits", {"a.zlk", "/D208"},
       [](auto& c) {
         // 200 selects the 32-bit group, which is stored as depth 2, and 8 selects 640x480. The
         // chosen mode also replaces the screen size used for later sizing.
         EXPECT_EQ(c.options.bufferFlags, kBufferFullScreenMode);
         EXPECT_EQ(c.options.displayMode.width, 640);
         EXPECT_EQ(c.options.displayMode.height, 480);
         EXPECT_EQ(c.options.displayMode.depth, 2);
         EXPECT_EQ(c.options.screenWidth, 640);
         EXPECT_EQ(c.options.screenHeight, 480);
       }},
      {"/D with no such mode changes nothing", {"a.zlk", "/D714"},
       [](auto& c) {
         // Mode 14 is not in the table, so the depth stays -1 and the screen keeps its 1920 width.
         EXPECT_EQ(c.options.bufferFlags, 0u);
         EXPECT_EQ(c.options.displayMode.depth, -1);
         EXPECT_EQ(c.options.screenWidth, 1920);
       }},
      {"/B3 picks the YV12 overlay", {"a.zlk", "/B3"}, [](auto& c) { EXPECT_EQ(c.options.bufferFlags, 3u); }},
      {"an unknown blit style is automatic", {"a.zlk", "/B40"}, [](auto& c) { EXPECT_EQ(c.options.bufferFlags, 0u); }},
      {"owner window", {"a.zlk", "/#4660"}, [](auto& c) { EXPECT_EQ(c.options.ownerWindow, 4660); }},
      {"/! appends the profile's text", {"a.zlk", "/!"},
       [](auto& c) {
         // /! appends "/L4 b.zlk" from readQuickPlay, which adds a second file and a loop count of
         // 4.
         ASSERT_EQ(c.files.size(), 2u);
         EXPECT_EQ(c.files[1].path, "b.zlk");
         EXPECT_EQ(c.options.loopCount, 4);
       }},
  };
  for (const EdgeCase& e : cases) {
    SCOPED_TRACE(e.what);
    PlayerCommand c = Parse(e.args, "/L4 b.zlk");
    ASSERT_EQ(c.action, PlayerAction::kPlay);
    ASSERT_FALSE(c.files.empty());
    EXPECT_EQ(c.files[0].path, "a.zlk");
    e.check(c);
  }
}

// Quick play returns "/V" here, so a /! brings in an unknown switch and must also fail.
TEST(PlayerSwitches, BadCommandLinesShowTheHelp) {
  const std::vector<std::vector<std::string>> cases = {
      {},                         // nothing at all
      {"/S"},                     // switches but no file
      {"a.zlk", "/V"},            // a letter that is no switch
      {"a.zlk", "/S", "/S"},      // a switch given twice
      {"a.zlk", "/L3", "/L"},     // the number and the bare form
      {"a.zlk", "/E"},            // a number switch without its number
      {"a.zlk", "/L3x"},          // a switch with something stuck to it
      {"a.zlk", "/-5"},           // cancelling something that is no letter
      {"a.zlk", "--help"},
      {"--version"},              // no long options besides --help
      {"a.zlk", "/!"},            // the profile text brings a bad switch
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_TRUE(IsHelp(Parse(args, "/V")));
  }
}

// Takes the first two characters of each help row, such as "/L" from "/L##". Rows with '#' get "1"
// appended, so "/L##" is tried as "/L1" and "/F#.#" as "/F1", while "/P  " is tried as "/P".
TEST(PlayerSwitches, EverySwitchOfTheHelpIsRead) {
  for (const SwitchHelp& row : SwitchTable()) {
    std::string column(row.column);
    std::string word = column.substr(0, 2);
    if (column.find('#') != std::string::npos) word += "1";
    SCOPED_TRACE(word);
    EXPECT_EQ(Parse({"a.zlk", word}).action, PlayerAction::kPlay);
  }
}

// TakeFlagSwitch removes the first "/" plus the letter, in either case, that is not followed by
// another letter. In "/S-" only "/S" goes and the "-" stays. The function returns false when no
// such switch exists.
TEST(PlayerSwitches, Finders) {
  std::string t = "a /Sx /S- /q.";
  EXPECT_TRUE(TakeFlagSwitch(t, 'S'));  // "/Sx" is not it: the next character is a letter
  EXPECT_EQ(t, "a /Sx - /q.");
  EXPECT_TRUE(TakeFlagSwitch(t, 'Q'));
  EXPECT_EQ(t, "a /Sx - .");
  EXPECT_FALSE(TakeFlagSwitch(t, 'Z'));

  // TakeNumberSwitch removes the switch with its digits and returns the number, clamped to the
  // int32 range. A switch without digits is skipped, as in "/Lx", and if nothing matches the text
  // stays unchanged and the default is returned.
  struct {
    const char* text;
    int32_t value;
    const char* rest;
  } numbers[] = {
      {"/L3 a", 3, " a"},           {"x/L-12/S", -12, "x/S"},           {"/L a", 99, "/L a"},
      {"/L- a", 99, "/L- a"},       {"/L99999999999 a", INT32_MAX, " a"}, {"/L-99999999999", INT32_MIN, ""},
      {"/Lx /L7", 7, "/Lx "},
  };
  for (const auto& n : numbers) {
    std::string s = n.text;
    EXPECT_EQ(TakeNumberSwitch(s, 'L', 99), n.value) << n.text;
    EXPECT_EQ(s, n.rest) << n.text;
  }
}

// TakeRatioSwitch reads one or two decimal numbers separated by ";" and returns them as an integer
// ratio. For example, 29.97 gives 2997/100, 24.000 gives 24/1 and 0.5 gives 1/2. A ";" without
// digits after it is left in the text, and a switch without a number leaves the text as it is and
// returns the defaults.
TEST(PlayerSwitches, Ratios) {
  struct {
    const char* text;
    int32_t num, den;
    const char* rest;
  } cases[] = {
      {"/F29.97", 2997, 100, ""},
      {"/F30;1.001/S", 30000, 1001, "/S"},
      {"/F24.000 x", 24, 1, " x"},
      {"/F0.5", 1, 2, ""},
      {"/F-2", -2, 1, ""},
      {"/F25.", 25, 1, ""},
      {"/F30;x", 30, 1, ";x"},
      {"/F30;0", 1, 1, ""},  // a zero second number: the denominator becomes 1
      {"/F99999999999999", INT32_MAX, 1, ""},
      {"/Fx", -1, -1, "/Fx"},
      {"/F", -1, -1, "/F"},
  };
  for (const auto& c : cases) {
    std::string s = c.text;
    Ratio r = TakeRatioSwitch(s, 'F', -1, -1);
    EXPECT_EQ(r.num, c.num) << c.text;
    EXPECT_EQ(r.den, c.den) << c.text;
    EXPECT_EQ(s, c.rest) << c.text;
  }
  // Digits beyond 31 bits are dropped, keeping the value close.
  std::string s = "/F1.2345678901234567;3.00000000000000001";
  Ratio r = TakeRatioSwitch(s, 'F', -1, -1);
  EXPECT_GT(r.den, 0);
  EXPECT_NEAR(double(r.num) / r.den, 1.2345678901234567 / 3, 1e-7);
}

// Each "/-X" removes itself and every earlier switch with letter X, in either case, together with
// its argument. Spaces around them are left in place, so "/L5 /S /l2 /-l /L3" keeps " /S ", the
// gaps and the later "/L3".
TEST(PlayerSwitches, Cancelling) {
  struct {
    const char* text;
    const char* rest;
  } cases[] = {
      {"/L5 /-L", " "},
      {"/-L /L5", " /L5"},
      {"/L5 /S /l2 /-l /L3", " /S   /L3"},
      {"/L3/S /-L", "/S "},           // an argument ends at the next "/"
      {"/X\"a b\" /S /-x", " /S "},   // a quoted argument runs to its closing quote
      {"/S /-", "/S "},               // "/-" at the very end cuts the text there
      {"/S /-5", "/S /-5"},           // no letter: nothing is cancelled
  };
  for (const auto& c : cases) {
    std::string s = c.text;
    CancelSwitches(s);
    EXPECT_EQ(s, c.rest) << c.text;
  }
}

// The help text as the user sees it, byte for byte.
const char kExpectedHelp[] =
    "ZelkPlay  V 1.9a - The Zelk Video Tools player for Linux.\n"
    "  SYNTAX: ZelkPlay <Zelk1 Zelk2 ...> [/Switches]:\n"
    "    /P  \t- Preload the entire Zelk video into memory.\n"
    "    /L##\t- Loop the animation (just/L for infinite).\n"
    "    /F#.#\t- Use this frame rate (just /F for fast).\n"
    "    /T##\t- Play the specified sound track.\n"
    "    /Z  \t- Use waveOut instead of DirectSound for audio output.\n"
    "    /S  \t- Show the playback summary when finished.\n"
    "    /X##\t- Specifies the X coordinate of the playback.\n"
    "    /Y##\t- Specifies the Y coordinate of the playback.\n"
    "    /W#.#\t- Stretch to this width in pixels (can be slow). Use negative numbers for\n"
    "         \t    scaling (i.e. for 2x, use '/w-2').  For full screen, use -1 ('/w-1').\n"
    "    /H#.#\t- Stretch to this height in pixels (can be slow).\n"
    "    /R   \t- Fill the screen with a black background.\n"
    "    /C   \t- Hide the cursor when in the Zelk window.\n"
    "    /M##\t- Simulate this read speed (in bytes/second).\n"
    "    /E##\t- Specified the amount of memory for read buffering.\n"
    "    /G  \t- Don't load the read buffer when opening the Zelk (faster opening).\n"
    "    /K  \t- Do not use multi-threaded device reading.\n"
    "    /U##\t- Disable controls: 1=pause, 2=skip, 4=quit.\n"
    "    /N  \t- Never skip frames when falling behind.\n"
    "    /Q  \t- Show run-time playback statistics.\n"
    "    /J  \t- Don't pause the video when the focus is lost.\n"
    "    /I# \t- Window style: 0=normal, 1=no caption, 2=nothing.  Add 100 for always-on-top.\n"
    "    /A##\t- Display options: 1=2x height doubled, 2=2x height interlaced, 3=2x width doubled,\n"
    "        \t    4=2x width and height doubled, 5=2x width and height interlaced,\n"
    "        \t    6=1x height interlaced, 7=force none. Add 100 for grayscale, 1000 to show alpha.\n"
    "    /D##\t- Display resolution: 1=320x200, 2=320x240, 3=320x400, 4=400x300, 5=480x360,\n"
    "        \t    6=512x384, 7=640x400, 8=640x480, 9=800x600, 10=960x720, 11=1024x768,\n"
    "        \t    12=1152x864, 13=1280x1024. To set the color depth, add: 0 for 16-bit,\n"
    "        \t    100 for 24-bit, 200 for 32-bit, 300 for 8-bit, 400 for at least\n"
    "        \t    high-color (16, 32, then 24), 500 to try true-color (32, 24, then 16),\n"
    "        \t    and 600 for true-color only (32, then 24).\n"
    "    /B##\t- Blitting style: 0=Automatic, 1=DirectDraw primary display (best quality,\n"
    "        \t    very fast), 2=DIBSection (best quality, most compatible), 3=YV12 overlay,\n"
    "        \t    4=YUY2 overlay, 5=UYVY overlay, 6=YV12 off-screen, 7=YUY2 off-screen,\n"
    "        \t    8=UYVY off-screen, 9=DirectDraw RGB video memory off-screen,\n"
    "        \t    10=DirectDraw RGB system memory off-screen.";

TEST(PlayerHelp, TextByteForByte) {
  EXPECT_EQ(HelpText(), kExpectedHelp);
  size_t lines = 1;
  // The line count is one more than the number of newlines, because the text has no final newline.
  for (char c : HelpText()) lines += c == '\n';
  EXPECT_EQ(lines, 38u);
}

// Each switch row in the Markdown starts with "\n| `", so the count must equal the number of table
// rows. The /W row joins its two help lines into one cell.
TEST(PlayerHelp, ReadmeListHasEverySwitch) {
  std::string md = SwitchListMarkdown();
  EXPECT_NE(md.find("| `/W#.#` | Stretch to this width in pixels (can be slow). Use negative numbers for scaling"),
            std::string::npos);
  EXPECT_NE(md.find("| `/R` | Fill the screen with a black background. |"), std::string::npos);
  size_t rows = 0;
  for (size_t at = md.find("\n| `"); at != std::string::npos; at = md.find("\n| `", at + 1)) ++rows;
  EXPECT_EQ(rows, SwitchTable().size());
}

// A positive num/den is a size in pixels and a negative one scales the native size. -1/1 fits the
// screen, or falls back to native when the screen size is 0. In these cases the width base sets
// bit 31 for an integer enlargement, 30 for other enlargements, 29 for an integer reduction and 28
// for other reductions, and the height base sets the bits four lower. For example, 1920 is 6 x
// 320, so it sets bit 31, while 1000 sets bit 30. A result below one pixel keeps the native size.
TEST(PlayerSizes, ResolveSize) {
  constexpr uint32_t kW = kWidthStretchBase, kH = kHeightStretchBase;
  struct {
    int32_t num, den;
    uint32_t native, screen;
    int base;
    uint32_t size, flags;
  } cases[] = {
      {0, 0, 320, 1920, kW, 320, 0},                       // no request
      {320, 1, 320, 1920, kW, 320, 0},                     // the same size
      {640, 1, 320, 1920, kW, 640, 1u << 31},              // integer enlargement
      {-2, 1, 320, 1920, kW, 640, 1u << 31},               // scale 2
      {480, 1, 240, 1080, kH, 480, 1u << 27},              // the height's bits
      {160, 1, 320, 1920, kW, 160, 1u << 29},              // integer reduction
      {-1, 2, 320, 1920, kW, 160, 1u << 29},               // scale one half
      {480, 1, 320, 1920, kW, 480, 1u << 30},              // other enlargement
      {-3, 2, 100, 1920, kW, 150, 1u << 30},
      {200, 1, 320, 1920, kW, 200, 1u << 28},              // other reduction
      {-1, 1, 320, 1920, kW, 1920, 1u << 31},              // the screen: 6 x 320
      {-1, 1, 320, 1000, kW, 1000, 1u << 30},
      {-1, 1, 320, 0, kW, 320, 0},                         // unknown screen
      {1, 2, 320, 1920, kW, 320, 0},                       // below one pixel
      {-1, 1000, 320, 1920, kW, 320, 0},
      {-2147483647, 1, 65535, 1920, kW, INT32_MAX, 1u << 30},  // clamped, no overflow
  };
  for (const auto& c : cases) {
    SizeRequest r = ResolveSize(c.num, c.base, c.den, c.native, c.screen);
    EXPECT_EQ(r.size, c.size) << c.num << "/" << c.den << " of " << c.native;
    EXPECT_EQ(r.flags, c.flags) << c.num << "/" << c.den << " of " << c.native;
  }
}

// When the stream has no display option of its own and the request exactly doubles the height, the
// width or both, the stretch flags are dropped and the doubling becomes display option 1, 3 or 4.
// /W-1 /H-1 takes the smaller of the two screen ratios: 320x240 scales by 1080/240 = 4.5 to
// 1440x1080, and 960x540 doubles exactly to 1920x1080.
TEST(PlayerSizes, DoublingsMoveIntoTheFrameCopy) {
  struct {
    std::vector<std::string> args;
    uint32_t width, height, streamOption;
    DisplaySize expected;
  } cases[] = {
      {{"/W640", "/H480"}, 320, 240, 0, {640, 480, 0, 4}},
      {{"/W-2"}, 320, 240, 0, {640, 240, 0, 3}},
      {{"/H-2"}, 320, 240, 0, {320, 480, 0, 1}},
      // The stream already has a display option: the blitter stretches.
      {{"/W640", "/H480"}, 320, 240, 2, {640, 480, (1u << 31) | (1u << 27), 0}},
      // Not an exact doubling of both: stays with the blitter.
      {{"/W640", "/H720"}, 320, 240, 0, {640, 720, (1u << 31) | (1u << 27), 0}},
      {{"/W-3"}, 320, 240, 0, {960, 240, 1u << 31, 0}},
      // /W-1 /H-1 fits the 1920x1080 screen keeping the aspect ratio...
      {{"/W-1", "/H-1"}, 320, 240, 0, {1440, 1080, (1u << 30) | (1u << 26), 0}},
      {{"/W-1", "/H-1"}, 800, 300, 0, {1920, 720, (1u << 30) | (1u << 26), 0}},
      // ...which can be an exact doubling too.
      {{"/W-1", "/H-1"}, 960, 540, 0, {1920, 1080, 0, 4}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("a.zlk");
    PlayerCommand cmd = Parse(args);
    ASSERT_EQ(cmd.action, PlayerAction::kPlay);
    DisplaySize d = ResolveDisplaySize(cmd.options, c.width, c.height, c.streamOption);
    SCOPED_TRACE(args[0] + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(d.width, c.expected.width);
    EXPECT_EQ(d.height, c.expected.height);
    EXPECT_EQ(d.stretchFlags, c.expected.stretchFlags);
    EXPECT_EQ(d.displayOption, c.expected.displayOption);
  }
}

// Each depth group from /D maps to its depths in the order they are tried, matching the help text.
// Group 7 has no depths.
TEST(PlayerSizes, DepthCandidates) {
  EXPECT_EQ(DepthCandidates(0), std::vector<int>({16}));
  EXPECT_EQ(DepthCandidates(4), std::vector<int>({16, 32, 24}));
  EXPECT_EQ(DepthCandidates(5), std::vector<int>({32, 24, 16}));
  EXPECT_EQ(DepthCandidates(6), std::vector<int>({32, 24}));
  EXPECT_TRUE(DepthCandidates(7).empty());
}

}  // namespace
}  // namespace zelk::player
