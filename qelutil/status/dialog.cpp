// The dialog runner: the caller's work runs on a worker thread while the
// dialog's thread (the caller's) keeps the window responsive. The worker
// touches the dialog only through the shared record below: its result, the
// finished flag and box requests that the dialog's thread shows for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qelutil/status/ui_backend.h"
#include "zelk/qelutil_status.h"

namespace zelk::status {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kCancelCommand = 2;
constexpr uint32_t kPollMs = 20;
const char* const kDefaultCaption = "Qel Video Tools";

struct DialogRunner {
  // Set up by QelDialogInit before the worker starts; read-only for it.
  const UiBackend* ui = nullptr;
  UiWindow* window = nullptr;
  QelOwnerWindow* owner = nullptr;
  std::string caption;
  std::thread::id dialogThread;
  QelDialogCommand command = nullptr;
  bool closeWhenDone = false;
  WindowView view;

  // Shared with the worker and with other threads asking questions.
  std::mutex lock;
  std::condition_variable answered;
  std::optional<BoxRequest> request;  // a box the dialog's thread should show
  std::optional<BoxAnswer> answer;
  int32_t result = 0;
  std::atomic<bool> finished{false};
  QelDialogTimer timer = nullptr;
  uint32_t timerMs = 0;
  QelDialogFilter filter = nullptr;
};

DialogRunner g_dialog;
std::atomic<bool> g_running{false};

std::string Caption() {
  std::lock_guard<std::mutex> hold(g_dialog.lock);
  return g_running ? g_dialog.caption : std::string(kDefaultCaption);
}

// Shows a box on the dialog's thread: directly when called there (or with
// no dialog running), else by handing it over and waiting for the answer.
BoxAnswer AskOnDialogThread(BoxRequest box) {
  if (!g_running || std::this_thread::get_id() == g_dialog.dialogThread) {
    const UiBackend& ui = g_running ? *g_dialog.ui : CurrentUi();
    return ui.box(g_running ? g_dialog.window : nullptr, box);
  }
  std::unique_lock<std::mutex> hold(g_dialog.lock);
  // One question at a time: wait for an earlier one to be taken.
  g_dialog.answered.wait(hold, [] { return !g_dialog.request && !g_dialog.answer; });
  g_dialog.request = std::move(box);
  g_dialog.answered.wait(hold, [] { return g_dialog.answer.has_value(); });
  const BoxAnswer a = *g_dialog.answer;
  g_dialog.answer.reset();
  g_dialog.answered.notify_all();
  return a;
}

// On the dialog's thread: shows a box another thread handed over.
void ServeQuestion() {
  std::optional<BoxRequest> box;
  {
    std::lock_guard<std::mutex> hold(g_dialog.lock);
    if (!g_dialog.request || g_dialog.answer) return;
    box = std::move(g_dialog.request);
    g_dialog.request.reset();
  }
  const BoxAnswer a = g_dialog.ui->box(g_dialog.window, *box);
  std::lock_guard<std::mutex> hold(g_dialog.lock);
  g_dialog.answer = a;
  g_dialog.answered.notify_all();
}

QelDialogFilter Filter() {
  std::lock_guard<std::mutex> hold(g_dialog.lock);
  return g_dialog.filter;
}

bool Filtered(uint32_t event, int32_t detail) {
  const QelDialogFilter f = Filter();
  return f != nullptr && f(event, detail) != 0;
}

int32_t Command(int32_t id) { return g_dialog.command != nullptr ? g_dialog.command(id) : 0; }

// The dialog's reaction to the worker's return, once.
bool OnFinished() {
  if (Filtered(QEL_DIALOG_EVENT_FINISHED, 0)) return false;
  int32_t result;
  {
    std::lock_guard<std::mutex> hold(g_dialog.lock);
    result = g_dialog.result;
  }
  if (result != 0) g_dialog.closeWhenDone = true;
  if (g_dialog.closeWhenDone) return true;
  // The work ended without success: the button becomes Done and the window
  // stays for the user to read.
  g_dialog.view.button = "&Done";
  g_dialog.view.title = g_dialog.caption + " - Done!";
  g_dialog.ui->update(g_dialog.window, g_dialog.view);
  g_dialog.ui->raise(g_dialog.window);
  // With nobody to press Done (no terminal, a hidden window) it ends here.
  return !g_dialog.ui->interactive(g_dialog.window);
}

// Runs the dialog until it ends.
void RunLoop() {
  bool finishedSeen = false;
  Clock::time_point nextTick = Clock::now();
  QelDialogTimer tickingTimer = nullptr;
  for (;;) {
    ServeQuestion();
    if (!finishedSeen && g_dialog.finished.load(std::memory_order_acquire)) {
      finishedSeen = true;
      if (OnFinished()) return;
    }
    QelDialogTimer timer;
    uint32_t period;
    {
      std::lock_guard<std::mutex> hold(g_dialog.lock);
      timer = g_dialog.timer;
      period = g_dialog.timerMs;
    }
    if (timer != tickingTimer) {
      tickingTimer = timer;
      nextTick = Clock::now() + std::chrono::milliseconds(period);
    }
    if (timer != nullptr && Clock::now() >= nextTick) {
      nextTick = Clock::now() + std::chrono::milliseconds(period);
      if (!Filtered(QEL_DIALOG_EVENT_TIMER, 0)) timer();
    }
    const UiEvent e = g_dialog.ui->poll(g_dialog.window, kPollMs);
    const bool done = g_dialog.finished.load(std::memory_order_acquire) && finishedSeen;
    switch (e) {
      case UiEvent::Close:
        if (Filtered(QEL_DIALOG_EVENT_CLOSE, 0)) break;
        if (done) return;
        Command(kCancelCommand);
        break;
      case UiEvent::EndSession:
        if (Filtered(QEL_DIALOG_EVENT_END_SESSION, 0)) break;
        if (done || Command(kCancelCommand) == 0) return;
        break;
      case UiEvent::Button:
        if (Filtered(QEL_DIALOG_EVENT_COMMAND, kCancelCommand)) break;
        if (Command(kCancelCommand) == 0) return;
        break;
      default: break;
    }
  }
}

}  // namespace
}  // namespace zelk::status

using namespace zelk::status;

int32_t QelDialogInit(void* instance, QelOwnerWindow* owner, void* user, int32_t show_command,
                      int32_t close_when_done, QelDialogWorker worker, QelDialogCommand command) {
  bool expected = false;
  if (worker == nullptr || !g_running.compare_exchange_strong(expected, true)) return 0;
  {
    std::lock_guard<std::mutex> hold(g_dialog.lock);
    g_dialog.ui = &CurrentUi();
    g_dialog.owner = owner;
    g_dialog.caption = instance != nullptr ? static_cast<const char*>(instance) : kDefaultCaption;
    g_dialog.dialogThread = std::this_thread::get_id();
    g_dialog.command = command;
    g_dialog.closeWhenDone = close_when_done != 0;
    g_dialog.view = WindowView{g_dialog.caption, "", "", "&Cancel"};
    g_dialog.request.reset();
    g_dialog.answer.reset();
    g_dialog.result = 0;
    g_dialog.finished = false;
    g_dialog.timer = nullptr;
    g_dialog.timerMs = 0;
  }
  g_dialog.window = g_dialog.ui->open(WindowKind::Dialog, g_dialog.view);
  if (g_dialog.window == nullptr) {
    g_running = false;
    BoxRequest box;
    box.text = "Couldn't create window.";
    box.caption = g_dialog.caption;
    box.icon = BoxIcon::Error;
    g_dialog.ui->box(nullptr, box);
    return 0;
  }
  if (show_command != 0) {
    g_dialog.ui->show(g_dialog.window, true);
    g_dialog.ui->raise(g_dialog.window);
  }
  std::thread work([worker, user] {
    const int32_t result = worker(user);
    {
      std::lock_guard<std::mutex> hold(g_dialog.lock);
      g_dialog.result = result;
    }
    g_dialog.finished.store(true, std::memory_order_release);
  });
  RunLoop();
  // The dialog may end before the work does (a command callback agreed to
  // close it): the result is the worker's, so wait for it, still answering
  // its questions (with nobody left to ask, they take their defaults).
  g_dialog.ui->destroy(g_dialog.window);
  g_dialog.window = nullptr;
  while (!g_dialog.finished.load(std::memory_order_acquire)) {
    {
      std::unique_lock<std::mutex> hold(g_dialog.lock);
      if (g_dialog.request && !g_dialog.answer) {
        g_dialog.answer = BoxDefaultAnswer(*g_dialog.request);
        g_dialog.request.reset();
        g_dialog.answered.notify_all();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  work.join();
  int32_t result;
  {
    std::lock_guard<std::mutex> hold(g_dialog.lock);
    result = g_dialog.result;
    g_dialog.timer = nullptr;
    g_dialog.timerMs = 0;
  }
  g_running = false;
  return result;
}

namespace {

// The default button index of QelDialogAsk and QelDialogMessage.
uint32_t DefaultButton(uint32_t style) {
  switch (style & 31) {
    case 0: return 1;
    case 2: return 2;
    default: return 0;
  }
}

}  // namespace

int32_t QelDialogAsk(const char* text, uint32_t style) {
  BoxRequest box;
  box.text = text != nullptr ? text : "";
  box.caption = Caption();
  box.icon = BoxIcon::Question;
  box.buttons = style >= 32 && style < 64 ? BoxButtons::YesNoCancel : BoxButtons::YesNo;
  box.defaultButton = DefaultButton(style);
  switch (AskOnDialogThread(std::move(box))) {
    case BoxAnswer::Yes: return 1;
    case BoxAnswer::No: return 0;
    default: return 2;
  }
}

int32_t QelDialogMessage(const char* text, uint32_t style) {
  BoxRequest box;
  box.text = text != nullptr ? text : "";
  box.caption = Caption();
  box.icon = BoxIcon::Information;
  box.buttons = style >= 32 && style < 64 ? BoxButtons::OkCancel : BoxButtons::Ok;
  box.defaultButton = (style & 31) == 2 ? 1 : 0;
  return AskOnDialogThread(std::move(box)) == BoxAnswer::Ok ? 0 : 2;
}

QelDialogFilter QelDialogSetFilter(QelDialogFilter filter) {
  std::lock_guard<std::mutex> hold(g_dialog.lock);
  const QelDialogFilter previous = g_dialog.filter;
  g_dialog.filter = filter;
  return previous;
}

int32_t QelDialogSetTimer(QelDialogTimer callback, uint32_t milliseconds) {
  if (!g_running) return 0;
  std::lock_guard<std::mutex> hold(g_dialog.lock);
  g_dialog.timer = milliseconds != 0 ? callback : nullptr;
  g_dialog.timerMs = milliseconds;
  return g_dialog.timer != nullptr ? 1 : 0;
}
