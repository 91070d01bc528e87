// Fuzz target: list entries (switches, comments, repeats and numbered
// patterns) from the input's lines, with files "existing" by a hash of
// their name so that patterns stop somewhere.

#include <cstdint>
#include <string>

#include "qelutil/frame_input/list_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  auto lines = [&](std::string* line) {
    if (at >= text.size()) return false;
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    *line = text.substr(at, std::min<size_t>(end - at, 1024));
    at = end + 1;
    return true;
  };
  auto rewind = [&]() { at = 0; };
  auto exists = [](const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return (h & 7) != 0;
  };
  qelutil::ListReader reader(lines, rewind, "/lists/", exists);
  qelutil::ListEntry e;
  for (int pass = 0; pass < 2; ++pass) {
    for (int n = 0; n < 2000 && reader.Next(&e); ++n) {
    }
  }
  return 0;
}
