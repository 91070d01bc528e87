/*
 * A back-end for tests that shows nothing and records every call in the NullUiScript returned by
 * NullUi. Poll hands out the queued events first, then whatever the script's user callback
 * returns, and otherwise None. Box records each request and gives the queued answers, then the
 * default. Open allocates a small record whose address serves as the window and its handle, and
 * Destroy frees it.
 */
#include <chrono>
#include <thread>

#include "qelutil/status/ui_null.h"

namespace zelk::status {

NullUiScript& NullUi() {
  static NullUiScript script;
  return script;
}

namespace {

// The one window record the null back-end hands out; only its address
// matters.
struct NullWindow {
  WindowKind kind;
};

UiWindow* Open(WindowKind kind, const WindowView& view) {
  NullUiScript& s = NullUi();
  // A scripted failure returns before anything is counted or recorded.
  if (s.failOpen) return nullptr;
  ++s.opened;
  s.visible = false;
  s.views.push_back(view);
  return reinterpret_cast<UiWindow*>(new NullWindow{kind});
}

void Show(UiWindow*, bool visible) { NullUi().visible = visible; }
void Update(UiWindow*, const WindowView& view) { NullUi().views.push_back(view); }

UiEvent Poll(UiWindow*, uint32_t waitMs) {
  NullUiScript& s = NullUi();
  if (s.events.empty() && s.user) {
    // The user callback is asked only when the queue is empty. It sees the last recorded view,
    // which is the latest open or update of any window.
    const UiEvent e = s.user(s.views.back());
    if (e != UiEvent::None) return e;
  }
  if (s.events.empty()) {
    // Nothing scripted: let a running worker get on (a dialog polls in a loop).
    if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return UiEvent::None;
  }
  const UiEvent e = s.events.front();
  s.events.pop_front();
  return e;
}

// A window counts as answerable only when it is shown and the script allows answers.
bool Interactive(UiWindow*) { return NullUi().visible && NullUi().interactive; }
void Raise(UiWindow*) { ++NullUi().raised; }
void* Handle(UiWindow* window) { return window; }

void Destroy(UiWindow* window) {
  ++NullUi().destroyed;
  NullUi().visible = false;
  delete reinterpret_cast<NullWindow*>(window);
}

BoxAnswer Box(UiWindow*, const BoxRequest& box) {
  NullUiScript& s = NullUi();
  s.boxes.push_back(box);
  // The request is recorded before it is answered, so tests see every box, including ones that got
  // the default.
  if (s.answers.empty()) return BoxDefaultAnswer(box);
  const BoxAnswer a = s.answers.front();
  s.answers.pop_front();
  return a;
}

void Summary(UiWindow*, std::string_view text, bool) { NullUi().summaries.emplace_back(text); }

}  // namespace

const UiBackend kNullUi = {"null", "shows nothing, takes scripted or default answers",
                           Open, Show, Update, Poll, Interactive, Raise, Handle, Destroy, Box, Summary};

}  // namespace zelk::status
