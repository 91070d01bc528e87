// State shared by the buffers of the player's window: the error text of the
// last open, the one renderer a window can carry, the use count of the
// window surface and the display-mode change. Owned by the player's thread.

#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "display/display_styles.h"

namespace zelk::display {
namespace {

struct SharedState {
  char error[256];
  SDL_Window* rendererWindow;
  SDL_Renderer* renderer;
  bool rendererAccelerated;
  int rendererUses;
  int surfaceUses;
  // The pending request from DisplayRequestMode.
  bool requested;
  uint32_t requestWidth, requestHeight, requestDepth;
  // The change made for full-screen play.
  SDL_Window* modeWindow;
  int modeUses;
};

SharedState state;

void DestroyRenderer() {
  if (state.renderer) SDL_DestroyRenderer(state.renderer);
  state.renderer = nullptr;
  state.rendererWindow = nullptr;
  state.rendererUses = 0;
}

}  // namespace

void SetError(const char* text) { std::snprintf(state.error, sizeof state.error, "%s", text); }

SDL_Renderer* AcquireRenderer(SDL_Window* window, RendererKind kind) {
  if (state.surfaceUses > 0) return nullptr;
  if (state.renderer && state.rendererWindow != window) {
    if (state.rendererUses > 0) return nullptr;
    DestroyRenderer();
  }
  if (state.renderer) {
    // An idle renderer of the wrong kind makes way for the one asked for.
    bool fits = kind == RendererKind::Any || (kind == RendererKind::Accelerated) == state.rendererAccelerated;
    if (!fits) {
      if (state.rendererUses > 0) return nullptr;
      DestroyRenderer();
    }
  }
  if (!state.renderer) {
    // The renderer replaces whatever drew on the window; a renderer of
    // someone else's cannot be shared safely.
    if (SDL_GetRenderer(window)) return nullptr;
    uint32_t flags = kind == RendererKind::Accelerated ? uint32_t(SDL_RENDERER_ACCELERATED)
                     : kind == RendererKind::Software  ? uint32_t(SDL_RENDERER_SOFTWARE)
                                                       : 0u;
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, flags);
    if (!renderer) return nullptr;
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(renderer, &info) != 0) {
      SDL_DestroyRenderer(renderer);
      return nullptr;
    }
    bool accelerated = (info.flags & SDL_RENDERER_ACCELERATED) != 0 && (info.flags & SDL_RENDERER_SOFTWARE) == 0;
    if ((kind == RendererKind::Accelerated && !accelerated) || (kind == RendererKind::Software && accelerated)) {
      SDL_DestroyRenderer(renderer);
      return nullptr;
    }
    state.renderer = renderer;
    state.rendererWindow = window;
    state.rendererAccelerated = accelerated;
    state.rendererUses = 0;
  }
  ++state.rendererUses;
  return state.renderer;
}

void ReleaseRenderer() {
  if (state.rendererUses > 0 && --state.rendererUses == 0) DestroyRenderer();
}

bool AcquireWindowSurface(SDL_Window* window) {
  if (state.renderer) {
    if (state.rendererUses > 0) return false;
    DestroyRenderer();
  }
  if (SDL_GetRenderer(window)) return false;
  if (!SDL_GetWindowSurface(window)) return false;
  ++state.surfaceUses;
  return true;
}

void ReleaseWindowSurface() {
  if (state.surfaceUses > 0) --state.surfaceUses;
}

int DepthOfFormat(uint32_t sdlFormat) {
  int bytes = SDL_BYTESPERPIXEL(sdlFormat);
  if (SDL_ISPIXELFORMAT_FOURCC(sdlFormat)) return 0;
  return bytes >= 2 ? bytes * 8 : int(SDL_BITSPERPIXEL(sdlFormat));
}

void ReadScreen(SDL_Window* window, int* width, int* height, int* bits) {
  *width = *height = *bits = 0;
  int display = window ? SDL_GetWindowDisplayIndex(window) : 0;
  SDL_DisplayMode mode;
  if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0) return;
  *width = mode.w;
  *height = mode.h;
  *bits = DepthOfFormat(mode.format);
}

bool ChangeDisplayMode(SDL_Window* window) {
  bool requested = state.requested;
  state.requested = false;
  if (!window) return false;
  if (state.modeUses > 0) {
    // A change made for an earlier buffer stays while this one plays.
    if (state.modeWindow != window) return false;
    ++state.modeUses;
    return true;
  }
  if (!requested) return false;
  int display = SDL_GetWindowDisplayIndex(window);
  SDL_DisplayMode desktop;
  if (display < 0 || SDL_GetDesktopDisplayMode(display, &desktop) != 0) return false;
  int width = state.requestWidth ? int(state.requestWidth) : desktop.w;
  int height = state.requestHeight ? int(state.requestHeight) : desktop.h;

  int candidates[3] = {0, 0, 0};
  switch (state.requestDepth) {
    case 16: case 24: case 32: case 8: candidates[0] = int(state.requestDepth); break;
    case 1: candidates[0] = 16, candidates[1] = 32, candidates[2] = 24; break;
    case 2: candidates[0] = 32, candidates[1] = 24, candidates[2] = 16; break;
    case 3: candidates[0] = 32, candidates[1] = 24; break;
    default: break;
  }

  bool changed = false;
  for (int depth : candidates) {
    if (depth == 0 || changed) break;
    int count = SDL_GetNumDisplayModes(display);
    for (int i = 0; i < count && !changed; ++i) {
      SDL_DisplayMode mode;
      if (SDL_GetDisplayMode(display, i, &mode) != 0) continue;
      if (mode.w != width || mode.h != height || DepthOfFormat(mode.format) != depth) continue;
      if (SDL_SetWindowDisplayMode(window, &mode) != 0) continue;
      if (SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN) != 0) continue;
      SDL_DisplayMode now;
      // Only a mode of the candidate's depth counts; anything else is undone
      // before the next candidate.
      if (SDL_GetCurrentDisplayMode(display, &now) == 0 && DepthOfFormat(now.format) == depth)
        changed = true;
      else
        SDL_SetWindowFullscreen(window, 0);
    }
  }
  if (!changed) {
    // No listed mode fits: set the size alone, at whatever depth comes.
    SDL_DisplayMode mode = {};
    mode.w = width;
    mode.h = height;
    changed = SDL_SetWindowDisplayMode(window, &mode) == 0 &&
              SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN) == 0;
  }
  if (!changed) return false;
  state.modeWindow = window;
  state.modeUses = 1;
  return true;
}

void RestoreDisplayMode() {
  if (state.modeUses > 0 && --state.modeUses == 0) {
    // Leaving full screen brings the desktop mode back.
    SDL_SetWindowFullscreen(state.modeWindow, 0);
    state.modeWindow = nullptr;
  }
}

}  // namespace zelk::display

namespace zelk {

void DisplayRequestMode(uint32_t width, uint32_t height, uint32_t depth) {
  display::state.requested = true;
  display::state.requestWidth = width;
  display::state.requestHeight = height;
  display::state.requestDepth = depth;
}

const char* DisplayErrorText() { return display::state.error; }

}  // namespace zelk
