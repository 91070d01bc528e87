// Fuzz target: profile text in memory. The first bytes choose a section, a
// key, a second key and a value; the rest is the profile text. Reading must
// survive anything, and setting a value must give that value back while
// leaving another key's value as it was; a mismatch aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/profile.h"

namespace {

const char* const kSections[] = {"Qel Video Tools", "Morvel", "qel video TOOLS", " A ", "A", "[x", ""};
const char* const kKeys[] = {"ZelkQuickPlay", "LastVersionCheckDate", "JPEGLevel", "Debug", " debug ", "k=v", "", "A"};

std::string Upper(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string u(s);
  for (char& c : u) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return u;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "profile: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const char* section = kSections[data[0] % std::size(kSections)];
  const char* key = kKeys[data[1] % std::size(kKeys)];
  const char* other = kKeys[data[2] % std::size(kKeys)];
  size_t valueLength = data[3] % 16;
  std::string value;
  static const char kValueChars[] = "abcXYZ019-./ ";
  for (size_t i = 0; i < valueLength; ++i) value += kValueChars[(i * 7 + data[3]) % (sizeof kValueChars - 1)];
  while (!value.empty() && value.back() == ' ') value.pop_back();
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);

  std::string before, after, otherBefore, otherAfter, result;
  bool had = zelk::profile::FindValue(text, section, other, &otherBefore);
  zelk::profile::FindValue(text, section, key, &before);
  if (!zelk::profile::SetValue(text, section, key, value, &result)) return 0;
  Check(zelk::profile::FindValue(result, section, key, &after), "the value set is not found");
  Check(after == value, "the value read back differs");
  if (Upper(key) != Upper(other)) {
    bool has = zelk::profile::FindValue(result, section, other, &otherAfter);
    Check(has == had && otherAfter == otherBefore, "another key changed");
  }
  return 0;
}
