#pragma once
// Helpers shared by the Morvel tests: capturing what is written to a
// QelFile, and a bit writer for hand-made streams.

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "morvel/morvel_writer.h"
#include "zelk/qelutil.h"

namespace zelk::morvel::test {

// Runs `write` on a fresh QelFile and returns the bytes it wrote.
inline std::vector<uint8_t> Capture(const std::function<void(QelFile*)>& write) {
  const std::string path = TempPath("morvel_capture");
  QelFile* f = QelFileCreate(0, path.c_str());
  write(f);
  QelFileClose(f);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  QelFileErase(path.c_str());
  return bytes;
}

// The first `count` bits of `bytes`, least significant bit first, as '0'/'1'.
inline std::string BitsOf(const std::vector<uint8_t>& bytes, size_t count) {
  std::string s;
  for (size_t i = 0; i < count && i / 8 < bytes.size(); ++i) s += ((bytes[i / 8] >> (i % 8)) & 1) ? '1' : '0';
  return s;
}

// Bits of `value`, `count` of them, least significant first.
inline std::string Bits(uint32_t value, uint32_t count) {
  std::string s;
  for (uint32_t i = 0; i < count; ++i) s += ((value >> i) & 1) ? '1' : '0';
  return s;
}

}  // namespace zelk::morvel::test
