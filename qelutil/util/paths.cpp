// Path and small file helpers of the utility library. Paths here are
// POSIX paths: "/" is the only separator and there are no drive letters.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "qelutil/util/status_link.h"
#include "qelutil/util/text.h"
#include "zelk/qelutil.h"

namespace {

constexpr size_t kMaxPath = 764;

void CopyOut(char* path, const std::string& s) {
  const size_t n = s.size() < kMaxPath ? s.size() : kMaxPath;
  std::memcpy(path, s.data(), n);
  path[n] = 0;
}

// The full path of `name`, resolved lexically ("." and ".." folded) so that
// names of files that do not exist yet expand too.
std::string FullPath(const char* name) {
  std::string in = name ? name : "";
  if (in.empty() || in[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
    in = std::string(cwd) + "/" + in;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= in.size()) {
    size_t j = in.find('/', i);
    if (j == std::string::npos) j = in.size();
    std::string piece = in.substr(i, j - i);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  // A trailing slash of the input names a directory; keep it.
  if (in.size() > 1 && in.back() == '/' && out != "/") out += "/";
  return out;
}

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

extern "C" {

void ExpandFileName(char* path) {
  if (!path) return;
  CopyOut(path, FullPath(path));
}

// "/" is the separator here (no drive colon): a path gets one appended
// unless it already ends in "/".
void AddBackslash(char* path) {
  if (!path) return;
  Trim(path);
  const size_t n = std::strlen(path);
  if (n > 0 && path[n - 1] != '/' && n < kMaxPath) {
    path[n] = '/';
    path[n + 1] = 0;
  }
}

// The extension search stops at "/", the only separator here.
char* HasExtension(const char* path) {
  if (!path) return nullptr;
  for (size_t n = std::strlen(path); n > 0; --n) {
    const char c = path[n - 1];
    if (c == '/') return nullptr;
    if (c == '.') return const_cast<char*>(path + n - 1);
  }
  return nullptr;
}

// There are no drive letters: every path lies under the one root "/".
char GetDrive(char* path) {
  ExpandFileName(path);
  return '/';
}

bool IsDirectory(char* path, uint8_t stay) {
  if (!path) return false;
  Trim(path);
  // Normalised form: the full path without a trailing slash, except the
  // root itself.
  std::string full = FullPath(path);
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  CopyOut(path, full);
  const int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool ok = chdir(path) == 0;
  if (!(ok && stay) && saved >= 0) {
    if (fchdir(saved) != 0) {
      // The old directory went away; nothing better to return to.
    }
  }
  if (saved >= 0) close(saved);
  return ok;
}

void GetFilePieces(char* path, uint8_t keep_drive, uint8_t keep_dir, uint8_t keep_name, uint8_t keep_ext) {
  (void)keep_drive;  // no drive piece: "/" starts the directory piece
  if (!path) return;
  Trim(path);
  std::string full = FullPath(path);
  struct stat st;
  const bool directory = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (directory) {
    if (full.back() != '/') full += "/";
    full += "*";  // the match-all name of this system's wildcards
  }
  const size_t slash = full.rfind('/');
  std::string dir = full.substr(0, slash + 1);
  std::string file = full.substr(slash + 1);
  const size_t dot = file.rfind('.');
  std::string name = dot == std::string::npos ? file : file.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : file.substr(dot);
  std::string out;
  if (keep_dir) out += dir;
  if (!directory) {
    if (keep_name) out += name;
    if (keep_ext) out += ext;
  }
  CopyOut(path, out);
}

char* GetTempName(char* destination, const char* directory, const char* prefix, uint32_t number) {
  char name[13];
  for (int i = 0; i < 12; ++i) {
    const uint32_t nibble = i < 8 ? (number >> (4 * i)) & 15u : 0u;
    name[i] = static_cast<char>('A' + nibble);
  }
  if (prefix) {
    for (size_t i = 0; i < 8 && prefix[i]; ++i) name[i] = prefix[i];
  }
  name[8] = '.';
  name[12] = 0;
  std::string out = directory ? directory : "";
  out += name;
  CopyOut(destination, out);
  return destination;
}

uint64_t qelfilesize(const char* name) {
  QelFile* f = QelFileOpen(4096, name, QEL_FILE_READ);
  if (!f) return 0;
  const uint64_t size = QelFileSize(f);
  QelFileClose(f);
  return size;
}

// Both ways of asking go through the progress back-end, which owns the
// terminal or the window.
uint8_t overwrite(const char* name, int32_t use_message_box) {
  (void)use_message_box;
  QelFile* f = QelFileOpen(4096, name, QEL_FILE_READ);
  if (!f) return 1;
  QelFileClose(f);
  const std::string question = std::string("File ") + name + " exists, overwrite?";
  return qelutil::AskYesNo(question.c_str(), true) ? 1 : 0;
}

bool CheckForDup(const char* input_name, const char* output_name) {
  if (SameIgnoringAsciiCase(FullPath(input_name), FullPath(output_name))) {
    qelutil::ShowMessage("Output filename must be different than the input filename.", true);
    return false;
  }
  return true;
}

// No window messages on this system; summaries reach the front end through
// the progress back-end instead.
intptr_t CopyData(void* window, intptr_t sender, uint32_t tag, uint32_t bytes, const void* data) {
  (void)window, (void)sender, (void)tag, (void)bytes, (void)data;
  return 0;
}

void LogString(const char* name, const char* text) {
  if (!name || !text) return;
  QelFile* f = QelFileOpen(1024, name, QEL_FILE_READ_WRITE);
  if (f)
    QelFileSetPos(f, QelFileSize(f));
  else
    f = QelFileCreate(1024, name);
  if (!f) return;
  QelFilePutNB(f, text, static_cast<uint32_t>(std::strlen(text)));
  QelFileClose(f);
}

}  // extern "C"
