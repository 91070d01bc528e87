#pragma once
// A file in a private temporary folder that fuzz inputs are written to, for
// readers that take file names.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace zelk::fuzz {

inline std::string WriteTemp(const char* name, const uint8_t* data, size_t size) {
  static std::string dir = [] {
    char pattern[] = "/tmp/qelutil_fuzzXXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::string();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return path;
}

}  // namespace zelk::fuzz
