// Fuzz target: a line typed at the terminal as the answer to a question.
// The last byte chooses the buttons and the default; any answer given must
// be one of the box's buttons.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qelutil/status/ui_backend.h"

using namespace zelk::status;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[size - 1];
  BoxRequest box;
  box.buttons = static_cast<BoxButtons>(choice % 4);
  box.defaultButton = (choice >> 2) % 4;
  const std::string_view line(reinterpret_cast<const char*>(data), size - 1);
  const auto answer = ParseBoxAnswer(line, box);
  if (!answer) return 0;
  bool offered = false;
  for (uint32_t i = 0; i < BoxButtonCount(box.buttons); ++i) offered |= BoxButtonAnswer(box.buttons, i) == *answer;
  if (!offered) std::abort();
  return 0;
}
