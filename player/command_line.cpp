/*
 * Turns argc/argv plus a PlayerEnvironment into a PlayerCommand. ParsePlayerCommandLine first
 * checks the program name and arguments for a screensaver request, then collects words: the stored
 * default command line first, then the arguments, split by IsFileNameWord into names and a switch
 * text. ParseSwitches reads that text, and the quick-play text is merged in through its callback.
 * Leftover switch text or no names brings the help; otherwise the screensaver settings are applied
 * and each name becomes a FileEntry.
 */
#include "player/command_line.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/profile.h"
#include "zelk/playback.h"

namespace zelk::player {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII only: 'A' (65) plus 32 gives 'a' (97); other bytes pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    if (Lower(s[s.size() - tail.size() + i]) != Lower(tail[i])) return false;
  }
  return true;
}

// A window id: decimal, or hexadecimal after "0x"; every character must
// belong to the number. 0 when it is not one.
int64_t ParseWindowId(std::string_view s) {
  int base = 10;
  // Needs more than two characters, so "0x" alone stays decimal, fails on the 'x' and yields 0.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // Fifteen digits at most keeps v below 16^15 = 2^60, so neither base can overflow int64; "0x1A"
  // gives 26.
  if (s.empty() || s.size() > 15) return 0;
  int64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f') d = Lower(c) - 'a' + 10;
    else return 0;
    v = v * base + d;
  }
  return v;
}

// Splits a stored or profile text into words and sorts them.
void AddTextWords(std::string text, std::string& switches, std::vector<std::string>& names) {
  std::string word;
  // The text is a copy taken by value, because TakeNextFileName erases each word it takes from it.
  while (TakeNextFileName(text, &word)) {
    if (word.empty()) continue;
    // No afterDashes here, so a "--" inside the stored or profile text is only a switch word.
    if (IsFileNameWord(word)) {
      names.push_back(word);
    } else {
      if (!switches.empty()) switches += ' ';
      switches += word;
    }
  }
}

// The parsed options are kept, but the file list is emptied so nothing plays.
PlayerCommand Help(PlayerCommand cmd) {
  cmd.action = PlayerAction::kMessage;
  cmd.exitCode = 1;
  cmd.boxTitle = kHelpTitle;
  cmd.boxText = HelpText();
  cmd.files.clear();
  return cmd;
}

}  // namespace

std::string DefaultCommandLineFrom(const char* bytes, size_t size) {
  size_t n = 0;
  // At most 511 characters even when the bytes hold no '~' or NUL.
  size_t limit = std::min(size, kCommandLineChars - 1);
  while (n < limit && bytes[n] != '~' && bytes[n] != '\0') ++n;
  return std::string(bytes, n);
}

bool IsScreensaverProgram(std::string_view path) {
  if (!path.empty() && path.back() == '"') path.remove_suffix(1);
  // Needs more than four characters: "a.scr" (5) qualifies, while "a.sc" and "scr" do not.
  return path.size() > 4 && EndsWithNoCase(path, "scr");
}

int64_t DetectScreensaver(std::string_view raw) {
  size_t at = raw.find_first_of("/-");
  // A "/" or "-" at the very end has no letter after it, so it counts as no switch.
  if (at == std::string_view::npos || at + 1 >= raw.size()) return 1;
  switch (Lower(raw[at + 1])) {
    case 'c': return 3;
    case 's': return 2;
    case 'p': {
      size_t d = at + 2;
      while (d < raw.size() && (raw[d] < '0' || raw[d] > '9')) ++d;
      int64_t v = 0;
      for (; d < raw.size() && raw[d] >= '0' && raw[d] <= '9'; ++d) {
        // The cap at INT64_MAX/16 keeps v * 10 + 9 from overflowing on long digit runs.
        v = std::min<int64_t>(v * 10 + (raw[d] - '0'), INT64_MAX / 16);
      }
      return v;
    }
    default: return 1;
  }
}

int64_t DetectScreensaverArguments(const std::vector<std::string_view>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // Arguments are checked in order, so whichever of "-root" and "-window-id" comes first
    // decides.
    if (args[i] == "-root") return 2;
    if (args[i] == "-window-id") {
      int64_t id = i + 1 < args.size() ? ParseWindowId(args[i + 1]) : 0;
      // A 0 here makes ParsePlayerCommandLine exit at once.
      return id > 3 ? id : 0;  // ids 1-3 would read as the other modes
    }
  }
  std::string raw;
  // Joining handles a switch and its number given as separate arguments, as in "/p" "1234".
  for (std::string_view a : args) {
    if (!raw.empty()) raw += ' ';
    raw += a;
  }
  return DetectScreensaver(raw);
}

bool IsFileNameWord(std::string_view word, bool afterDashes) {
  // Words after "--" and words not starting with '/' are names without further tests.
  if (afterDashes || word.empty() || word[0] != '/') return true;
  if (word.find('|') != std::string_view::npos || EndsWithNoCase(word, ".zlk")) return true;
  if (word.size() >= 3 && IsLetter(word[1]) && IsLetter(word[2])) return true;
  // A path with an embedded NUL would be cut short by c_str, so it is not passed to stat.
  if (word.find('\0') != std::string_view::npos) return false;
  struct stat st;
  return stat(std::string(word).c_str(), &st) == 0;
}

PlayerEnvironment SystemEnvironment(const char* argv0, int32_t screenWidth, int32_t screenHeight) {
  PlayerEnvironment env;
  env.programPath = argv0 != nullptr ? argv0 : "";
  env.defaultCommandLine = DefaultCommandLine();
  env.screenWidth = screenWidth;
  env.screenHeight = screenHeight;
  env.readQuickPlay = [] { return profile::GetString("Qel Video Tools", "ZelkQuickPlay", "", 257); };
  return env;
}

PlayerCommand ParsePlayerCommandLine(int argc, const char* const* argv, const PlayerEnvironment& env) {
  PlayerCommand cmd;
  PlayerOptions& o = cmd.options;
  o.screenWidth = env.screenWidth;
  o.screenHeight = env.screenHeight;

  std::vector<std::string_view> args;
  // A null argv entry becomes an empty argument, which the loop below then skips as blank.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");

  bool screensaver = IsScreensaverProgram(env.programPath);
  if (screensaver) {
    o.screensaverMode = DetectScreensaverArguments(args);
    if (o.screensaverMode == 0) {
      cmd.action = PlayerAction::kExit;
      return cmd;
    }
    // Mode 3 is the configure request; it returns before any file names are needed.
    if (o.screensaverMode == 3) {
      cmd.action = PlayerAction::kMessage;
      cmd.boxTitle = kPlayerName;
      cmd.boxText = kNoScreensaverSettings;
      return cmd;
    }
  }

  std::string switches;
  std::vector<std::string> names;
  // Stored words go in first, so their names come before argument names in the list.
  AddTextWords(env.defaultCommandLine, switches, names);
  bool help = false;
  // A screensaver ignores its arguments as names and switches; only the stored text and the
  // profile feed it.
  if (!screensaver) {
    bool afterDashes = false, lastWasName = false;
    for (std::string_view a : args) {
      bool name = false;
      // Only the first "--" ends the switches; a later one is classified as a name.
      if (!afterDashes && a == "--") {
        afterDashes = true;
      } else if (!afterDashes && a.substr(0, 2) == "--") {
        help = true;  // "--help", or a long option this program does not have
      } else if (std::all_of(a.begin(), a.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
        // An empty argument names nothing.
      } else if (a == "," && lastWasName) {
        // Separates two names, as in "a.zlk , b.zlk".
      } else if (IsFileNameWord(a, afterDashes)) {
        names.emplace_back(a);
        name = true;
      } else {
        if (!switches.empty()) switches += ' ';
        switches += a;
      }
      lastWasName = name;
    }
  }
  if (help) return Help(std::move(cmd));

  // The callback appends the quick-play text's names to `names` and its switch words to the text
  // ParseSwitches is reading.
  ParseSwitches(switches, o, [&](std::string& text) {
    std::string more;
    AddTextWords(env.readQuickPlay ? env.readQuickPlay() : std::string(), more, names);
    if (!more.empty()) text += ' ' + more;
  });
  // ParseSwitches consumes what it recognises; anything left over means an unknown, malformed or
  // repeated switch.
  if (!SwitchTextEmpty(switches) || names.empty()) return Help(std::move(cmd));

  // 1 and 2 are full-screen runs; a window id from a preview is always above 3.
  if (o.screensaverMode == 1 || o.screensaverMode == 2) {
    o.alwaysOnTop = 1;
    o.disabledControls = 15;
  } else if (o.screensaverMode > 3) {
    // A preview: no sound (no track has this identifier), no mode change.
    o.soundTrack = -1;
    o.openFlags |= ZelkOpenTrackList;
    o.bufferFlags &= ~kBufferFullScreenMode;
    o.displayMode = {};
    // Resets any size a switch set, so the preview keeps the current screen.
    o.screenWidth = env.screenWidth;
    o.screenHeight = env.screenHeight;
  }
  for (const std::string& n : names) cmd.files.push_back(InterpretFileName(n));
  return cmd;
}

void WriteInformation(std::string_view text, FILE* out) {
  std::fwrite(text.data(), 1, text.size(), out);
  // Empty text still writes a lone line break.
  if (text.empty() || text.back() != '\n') std::fputc('\n', out);
  std::fflush(out);
}

void WriteError(std::string_view text, FILE* err) {
  std::string line = "zelkplay: " + std::string(text);
  // The prefix makes the line never empty, so back() is always valid.
  if (line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

}  // namespace zelk::player
