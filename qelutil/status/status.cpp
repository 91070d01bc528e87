// The progress window: one process-wide window driven by the caller's loop.
// Every text, answer and state change is decided here; the back-end only
// shows the view and reports the user's input.

#include <cstring>
#include <string>

#include "qelutil/status/ui_backend.h"
#include "zelk/qelutil_status.h"

namespace zelk::status {
namespace {

// The back-end that the next StatusOpen pins for its window; StatusSelectBackend replaces it, but
// a window that is already open keeps the one stored in g_status.ui.
const UiBackend* g_ui = &kTerminalUi;

// Limit applies this to the title, the caption and every status line, so a 2000-byte text keeps
// only its first 1023 bytes.
constexpr size_t kMaxStatusLine = 1023;  // 1024 with the terminator
// The tag sent with the closing summary to the owner's copy_data.
constexpr uint32_t kSummaryTag = 0x1234;
// The value passed to the owner's notify each time the window comes back from being minimised.
constexpr uint32_t kRestoredNotice = 0x900;

// The state of the single progress window. StatusInit sets the first three fields, StatusOpen
// resets the cancel and quit state, and DestroyWindow clears the window and its flags.
struct ProgressWindow {
  void* instance = nullptr;
  QelOwnerWindow* owner = nullptr;
  bool noWait = false;

  const UiBackend* ui = nullptr;  // the back-end the window was opened with
  UiWindow* window = nullptr;
  WindowView view;
  bool shown = false;
  bool minimised = false;
  bool quit = false;  // the user closed the window and it is gone
  uint32_t presses = 0;
  // Once set, StatusDoCancel returns 1 without asking again. StatusClose also sets it while it
  // waits for Done.
  bool cancelled = false;
  StatusCancelCallback cancel = nullptr;
};

ProgressWindow g_status;

std::string Limit(const char* text) {
  std::string s = text != nullptr ? text : "";
  if (s.size() > kMaxStatusLine) s.resize(kMaxStatusLine);
  return s;
}

void Redraw() {
  if (g_status.window != nullptr) g_status.ui->update(g_status.window, g_status.view);
}

// A box is placed over the window and StatusGetHWND returns its handle only when this holds: the
// window exists, a first StatusSet has shown it, and it is not minimised.
bool Visible() { return g_status.window != nullptr && g_status.shown && !g_status.minimised; }

// The window a box belongs to: the progress window while it is shown.
UiWindow* BoxOwner() { return Visible() ? g_status.window : nullptr; }

// Does nothing without a window. It clears shown and minimised, so the next window starts hidden
// and not minimised.
void DestroyWindow() {
  if (g_status.window == nullptr) return;
  g_status.ui->destroy(g_status.window);
  g_status.window = nullptr;
  g_status.shown = false;
  g_status.minimised = false;
}

// Handles everything the user did since the last call.
void Pump() {
  // Each poll waits 0 ms, so this never blocks. The loop condition also stops it once a confirmed
  // Close has destroyed the window.
  while (g_status.window != nullptr) {
    const UiEvent e = g_status.ui->poll(g_status.window, 0);
    if (e == UiEvent::None) break;
    switch (e) {
      case UiEvent::Button:
      // A button press or the end of the session only asks about cancelling (or repeats a
      // confirmed cancel). The window stays open.
      case UiEvent::EndSession: StatusDoCancel(); break;
      case UiEvent::Close:
        // The window goes away only when the cancel is confirmed. quit then makes StatusCheck
        // return 1.
        if (StatusDoCancel()) {
          DestroyWindow();
          g_status.quit = true;
        }
        break;
      case UiEvent::Minimised: g_status.minimised = true; break;
      case UiEvent::Restored:
        g_status.minimised = false;
        if (g_status.owner != nullptr && g_status.owner->notify != nullptr)
          g_status.owner->notify(g_status.owner->user, kRestoredNotice);
        break;
      case UiEvent::None: break;
    }
  }
}

BoxAnswer ShowBox(const BoxRequest& box) {
  // A box uses the open window's back-end, or the currently selected one when no window is open,
  // so box and window always share one back-end.
  const UiBackend& ui = g_status.ui != nullptr ? *g_status.ui : *g_ui;
  return ui.box(BoxOwner(), box);
}

}  // namespace

const UiBackend& CurrentUi() { return *g_ui; }

}  // namespace zelk::status

using namespace zelk::status;

// Compares name exactly with each back-end's name ("window" when SDL is built in, "terminal",
// "null"). A null or unknown name leaves the choice unchanged and returns false.
bool StatusSelectBackend(const char* name) {
  if (name == nullptr) return false;
  for (const UiBackend* ui : {
#ifdef ZELK_HAVE_SDL_UI
           &kSdlUi,
#endif
           &kTerminalUi, &kNullUi}) {
    if (std::strcmp(name, ui->name) == 0) {
      g_ui = ui;
      return true;
    }
  }
  return false;
}

// Only records its arguments and returns instance. A nonzero no_wait stops StatusClose from ever
// waiting for Done.
void* StatusInit(void* instance, QelOwnerWindow* owner, int32_t no_wait) {
  g_status.instance = instance;
  g_status.owner = owner;
  g_status.noWait = no_wait != 0;
  return instance;
}

// Destroys any earlier window first. The new window is created hidden and appears with the first
// StatusSet. Returns 0 when the back-end's open fails.
int16_t StatusOpen(const char* title, const char* caption, StatusCancelCallback cancel) {
  DestroyWindow();
  g_status.ui = g_ui;
  g_status.view = WindowView{Limit(title), "Loading...", Limit(caption), "&Cancel"};
  g_status.presses = 0;
  g_status.cancelled = false;
  g_status.quit = false;
  g_status.cancel = cancel;
  g_status.window = g_status.ui->open(WindowKind::Progress, g_status.view);
  return g_status.window != nullptr ? 1 : 0;
}

// The window is shown lazily, on the first status text. After that, each call also handles the
// user's pending input.
void StatusSet(const char* text) {
  g_status.view.line = Limit(text);
  if (g_status.window == nullptr) return;
  Redraw();
  if (!g_status.shown) {
    g_status.shown = true;
    g_status.ui->show(g_status.window, true);
  }
  Pump();
}

int32_t StatusCheck(void) {
  Pump();
  return g_status.quit ? 1 : 0;
}

// A nonzero default_no makes No (button index 1) the default. The answer is appended to the status
// line, so "Reading" becomes "Reading No.", cut again to the limit.
bool StatusAsk(const char* question, uint8_t default_no) {
  BoxRequest box;
  box.text = question != nullptr ? question : "";
  box.caption = g_status.view.title;
  box.icon = BoxIcon::Question;
  box.buttons = BoxButtons::YesNo;
  box.defaultButton = default_no != 0 ? 1 : 0;
  const bool yes = ShowBox(box) == BoxAnswer::Yes;
  g_status.view.line = Limit((g_status.view.line + (yes ? " Yes." : " No.")).c_str());
  Redraw();
  Pump();
  return yes;
}

// The question defaults to No. Because a confirmed cancel is never asked again, the callback runs
// at most once per StatusOpen.
uint8_t StatusDoCancel(void) {
  ++g_status.presses;
  if (g_status.cancelled) return 1;
  if (StatusAsk("Do you want to cancel?", 1)) {
    g_status.cancelled = true;
    if (g_status.cancel != nullptr) g_status.cancel();
  }
  return g_status.cancelled ? 1 : 0;
}

void StatusMessage(const char* text, uint8_t error) {
  StatusMessageTitle(text, g_status.view.title.c_str(), error);
}

void StatusMessageTitle(const char* text, const char* caption, uint8_t error) {
  BoxRequest box;
  box.text = text != nullptr ? text : "";
  box.caption = caption != nullptr ? caption : "";
  box.icon = error != 0 ? BoxIcon::Error : BoxIcon::Information;
  box.buttons = BoxButtons::Ok;
  ShowBox(box);
  // Brings the progress window back to the front after the box, with the focus on its button.
  if (g_status.window != nullptr) g_status.ui->raise(g_status.window);
  Pump();
}

// Returns the back-end's handle while the window is visible, and otherwise the owner given to
// StatusInit, which may be null.
void* StatusGetHWND(void) {
  if (Visible()) return g_status.ui->handle(g_status.window);
  return g_status.owner;
}

// Returns at once only when there is no window and no pinned back-end: before any StatusOpen, or
// after an earlier StatusClose.
void StatusClose(int32_t wait) {
  if (g_status.window == nullptr && g_status.ui == nullptr) return;
  const std::string summary = g_status.view.title + " - " + g_status.view.caption + "\r\n  " + g_status.view.line;
  const bool toOwner = g_status.owner != nullptr && g_status.owner->copy_data != nullptr;
  if (toOwner) {
    void* sender = g_status.window != nullptr ? g_status.ui->handle(g_status.window) : nullptr;
    // The size includes the terminating zero; for example, a 20-character summary is sent as 21
    // bytes.
    g_status.owner->copy_data(g_status.owner->user, sender, kSummaryTag, summary.c_str(),
                              static_cast<uint32_t>(summary.size() + 1));
  }
  if (g_status.ui != nullptr) g_status.ui->summary(g_status.window, summary, toOwner);
  // Waits only when StatusInit's no_wait and this call's wait allow it, the window is visible, and
  // the back-end says someone can answer.
  if (!g_status.noWait && wait != 0 && Visible() && g_status.ui->interactive(g_status.window)) {
    g_status.view.button = "&Done";
    g_status.cancelled = true;
    Redraw();
    // Polls in 50 ms steps until the button is pressed, the window is closed or the session ends,
    // with no time limit. Minimise and restore events still update the state.
    for (;;) {
      const UiEvent e = g_status.ui->poll(g_status.window, 50);
      if (e == UiEvent::Button || e == UiEvent::Close || e == UiEvent::EndSession) break;
      if (e == UiEvent::Minimised) g_status.minimised = true;
      if (e == UiEvent::Restored) g_status.minimised = false;
    }
  }
  DestroyWindow();
  // Clearing ui makes a second StatusClose return at once.
  g_status.ui = nullptr;
}
