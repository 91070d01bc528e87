/*
 * Interprets zelkplay's file names and keeps the play order. TakeNextFileName splits a text into
 * names, InterpretFileName turns each into a FileEntry (a path, or Zelk data at an offset in this
 * program or another file), and OpenEmbedded returns a descriptor already positioned at that
 * offset. PlayList hands out entries with Next until it returns nullptr, then Restart either
 * starts another pass or ends play; Stop makes both end.
 */
#include "player/file_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace zelk::player {
namespace {

bool Blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

void TrimInPlace(std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

// All decimal digits, below 2^63.
bool ParseOffset(std::string_view digits, uint64_t* value) {
  // Eighteen digits stay below 10^18, under 2^63, so v cannot overflow.
  if (digits.empty() || digits.size() > 18) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

bool TakeNextFileName(std::string& text, std::string* name) {
  size_t at = 0;
  while (at < text.size() && static_cast<unsigned char>(text[at]) < '!') ++at;
  // Clearing leaves a text of only blanks empty for the caller.
  if (at == text.size()) {
    text.clear();
    return false;
  }
  size_t end;
  if (text[at] == '"') {
    size_t close = text.find('"', at + 1);
    if (close == std::string::npos) {
      *name = text.substr(at);
      end = text.size();
    } else {
      *name = text.substr(at + 1, close - at - 1);
      end = close + 1;
    }
  } else {
    end = at;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= '!') ++end;
    *name = text.substr(at, end - at);
  }
  while (end < text.size() && static_cast<unsigned char>(text[end]) < '!') ++end;
  // A comma right after a name is not blank, so "a.zlk,b.zlk" stays one name.
  if (end < text.size() && text[end] == ',') ++end;
  text.erase(0, end);
  TrimInPlace(*name);
  TrimInPlace(text);
  return true;
}

FileEntry InterpretFileName(std::string_view name) {
  FileEntry e;
  e.name.assign(name);
  uint64_t offset = 0;
  // A lone ":" is too short and falls through to a plain path.
  if (name.size() > 1 && name[0] == ':' && ParseOffset(name.substr(1), &offset)) {
    e.source = FileSource::kOwnExecutable;
    e.offset = offset;
    return e;
  }
  size_t bar = name.rfind('|');
  // The last bar decides; bar > 0 rejects "|5", and "a|b" fails the digits and becomes a plain
  // path.
  if (bar != std::string_view::npos && bar > 0 && ParseOffset(name.substr(bar + 1), &offset)) {
    e.source = FileSource::kFileAtOffset;
    e.path.assign(name.substr(0, bar));
    e.offset = offset;
    return e;
  }
  e.path.assign(name);
  // Only the last path component decides whether there is an extension.
  size_t i = name.size();
  while (i > 0 && name[i - 1] != '.' && name[i - 1] != '/' && name[i - 1] != '\\' && name[i - 1] != ':') --i;
  // "clips/b" becomes "clips/b.zlk", "x.d/b" too, since the scan stops at '/'; "a." keeps its
  // trailing dot and gets nothing.
  if (i == 0 || name[i - 1] != '.') e.path += ".zlk";
  return e;
}

int OpenEmbedded(const FileEntry& entry, std::string* error, const char* selfExe) {
  error->clear();
  if (entry.source == FileSource::kPath) return -1;
  const char* message = entry.source == FileSource::kOwnExecutable ? kErrorOpeningExe : kErrorOpeningFile;
  const char* path = entry.source == FileSource::kOwnExecutable ? selfExe : entry.path.c_str();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  // An offset equal to the file size fails, so at least one byte lies after it.
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && entry.offset < static_cast<uint64_t>(st.st_size) &&
      lseek(fd, static_cast<off_t>(entry.offset), SEEK_SET) == static_cast<off_t>(entry.offset)) {
    return fd;
  }
  if (fd >= 0) close(fd);
  *error = message;
  return -1;
}

// One file loops itself with list loops 1; with several, each plays once and the list takes the
// count.
PlayList::PlayList(std::vector<FileEntry> files, int32_t loopCount)
    : files_(std::move(files)),
      fileLoops_(files_.size() > 1 ? 1 : loopCount),
      listLoops_(files_.size() > 1 ? loopCount : 1) {}

const FileEntry* PlayList::Next() {
  if (next_ >= files_.size()) return nullptr;
  return &files_[next_++];
}

bool PlayList::Restart() {
  if (files_.empty() || listLoops_ == 1) return false;
  // Two files with loop count 3: Restart succeeds twice (3 to 2 to 1), giving three passes.
  if (listLoops_ > 1) --listLoops_;  // 0 and below repeat forever
  next_ = 0;
  return true;
}

void PlayList::Stop() {
  // Next then returns nullptr and Restart false.
  next_ = files_.size();
  listLoops_ = 1;
}

}  // namespace zelk::player
