/*
 * Writes qelvideo's messages to stderr. Progress redraws one line in place with a carriage return
 * and erase-to-end-of-line, and only on a terminal. Error and Note first end any progress line
 * showing, so their text starts on a fresh line.
 */
#include "tools/qelvideo/console.h"

#include <unistd.h>

#include <cstdio>

namespace qelvideo {
namespace {
// Set by Progress and cleared by EndProgress; true while the cursor sits at the end of a progress
// line that has no newline yet.
bool g_progress_showing = false;
}

bool StderrIsTerminal() {
  // Checked once, on the first call; later calls reuse the answer.
  static const bool tty = isatty(STDERR_FILENO) != 0;
  return tty;
}

void Error(const char* format, ...) {
  EndProgress();
  std::fputs("qelvideo: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

void Note(const char* format, ...) {
  EndProgress();
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

void Progress(const char* format, ...) {
  if (!StderrIsTerminal()) return;
  std::fputs("\r\033[K", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  g_progress_showing = true;
}

void EndProgress() {
  if (!g_progress_showing) return;
  std::fputc('\n', stderr);
  g_progress_showing = false;
}

}  // namespace qelvideo
