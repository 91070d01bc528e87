#pragma once
// zelkplay's command line: where the text comes from, how file names are
// kept apart from switches, screensaver detection, and the one call the
// program makes to turn argc/argv into what it must do.
//
// Sources, in order:
// 1. The default command line stored in the executable (below).
// 2. The program's arguments, unless it runs as a screensaver.
// 3. With "/!", the profile's ZelkQuickPlay text (section "Qel Video
//    Tools" of zelk.ini, see platform/profile.h).
// The stored text and the profile text are split into words as file names
// are (TakeNextFileName: blanks, quotes, the comma rule); each argument is
// one word as the shell passed it, and an argument that is a lone ","
// separates names as in the text.
//
// File names and switches. On this system paths contain "/", so a word is
// a FILE NAME when any of these holds, and a switch word otherwise:
// - it comes after an argument "--" (which ends the switches);
// - it does not start with "/" (a.zlk, ./clips/b.zlk, clips/b.zlk, :1024,
//   movie.bin|1024);
// - it names an existing file or directory (/home/me/a);
// - it ends in ".zlk" (any case) or holds "|" (/media/x/a.zlk);
// - its second and third characters are both letters: a switch letter is
//   never followed directly by a letter, so /home/me/a or /tmp/x cannot be
//   switches.
// A switch word may hold several switches ("/L3/S"). The switch words,
// joined by blanks, form the switch text that ParseSwitches reads; anything
// left of it afterwards (an unknown, malformed or repeated switch) brings
// the help. "--help" anywhere before "--" brings the help too, as does an
// argument starting with "--" that is not one of these two.
//
// The default command line. The executable holds 512 "~" characters in
// their own section, ".zelk_cmdline" (read-only data, symbol
// zelk_default_command_line). A tool stores a default command line by
// overwriting the start of those 512 bytes with file names and switches
// and leaving at least one "~" behind them; the text runs to the first "~"
// (at most 511 characters) and comes before the program's arguments. The
// bytes can be found either through the section table (objcopy
// --dump-section / --update-section .zelk_cmdline=FILE, which must keep
// the size at 512) or by searching the file for the only run of 512 "~".
// A typical use is a bundled video: copy zelkplay, append the Zelk file at
// offset N and store ":N /L" (plus any switches) in the section.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "player/file_list.h"
#include "player/options.h"

namespace zelk::player {

inline constexpr size_t kCommandLineChars = 512;
inline constexpr const char* kNoScreensaverSettings = "There are no settings for this screensaver.";

// The stored default command line of this executable ("" when unpatched).
std::string DefaultCommandLine();
// The same rule on any 512 bytes: the text up to the first "~" or NUL, at
// most 511 characters.
std::string DefaultCommandLineFrom(const char* bytes, size_t size);

// True when the program file name, with one trailing double quote ignored,
// is longer than 4 characters and ends in "scr" (any case): the program
// was started as zelkplay.scr.
bool IsScreensaverProgram(std::string_view programPath);
// The screensaver request in a raw command line: the letter after the first
// "/" or "-" decides: c → 3 (configure), s → 2 (run), p → the first
// decimal number after it (0 when none: preview without a window), anything
// else or no switch → 1 (run without password).
int64_t DetectScreensaver(std::string_view rawCommandLine);
// The same for program arguments (argv[1..]). The X screensaver hacks'
// conventions come first: "-root" runs (2) and "-window-id ID" (decimal, or
// hexadecimal after "0x") previews inside that X window (ID, 0 when it is
// missing or not a number). Otherwise the arguments are joined by blanks
// and read as above.
int64_t DetectScreensaverArguments(const std::vector<std::string_view>& args);

// How a word of the command line is classified (see above). `afterDashes`
// is true for words after "--".
bool IsFileNameWord(std::string_view word, bool afterDashes = false);

// What the program needs besides its arguments; tests fill it by hand.
struct PlayerEnvironment {
  std::string programPath;         // argv[0], for screensaver detection
  std::string defaultCommandLine;  // normally DefaultCommandLine()
  int32_t screenWidth = 0;         // the current screen, 0 when unknown
  int32_t screenHeight = 0;
  // The profile's ZelkQuickPlay text (read only when "/!" is given).
  std::function<std::string()> readQuickPlay;
};
// The environment of a real run: argv[0], the stored default command line
// and the profile's ZelkQuickPlay text (up to 256 characters).
PlayerEnvironment SystemEnvironment(const char* argv0, int32_t screenWidth, int32_t screenHeight);

enum class PlayerAction {
  kPlay,     // play `files` with `options`
  kMessage,  // show `boxText` in an information box titled `boxTitle`, then exit
  kExit,     // exit at once (screensaver preview without a window)
};

struct PlayerCommand {
  PlayerAction action = PlayerAction::kPlay;
  int exitCode = 0;  // for kMessage and kExit
  PlayerOptions options;
  std::vector<FileEntry> files;
  std::string boxTitle;
  std::string boxText;
};

// Assembles the text, detects the screensaver, parses the switches and
// splits the names. Outcomes:
// - kPlay with at least one file; for a screensaver the run or preview
//   settings are applied (alwaysOnTop 1 and disabledControls 15 for
//   running; sound track -1, that is no sound, for a preview).
// - kMessage with the help text (title "Zelk Video Player Help", exit 1)
//   for "--help", an unknown or repeated switch, or no file name.
// - kMessage "There are no settings for this screensaver." (title "Zelk
//   Video Player", exit 0) for the screensaver's configure request.
// - kExit (exit 0) for a screensaver preview without a window.
PlayerCommand ParsePlayerCommandLine(int argc, const char* const* argv, const PlayerEnvironment& env);

// Writes a box's text to the streams as well: information boxes to `out`
// as they are (with a final line break), errors to `err` as
// "zelkplay: TEXT".
void WriteInformation(std::string_view text, FILE* out);
void WriteError(std::string_view text, FILE* err);

}  // namespace zelk::player
