/*
 * Parses the player's switch text in place into PlayerOptions, and builds the help text and the /W
 * and /H size requests. ParseSwitches runs CancelSwitches, splices in the quick-play text, then
 * calls the Take*Switch finders in a fixed order. Each finder removes the first occurrence it
 * accepts, so the order of calls decides which form of a letter is read. The help text and the
 * Markdown list are both built from SwitchTable. ResolveDisplaySize combines two ResolveSize
 * results with the screen size and may turn an exact doubling into a copy display option.
 */
#include "player/options.h"

#include <algorithm>
#include <climits>
#include <numeric>

#include "zelk/playback.h"

namespace zelk::player {
namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Characters that end an unquoted switch argument or a file name.
bool BelowBang(char c) { return static_cast<unsigned char>(c) < '!'; }

// Callers keep i inside the text. Upper changes only a-z, so '#' matches only '#'.
bool SwitchAt(const std::string& text, size_t i, char letter) {
  return text[i] == '/' && i + 1 < text.size() && Upper(text[i + 1]) == Upper(letter);
}

// Where a number switch's value starts ("/X" then a digit or "-" and a
// digit), or npos.
size_t NumberStart(const std::string& text, size_t i) {
  // The result is i + 2, where the sign (if any) begins, not the digit; "/L-x" gives npos.
  size_t j = i + 2;
  if (j < text.size() && text[j] == '-') ++j;
  return j < text.size() && IsDigit(text[j]) ? i + 2 : std::string::npos;
}

// Digits [. digits] at `at` as a fraction num/den = digits / 10^fraction
// digits. Digits that would take either past 31 bits are skipped.
size_t ReadDecimal(const std::string& text, size_t at, uint64_t* num, uint64_t* den) {
  *num = 0;
  *den = 1;
  // The integer part saturates rather than dropping digits: "99999999999" reads as 2147483647/1.
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    *num = std::min<uint64_t>(*num * 10 + static_cast<uint64_t>(text[at] - '0'), INT32_MAX);
  }
  if (at < text.size() && text[at] == '.') {
    for (++at; at < text.size() && IsDigit(text[at]); ++at) {
      uint64_t n = *num * 10 + static_cast<uint64_t>(text[at] - '0');
      // A fraction digit that would push num or den past INT32_MAX is still consumed but not used:
      // "1.23456789012" stops at 1234567890/1000000000.
      if (n > INT32_MAX || *den * 10 > INT32_MAX) continue;
      *num = n;
      *den *= 10;
    }
  }
  return at;
}

// gcd(0, den) is den, so 0/5 becomes 0/1.
void Reduce(uint64_t* num, uint64_t* den) {
  uint64_t g = std::gcd(*num, *den);
  if (g > 1) {
    *num /= g;
    *den /= g;
  }
}

// The exact-multiple test comes first. For native 320: 640 sets bit base+3, 160 bit base+1, 480
// bit base+2, 200 the base bit. A native size of 0 with a non-zero size falls to the
// integer-reduction bit.
uint32_t StretchKind(uint64_t size, uint64_t native, int base) {
  if (native != 0 && size != native && size % native == 0) return 1u << (base + 3);  // integer enlargement
  if (size == native) return 0;
  if (size != 0 && native % size == 0) return 1u << (base + 1);  // integer reduction
  if (native < size) return 1u << (base + 2);                    // other enlargement
  return 1u << base;                                             // other reduction
}

struct Mode {
  int32_t width, height;
};
// Indexed by /D's value modulo 100 minus one, so indices 1-13 map to these rows.
constexpr Mode kModes[] = {{320, 200}, {320, 240}, {320, 400}, {400, 300}, {480, 360},   {512, 384},  {640, 400},
                           {640, 480}, {800, 600}, {960, 720}, {1024, 768}, {1152, 864}, {1280, 1024}};

}  // namespace

std::vector<int> DepthCandidates(int32_t depth) {
  switch (depth) {
    case 0: return {16};
    case 1: return {24};
    case 2: return {32};
    case 3: return {8};
    case 4: return {16, 32, 24};
    case 5: return {32, 24, 16};
    case 6: return {32, 24};
    default: return {};
  }
}

bool TakeFlagSwitch(std::string& text, char letter) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!SwitchAt(text, i, letter)) continue;
    // A next character at or above '0' (a digit, a letter, ':'...) is a different form, so "/L5"
    // is not taken as bare /L and the search goes on to a later "/L".
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 2]) >= '0') continue;
    text.erase(i, 2);
    return true;
  }
  return false;
}

int32_t TakeNumberSwitch(std::string& text, char letter, int32_t fallback) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!SwitchAt(text, i, letter) || NumberStart(text, i) == std::string::npos) continue;
    size_t j = i + 2;
    bool negative = text[j] == '-';
    if (negative) ++j;
    int64_t value = 0;
    for (; j < text.size() && IsDigit(text[j]); ++j) {
      // Saturating at INT32_MAX + 1 lets "-2147483648" negate exactly; a positive value that
      // reached it is clamped back to INT32_MAX on return.
      value = std::min<int64_t>(value * 10 + (text[j] - '0'), int64_t{INT32_MAX} + 1);
    }
    if (negative) value = -value;
    // Only the switch and its digits go; anything that follows, such as ".5", stays in the text.
    text.erase(i, j - i);
    return static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX));
  }
  return fallback;
}

Ratio TakeRatioSwitch(std::string& text, char letter, int32_t fallbackNum, int32_t fallbackDen) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!SwitchAt(text, i, letter) || NumberStart(text, i) == std::string::npos) continue;
    size_t j = i + 2;
    bool negative = text[j] == '-';
    if (negative) ++j;
    uint64_t num, den;
    j = ReadDecimal(text, j, &num, &den);
    Reduce(&num, &den);
    // A ';' followed by a digit divides the first decimal by a second one: "30;1.001" is 30/1 over
    // 1001/1000.
    if (j + 1 < text.size() && text[j] == ';' && IsDigit(text[j + 1])) {
      uint64_t num2, den2;
      j = ReadDecimal(text, j + 1, &num2, &den2);
      Reduce(&num2, &den2);
      // For "30;1.001": n = 30 * 1000 = 30000 and d = 1 * 1001 = 1001. Each factor is below 2^31.
      uint64_t n = num * den2, d = den * num2;  // both below 2^62
      Reduce(&n, &d);
      // Keep the ratio's value when it does not fit 31 bits.
      while (n > INT32_MAX || d > INT32_MAX) {
        n >>= 1;
        d >>= 1;
      }
      num = n;
      den = d;
    }
    // A zero second number, as in "/F30;0", gives d 0; Reduce turns 30/0 into 1/0, and the result
    // is read here as 1/1.
    if (den == 0) den = 1;
    text.erase(i, j - i);
    int32_t signedNum = static_cast<int32_t>(num);
    // num is at most INT32_MAX, so negating it fits int32; only the numerator carries the sign.
    return {negative ? -signedNum : signedNum, static_cast<int32_t>(den)};
  }
  return {fallbackNum, fallbackDen};
}

void CancelSwitches(std::string& text) {
  size_t i = 0;
  while (i + 1 < text.size()) {
    if (text[i] != '/' || text[i + 1] != '-') {
      ++i;
      continue;
    }
    if (i + 2 == text.size()) {
      text.resize(i);
      return;
    }
    char letter = text[i + 2];
    // A "/-" that is not followed by a letter, e.g. "/-5" or "/-#", stays in the text, so "/#"
    // cannot be cancelled.
    if (!IsLetter(letter)) {
      ++i;
      continue;
    }
    // Remove every earlier "/X" with its argument; arguments never reach
    // past the cancel switch.
    size_t k = 0;
    while (k + 1 < i) {
      if (!SwitchAt(text, k, letter)) {
        ++k;
        continue;
      }
      size_t end = k + 2;
      // A quoted argument runs to its closing quote, or to the cancel switch when the quote does
      // not close before it. An unquoted argument stops at a blank, a control character or the
      // next '/'.
      if (end < i && text[end] == '"') {
        size_t close = text.find('"', end + 1);
        end = close == std::string::npos || close >= i ? i : close + 1;
      } else {
        while (end < i && !BelowBang(text[end]) && text[end] != '/') ++end;
      }
      text.erase(k, end - k);
      // i moves left by what was erased so it still points at this "/-X". k stays where it is,
      // because the following text has moved up into it.
      i -= end - k;
    }
    // i is not advanced, so the scan resumes at the character that followed the cancel switch.
    text.erase(i, 3);
  }
}

void ParseSwitches(std::string& text, PlayerOptions& o, const std::function<void(std::string& text)>& appendQuickPlay) {
  CancelSwitches(text);

  // 1. The profile's quick-play text joins the switches.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    // Only the first "/!" is expanded. The text is appended after CancelSwitches has run, so a
    // "/-X" inside it is not applied. Because it sits at the end, a command-line switch of the
    // same letter is found first.
    if (text[i] == '/' && text[i + 1] == '!') {
      text.erase(i, 2);
      if (appendQuickPlay) appendQuickPlay(text);
      break;
    }
  }

  // 2-3. Loops and the owner window.
  o.loopCount = TakeNumberSwitch(text, 'L', -1);
  // A numbered /L wins; a bare /L then means forever (0), and no /L means one play. "/L0" also
  // gives 0.
  if (o.loopCount == -1) o.loopCount = TakeFlagSwitch(text, 'L') ? 0 : 1;
  o.ownerWindow = TakeNumberSwitch(text, '#', 0);

  // 4. Frame rate: a bare /F plays as fast as possible. A negative rate
  // means nothing and is ignored.
  Ratio rate = TakeRatioSwitch(text, 'F', -1, -1);
  // Both forms are taken so neither is left behind as a stray switch, and the bare form overrides
  // a number.
  bool bareRate = TakeFlagSwitch(text, 'F');
  if (bareRate) rate = {0, 0};
  // A parsed denominator is never -1, so every parsed negative rate falls back to the unset -1/-1.
  if (rate.num < -1 || (rate.num == -1 && rate.den != -1)) rate = {-1, -1};
  o.rateNum = rate.num;
  o.rateDen = rate.den;
  if (bareRate || (o.rateNum != -1 && o.rateDen != -1)) o.openFlags |= ZelkOpenFrameRate;

  // 5-9. Track, read speed, read buffer, controls, window style.
  o.soundTrack = TakeNumberSwitch(text, 'T', 0);
  // -1 (no sound) also sets the track-list flag; only 0 leaves it off.
  if (o.soundTrack != 0) o.openFlags |= ZelkOpenTrackList;
  o.readSpeed = TakeNumberSwitch(text, 'M', 0);
  // A negative speed sets the flag here too; HandOpenParameters clears it again.
  if (o.readSpeed != 0) o.openFlags |= ZelkOpenReadSpeed;
  o.readBufferSize = TakeNumberSwitch(text, 'E', -1);
  // Any value but -1 sets the flag, including other negatives, which HandOpenParameters then
  // clears.
  if (o.readBufferSize != -1) o.openFlags |= ZelkOpenBufferSize;
  o.disabledControls = TakeNumberSwitch(text, 'U', 0);
  int32_t style = TakeNumberSwitch(text, 'I', 0);
  // "/I102" gives alwaysOnTop 1 and windowStyle 2. A negative value gives negative parts, because
  // integer division truncates.
  o.alwaysOnTop = style / 100;
  o.windowStyle = style % 100;

  // 10-11. Flags.
  o.useWaveOut = TakeFlagSwitch(text, 'Z');
  o.showSummary = TakeFlagSwitch(text, 'S');
  o.showStats = TakeFlagSwitch(text, 'Q');
  o.keepPlayingUnfocused = TakeFlagSwitch(text, 'J');
  o.blackBackground = TakeFlagSwitch(text, 'R');
  o.hideCursor = TakeFlagSwitch(text, 'C');
  // Runs after /I is read, so /R overrides any style given there.
  if (o.blackBackground) o.windowStyle = 2;
  if (TakeFlagSwitch(text, 'N')) o.openFlags |= ZelkOpenNeverSkip;
  if (TakeFlagSwitch(text, 'G')) o.openFlags |= ZelkOpenNoFill;
  if (TakeFlagSwitch(text, 'P')) o.openFlags |= ZelkOpenPreload;
  if (TakeFlagSwitch(text, 'K')) o.openFlags |= ZelkOpenNoThread;

  // 12. Display options: 1000 alpha, 100 grayscale, the rest the option.
  int32_t display = TakeNumberSwitch(text, 'A', 0);
  // Only 1000-1999 count as alpha. "/A1107" gives alpha, then 107 gives grayscale, then option 7.
  // "/A2000" sets neither flag and is clamped to option 7.
  if (display / 1000 == 1) {
    o.openFlags |= ZelkOpenAlpha;
    o.copyFlags |= ZelkCopyShowAlpha | ZelkCopyAlphaPlane;
    display -= 1000;
  }
  if (display / 100 == 1) {
    o.openFlags |= ZelkOpenGrayscale;
    display -= 100;
  }
  // Negative options become 0, and those above 7 become 7.
  uint32_t option = display < 0 ? 0u : static_cast<uint32_t>(std::min(display, 7));
  o.openFlags |= option << ZelkOpenDisplayShift;

  // 13-14. Position and size.
  o.posX = TakeNumberSwitch(text, 'X', kCentred);
  o.posY = TakeNumberSwitch(text, 'Y', kCentred);
  Ratio w = TakeRatioSwitch(text, 'W', 0, 0);
  Ratio h = TakeRatioSwitch(text, 'H', 0, 0);
  o.widthNum = w.num;
  o.widthDen = w.den;
  o.heightNum = h.num;
  o.heightDen = h.den;

  // 16. Full-screen mode: resolution index + 100 x depth request. Indices
  // without a mode mean no mode change.
  int32_t mode = TakeNumberSwitch(text, 'D', 0);
  // "/D212" selects row 12, 1152x864, with depth request 2. "/D0", "/D14", "/D700" and "/D800"
  // change nothing. The mode's size replaces the caller's screen size, so "/W-1" then fills the
  // mode.
  if (mode > 0 && mode % 100 >= 1 && mode % 100 <= 13 && mode / 100 <= 6) {
    const Mode& m = kModes[mode % 100 - 1];
    o.bufferFlags |= kBufferFullScreenMode;
    o.displayMode = {m.width, m.height, mode / 100};
    o.screenWidth = m.width;
    o.screenHeight = m.height;
  }

  // 17. Blit style; the screensaver always uses the DIB section.
  int32_t blit = TakeNumberSwitch(text, 'B', 0);
  // The screensaver's style is forced before the range check; any value outside 0-10 becomes
  // automatic.
  if (o.screensaverMode != 0) blit = 2;
  if (blit < 0 || blit > kHighestBlitStyle) blit = 0;
  o.bufferFlags |= static_cast<uint32_t>(blit);

  // 18. The screensaver loops forever; full screen unless previewing.
  if (o.screensaverMode != 0) {
    o.loopCount = 0;
    // Only screensaver values below 16 go full screen; values from 16 upwards still loop forever
    // but keep the window style.
    if (o.screensaverMode < 16) {
      o.blackBackground = true;
      o.windowStyle = 2;
      o.hideCursor = true;
    }
  }
}

bool SwitchTextEmpty(std::string_view text) {
  // An empty text counts as empty.
  return std::all_of(text.begin(), text.end(), [](char c) { return BelowBang(c); });
}

// ---- Help -------------------------------------------------------------------

const std::vector<SwitchHelp>& SwitchTable() {
  // Built once, on the first call, and shared by the help text and the Markdown list.
  static const std::vector<SwitchHelp> table = {
      {"/P  ", {"Preload the entire Zelk video into memory."}},
      {"/L##", {"Loop the animation (just/L for infinite)."}},
      {"/F#.#", {"Use this frame rate (just /F for fast)."}},
      {"/T##", {"Play the specified sound track."}},
      {"/Z  ", {"Use waveOut instead of DirectSound for audio output."}},
      {"/S  ", {"Show the playback summary when finished."}},
      {"/X##", {"Specifies the X coordinate of the playback."}},
      {"/Y##", {"Specifies the Y coordinate of the playback."}},
      {"/W#.#",
       {"Stretch to this width in pixels (can be slow). Use negative numbers for",
        "scaling (i.e. for 2x, use '/w-2').  For full screen, use -1 ('/w-1')."}},
      {"/H#.#", {"Stretch to this height in pixels (can be slow)."}},
      {"/R   ", {"Fill the screen with a black background."}},
      {"/C   ", {"Hide the cursor when in the Zelk window."}},
      {"/M##", {"Simulate this read speed (in bytes/second)."}},
      {"/E##", {"Specified the amount of memory for read buffering."}},
      {"/G  ", {"Don't load the read buffer when opening the Zelk (faster opening)."}},
      {"/K  ", {"Do not use multi-threaded device reading."}},
      {"/U##", {"Disable controls: 1=pause, 2=skip, 4=quit."}},
      {"/N  ", {"Never skip frames when falling behind."}},
      {"/Q  ", {"Show run-time playback statistics."}},
      {"/J  ", {"Don't pause the video when the focus is lost."}},
      {"/I# ", {"Window style: 0=normal, 1=no caption, 2=nothing.  Add 100 for always-on-top."}},
      {"/A##",
       {"Display options: 1=2x height doubled, 2=2x height interlaced, 3=2x width doubled,",
        "4=2x width and height doubled, 5=2x width and height interlaced,",
        "6=1x height interlaced, 7=force none. Add 100 for grayscale, 1000 to show alpha."}},
      {"/D##",
       {"Display resolution: 1=320x200, 2=320x240, 3=320x400, 4=400x300, 5=480x360,",
        "6=512x384, 7=640x400, 8=640x480, 9=800x600, 10=960x720, 11=1024x768,",
        "12=1152x864, 13=1280x1024. To set the color depth, add: 0 for 16-bit,",
        "100 for 24-bit, 200 for 32-bit, 300 for 8-bit, 400 for at least",
        "high-color (16, 32, then 24), 500 to try true-color (32, 24, then 16),",
        "and 600 for true-color only (32, then 24)."}},
      {"/B##",
       {"Blitting style: 0=Automatic, 1=DirectDraw primary display (best quality,",
        "very fast), 2=DIBSection (best quality, most compatible), 3=YV12 overlay,",
        "4=YUY2 overlay, 5=UYVY overlay, 6=YV12 off-screen, 7=YUY2 off-screen,",
        "8=UYVY off-screen, 9=DirectDraw RGB video memory off-screen,",
        "10=DirectDraw RGB system memory off-screen."}},
  };
  return table;
}

const std::string& HelpText() {
  static const std::string text = [] {
    std::string t = std::string("ZelkPlay  V ") + kVersion + " - The Zelk Video Tools player for Linux.\n";
    t += "  SYNTAX: ZelkPlay <Zelk1 Zelk2 ...> [/Switches]:";
    for (const SwitchHelp& row : SwitchTable()) {
      t += "\n    ";
      t += row.column;
      t += "\t- ";
      t += row.lines[0];
      // The /W line's continuation has one blank more than the others.
      std::string indent(std::string_view(row.column) == "/W#.#" ? 9 : 8, ' ');
      // Entries of the array left out of a row's initializer are null, so a row's description ends
      // at its first null.
      for (size_t i = 1; i < row.lines.size() && row.lines[i] != nullptr; ++i) {
        t += "\n" + indent + "\t    " + row.lines[i];
      }
    }
    return t;
  }();
  return text;
}

std::string SwitchListMarkdown() {
  std::string md = "| Switch | Meaning |\n|---|---|\n";
  for (const SwitchHelp& row : SwitchTable()) {
    std::string column(row.column);
    while (!column.empty() && column.back() == ' ') column.pop_back();
    md += "| `" + column + "` |";
    // All of a row's description lines are joined with single spaces into one table cell.
    for (size_t i = 0; i < row.lines.size() && row.lines[i] != nullptr; ++i) {
      md += " ";
      md += row.lines[i];
    }
    md += " |\n";
  }
  return md;
}

// ---- Size requests ------------------------------------------------------------

SizeRequest ResolveSize(int32_t num, int base, int32_t den, uint32_t native, uint32_t screen) {
  uint64_t size;
  if (num >= 0) {
    // A zero width or a non-positive denominator keeps the native size and sets no stretch flag.
    if (num == 0 || den <= 0) return {native, 0};
    // This is integer division: "/W640.5" arrives as 1281/2 and gives 640.
    size = static_cast<uint64_t>(num) / static_cast<uint64_t>(den);
  } else if (num == -1 && den == 1) {
    size = screen;
  } else {
    if (den <= 0) return {native, 0};
    // Scales the native size: on a native 320, "/W-2" gives 640, and "/W-0.5" (num -1, den 2)
    // gives 160.
    size = uint64_t{native} * static_cast<uint64_t>(-int64_t{num}) / static_cast<uint64_t>(den);
  }
  // A request below one pixel (or an unknown screen) keeps the native size.
  if (size == 0) return {native, 0};
  size = std::min<uint64_t>(size, INT32_MAX);
  return {static_cast<uint32_t>(size), StretchKind(size, native, base)};
}

DisplaySize ResolveDisplaySize(const PlayerOptions& o, uint32_t width, uint32_t height, uint32_t streamDisplayOption) {
  // A non-positive screen size is treated as unknown (0), and a screen-size request then keeps the
  // native size.
  uint32_t screenW = o.screenWidth > 0 ? static_cast<uint32_t>(o.screenWidth) : 0;
  uint32_t screenH = o.screenHeight > 0 ? static_cast<uint32_t>(o.screenHeight) : 0;
  SizeRequest w = ResolveSize(o.widthNum, kWidthStretchBase, o.widthDen, width, screenW);
  SizeRequest h = ResolveSize(o.heightNum, kHeightStretchBase, o.heightDen, height, screenH);
  bool fitScreen = o.widthNum == -1 && o.widthDen == 1 && o.heightNum == -1 && o.heightDen == 1;
  if (fitScreen && width != 0 && height != 0 && screenW != 0 && screenH != 0) {
    // A native 320x240 on a 1920x1080 screen fits the height at 1440x1080. A native 400x100 gives
    // fw 4320, so the width is fitted instead at 1920x480.
    uint64_t fw = uint64_t{width} * screenH / height, fh = screenH;
    if (fw > screenW) {
      fw = screenW;
      fh = uint64_t{height} * screenW / width;
    }
    // At least 1, because a 0 here would mean "keep native" to ResolveSize.
    w = ResolveSize(static_cast<int32_t>(std::max<uint64_t>(fw, 1)), kWidthStretchBase, 1, width, screenW);
    h = ResolveSize(static_cast<int32_t>(std::max<uint64_t>(fh, 1)), kHeightStretchBase, 1, height, screenH);
  }
  DisplaySize d{w.size, h.size, w.flags | h.flags, 0};
  // The frame copy takes over a doubling only when the stream has no display option of its own and
  // its native size is known.
  if (streamDisplayOption != 0 || width == 0 || height == 0) return d;
  bool sameW = d.width == width, sameH = d.height == height;
  bool doubleW = d.width == 2 * uint64_t{width}, doubleH = d.height == 2 * uint64_t{height};
  if (sameW && doubleH) d.displayOption = 1;
  if (doubleW && sameH) d.displayOption = 3;
  // Checked last, so doubling both dimensions gives 4. For example, 320x240 shown at 640x480 gives
  // option 4, and the stretch flags are cleared because the copy does the doubling.
  if (doubleW && doubleH) d.displayOption = 4;
  if (d.displayOption != 0) d.stretchFlags = 0;
  return d;
}

}  // namespace zelk::player
