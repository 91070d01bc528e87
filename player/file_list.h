#pragma once
// zelkplay's file names: splitting a text into names, what a name means
// (a path, or a video embedded in the program or in another file at a byte
// offset), opening the embedded forms, and the list with its loops.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::player {

// Removes the next file name from `text` and stores it in `name`; false
// when only blanks are left. A name is either quoted ("..." without the
// quotes; an unclosed quote runs to the end, quote included) or runs to
// the next character below "!". Blanks after it and one "," after them are
// consumed too, so "a.zlk,b.zlk" is one name and "a.zlk , b.zlk" two. Both
// the name and the rest of the text are trimmed of blanks (codes up to 32).
bool TakeNextFileName(std::string& text, std::string* name);

enum class FileSource {
  kPath,           // a file name (".zlk" appended when it has no extension)
  kOwnExecutable,  // ":N": inside the running program at byte offset N
  kFileAtOffset,   // "path|N": inside the file `path` at byte offset N
};

struct FileEntry {
  FileSource source = FileSource::kPath;
  std::string path;     // the path to open (empty for kOwnExecutable)
  uint64_t offset = 0;  // where the Zelk data starts
  std::string name;     // the name as given, for messages and the title
};

// What a name means. ":N" and "path|N" need N to be all decimal digits
// (below 2^63); otherwise the name is a plain path. A plain path whose last
// component (after the last "/", "\" or ":") has no "." gets ".zlk".
FileEntry InterpretFileName(std::string_view name);

// Messages for the embedded forms when their file cannot be opened.
inline constexpr const char* kErrorOpeningExe = "Error opening EXE file.";
inline constexpr const char* kErrorOpeningFile = "Error opening file.";

// For the embedded forms: opens the file read-only (the program itself
// through `selfExe`, by default /proc/self/exe) and positions it at the
// offset, which must lie inside the file. Returns the descriptor, to be
// passed to ZelkStreamOpen with ZelkOpenFileHandle and closed by the caller
// after the stream; -1 with `error` set to the message above on failure.
// Plain paths return -1 with an empty `error` (open them by name).
int OpenEmbedded(const FileEntry& entry, std::string* error, const char* selfExe = "/proc/self/exe");

// The files to play with their loops. With one file the file itself loops
// (fileLoops = the loop count); with several each plays once per pass and
// the list repeats listLoops times (0 forever).
class PlayList {
 public:
  PlayList(std::vector<FileEntry> files, int32_t loopCount);

  // The next file of the pass, or nullptr at the end of a pass.
  const FileEntry* Next();
  // At the end of a pass: true when the list starts again (Next then
  // returns the first file), false when playing is done.
  bool Restart();
  // Quitting: no further files or passes.
  void Stop();

  int32_t fileLoops() const { return fileLoops_; }
  int32_t listLoops() const { return listLoops_; }
  size_t size() const { return files_.size(); }

 private:
  std::vector<FileEntry> files_;
  size_t next_ = 0;
  int32_t fileLoops_;
  int32_t listLoops_;
};

}  // namespace zelk::player
