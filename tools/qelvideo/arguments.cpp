/*
 * Turns option text into numbers and settings for the qelvideo commands, returning false when the
 * text is not accepted.
 */
#include "tools/qelvideo/arguments.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelk/qelutil.h"
#include "zelk/zelkmake.h"

namespace qelvideo {

bool ParseUnsigned(const char* text, uint32_t max, uint32_t* out) {
  // The first character must be a digit, so strtoull cannot accept a sign or leading space ("-1"
  // would wrap). A non-zero *end rejects "12x", and "300" with max 255 fails.
  if (!text || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool ParseRate(const char* text, int32_t* num, int32_t* den) {
  std::string t = text ? text : "";
  for (char& c : t)
    if (c == '/') c = ';';
  const char* end = atofr(t.c_str(), num, den);
  return !t.empty() && *end == 0 && *num > 0 && *den > 0;
}

bool ParseTuning(const char* text, uint32_t* out) {
  if (text == nullptr) return false;
  if (std::strcmp(text, "improved") == 0) {
    *out = ZELK_TUNING_IMPROVED;
    return true;
  }
  if (std::strcmp(text, "documented") == 0) {
    *out = ZELK_TUNING_DOCUMENTED;
    return true;
  }
  return false;
}

}  // namespace qelvideo
