/*
 * Reads the ELF header and the section header table straight from the byte buffer with memcpy,
 * checking each offset and length against the buffer size before using it. It returns the offset
 * of the first section whose name matches. If that section has the wrong type or size, or lies
 * outside the file, the result is 0 and no later section is tried.
 */
#include "tools/qelvideo/elf_section.h"

#include <elf.h>

#include <cstring>

namespace qelvideo {

size_t SectionOffset(const std::vector<uint8_t>& elf, const char* sectionName, size_t size) {
  if (elf.size() < sizeof(Elf64_Ehdr) || std::memcmp(elf.data(), ELFMAG, SELFMAG) != 0 ||
      elf[EI_CLASS] != ELFCLASS64) {
    return 0;
  }
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof(eh));
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff == 0 || eh.e_shstrndx >= eh.e_shnum) return 0;
  if (eh.e_shoff > elf.size() || uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > elf.size() - eh.e_shoff) return 0;
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, elf.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof(sh));
    return sh;
  };
  const Elf64_Shdr names = section(eh.e_shstrndx);
  if (names.sh_offset > elf.size() || names.sh_size > elf.size() - names.sh_offset) return 0;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_name >= names.sh_size) continue;
    const char* name = reinterpret_cast<const char*>(elf.data() + names.sh_offset + sh.sh_name);
    const size_t room = names.sh_size - sh.sh_name;
    // A name with no terminator inside the string table is skipped.
    if (strnlen(name, room) == room || std::strcmp(name, sectionName) != 0) continue;
    if (sh.sh_type != SHT_PROGBITS || sh.sh_size != size || sh.sh_offset > elf.size() ||
        size > elf.size() - sh.sh_offset) {
      return 0;
    }
    return sh.sh_offset;
  }
  return 0;
}

}  // namespace qelvideo
