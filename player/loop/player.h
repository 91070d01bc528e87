#pragma once
// zelkplay's player: the window, the files one after another, the loop that
// paces and shows frames, the keys, the closing clip and the summary.
//
// All of it runs on the thread that calls RunPlayer (it owns the window,
// the streams and the display buffers); frames are decoded on the decode
// workers, the read-ahead and the sound on the library's service threads.

#include <functional>
#include <string>

#include "player/command_line.h"
#include "zelk/playback.h"

namespace zelk::player {

// How the player talks to the user besides the window.
struct PlayerShell {
  // Message boxes are shown only with a real display and ZELK_NO_BOXES
  // unset; every box's text also goes to stdout (information) or stderr
  // (errors, as "zelkplay: TEXT").
  bool boxes = false;
  // The program's own path (for the version check's look beside it).
  std::string programPath;
  // Called after every frame shown (tests watch and steer the player).
  std::function<void(ZelkStream* stream)> onFrameShown;
};

// Plays `command` (action kPlay). SDL video must be initialised. Returns
// the exit status: 0 played, 1 after an open or display error (or when the
// version check asked to quit).
int RunPlayer(const PlayerCommand& command, const PlayerShell& shell);

// Shows an information or error box (see PlayerShell::boxes) and writes
// its text to the matching stream.
void ShowInformation(const PlayerShell& shell, const char* title, const std::string& text);
void ShowError(const PlayerShell& shell, const char* title, const std::string& text);

}  // namespace zelk::player
