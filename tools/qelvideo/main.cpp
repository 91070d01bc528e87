// qelvideo: inspect, decode and encode Zelk video files from the command line.

#include <cstdio>
#include <cstring>

#include "tools/qelvideo/commands.h"
#include "tools/qelvideo/console.h"

namespace qelvideo {
namespace {

// Each entry holds the name matched against argv[1], the summary PrintUsage lists and the function
// run; adding one makes a command both reachable and listed.
const Command kCommands[] = {
    {"features", "show the processor features the codec uses", RunFeatures},
    {"info", "describe Zelk files: header, tracks, frame and rate figures", RunInfo},
    {"encode", "encode a YUV4MPEG2 stream and WAV sound into a Zelk file", RunEncode},
    {"decode", "decode a Zelk file's video to YUV4MPEG2 or raw planes, its sound to WAV", RunDecode},
    {"demo", "encode a built-in clip with sound, decode it back and report", RunDemo},
    {"convert", "convert images, sequences, lists, Zelk and wave files to .zlk, .y4m or .wav", RunConvert},
};

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "Usage: qelvideo COMMAND [OPTIONS] [ARGS]\n"
               "\n"
               "Commands:\n");
  // %-10s pads each name to ten columns so the summaries line up; a longer name pushes its summary
  // right.
  for (const Command& c : kCommands) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
  std::fprintf(out,
               "\n"
               "'qelvideo COMMAND --help' describes a command's options.\n");
}

}  // namespace
}  // namespace qelvideo

int main(int argc, char** argv) {
  using namespace qelvideo;
  // No command at all is a usage error: the list goes to stderr and the status is 2, as for an
  // unknown command.
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  const char* name = argv[1];
  if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0 || std::strcmp(name, "help") == 0) {
    PrintUsage(stdout);
    return 0;
  }
  if (std::strcmp(name, "--version") == 0) {
    std::printf("qelvideo 0.1\n");
    return 0;
  }
  for (const Command& c : kCommands) {
    // The command gets argv shifted by one, so its argv[0] is its own name.
    if (std::strcmp(c.name, name) == 0) return c.run(argc - 1, argv + 1);
  }
  Error("unknown command '%s' (try 'qelvideo --help')", name);
  return 2;
}
