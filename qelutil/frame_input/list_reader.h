#pragma once
// Entries of list files (".lst") and numbered "?" patterns, shared by frame
// and sound input. One entry per Next call: a list line with its switches
// (/S, /E, /L; "#" starts a comment), or a name generated from a pattern.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zelk/qelutil.h"

namespace qelutil {

struct ListEntry {
  std::string name;
  int32_t start = 0;  // /S value, 0 when absent
  int32_t end = 0;    // /E value, 0 when absent
  bool generated = false;  // a name made from a pattern: a whole file
};

class ListReader {
 public:
  // Reads one line into *line; false at the end of the lines.
  using LineSource = std::function<bool(std::string* line)>;
  using Rewinder = std::function<void()>;
  using Exists = std::function<bool(const std::string& name)>;

  // A reader over a list's lines. `folder` (with its trailing "/") is put in
  // front of relative names: names in a list are relative to the list's
  // own folder.
  ListReader(LineSource lines, Rewinder rewind, std::string folder, Exists exists);
  ~ListReader();

  // Opens a list file (4096-byte buffer); nullptr when it cannot be opened.
  static std::unique_ptr<ListReader> OpenFile(const std::string& path);
  // A reader over the single path (which may be a pattern and may carry
  // switches).
  static std::unique_ptr<ListReader> ForPath(const std::string& path);

  // The next entry; false at the end of a pass (the reader is then rewound,
  // so the next call starts the list again).
  bool Next(ListEntry* entry);
  void Rewind();

  // True when the text (after its switches) contains a numbered pattern.
  static bool IsPattern(const std::string& text);

 private:
  bool NextLine(ListEntry* entry);
  bool NextFromPattern(ListEntry* entry);

  LineSource lines_;
  Rewinder rewind_;
  std::string folder_;
  Exists exists_;
  QelFile* file_ = nullptr;

  // The entry being repeated (/L) and the repeats still due.
  ListEntry repeat_;
  int32_t repeats_left_ = 0;

  // Pattern state: name before and after the run of "?", the run's length,
  // the next number, the last one, the step, and whether a missing file
  // ends the run (no -M given).
  bool in_pattern_ = false;
  std::string prefix_, suffix_;
  size_t digits_ = 0;
  int64_t number_ = 0, last_ = 0;
  int step_ = 1;
  bool stop_at_missing_ = false;
  int32_t pattern_repeats_ = 1;
};

}  // namespace qelutil
