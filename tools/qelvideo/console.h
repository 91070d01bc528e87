#pragma once
// All terminal output of qelvideo goes through here: results on stdout,
// messages and progress on stderr, with in-place progress updates only when
// stderr is a terminal.

#include <cstdarg>
#include <string>

namespace qelvideo {

// "qelvideo: <message>" on stderr.
void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A plain line on stderr.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Replaces the current progress line (terminal only; silent otherwise).
void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Ends a progress line, if one is showing.
void EndProgress();
bool StderrIsTerminal();

}  // namespace qelvideo
