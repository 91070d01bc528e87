// Looks for the player's command-line section in arbitrary bytes taken as
// an ELF program, as `qelvideo bundle` does with the player it copies: the
// offset found must leave the whole section inside the file.

#include <cstdint>
#include <vector>

#include "tools/qelvideo/elf_section.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> elf(data, data + size);
  const size_t at = qelvideo::SectionOffset(elf, ".zelk_cmdline", 512);
  if (at != 0 && (at > size || 512 > size - at)) __builtin_trap();
  return 0;
}
