#pragma once
// zelkplay's switches: the PlayerOptions record, the switch finders that
// work in place on the switch text, cancelling, the parse, the help text
// and the size requests of /W and /H.
//
// A switch is "/" and one character (letters compared after ASCII
// upper-casing), found anywhere in the text. Every finder removes what it
// consumes and leaves the rest of the text as it was, so after the parse
// any "/" still there is an unknown, malformed or repeated switch.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::player {

// Position value meaning "centre the window".
inline constexpr int32_t kCentred = -3000;

// Buffer flags handed to the display buffer.
inline constexpr uint32_t kBufferStyleMask = 0x1Fu;           // blit style 0-10, 0 automatic
inline constexpr uint32_t kBufferFullScreenMode = 1u << 23;   // change the display mode
inline constexpr uint32_t kBufferStretchMask = 0xFF000000u;   // requested stretch kinds
inline constexpr int kWidthStretchBase = 28;                  // bits 28-31 for the width
inline constexpr int kHeightStretchBase = 24;                 // bits 24-27 for the height
inline constexpr int32_t kHighestBlitStyle = 10;

// A display mode for full-screen play (/D): the size and the depth request
// 0-6 (DepthCandidates lists the bit depths to try). depth -1: no change.
struct DisplayModeRequest {
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = -1;
};
// Bit depths to try for a depth request, in order (empty for an unknown one).
std::vector<int> DepthCandidates(int32_t depth);

struct PlayerOptions {
  int32_t loopCount = 1;           // /L: times to play, 0 forever
  int64_t ownerWindow = 0;         // /#: owner window, 0 none
  int32_t rateNum = -1;            // /F: frame rate override; 0/0 as fast as possible
  int32_t rateDen = -1;
  int32_t soundTrack = 0;          // /T: track identifier; -1 plays no sound
  int32_t readSpeed = 0;           // /M: simulated read speed, bytes per second
  int32_t readBufferSize = -1;     // /E: read buffer bytes, -1 automatic
  int32_t disabledControls = 0;    // /U: 1 pause keys, 2 skip key, 4 quit key
  int32_t alwaysOnTop = 0;         // /I hundreds
  int32_t windowStyle = 0;         // /I remainder: 0 normal, 1 no caption, 2 nothing
  bool useWaveOut = false;         // /Z
  bool showSummary = false;        // /S
  bool showStats = false;          // /Q
  bool keepPlayingUnfocused = false;  // /J
  bool blackBackground = false;    // /R (forces windowStyle 2)
  bool hideCursor = false;         // /C
  int32_t posX = kCentred;         // /X, /Y
  int32_t posY = kCentred;
  int32_t widthNum = 0;            // /W: width, or a scale when negative
  int32_t widthDen = 0;
  int32_t heightNum = 0;           // /H
  int32_t heightDen = 0;
  int32_t screenWidth = 0;         // the screen, or the /D mode's size
  int32_t screenHeight = 0;
  uint32_t openFlags = 0;          // ZelkOpen* flags and the display option
  uint32_t bufferFlags = 0;        // kBuffer* flags
  uint32_t copyFlags = 0;          // ZelkCopy* flags
  DisplayModeRequest displayMode;  // /D
  // 0 not a screensaver; 1 run without password, 2 run, 3 configure, above
  // 3 the window to preview in (an X window id). See command_line.h.
  int64_t screensaverMode = 0;
};

// "/X" whose next character is below "0" (a blank, the end, "/", "-",
// "."...): removes the two characters and returns true.
bool TakeFlagSwitch(std::string& text, char letter);
// "/X" followed by a digit or by "-" and a digit: removes the switch and
// its number and returns the number (saturated to int32); else `fallback`.
int32_t TakeNumberSwitch(std::string& text, char letter, int32_t fallback);

struct Ratio {
  int32_t num;
  int32_t den;
};
// "/X" followed by a digit or "-" and a digit, read as [-]D[.D][;D[.D]]:
// 29.97 gives 2997/100, 30;1.001 gives 30000/1001, always reduced, the sign
// on the numerator, the denominator never 0. Digits beyond what 31 bits
// hold are read and dropped (their value is approximated). Removes the
// parsed text; without a match returns the fallback and changes nothing.
Ratio TakeRatioSwitch(std::string& text, char letter, int32_t fallbackNum, int32_t fallbackDen);
// Handles "/-X": removes every earlier switch with letter X together with
// its argument, then the cancel switch itself. "/-" at the very end cuts
// the text there. Later switches stay, so "/L5 /-L" plays once and
// "/-L /L5" five times.
void CancelSwitches(std::string& text);

// Runs CancelSwitches and reads every switch into `options` in a fixed
// order, removing each one it reads (only the first of a letter). The
// caller sets screenWidth, screenHeight and screensaverMode first. When
// "/!" is present, `appendQuickPlay` is called to append the profile's
// ZelkQuickPlay text to `text` before the other switches are read (it may
// be empty).
void ParseSwitches(std::string& text, PlayerOptions& options,
                   const std::function<void(std::string& text)>& appendQuickPlay);
// True when nothing but blanks is left of a parsed switch text.
bool SwitchTextEmpty(std::string_view text);

// ---- Help -----------------------------------------------------------------

inline constexpr const char* kPlayerName = "Zelk Video Player";
inline constexpr const char* kHelpTitle = "Zelk Video Player Help";
inline constexpr const char* kVersion = "1.9a";

// One row of the switch table that the help text and the README's switch
// list are made from: the switch column as printed and the description,
// one entry per line.
struct SwitchHelp {
  const char* column;
  std::array<const char*, 6> lines;
};
const std::vector<SwitchHelp>& SwitchTable();
// The help text: 38 lines joined by "\n", no line break after the last.
const std::string& HelpText();
// The switch list as a Markdown table, for the README.
std::string SwitchListMarkdown();

// ---- Size requests (/W, /H) -------------------------------------------------

struct SizeRequest {
  uint32_t size;
  uint32_t flags;  // the stretch kind, a bit of kBufferStretchMask, or 0
};
// One dimension: `num`/`den` from /W or /H, the flag base (kWidthStretchBase
// or kHeightStretchBase), the stream's native size and the screen size.
// num >= 0: num/den pixels (0 keeps the native size); num -1 with den 1:
// the screen size; other negative values scale the native size by -num/den.
// A request that comes out as 0 pixels keeps the native size.
SizeRequest ResolveSize(int32_t num, int base, int32_t den, uint32_t native, uint32_t screen);

// The display size for a stream of native size `width` x `height` whose
// resolved display option is `streamDisplayOption`:
// - width, height: the size to show the image at;
// - stretchFlags: the stretch kinds to OR into the buffer flags;
// - displayOption: 0, or 1/3/4 when an exact doubling of height, width or
//   both is done by the frame copy instead of the blitter (only when the
//   stream has no display option). The stream's display size is then the
//   doubled size (width, height), the buffer opens at it and
//   stretchFlags is 0.
// /W-1 together with /H-1 fits the screen keeping the aspect ratio.
struct DisplaySize {
  uint32_t width;
  uint32_t height;
  uint32_t stretchFlags;
  uint32_t displayOption;
};
DisplaySize ResolveDisplaySize(const PlayerOptions& options, uint32_t width, uint32_t height,
                               uint32_t streamDisplayOption);

}  // namespace zelk::player
