// The terminal back-end: the window's title and caption as one line when it
// is shown, the status line rewritten in place on stderr (throttled) when
// stderr is a terminal and as plain lines otherwise, questions asked and
// read on the controlling terminal, Ctrl-C as the Cancel button.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qelutil/status/ui_backend.h"

namespace zelk::status {
namespace {

using Clock = std::chrono::steady_clock;

// Rewrites of the progress line at most this often; plain lines (stderr not
// a terminal) at most once a second, so a log gets no line per frame.
constexpr auto kRewriteInterval = std::chrono::milliseconds(100);
constexpr auto kPlainInterval = std::chrono::seconds(1);

volatile sig_atomic_t g_interrupted = 0;
int g_handlerUsers = 0;
struct sigaction g_previousHandler;

void OnInterrupt(int) { g_interrupted = 1; }

void HookInterrupt() {
  if (g_handlerUsers++ > 0) return;
  g_interrupted = 0;
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &g_previousHandler);
}

void UnhookInterrupt() {
  if (--g_handlerUsers > 0) return;
  sigaction(SIGINT, &g_previousHandler, nullptr);
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

// The controlling terminal for questions; -1 when there is none or boxes are
// switched off (ZELK_NO_BOXES), so nothing ever waits on a person.
int OpenTerminal() {
  if (std::getenv("ZELK_NO_BOXES") != nullptr) return -1;
  return open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

struct TerminalWindow {
  WindowKind kind;
  WindowView view;
  bool shown = false;
  bool lineShowing = false;  // a progress line without its line feed is on stderr
  std::string printed;       // the status line last written
  Clock::time_point lastWrite{};
  int tty = -1;
};

TerminalWindow* As(UiWindow* w) { return reinterpret_cast<TerminalWindow*>(w); }

size_t TerminalColumns() {
  winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1u;
  return 79;
}

void EndLine(TerminalWindow* w) {
  if (!w->lineShowing) return;
  std::fputc('\n', stderr);
  w->lineShowing = false;
}

// Writes the status line unless it is already there; `force` skips the
// throttle (before a question, a summary, the end).
void WriteLine(TerminalWindow* w, bool force) {
  if (!w->shown || w->view.line == w->printed) return;
  const auto now = Clock::now();
  if (StderrIsTerminal()) {
    if (!force && now - w->lastWrite < kRewriteInterval) return;
    std::string text = w->view.line;
    if (text.size() > TerminalColumns()) text.resize(TerminalColumns());
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    w->lineShowing = true;
  } else {
    if (!force && now - w->lastWrite < kPlainInterval) return;
    std::fprintf(stderr, "%s\n", w->view.line.c_str());
  }
  std::fflush(stderr);
  w->printed = w->view.line;
  w->lastWrite = now;
}

// The label without its access-key marks.
std::string Label(const std::string& text) {
  std::string s;
  for (char c : text)
    if (c != '&') s += c;
  return s;
}

UiWindow* Open(WindowKind kind, const WindowView& view) {
  auto* w = new TerminalWindow{kind, view};
  w->tty = OpenTerminal();
  HookInterrupt();
  return reinterpret_cast<UiWindow*>(w);
}

void Show(UiWindow* window, bool visible) {
  TerminalWindow* w = As(window);
  if (visible && !w->shown) {
    std::string head = w->view.title;
    if (!w->view.caption.empty()) head += " - " + w->view.caption;
    if (!head.empty()) std::fprintf(stderr, "%s\n", head.c_str());
  }
  w->shown = visible;
  WriteLine(w, true);
}

void Update(UiWindow* window, const WindowView& view) {
  TerminalWindow* w = As(window);
  const bool nowDone = view.button != w->view.button && Label(view.button) == "Done";
  w->view = view;
  WriteLine(w, false);
  if (nowDone && w->shown && w->tty >= 0) {
    WriteLine(w, true);
    EndLine(w);
    const std::string prompt = w->view.title + ": press Enter (Done)\n";
    if (write(w->tty, prompt.data(), prompt.size()) < 0) {
      // Nobody to tell: the wait still ends on Enter or Ctrl-C.
    }
  }
}

UiEvent Poll(UiWindow* window, uint32_t waitMs) {
  TerminalWindow* w = As(window);
  if (g_interrupted != 0) {
    g_interrupted = 0;
    return UiEvent::Button;
  }
  // Enter counts as the button only once it reads Done: while the work runs
  // the terminal's input is left alone.
  const bool waitForEnter = w->tty >= 0 && Label(w->view.button) == "Done";
  pollfd fd = {waitForEnter ? w->tty : -1, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(waitMs));
  if (ready > 0 && waitForEnter && (fd.revents & (POLLIN | POLLHUP)) != 0) {
    char buffer[256];
    if (read(w->tty, buffer, sizeof buffer) <= 0) {
      close(w->tty);  // the terminal went away: nobody can press anything
      w->tty = -1;
    }
    return UiEvent::Button;
  }
  if (g_interrupted != 0) {
    g_interrupted = 0;
    return UiEvent::Button;
  }
  return UiEvent::None;
}

bool Interactive(UiWindow* window) { return As(window)->shown && As(window)->tty >= 0; }
void Raise(UiWindow* window) { WriteLine(As(window), true); }
void* Handle(UiWindow* window) { return window; }

void Destroy(UiWindow* window) {
  TerminalWindow* w = As(window);
  WriteLine(w, true);
  EndLine(w);
  if (w->tty >= 0) close(w->tty);
  UnhookInterrupt();
  delete w;
}

const char* Choices(const BoxRequest& box) {
  switch (box.buttons) {
    case BoxButtons::Ok: return "";
    case BoxButtons::OkCancel: return box.defaultButton == 1 ? " [o/C]" : " [O/c]";
    case BoxButtons::YesNo: return box.defaultButton == 1 ? " [y/N]" : " [Y/n]";
    case BoxButtons::YesNoCancel:
      return box.defaultButton == 1 ? " [y/N/c]" : box.defaultButton == 2 ? " [y/n/C]" : " [Y/n/c]";
  }
  return "";
}

const char* AnswerText(BoxAnswer a) {
  switch (a) {
    case BoxAnswer::Ok: return "OK";
    case BoxAnswer::Cancel: return "Cancel";
    case BoxAnswer::Yes: return "Yes";
    case BoxAnswer::No: return "No";
  }
  return "";
}

// Reads one line from the terminal; false at its end or on an interrupt.
bool ReadLine(int tty, std::string& line) {
  line.clear();
  for (;;) {
    char c;
    const ssize_t n = read(tty, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (line.size() < 256) line += c;
  }
}

BoxAnswer Box(UiWindow* owner, const BoxRequest& box) {
  TerminalWindow* w = owner != nullptr ? As(owner) : nullptr;
  if (w != nullptr) {
    WriteLine(w, true);
    EndLine(w);
  }
  const char* mark = box.icon == BoxIcon::Error ? "error: " : "";
  const std::string question = box.caption + ": " + mark + box.text + Choices(box);
  const BoxAnswer fallback = BoxDefaultAnswer(box);
  const int tty = w != nullptr ? w->tty : OpenTerminal();
  BoxAnswer answer = fallback;
  if (box.buttons == BoxButtons::Ok || tty < 0) {
    // A message, or nobody to answer: say it and take the default.
    if (box.buttons == BoxButtons::Ok)
      std::fprintf(stderr, "%s\n", question.c_str());
    else
      std::fprintf(stderr, "%s %s\n", question.c_str(), AnswerText(fallback));
  } else {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string prompt = question + " ";
      if (write(tty, prompt.data(), prompt.size()) < 0) break;
      std::string line;
      if (!ReadLine(tty, line)) break;
      if (auto parsed = ParseBoxAnswer(line, box)) {
        answer = *parsed;
        break;
      }
    }
    g_interrupted = 0;  // a Ctrl-C while asking answers with the default
  }
  if (w == nullptr && tty >= 0) close(tty);
  if (w != nullptr) w->printed.clear();  // the progress line starts afresh below the question
  std::fflush(stderr);
  return answer;
}

void Summary(UiWindow* window, std::string_view text, bool) {
  if (window != nullptr) {
    WriteLine(As(window), true);
    EndLine(As(window));
  }
  std::fprintf(stderr, "%s\n", WithoutCarriageReturns(text).c_str());
  std::fflush(stderr);
}

}  // namespace

const UiBackend kTerminalUi = {"terminal", "progress line on stderr, questions on the terminal",
                               Open, Show, Update, Poll, Interactive, Raise, Handle, Destroy, Box, Summary};

}  // namespace zelk::status
