// Weak links to the progress functions; see status_link.h. This file must
// not see the public header's declarations of them.

#include "qelutil/util/status_link.h"

#include <cstdint>
#include <cstdio>

extern "C" {
bool StatusAsk(const char* question, uint8_t default_no) __attribute__((weak));
void StatusMessage(const char* text, uint8_t error) __attribute__((weak));
}

namespace qelutil {

bool AskYesNo(const char* question, bool default_no) {
  if (StatusAsk) return StatusAsk(question, default_no ? 1 : 0);
  return !default_no;
}

void ShowMessage(const char* text, bool error) {
  if (StatusMessage) {
    StatusMessage(text, error ? 1 : 0);
    return;
  }
  std::fprintf(stderr, "%s\n", text);
}

}  // namespace qelutil
