/*
 * Reads and edits an INI-style profile held as text. Lookups split the text into lines, find the
 * first section whose name matches without regard to ASCII case, then scan that section's key
 * lines. Edits rebuild the text by splicing in a replacement or new line, so the other bytes stay
 * as they were. File access reads the whole file under a size cap. Writes go to a ".tmp" sibling
 * that is synced and then renamed over the target.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace zelk::profile {
namespace {

// '\n' is not blank because lines are already split without it, while '\r' is, so CRLF lines trim
// cleanly.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Only ASCII a-z are folded, by subtracting 32, and every other byte must match exactly;
// "jpeglevel" matches "JPEGLevel".
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// One line of the text: [begin, end) without its line break.
struct Line {
  size_t begin, end;
};

// A trailing newline adds no empty last line: "a\nb\n" gives {0,1} and {2,3}. Empty text gives no
// lines. A '\r' stays inside its line.
std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    lines.push_back({at, end});
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return lines;
}

// A "[name]" line gives its name; anything else gives false.
bool SectionName(std::string_view line, std::string_view* name) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return false;
  // Text after the first ']' is ignored, so "[Morvel] ; note" names "Morvel".
  size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  *name = Trim(line.substr(1, close - 1));
  return true;
}

// A "key=value" line (not a comment) gives its trimmed key and raw value.
bool KeyLine(std::string_view line, std::string_view* key, std::string_view* value) {
  std::string_view t = Trim(line);
  // Header lines are refused, so a "[a=b]" line is never read as a key.
  if (t.empty() || t.front() == ';' || t.front() == '[') return false;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  *key = Trim(t.substr(0, eq));
  *value = t.substr(eq + 1);
  return true;
}

// The lines of the first section named `section`: header line index and
// the index one past its last line; false when there is none.
bool FindSection(std::string_view text, const std::vector<Line>& lines, std::string_view section, size_t* header,
                 size_t* end) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (!SectionName(text.substr(lines[i].begin, lines[i].end - lines[i].begin), &name)) continue;
    if (!SameName(name, section)) continue;
    // The section ends at the next header of any name, so later sections with the same name are
    // never searched.
    size_t j = i + 1;
    std::string_view other;
    while (j < lines.size() && !SectionName(text.substr(lines[j].begin, lines[j].end - lines[j].begin), &other)) ++j;
    *header = i;
    *end = j;
    return true;
  }
  return false;
}

bool ValidNames(std::string_view section, std::string_view key, std::string_view value) {
  auto breaks = [](std::string_view s) {
    return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
           s.find('\0') != std::string_view::npos;
  };
  if (breaks(section) || breaks(key) || breaks(value)) return false;
  if (section.find(']') != std::string_view::npos) return false;
  std::string_view k = Trim(key);
  // These key rules match KeyLine, so any key accepted here parses back as the same key.
  if (k.empty() || k.front() == '[' || k.front() == ';' || k.find('=') != std::string_view::npos) return false;
  return true;
}

bool ReadWhole(const std::string& path, std::string* text, bool* missing) {
  *missing = false;
  text->clear();
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return false;
  }
  struct stat st;
  // Directories, pipes and oversized files fail with missing left false, so WriteString will not
  // replace them.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxProfileBytes) {
    close(fd);
    return false;
  }
  char chunk[4096];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // The cap is checked again while reading because the file may grow after fstat.
    if (got < 0 || text->size() + static_cast<size_t>(got) > kMaxProfileBytes) {
      close(fd);
      return false;
    }
    if (got == 0) break;
    text->append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

// Creates every missing folder above `path` (mode 0700, as for other
// per-user configuration).
bool MakeParents(const std::string& path) {
  // The search starts at index 1 so a leading '/' never asks mkdir for an empty name. Only
  // prefixes ending before a '/' are made, so the file itself is never created as a folder.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string dir = path.substr(0, at);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool WriteWhole(const std::string& path, const std::string& text) {
  if (!MakeParents(path)) return false;
  std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // A zero-byte write stops the loop, leaving done short, so the temp file is removed rather
    // than retried forever.
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  // The data is synced before the rename. Any failure unlinks the temp file and leaves the old
  // profile untouched.
  bool ok = done == text.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace

std::string DefaultPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and the path falls through to HOME.
  if (config != nullptr && config[0] == '/') return std::string(config) + "/zelk/zelk.ini";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/zelk/zelk.ini";
  return "";
}

bool FindValue(std::string_view text, std::string_view section, std::string_view key, std::string* value) {
  std::vector<Line> lines = SplitLines(text);
  size_t header = 0, end = 0;
  if (!FindSection(text, lines, section, &header, &end)) return false;
  std::string_view wanted = Trim(key);
  for (size_t i = header + 1; i < end; ++i) {
    std::string_view k, v;
    if (!KeyLine(text.substr(lines[i].begin, lines[i].end - lines[i].begin), &k, &v)) continue;
    if (!SameName(k, wanted)) continue;
    // The cut comes before trimming and unquoting, so bytes after a NUL cannot supply the closing
    // quote.
    size_t nul = v.find('\0');
    if (nul != std::string_view::npos) v = v.substr(0, nul);
    v = Trim(v);
    // Only one matching pair is removed: "'x'" in double quotes gives 'x', and a mismatched "x'
    // stays as it is.
    if (v.size() >= 2 && v.front() == v.back() && (v.front() == '"' || v.front() == '\'')) {
      v = v.substr(1, v.size() - 2);
    }
    value->assign(v);
    return true;
  }
  return false;
}

bool SetValue(std::string_view text, std::string_view section, std::string_view key, std::string_view value,
              std::string* result) {
  if (!ValidNames(section, key, value)) return false;
  std::string_view k = Trim(key);
  std::string entry = std::string(k) + "=" + std::string(value);
  std::vector<Line> lines = SplitLines(text);
  size_t header = 0, end = 0;
  // A missing section is appended after a blank line; for example "a=1" becomes
  // "a=1\n\n[S]\nk=v\n". Empty text gets just the header and entry.
  if (!FindSection(text, lines, section, &header, &end)) {
    result->assign(text);
    if (!result->empty() && result->back() != '\n') result->push_back('\n');
    if (!result->empty()) result->push_back('\n');
    result->append("[").append(Trim(section)).append("]\n").append(entry).append("\n");
    return true;
  }
  size_t lastFilled = header;
  for (size_t i = header + 1; i < end; ++i) {
    std::string_view line = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
    std::string_view lk, lv;
    if (KeyLine(line, &lk, &lv) && SameName(lk, k)) {
      // A CRLF line keeps its '\r' after the new entry, and everything from the old line's '\n' on
      // is copied unchanged.
      bool cr = !line.empty() && line.back() == '\r';
      result->assign(text.substr(0, lines[i].begin));
      result->append(entry);
      if (cr) result->push_back('\r');
      result->append(text.substr(lines[i].end));
      return true;
    }
    // Trailing blank lines are passed over, so a new key lands after the last filled line, or
    // right after the header when the section is empty.
    if (!Trim(line).empty()) lastFilled = i;
  }
  // A new key goes after the section's last non-blank line.
  size_t at = lines[lastFilled].end;
  result->assign(text.substr(0, at));
  // This holds only when that line ends the text with no newline. Otherwise the entry goes before
  // the existing break: "[S]\na=1\n\n[T]" becomes "[S]\na=1\nk=v\n\n[T]".
  if (at == text.size()) {
    result->push_back('\n');
    result->append(entry).push_back('\n');
  } else {
    result->append("\n").append(entry);
    result->append(text.substr(at));
  }
  return true;
}

std::string GetString(std::string_view section, std::string_view key, std::string_view fallback, size_t maxChars,
                      const std::string& path) {
  std::string text, value;
  bool missing = false;
  if (!ReadWhole(path, &text, &missing) || !FindValue(text, section, key, &value)) value.assign(fallback);
  // maxChars counts a terminator, so both 0 and 1 give "". The fallback is cut the same way.
  size_t limit = maxChars == 0 ? 0 : maxChars - 1;
  if (value.size() > limit) value.resize(limit);
  return value;
}

int32_t GetInt(std::string_view section, std::string_view key, int32_t fallback, const std::string& path) {
  std::string text, value;
  bool missing = false;
  if (!ReadWhole(path, &text, &missing) || !FindValue(text, section, key, &value)) return fallback;
  size_t i = 0;
  bool negative = false;
  // The value is already trimmed. Digits stop at the first non-digit, so "12abc" gives 12, while
  // "abc" and "-" give the fallback.
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
  if (i >= value.size() || value[i] < '0' || value[i] > '9') return fallback;
  int64_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = n * 10 + (value[i] - '0');
    // Capping at INT32_MAX+1 keeps long digit strings from overflowing. That cap negates to
    // exactly INT32_MIN, and a positive result is then clamped to INT32_MAX.
    if (n > int64_t{INT32_MAX} + 1) n = int64_t{INT32_MAX} + 1;
  }
  if (negative) n = -n;
  if (n > INT32_MAX) n = INT32_MAX;
  return static_cast<int32_t>(n);
}

bool WriteString(std::string_view section, std::string_view key, std::string_view value, const std::string& path) {
  std::string text, updated;
  bool missing = false;
  // A missing file counts as empty text so the first write creates it. Any other read failure
  // writes nothing.
  if (!ReadWhole(path, &text, &missing) && !missing) return false;
  if (path.empty() || !SetValue(text, section, key, value, &updated)) return false;
  return WriteWhole(path, updated);
}

}  // namespace zelk::profile
