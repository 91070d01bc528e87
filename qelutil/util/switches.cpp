// Switch syntax, text helpers and number parsing of the utility library.
// Everything edits 8-bit NUL-terminated text in place.

#include <cstring>

#include "qelutil/util/text.h"
#include "zelk/qelutil.h"

namespace qelutil {

bool IsBlank(char c) { return static_cast<signed char>(c) <= 32; }

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Shifts the tail, terminator included, down over `count` bytes; count must not exceed strlen(at).
void RemoveChars(char* at, size_t count) { std::memmove(at, at + count, std::strlen(at + count) + 1); }

// On Linux a slash is also the path separator, so a switch counts only at
// the start of the text or after a blank: "clips/S1.png" holds no /S1.
bool SwitchStartsAt(const char* text, const char* p) { return p[0] == '/' && (p == text || IsBlank(p[-1])); }

// The first switch /letter whose following character satisfies `accept`.
template <typename Accept>
char* FindSwitch(char* text, char letter, Accept accept) {
  for (char* p = text; *p; ++p) {
    // Only the text side is upper-cased, so callers must pass `letter` in upper case: /s1 matches
    // 'S' but never 's'.
    if (!SwitchStartsAt(text, p) || p[1] == 0 || Upper(p[1]) != letter) continue;
    if (accept(p + 2)) return p;
  }
  return nullptr;
}

// Accepts 7 and -7 but not a bare - or .5, so GetSwitchFractional never takes a value that starts
// with a point.
bool StartsNumber(const char* v) { return IsDigit(v[0]) || (v[0] == '-' && IsDigit(v[1])); }

// Length of a switch value at v: a quoted value to its closing quote
// (inclusive) or the end, otherwise up to a blank or a slash.
size_t ValueLength(const char* v) {
  // For the text "a b" rest (with the quotes) this gives 5, both quotes counted; for 12/X it gives
  // 2.
  if (v[0] == '"') {
    const char* close = std::strchr(v + 1, '"');
    return close ? static_cast<size_t>(close - v) + 1 : std::strlen(v);
  }
  size_t n = 0;
  while (v[n] && !IsBlank(v[n]) && v[n] != '/') ++n;
  return n;
}

// Reads digits (and a point with decimals) into n/d with wrapping
// arithmetic: absurd digit runs give a wrong value, never undefined
// behaviour.
const char* ReadDecimal(const char* p, uint32_t* n, uint32_t* d) {
  *n = 0;
  *d = 1;
  while (IsDigit(*p)) *n = *n * 10u + static_cast<uint32_t>(*p++ - '0');
  // For 29.97 this yields n = 2997 and d = 100; a point with no digits after it leaves d at 1.
  if (*p == '.') {
    ++p;
    while (IsDigit(*p)) {
      *n = *n * 10u + static_cast<uint32_t>(*p++ - '0');
      *d *= 10u;
    }
  }
  return p;
}

// Works on magnitudes, so the result is never negative: Gcd(-4, 6) is 2 and Gcd(0, 0) is 0, which
// callers skip by dividing only when it exceeds 1.
int64_t Gcd(int64_t a, int64_t b) {
  if (a < 0) a = -a;
  if (b < 0) b = -b;
  while (b != 0) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace
}  // namespace qelutil

using qelutil::IsBlank;

extern "C" {

bool GetSwitch(char* text, char letter) {
  if (!text) return false;
  // A plain flag matches only when the letter is followed by the end, a blank, punctuation up to
  // '/' or a byte from 0x80 up, so /S1 and /SX are not taken as /S; only the two switch characters
  // are removed.
  char* p = qelutil::FindSwitch(text, letter, [](const char* v) { return static_cast<signed char>(*v) <= 47; });
  if (!p) return false;
  qelutil::RemoveChars(p, 2);
  return true;
}

int32_t GetSwitchNum(char* text, char letter, int32_t fallback) {
  if (!text) return fallback;
  // Digits are read with wrapping arithmetic and only the sign and digits are cut: /Q-12x leaves x
  // and returns -12.
  char* p = qelutil::FindSwitch(text, letter, qelutil::StartsNumber);
  if (!p) return fallback;
  const char* v = p + 2;
  const bool negative = *v == '-';
  if (negative) ++v;
  uint32_t value = 0;
  while (qelutil::IsDigit(*v)) value = value * 10u + static_cast<uint32_t>(*v++ - '0');
  qelutil::RemoveChars(p, static_cast<size_t>(v - p));
  return static_cast<int32_t>(negative ? 0u - value : value);
}

int32_t GetSwitchNumPtr(char* text, char letter, int32_t fallback) { return GetSwitchNum(text, letter, fallback); }

bool GetSwitchStr(char* text, char letter, char* destination, const char* fallback) {
  // Any non-blank character starts a value; destination must have room for the whole value plus a
  // terminator, as no length is checked.
  char* p = text ? qelutil::FindSwitch(text, letter, [](const char* v) { return *v != 0 && !IsBlank(*v); }) : nullptr;
  if (!p) {
    if (destination) std::strcpy(destination, fallback ? fallback : "");
    return false;
  }
  const char* v = p + 2;
  const size_t length = qelutil::ValueLength(v);
  if (destination) {
    if (v[0] == '"') {
      // Requiring two characters keeps a lone quote from counting as its own closing quote; an
      // unclosed value copies everything after the opening quote.
      const bool closed = length >= 2 && v[length - 1] == '"';
      const size_t inner = length - 1 - (closed ? 1 : 0);
      std::memcpy(destination, v + 1, inner);
      destination[inner] = 0;
    } else {
      std::memcpy(destination, v, length);
      destination[length] = 0;
    }
  }
  // For /O"my file" rest the value length is 9, seven characters are copied and 11 removed,
  // leaving a blank and rest.
  qelutil::RemoveChars(p, 2 + length);
  return true;
}

void GetSwitchFractional(char* text, char letter, int32_t* numerator, int32_t* denominator, int32_t default_numerator,
                         int32_t default_denominator) {
  int32_t n = default_numerator, d = default_denominator;
  char* p = text ? qelutil::FindSwitch(text, letter, qelutil::StartsNumber) : nullptr;
  if (p) {
    // atofr returns where it stopped reading, so exactly the switch and the characters it consumed
    // are cut; /F30;1.001 gives 30000/1001.
    const char* end = atofr(p + 2, &n, &d);
    qelutil::RemoveChars(p, static_cast<size_t>(end - p));
  }
  if (numerator) *numerator = n;
  if (denominator) *denominator = d;
}

// A /-X switch cancels every /X before it, with its value, and is then removed itself; later /X
// switches stay.
void RemoveMinusSwitches(char* text) {
  if (!text) return;
  size_t i = 0;
  while (text[i]) {
    char* p = text + i;
    if (!qelutil::SwitchStartsAt(text, p) || p[1] != '-') {
      ++i;
      continue;
    }
    if (p[2] == 0) {
      *p = 0;  // a bare "/-" at the very end ends the text
      return;
    }
    const char letter = qelutil::Upper(p[2]);
    // Remove every earlier switch of that letter with its value.
    size_t q = 0;
    while (q < i) {
      if (qelutil::SwitchStartsAt(text, text + q) && qelutil::Upper(text[q + 1]) == letter) {
        const size_t length = 2 + qelutil::ValueLength(text + q + 2);
        // The cut never reaches the /- at i: in /S1 /-S the earlier switch spans 3 characters,
        // leaving /-S at position 1, which is then removed to leave a single blank.
        const size_t cut = length < i - q ? length : i - q;
        qelutil::RemoveChars(text + q, cut);
        i -= cut;
        continue;
      }
      ++q;
    }
    qelutil::RemoveChars(text + i, 3);
  }
}

void TrimL(char* text) {
  if (!text) return;
  size_t start = 0;
  while (text[start] && IsBlank(text[start])) ++start;
  if (start) qelutil::RemoveChars(text, start);
}

void Trim(char* text) {
  if (!text) return;
  TrimL(text);
  size_t n = std::strlen(text);
  while (n > 0 && IsBlank(text[n - 1])) --n;
  text[n] = 0;
}

void TrimAscii(char* text) { Trim(text); }

// Takes the first blank-delimited word plus the blanks and one comma that follow it; an attached
// comma stays in destination, so abc, def yields abc, and leaves def.
char* GetAndRemoveFirst(char* destination, char* text) {
  TrimL(text);
  if (!text || !*text) {
    if (destination) *destination = 0;
    return destination;
  }
  size_t n = 0;
  while (text[n] && !IsBlank(text[n])) ++n;
  while (text[n] && IsBlank(text[n])) ++n;
  if (text[n] == ',') ++n;
  std::memcpy(destination, text, n);
  destination[n] = 0;
  size_t k = n;
  while (k > 0 && IsBlank(destination[k - 1])) --k;
  destination[k] = 0;
  qelutil::RemoveChars(text, n);
  TrimL(text);
  return destination;
}

char* GetAndRemoveFirstQuoted(char* destination, char* text) {
  TrimL(text);
  // A closed quoted first word is copied without its quotes and trimmed, so "my clip" rest gives
  // my clip and leaves rest; an unclosed quote falls back to plain word splitting with the quote
  // kept.
  if (text && text[0] == '"') {
    const char* close = std::strchr(text + 1, '"');
    if (close) {
      const size_t inner = static_cast<size_t>(close - text) - 1;
      std::memcpy(destination, text + 1, inner);
      destination[inner] = 0;
      qelutil::RemoveChars(text, inner + 2);
      Trim(destination);
      Trim(text);
      return destination;
    }
  }
  return GetAndRemoveFirst(destination, text);
}

void RemoveQuotes(char* text) {
  Trim(text);
  if (!text) return;
  const size_t n = std::strlen(text);
  if (n >= 2 && text[0] == '"' && text[n - 1] == '"') {
    text[n - 1] = 0;
    qelutil::RemoveChars(text, 1);
  }
}

char* findchar(const char* text, char character) {
  if (!text) return nullptr;
  for (const char* p = text; *p; ++p)
    if (*p == character) return const_cast<char*>(p);
  return nullptr;
}

// Returns the position of the new terminator, not the start, so GetElapsedTime can append after
// it; destination needs 11 bytes for the largest value.
char* U32toa(char* destination, uint32_t value) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *destination++ = digits[--n];
  *destination = 0;
  return destination;
}

uint32_t atoU32(const char* text) {
  uint32_t v = 0;
  if (!text) return 0;
  while (qelutil::IsDigit(*text)) v = v * 10u + static_cast<uint32_t>(*text++ - '0');
  return v;
}

char* CommaNum(char* destination, uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char* out = destination;
  // Digit i counts from the right, so a comma follows each digit whose remaining count is a
  // multiple of three: 1234567 gives 1,234,567.
  for (int i = n - 1; i >= 0; --i) {
    *out++ = digits[i];
    if (i > 0 && i % 3 == 0) *out++ = ',';
  }
  *out = 0;
  return destination;
}

char* GetElapsedTime(char* destination, uint32_t ms) {
  char* p = destination;
  auto number = [&](uint32_t v) { p = U32toa(p, v); };
  auto text = [&](const char* s) {
    const size_t n = std::strlen(s);
    std::memcpy(p, s, n + 1);
    p += n;
  };
  // Each range shows whole units of at most two sizes and truncates the rest: 61500 gives 1 minute
  // 1 second, and 3725000 gives 1 hour 2 minutes.
  if (ms <= 999) {
    number(ms);
    text(" millisecond");
    if (ms != 1) text("s");
  } else if (ms <= 59999) {
    const uint32_t s = ms / 1000;
    number(s);
    text(" second");
    if (s != 1) text("s");
  } else if (ms <= 3599999) {
    const uint32_t m = ms / 60000, s = (ms % 60000) / 1000;
    number(m);
    text(" minute");
    text(m == 1 ? " " : "s ");
    number(s);
    text(" second");
    if (s != 1) text("s");
  } else {
    const uint32_t h = ms / 3600000, m = (ms % 3600000) / 60000;
    number(h);
    text(" hour");
    text(h == 1 ? " " : "s ");
    number(m);
    text(" minute");
    if (m != 1) text("s");
  }
  *p = 0;
  return destination;
}

void GCDNums(int32_t* numerator, int32_t* denominator) {
  // Zero values are left as they are; the sign stays on whichever value had it, so -6/4 becomes
  // -3/2.
  if (!numerator || !denominator || *numerator == 0 || *denominator == 0) return;
  const int64_t g = qelutil::Gcd(*numerator, *denominator);
  if (g > 1) {
    *numerator = static_cast<int32_t>(*numerator / g);
    *denominator = static_cast<int32_t>(*denominator / g);
  }
}

const char* atofr(const char* text, int32_t* numerator, int32_t* denominator) {
  int32_t n = 0, d = 1;
  const char* p = text;
  // Text that starts with neither a digit, a point nor a minus is not consumed: the result is 0/1
  // and text itself comes back.
  if (p && (qelutil::IsDigit(*p) || *p == '.' || *p == '-')) {
    const bool negative = *p == '-';
    if (negative) ++p;
    uint32_t un, ud;
    p = qelutil::ReadDecimal(p, &un, &ud);
    // Values keep 31 bits so that negation and the reduction stay defined.
    n = static_cast<int32_t>(un & 0x7FFFFFFF);
    d = static_cast<int32_t>(ud & 0x7FFFFFFF);
    if (d == 0) d = 1;
    GCDNums(&n, &d);
    if (p[0] == ';' && qelutil::IsDigit(p[1])) {
      uint32_t um, ue;
      p = qelutil::ReadDecimal(p + 1, &um, &ue);
      // A ;divisor part divides the value: n/d divided by um/ue is n*ue over d*um, computed in 64
      // bits before reducing.
      const int64_t nn = int64_t{n} * (ue & 0x7FFFFFFF), dd = int64_t{d} * (um & 0x7FFFFFFF);
      const int64_t g = qelutil::Gcd(nn, dd);
      n = static_cast<int32_t>(g > 1 ? nn / g : nn);
      d = static_cast<int32_t>(g > 1 ? dd / g : dd);
      if (d == 0) d = 1;
    }
    if (negative) n = -n;
  }
  if (numerator) *numerator = n;
  if (denominator) *denominator = d;
  return p ? p : text;
}

int32_t MakeFrameRate(int32_t value) {
  int64_t r;
  // Traced: 25 gives 4000, -30 gives 3000, -3000 gives 3000, and 30000 gives 3, which is raised to
  // the floor of 5.
  if (value == 0) return 0;
  if (value < -1500)
    r = -int64_t{value};
  else if (value < 0)
    r = -int64_t{value} * 100;
  else
    r = 100000 / value;
  return static_cast<int32_t>(r < 5 ? 5 : r);
}

// This build is a 64-bit process, never a 32-bit one on a 64-bit system.
int32_t is_64bit(void) { return 0; }

}  // extern "C"
