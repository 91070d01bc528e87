// The window back-end: an SDL2 window drawn in software with the built-in
// font, and SDL message boxes. All calls run on the thread that opened the
// windows (the caller's; the dialog runner keeps its worker off SDL).

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "qelutil/status/ui_backend.h"
#include "qelutil/status/window_paint.h"

namespace zelk::status {
namespace {

// The per-window state. pixels holds layout.width × layout.height ARGB pixels, and Present
// repaints all of them.
struct SdlWindow {
  SDL_Window* window = nullptr;
  Uint32 id = 0;
  WindowView view;
  WindowLayout layout;
  std::vector<uint32_t> pixels;
  // Drain sorts each SDL event into its own window's queue here, so a poll for one window never
  // drops another window's events.
  std::deque<UiEvent> pending;  // events already taken from SDL's queue
  bool shown = false;
  // Set on a left-button press, so that a click counts only when both the press and the release
  // land inside the button.
  bool pressInButton = false;
};

// Every open window by SDL id, so that events for one are never lost while
// another polls.
std::map<Uint32, SdlWindow*>& OpenWindows() {
  static std::map<Uint32, SdlWindow*> windows;
  return windows;
}

SdlWindow* As(UiWindow* w) { return reinterpret_cast<SdlWindow*>(w); }

bool StartVideo() {
  // When video is already initialised, SDL_InitSubSystem only adds a reference, which Destroy's
  // SDL_QuitSubSystem later releases. The hint is set only on the first start.
  if (SDL_WasInit(SDL_INIT_VIDEO) != 0) return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  // Closing the progress window is a question to the user, not a quit.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

// Paints the whole view into pixels, wraps them in a surface without copying, and blits it onto
// the window. If either surface cannot be had, the frame is skipped.
void Present(SdlWindow* w) {
  PaintWindow(w->view, w->layout, w->pixels.data(), w->layout.width);
  SDL_Surface* target = SDL_GetWindowSurface(w->window);
  if (target == nullptr) return;
  SDL_Surface* picture = SDL_CreateRGBSurfaceWithFormatFrom(
      w->pixels.data(), static_cast<int>(w->layout.width), static_cast<int>(w->layout.height), 32,
      static_cast<int>(w->layout.width * 4), SDL_PIXELFORMAT_ARGB8888);
  if (picture == nullptr) return;
  SDL_BlitSurface(picture, nullptr, target, nullptr);
  SDL_FreeSurface(picture);
  SDL_UpdateWindowSurface(w->window);
}

// Events for an id that is not in the map, such as an already destroyed window, are dropped.
void Queue(Uint32 windowId, UiEvent e) {
  auto it = OpenWindows().find(windowId);
  if (it != OpenWindows().end()) it->second->pending.push_back(e);
}

// Moves SDL's events into the windows' own queues.
void Drain() {
  SDL_Event e;
  while (SDL_PollEvent(&e) != 0) {
    switch (e.type) {
      case SDL_QUIT:
        // SIGINT or the desktop ending the session: every window hears it.
        for (auto& [id, w] : OpenWindows()) w->pending.push_back(UiEvent::EndSession);
        break;
      case SDL_WINDOWEVENT: {
        auto it = OpenWindows().find(e.window.windowID);
        if (it == OpenWindows().end()) break;
        switch (e.window.event) {
          case SDL_WINDOWEVENT_CLOSE: it->second->pending.push_back(UiEvent::Close); break;
          case SDL_WINDOWEVENT_MINIMIZED: it->second->pending.push_back(UiEvent::Minimised); break;
          case SDL_WINDOWEVENT_RESTORED: it->second->pending.push_back(UiEvent::Restored); break;
          // Exposure is handled by redrawing on the spot; it is never reported as an event.
          case SDL_WINDOWEVENT_EXPOSED: Present(it->second); break;
          default: break;
        }
        break;
      }
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        auto it = OpenWindows().find(e.button.windowID);
        // Only the left button counts; other buttons and clicks on unknown windows are ignored.
        if (it == OpenWindows().end() || e.button.button != SDL_BUTTON_LEFT) break;
        SdlWindow* w = it->second;
        const bool inside = w->layout.InButton(e.button.x, e.button.y);
        if (e.type == SDL_MOUSEBUTTONDOWN) {
          w->pressInButton = inside;
        } else {
          if (inside && w->pressInButton) w->pending.push_back(UiEvent::Button);
          w->pressInButton = false;
        }
        break;
      }
      case SDL_KEYDOWN: {
        // The focus stays on the button: Enter, Space and Escape press it.
        const SDL_Keycode k = e.key.keysym.sym;
        // Key repeats are ignored, so holding Enter presses the button only once.
        if (e.key.repeat == 0 && (k == SDLK_RETURN || k == SDLK_KP_ENTER || k == SDLK_SPACE || k == SDLK_ESCAPE))
          Queue(e.key.windowID, UiEvent::Button);
        break;
      }
      default: break;
    }
  }
}

UiWindow* Open(WindowKind, const WindowView& view) {
  if (!StartVideo()) return nullptr;
  auto* w = new SdlWindow;
  w->view = view;
  // The buffer is sized from the layout and filled with the background before the first paint.
  w->pixels.assign(size_t{w->layout.width} * w->layout.height, kWindowBackground);
  w->window = SDL_CreateWindow(view.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                               static_cast<int>(w->layout.width), static_cast<int>(w->layout.height),
                               SDL_WINDOW_HIDDEN);
  if (w->window == nullptr) {
    delete w;
    // Releases the video reference that StartVideo took, so a failed open leaves the count
    // balanced.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return nullptr;
  }
  w->id = SDL_GetWindowID(w->window);
  // Registered so that Drain can route this window's events.
  OpenWindows()[w->id] = w;
  return reinterpret_cast<UiWindow*>(w);
}

void Show(UiWindow* window, bool visible) {
  SdlWindow* w = As(window);
  w->shown = visible;
  if (visible) {
    SDL_ShowWindow(w->window);
    Present(w);
  } else {
    SDL_HideWindow(w->window);
  }
}

void Update(UiWindow* window, const WindowView& view) {
  SdlWindow* w = As(window);
  if (view.title != w->view.title) SDL_SetWindowTitle(w->window, view.title.c_str());
  w->view = view;
  if (w->shown) Present(w);
}

UiEvent Poll(UiWindow* window, uint32_t waitMs) {
  SdlWindow* w = As(window);
  Drain();
  // Waits only when nothing is pending. A null event makes SDL_WaitEventTimeout leave the event
  // queued for the second Drain, so poll(w, 50) with nothing to do sleeps up to 50 ms.
  if (w->pending.empty() && waitMs > 0) {
    SDL_WaitEventTimeout(nullptr, static_cast<int>(waitMs));
    Drain();
  }
  if (w->pending.empty()) return UiEvent::None;
  const UiEvent e = w->pending.front();
  w->pending.pop_front();
  return e;
}

// Only the shown flag counts, so a minimised window still reports itself as answerable.
bool Interactive(UiWindow* window) { return As(window)->shown; }

void Raise(UiWindow* window) {
  SdlWindow* w = As(window);
  if (w->shown) SDL_RaiseWindow(w->window);
}

void* Handle(UiWindow* window) { return As(window)->window; }

void Destroy(UiWindow* window) {
  SdlWindow* w = As(window);
  // Removed from the map before SDL destroys the window, so Drain stops routing events to it. The
  // final SDL_QuitSubSystem releases the reference taken in Open.
  OpenWindows().erase(w->id);
  SDL_DestroyWindow(w->window);
  delete w;
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

BoxAnswer Box(UiWindow* owner, const BoxRequest& box) {
  const BoxAnswer fallback = BoxDefaultAnswer(box);
  // Scripts and tests never wait on a box.
  if (std::getenv("ZELK_NO_BOXES") != nullptr) return fallback;
  const uint32_t count = BoxButtonCount(box.buttons);
  std::vector<SDL_MessageBoxButtonData> buttons(count);
  // Indexed by BoxAnswer's numeric value, so this order must follow the enum: Ok, Cancel, Yes, No.
  static const char* const kNames[] = {"OK", "Cancel", "Yes", "No"};
  for (uint32_t i = 0; i < count; ++i) {
    const BoxAnswer a = BoxButtonAnswer(box.buttons, i);
    buttons[i].buttonid = static_cast<int>(i);
    buttons[i].text = kNames[static_cast<int>(a)];
    buttons[i].flags = 0;
    // Uses the same out-of-range rule as BoxDefaultAnswer: an index past the last button selects
    // the first.
    if (i == (box.defaultButton < count ? box.defaultButton : 0)) buttons[i].flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
    // Escape picks Cancel where there is one, No in a YesNo box, or the only OK button. In a
    // YesNoCancel box it gives Cancel.
    if (a == BoxAnswer::Cancel || (a == BoxAnswer::No && box.buttons == BoxButtons::YesNo) ||
        (a == BoxAnswer::Ok && box.buttons == BoxButtons::Ok))
      buttons[i].flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
  }
  SDL_MessageBoxData data = {};
  // Questions have no SDL flag of their own and show with the information icon.
  data.flags = box.icon == BoxIcon::Error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_INFORMATION;
  data.window = owner != nullptr ? As(owner)->window : nullptr;
  data.title = box.caption.c_str();
  data.message = box.text.c_str();
  data.numbuttons = static_cast<int>(count);
  data.buttons = buttons.data();
  int pressed = -1;
  // A failed call, or a pressed id outside 0 to count-1, gives the default answer.
  if (SDL_ShowMessageBox(&data, &pressed) != 0 || pressed < 0 || pressed >= static_cast<int>(count)) return fallback;
  return BoxButtonAnswer(box.buttons, static_cast<uint32_t>(pressed));
}

void Summary(UiWindow*, std::string_view text, bool hasOwner) {
  // Without an owner window the summary would go nowhere: print it.
  if (hasOwner) return;
  std::fprintf(stderr, "%s\n", WithoutCarriageReturns(text).c_str());
}

}  // namespace

// The name "window" is what StatusSelectBackend matches to pick this back-end.
const UiBackend kSdlUi = {"window", "an SDL2 window with the two text lines and the button",
                          Open, Show, Update, Poll, Interactive, Raise, Handle, Destroy, Box, Summary};

}  // namespace zelk::status
