// zelkplay: plays Zelk files with sound in a window (see --help).

#include <SDL.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
  const auto started = std::chrono::steady_clock::now();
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
  // For the benchmarks: ZELK_REPORT_FIRST_FRAME=1 writes one line to
  // stderr when the first frame of the run has been shown.
  if (const char* report = std::getenv("ZELK_REPORT_FIRST_FRAME"); report != nullptr && *report == '1') {
    shell.onFrameShown = [started, reported = false](ZelkStream*) mutable {
      if (reported) return;
      reported = true;
      const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
      std::fprintf(stderr, "zelkplay: first frame shown %.1f ms after start\n", static_cast<double>(ms.count()) / 1000.0);
    };
  }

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
