#pragma once
// Finding a named section in a 64-bit ELF program (the player's stored
// default command line). Every offset is checked against the file's size.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelvideo {

// The file offset of the section `sectionName` of exactly `size` bytes of
// program data, or 0 when the file is not a 64-bit ELF program or has no
// such section.
size_t SectionOffset(const std::vector<uint8_t>& elf, const char* sectionName, size_t size);

}  // namespace qelvideo
