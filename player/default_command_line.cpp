// The patchable default command line (see command_line.h). It is its own
// section so tools can find it in the section table, and volatile so the
// compiler reads the stored bytes at run time instead of folding the "~"
// it sees here.

#include <cstddef>

#include "player/command_line.h"

#define ZELK_TILDE8 '~', '~', '~', '~', '~', '~', '~', '~'
#define ZELK_TILDE64 \
  ZELK_TILDE8, ZELK_TILDE8, ZELK_TILDE8, ZELK_TILDE8, ZELK_TILDE8, ZELK_TILDE8, ZELK_TILDE8, ZELK_TILDE8

extern "C" {
extern const volatile char zelk_default_command_line[zelk::player::kCommandLineChars];
__attribute__((section(".zelk_cmdline"), used, aligned(16)))
const volatile char zelk_default_command_line[zelk::player::kCommandLineChars] = {
    ZELK_TILDE64, ZELK_TILDE64, ZELK_TILDE64, ZELK_TILDE64,
    ZELK_TILDE64, ZELK_TILDE64, ZELK_TILDE64, ZELK_TILDE64};
}

namespace zelk::player {

std::string DefaultCommandLine() {
  char bytes[kCommandLineChars];
  for (size_t i = 0; i < kCommandLineChars; ++i) bytes[i] = zelk_default_command_line[i];
  return DefaultCommandLineFrom(bytes, kCommandLineChars);
}

}  // namespace zelk::player
