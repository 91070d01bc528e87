// Runs the command line the way zelkplay does and prints what came out, so
// tests can check a whole program: the stored default command line (in a
// patched copy of this executable), the help on stdout and the exit codes.

#include <cstdio>

#include "player/command_line.h"

int main(int argc, char** argv) {
  using namespace zelk::player;
  PlayerEnvironment env = SystemEnvironment(argv[0], 1920, 1080);
  PlayerCommand cmd = ParsePlayerCommandLine(argc, argv, env);
  if (cmd.action == PlayerAction::kMessage) {
    WriteInformation(cmd.boxText, stdout);
    return cmd.exitCode;
  }
  if (cmd.action == PlayerAction::kExit) return cmd.exitCode;
  std::printf("default: %s\n", env.defaultCommandLine.c_str());
  std::printf("loops: %d screensaver: %lld\n", cmd.options.loopCount,
              static_cast<long long>(cmd.options.screensaverMode));
  static const char* const kSources[] = {"path", "exe", "file"};
  for (const FileEntry& f : cmd.files) {
    std::printf("file: %s %s %llu\n", kSources[static_cast<int>(f.source)], f.path.c_str(),
                static_cast<unsigned long long>(f.offset));
  }
  return 0;
}
