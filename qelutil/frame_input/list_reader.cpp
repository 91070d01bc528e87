/*
 * Turns lines into entries: NextLine skips blank and "#" lines, reads the /S, /E and /L switches,
 * strips quotes and puts the list's folder in front of relative names. A name holding a run of "?"
 * sets up pattern state, which NextFromPattern steps through one generated name per call. Each
 * entry is handed out again from repeat_ for its /L count before any new input is read. At the end
 * of the lines Next rewinds, so the next call starts the list again.
 */
#include "qelutil/frame_input/list_reader.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace qelutil {
namespace {

constexpr uint32_t kLineLength = 1024;
constexpr int32_t kMaxRepeats = 100000;  // bounds a hostile /L

bool FileExists(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Reads an unsigned decimal at text[i], advancing i; false without digits.
bool ReadNumber(const std::string& text, size_t* i, int64_t* value) {
  size_t j = *i;
  int64_t v = 0;
  while (j < text.size() && text[j] >= '0' && text[j] <= '9' && j - *i < 10) v = v * 10 + (text[j++] - '0');
  if (j == *i) return false;
  *i = j;
  *value = v;
  return true;
}

}  // namespace

ListReader::ListReader(LineSource lines, Rewinder rewind, std::string folder, Exists exists)
    : lines_(std::move(lines)), rewind_(std::move(rewind)), folder_(std::move(folder)), exists_(std::move(exists)) {
  // Without a given test, a name exists when stat finds a regular file.
  if (!exists_) exists_ = FileExists;
}

ListReader::~ListReader() {
  if (file_) QelFileClose(file_);
}

std::unique_ptr<ListReader> ListReader::OpenFile(const std::string& path) {
  QelFile* file = QelFileOpen(4096, path.c_str(), QEL_FILE_READ);
  if (!file) return nullptr;
  auto lines = [file](std::string* line) {
    if (QelFileAtEnd(file)) return false;
    char buffer[kLineLength + 1];
    QelFileGetLine(file, buffer, sizeof buffer);
    *line = buffer;
    return true;
  };
  auto rewind = [file]() { QelFileSetPos(file, 0); };
  auto reader = std::make_unique<ListReader>(lines, rewind, FolderOf(path), nullptr);
  // The reader keeps the file and closes it in its destructor; the stored lambdas only borrow the
  // pointer.
  reader->file_ = file;
  return reader;
}

std::unique_ptr<ListReader> ListReader::ForPath(const std::string& path) {
  // Shared so that the line source and the rewinder see one flag: the path is given once per pass.
  auto done = std::make_shared<bool>(false);
  auto lines = [path, done](std::string* line) {
    if (*done) return false;
    *done = true;
    *line = path;
    return true;
  };
  auto rewind = [done]() { *done = false; };
  // A single path is used as given (relative to the working folder).
  return std::make_unique<ListReader>(lines, rewind, std::string(), nullptr);
}

bool ListReader::IsPattern(const std::string& text) { return text.find('?') != std::string::npos; }

void ListReader::Rewind() {
  in_pattern_ = false;
  repeats_left_ = 0;
  if (rewind_) rewind_();
}

bool ListReader::Next(ListEntry* entry) {
  // Repeats come first, so /L 3 yields the same entry three times in a row, generated names
  // included.
  if (repeats_left_ > 0) {
    --repeats_left_;
    *entry = repeat_;
    return true;
  }
  if (in_pattern_ && NextFromPattern(entry)) return true;
  in_pattern_ = false;
  if (!NextLine(entry)) {
    // Ending a pass rewinds, so a list can be read again without reopening it.
    Rewind();
    return false;
  }
  return true;
}

bool ListReader::NextFromPattern(ListEntry* entry) {
  // The end test follows the direction; with step -1 numbers run down to last_, inclusive.
  if (step_ > 0 ? number_ > last_ : number_ < last_) return false;
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*lld", static_cast<int>(digits_), static_cast<long long>(number_));
  const std::string name = prefix_ + digits + suffix_;
  // Without an end number the run stops at the first missing file.
  if (stop_at_missing_ && !exists_(name)) return false;
  number_ += step_;
  entry->name = name;
  entry->start = entry->end = 0;
  entry->generated = true;
  repeat_ = *entry;
  // pattern_repeats_ is at least 1, so this never goes below zero.
  repeats_left_ = pattern_repeats_ - 1;
  return true;
}

bool ListReader::NextLine(ListEntry* entry) {
  std::string line;
  while (lines_(&line)) {
    std::vector<char> text(line.begin(), line.end());
    text.push_back(0);
    Trim(text.data());
    if (text[0] == 0 || text[0] == '#') continue;
    const int32_t start = GetSwitchNum(text.data(), 'S', 0);
    const int32_t end = GetSwitchNum(text.data(), 'E', 0);
    int32_t repeats = GetSwitchNum(text.data(), 'L', 1);
    if (repeats < 1) repeats = 1;
    if (repeats > kMaxRepeats) repeats = kMaxRepeats;
    RemoveQuotes(text.data());
    std::string name = text.data();
    if (name.empty()) continue;
    // Relative names in a list are relative to the list's own folder.
    if (name[0] != '/') name = folder_ + name;

    if (IsPattern(name)) {
      const size_t q = name.find('?');
      size_t run = q;
      while (run < name.size() && name[run] == '?') ++run;
      std::string suffix = name.substr(run);
      // Without /E the run is open-ended and relies on a missing file to stop it.
      int64_t first = start > 0 ? start : 1, last = end > 0 ? end : 0x3fffffff;
      bool have_last = false;
      const size_t star = suffix.find('*');
      if (star != std::string::npos) {
        size_t i = star + 1;
        int64_t n;
        if (ReadNumber(suffix, &i, &n)) {
          // "*n" shifts the numbers by n - 1: /S 1 with "*10-20" gives first 1 + 10 - 1 = 10 and
          // last 20, then "*10-20" is erased from the suffix.
          first += n - 1;
          last += n - 1;
          int64_t m;
          size_t k = i;
          // The comma steps past '-' before the end number is read.
          if (k < suffix.size() && suffix[k] == '-' && (++k, ReadNumber(suffix, &k, &m))) {
            last = m;
            have_last = true;
            i = k;
          }
          suffix.erase(star, i - star);
        }
      }
      prefix_ = name.substr(0, q);
      suffix_ = suffix;
      digits_ = run - q;
      if (digits_ > 20) digits_ = 20;
      number_ = first;
      last_ = last;
      step_ = first > last ? -1 : 1;
      // An /E alone still stops at a missing file; only an end given as "*n-m" keeps the run
      // going.
      stop_at_missing_ = !have_last;
      pattern_repeats_ = repeats;
      in_pattern_ = true;
      // A pattern yielding nothing, such as one whose first file is missing, is skipped and the
      // next line read.
      if (NextFromPattern(entry)) return true;
      in_pattern_ = false;
      continue;
    }
    entry->name = name;
    entry->start = start;
    entry->end = end;
    entry->generated = false;
    repeat_ = *entry;
    repeats_left_ = repeats - 1;
    return true;
  }
  return false;
}

}  // namespace qelutil
