// The user-interface back-ends behind the progress window and the dialog
// runner: one table of operations each for the terminal, an SDL2 window and
// a null back-end for tests. The Status and QelDialog code decides every
// text, answer and state change; a back-end only shows a window's view,
// reports what the user did and shows message boxes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::status {

// What a window shows: its title, the status line, the second text line
// and the button's label ("&Cancel" or "&Done"; '&' marks the access key).
struct WindowView {
  std::string title;
  std::string line;
  std::string caption;
  std::string button;
};

enum class WindowKind { Progress, Dialog };

enum class UiEvent {
  None,
  Button,      // the window's button (or its key) was pressed
  Close,       // the window's close control
  EndSession,  // the session ends: SIGINT, the desktop's quit
  Minimised,
  Restored,
};

enum class BoxIcon { Question, Information, Error };
enum class BoxButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class BoxAnswer { Ok, Cancel, Yes, No };

struct BoxRequest {
  std::string text;
  std::string caption;
  BoxIcon icon = BoxIcon::Information;
  BoxButtons buttons = BoxButtons::Ok;
  uint32_t defaultButton = 0;  // index into the buttons, in their order
};

// The answers of a box's buttons, in order, and how many there are.
uint32_t BoxButtonCount(BoxButtons buttons);
BoxAnswer BoxButtonAnswer(BoxButtons buttons, uint32_t index);
// The default button's answer (the first button when the index is too big).
BoxAnswer BoxDefaultAnswer(const BoxRequest& box);

// One line typed at the terminal as the answer to a box: blanks around it
// are ignored, an empty line is the default, otherwise the first letter of
// a button's name (y, n, c, o) or the whole name, in any case. nullopt for
// anything else (the question is asked again).
std::optional<BoxAnswer> ParseBoxAnswer(std::string_view line, const BoxRequest& box);

// `text` with its carriage returns dropped (the summary's "\r\n" printed).
std::string WithoutCarriageReturns(std::string_view text);

struct UiWindow;  // a back-end's own record of one window

struct UiBackend {
  const char* name;
  const char* description;
  // Creates a window, hidden until Show. nullptr on failure.
  UiWindow* (*open)(WindowKind kind, const WindowView& view);
  void (*show)(UiWindow* window, bool visible);
  // Redraws the window with a changed view.
  void (*update)(UiWindow* window, const WindowView& view);
  // The next thing the user did, waiting up to waitMs for it.
  UiEvent (*poll)(UiWindow* window, uint32_t waitMs);
  // Whether the window is shown and someone can answer it.
  bool (*interactive)(UiWindow* window);
  // Brings the window to the front with the focus on its button.
  void (*raise)(UiWindow* window);
  // A handle the caller can keep as the window (SDL_Window* for SDL).
  void* (*handle)(UiWindow* window);
  void (*destroy)(UiWindow* window);
  // A modal box over `owner` (may be nullptr); the default answer when
  // nobody can answer.
  BoxAnswer (*box)(UiWindow* owner, const BoxRequest& box);
  // The progress window's closing summary, for a back-end that shows it
  // itself (the terminal prints it); `window` may be nullptr. `hasOwner`:
  // the owner window got it.
  void (*summary)(UiWindow* window, std::string_view text, bool hasOwner);
};

extern const UiBackend kTerminalUi;
extern const UiBackend kSdlUi;
extern const UiBackend kNullUi;

// The back-end chosen with StatusSelectBackend (the terminal by default).
const UiBackend& CurrentUi();

}  // namespace zelk::status
