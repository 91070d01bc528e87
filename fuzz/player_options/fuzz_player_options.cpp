// Fuzz target: the player's command line. The first byte chooses the
// program name (plain or screensaver) and whether the first and last words
// are the stored default command line and the profile's quick-play text;
// the rest, split at NUL bytes, are the arguments. The whole input is also
// read as one switch text. Invariants of the result are checked; a broken
// one aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "player/command_line.h"
#include "zelk/playback.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "player options: %s\n", what);
    std::abort();
  }
}

void CheckOptions(const zelk::player::PlayerOptions& o) {
  if (o.openFlags & ZelkOpenFrameRate) {
    Check((o.rateNum == 0 && o.rateDen == 0) || (o.rateNum >= 0 && o.rateDen > 0), "frame rate");
  }
  Check((o.bufferFlags & zelk::player::kBufferStyleMask) <= 10, "blit style");
  Check((o.bufferFlags & ~(zelk::player::kBufferStyleMask | zelk::player::kBufferFullScreenMode)) == 0,
        "buffer flags");
  Check(o.widthDen >= 0 && o.heightDen >= 0, "size denominators");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::player;
  if (size < 1) return 0;
  uint8_t control = data[0];
  std::vector<std::string> words(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) words.emplace_back();
    else words.back() += static_cast<char>(data[i]);
  }

  PlayerEnvironment env;
  env.programPath = control & 1 ? "/usr/bin/zelkplay.scr" : "/usr/bin/zelkplay";
  env.screenWidth = 1920;
  env.screenHeight = 1080;
  if (control & 2) {
    env.defaultCommandLine = words.front();
    words.erase(words.begin());
  }
  std::string quickPlay;
  if ((control & 4) && !words.empty()) {
    quickPlay = words.back();
    words.pop_back();
  }
  env.readQuickPlay = [&] { return quickPlay; };
  std::vector<const char*> argv{env.programPath.c_str()};
  for (const std::string& w : words) argv.push_back(w.c_str());

  PlayerCommand cmd = ParsePlayerCommandLine(static_cast<int>(argv.size()), argv.data(), env);
  switch (cmd.action) {
    case PlayerAction::kPlay: {
      Check(!cmd.files.empty(), "playing nothing");
      CheckOptions(cmd.options);
      uint32_t w = 1 + (control >> 3) * 37u, h = 1 + (control & 7) * 53u;
      for (uint32_t option : {0u, 2u}) {
        DisplaySize d = ResolveDisplaySize(cmd.options, w, h, option);
        Check(d.displayOption == 0 || d.displayOption == 1 || d.displayOption == 3 || d.displayOption == 4,
              "display option");
        Check(d.displayOption == 0 || (d.stretchFlags == 0 && option == 0), "moved doubling");
        Check((d.stretchFlags & ~kBufferStretchMask) == 0, "stretch flags");
      }
      break;
    }
    case PlayerAction::kMessage:
      Check(cmd.boxText == HelpText() || cmd.boxText == kNoScreensaverSettings, "message");
      break;
    case PlayerAction::kExit:
      Check(cmd.exitCode == 0, "exit code");
      break;
  }

  // The finders on raw text, and the text's file names.
  std::string text(reinterpret_cast<const char*>(data), size);
  PlayerOptions o;
  o.screensaverMode = control & 1;
  ParseSwitches(text, o, [&](std::string& t) { t += quickPlay; });
  CheckOptions(o);
  std::string name;
  size_t before = text.size() + 1;
  while (TakeNextFileName(text, &name)) {
    Check(text.size() < before, "file names do not advance");
    before = text.size();
    InterpretFileName(name);
  }
  DetectScreensaver(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
