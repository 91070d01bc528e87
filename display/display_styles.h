#pragma once
// The blit styles as a table of drivers, walked in style order by the open,
// and the state the styles share for one window: the error text, the
// renderer kept for the window and the display-mode change.

#include <cstdint>

#include "display/display_buffer.h"

namespace zelk::display {

// One blit style. `open` creates the style's surface for a buffer whose
// window, width and height are set, and fills flags (format code,
// BufferNoBlit), rows, supportedStretch and the isOverlay/isOffscreen
// marks; it may set the error text and returns false when the style cannot
// be used here (the next one is tried). `close` undoes a successful open.
struct DisplayStyleOps {
  uint32_t number;
  const char* name;         // shown in the summary
  const char* description;  // what the style does on SDL2
  bool (*open)(DisplayBuffer* buffer, uint32_t requestedStretch);
  void (*close)(DisplayBuffer* buffer);
  bool (*lock)(DisplayBuffer* buffer);
  void (*unlock)(DisplayBuffer* buffer);
  bool (*blit)(DisplayBuffer* buffer, const SDL_Rect* rects, int count);
};

// Indexed by style number; entry 0 is empty (automatic opens style 2).
extern const DisplayStyleOps* const kDisplayStyles[StyleCount];
extern const DisplayStyleOps kPrimarySurfaceStyle;
extern const DisplayStyleOps kSoftwareSurfaceStyle;
extern const DisplayStyleOps kTextureStyles[8];  // styles 3-10

// ---- Shared state -----------------------------------------------------------

void SetError(const char* text);

// The renderer a texture style asks for.
enum class RendererKind { Accelerated, Any, Software };
// Takes a use of the window's renderer of the given kind, creating it when
// there is none (an idle renderer of another kind is replaced). Fails while
// the window surface is in use or another kind is in use. Returns nullptr
// on failure.
SDL_Renderer* AcquireRenderer(SDL_Window* window, RendererKind kind);
void ReleaseRenderer();
// Takes a use of the window surface (styles 1 and 2). Fails while a
// renderer is in use; an idle renderer is destroyed first.
bool AcquireWindowSurface(SDL_Window* window);
void ReleaseWindowSurface();

// Applies the pending display-mode request to the window (or takes another
// use of the change already made). Returns true when the buffer now holds a
// use of a display-mode change.
bool ChangeDisplayMode(SDL_Window* window);
// Drops one use; the last one brings the desktop mode back.
void RestoreDisplayMode();

// Screen size and depth (bits per pixel counted as bytes x 8 from 2 bytes
// up) of the window's display.
void ReadScreen(SDL_Window* window, int* width, int* height, int* bits);
int DepthOfFormat(uint32_t sdlFormat);

}  // namespace zelk::display
