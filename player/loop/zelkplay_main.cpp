// zelkplay: plays Zelk files with sound in a window (see --help).

#include <SDL.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "player/command_line.h"
#include "player/loop/player.h"

namespace {

// Boxes need a real display, and scripts and tests can turn them off.
bool BoxesAllowed(bool video) {
  if (!video || std::getenv("ZELK_NO_BOXES") != nullptr) return false;
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && std::strcmp(driver, "dummy") != 0 && std::strcmp(driver, "offscreen") != 0;
}

std::string OwnPath(const char* argv0) {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return argv0 != nullptr ? argv0 : "";
  path[n] = '\0';
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelk::player;
  // Ctrl-C ends the program through the window's quit event.
  const bool video = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0;
  int32_t screenWidth = 0, screenHeight = 0;
  if (video) {
    SDL_DisplayMode mode{};
    if (SDL_GetDesktopDisplayMode(0, &mode) == 0) {
      screenWidth = mode.w;
      screenHeight = mode.h;
    }
  }
  PlayerShell shell;
  shell.boxes = BoxesAllowed(video);
  shell.programPath = OwnPath(argv[0]);

  const PlayerEnvironment env = SystemEnvironment(argv[0], screenWidth, screenHeight);
  const PlayerCommand command = ParsePlayerCommandLine(argc, argv, env);
  int status = 0;
  switch (command.action) {
    case PlayerAction::kMessage:
      ShowInformation(shell, command.boxTitle.c_str(), command.boxText);
      status = command.exitCode;
      break;
    case PlayerAction::kExit:
      status = command.exitCode;
      break;
    case PlayerAction::kPlay:
      if (!video) {
        ShowError(shell, "Zelk Error", std::string("cannot open a display: ") + SDL_GetError());
        status = 1;
      } else {
        status = RunPlayer(command, shell);
      }
      break;
  }
  SDL_Quit();
  return status;
}
