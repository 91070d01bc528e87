// qelvideo bundle: a copy of zelkplay that plays a Zelk file appended to
// it. The player's default command line (512 "~" in its .zelk_cmdline
// section) gets ":OFFSET" and any switches, the video follows the program's
// bytes, and the player finds it through its own executable.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/qelvideo/commands.h"
#include "tools/qelvideo/console.h"
#include "tools/qelvideo/elf_section.h"
#include "zelk/playback.h"

namespace qelvideo {
namespace {

// Size of the player's default command line area. Every byte must still be '~' for the player to
// be accepted, and the written text may take at most one less than this.
constexpr size_t kCommandLineChars = 512;

// On an open failure, the error text comes from errno. bad() after the read reports a failed read;
// reaching end of file is not treated as an error.
bool ReadFile(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::strerror(errno);
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "read error";
    return false;
  }
  return true;
}

// The player beside this program (an installation), else in the build
// tree's player folder.
std::string DefaultPlayer() {
  char self[4096];
  // readlink does not terminate its result, so one byte is kept back for the '\0' written at n. On
  // failure, the bare name "zelkplay" is returned.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "zelkplay";
  self[n] = '\0';
  std::string dir(self);
  // Keeps the trailing '/'. If there is no '/', npos + 1 wraps to 0 and dir becomes empty.
  dir.resize(dir.rfind('/') + 1);
  for (const std::string& candidate : {dir + "zelkplay", dir + "../player/zelkplay"}) {
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // If neither candidate is executable, this path beside qelvideo is still returned, so a later
  // read error names it.
  return dir + "zelkplay";
}

void PrintHelp() {
  std::printf(
      "Usage: qelvideo bundle FILE.zlk -o PLAYER [--switches \"TEXT\"] [--player ZELKPLAY]\n"
      "Writes a copy of zelkplay with the Zelk file appended: running PLAYER with no\n"
      "arguments plays the video. Its stored default command line becomes \":OFFSET\"\n"
      "followed by TEXT (player switches such as \"/L /S\"; at most 511 characters in\n"
      "all, and no \"~\").\n\nOptions:\n"
      "  -o, --output FILE      the program to write (made executable)\n"
      "  --switches TEXT        player switches stored with the video\n"
      "  --player PATH          the zelkplay to copy (default: the one beside qelvideo,\n"
      "                         or ../player/zelkplay in a build tree)\n"
      "  -h, --help             show this help\n");
}

}  // namespace

int RunBundle(int argc, char** argv) {
  std::string input, output, switches, player;
  // value() takes the next argument and advances i past it. A lone "-" counts as the input. Usage
  // errors return 2 and file errors return 1.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        Error("bundle: %s needs a value (try 'qelvideo bundle --help')", arg.c_str());
        return false;
      }
      *out = argv[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      PrintHelp();
      return 0;
    } else if (arg == "-o" || arg == "--output") {
      if (!value(&output)) return 2;
    } else if (arg == "--switches") {
      if (!value(&switches)) return 2;
    } else if (arg == "--player") {
      if (!value(&player)) return 2;
    } else if (arg.size() > 1 && arg[0] == '-') {
      Error("bundle: unknown option '%s' (try 'qelvideo bundle --help')", arg.c_str());
      return 2;
    } else if (!input.empty()) {
      Error("bundle: more than one input ('%s' and '%s')", input.c_str(), arg.c_str());
      return 2;
    } else {
      input = arg;
    }
  }
  if (input.empty() || output.empty()) {
    Error("bundle: need a Zelk file and -o PLAYER (try 'qelvideo bundle --help')");
    return 2;
  }
  // The switches are copied over the '~' filler, so a '~' in them would be indistinguishable from
  // it.
  if (switches.find('~') != std::string::npos || switches.find('\0') != std::string::npos) {
    Error("bundle: the switches may not contain \"~\"");
    return 2;
  }
  if (player.empty()) player = DefaultPlayer();

  // The stream is opened only to check that the input is a Zelk file, then closed at once. Only
  // the file's raw bytes are appended.
  ZelkStream* stream = ZelkStreamOpen(input.c_str(), ZelkOpenNoThread);
  if (stream == nullptr) {
    Error("%s: %s", input.c_str(), ZelkLastError());
    return 1;
  }
  ZelkStreamClose(stream);
  std::vector<uint8_t> program, video;
  std::string error;
  if (!ReadFile(player, &program, &error)) {
    Error("%s: %s", player.c_str(), error.c_str());
    return 1;
  }
  if (!ReadFile(input, &video, &error)) {
    Error("%s: %s", input.c_str(), error.c_str());
    return 1;
  }
  // A result of 0 is treated as no such section. Requiring all 512 bytes to still be '~' refuses a
  // player that has already been bundled.
  const size_t at = SectionOffset(program, ".zelk_cmdline", kCommandLineChars);
  if (at == 0 || std::any_of(program.begin() + static_cast<std::ptrdiff_t>(at),
                             program.begin() + static_cast<std::ptrdiff_t>(at + kCommandLineChars),
                             [](uint8_t c) { return c != '~'; })) {
    Error("%s: not a zelkplay program with an unused default command line", player.c_str());
    return 1;
  }
  // The video starts at an even offset past the program's bytes.
  if (program.size() & 1) program.push_back(0);
  // Example: a 1001-byte program is padded to 1002, so the text becomes ":1002", or ":1002 /L /S"
  // with switches.
  const size_t offset = program.size();
  std::string text = ":" + std::to_string(offset);
  if (!switches.empty()) text += " " + switches;
  // The limit is 511 characters. ":1002" takes 5 of them, leaving 506 for the space and the
  // switches.
  if (text.size() > kCommandLineChars - 1) {
    Error("bundle: the switches are too long (%zu characters with the offset; at most 511)", text.size());
    return 2;
  }
  // Only text.size() bytes are written, with no terminator, so the rest of the area stays '~'.
  std::memcpy(program.data() + at, text.data(), text.size());
  program.insert(program.end(), video.begin(), video.end());

  // Writing to a temporary file, then setting 0755 and renaming it, means the output path is only
  // ever replaced by a complete file. Every failure removes the temporary file.
  const std::string temp = output + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size()));
    // Closing before testing the stream makes a failed final flush count as a write error.
    out.close();
    if (!out) {
      Error("%s: %s", output.c_str(), std::strerror(errno));
      unlink(temp.c_str());
      return 1;
    }
  }
  if (chmod(temp.c_str(), 0755) != 0 || rename(temp.c_str(), output.c_str()) != 0) {
    Error("%s: %s", output.c_str(), std::strerror(errno));
    unlink(temp.c_str());
    return 1;
  }
  std::printf("%s: zelkplay with %s at byte %zu (%zu bytes); default command line \"%s\"\n", output.c_str(),
              input.c_str(), offset, program.size(), text.c_str());
  return 0;
}

}  // namespace qelvideo
