// Styles 3-10, drawn through the window's SDL renderer from a streaming
// texture.
//
// 3-5 ("overlays"): YV12, YUY2 or UYVY textures of an accelerated renderer.
//   Like an overlay the copy is the display: unlocking presents the image.
// 6-8 ("YUV off-screen surfaces"): the same textures on whatever renderer
//   the window gets; the blit presents them.
// 9 and 10: a texture in the window's RGB format on an accelerated (9) or
//   the software (10) renderer.
// The renderer scales to the destination size (nearest pixel), so every
// stretch kind is performed. Each present redraws the whole window: black
// around the image.

#include <SDL.h>

#include "display/display_styles.h"

namespace zelk::display {
namespace {

struct TextureStyle {
  uint32_t format;  // 0: the window's pixel format
  RendererKind renderer;
  bool overlay;
};

const TextureStyle kTextureKinds[8] = {
    {SDL_PIXELFORMAT_YV12, RendererKind::Accelerated, true}, {SDL_PIXELFORMAT_YUY2, RendererKind::Accelerated, true},
    {SDL_PIXELFORMAT_UYVY, RendererKind::Accelerated, true}, {SDL_PIXELFORMAT_YV12, RendererKind::Any, false},
    {SDL_PIXELFORMAT_YUY2, RendererKind::Any, false},        {SDL_PIXELFORMAT_UYVY, RendererKind::Any, false},
    {0, RendererKind::Accelerated, false},                   {0, RendererKind::Software, false},
};

const TextureStyle& KindOf(const DisplayBuffer* b) { return kTextureKinds[b->style - StyleYV12Overlay]; }

bool TextureOpen(DisplayBuffer* b, uint32_t) {
  const TextureStyle& kind = KindOf(b);
  if (b->width == 0 || b->height == 0 || b->width > 16384 || b->height > 16384) return false;
  uint32_t format = kind.format ? kind.format : SDL_GetWindowPixelFormat(b->window);
  int code = DisplayFormatCode(format);
  if (code <= 0) {
    // An 8-bit screen simply has no such style; other formats are named.
    if (code < 0) SetError("Video mode not supported.");
    return false;
  }
  SDL_Renderer* renderer = AcquireRenderer(b->window, kind.renderer);
  if (!renderer) return false;
  // YUV textures are made an even number of pixels wide and high, so the
  // chroma planes lie where the frame copy puts them (after pitch x rows,
  // then rows / 2 rows of pitch / 2 bytes).
  bool yuv = code >= 13;
  uint32_t textureWidth = yuv ? (b->width + 1) & ~1u : b->width;
  uint32_t textureHeight = yuv ? (b->height + 1) & ~1u : b->height;
  SDL_Texture* texture =
      SDL_CreateTexture(renderer, format, SDL_TEXTUREACCESS_STREAMING, int(textureWidth), int(textureHeight));
  if (!texture) {
    ReleaseRenderer();
    return false;
  }
  SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
  // Starts black, padding included.
  void* pixels = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) != 0 || !pixels) {
    SDL_DestroyTexture(texture);
    ReleaseRenderer();
    return false;
  }
  FillBlack(static_cast<uint8_t*>(pixels), pitch, textureWidth, textureHeight, code);
  SDL_UnlockTexture(texture);
  b->renderer = renderer;
  b->texture = texture;
  b->textureWidth = textureWidth;
  b->textureHeight = textureHeight;
  b->rows = textureHeight;
  b->flags = uint32_t(code) | (kind.overlay ? BufferNoBlit : 0u);
  b->isOverlay = kind.overlay;
  b->isOffscreen = !kind.overlay;
  b->supportedStretch = BufferStretchMask;
  return true;
}

void TextureClose(DisplayBuffer* b) {
  SDL_DestroyTexture(b->texture);
  b->texture = nullptr;
  b->renderer = nullptr;
  b->overlayShown = false;
  ReleaseRenderer();
}

bool TextureLock(DisplayBuffer* b) {
  b->minimized = (SDL_GetWindowFlags(b->window) & SDL_WINDOW_MINIMIZED) != 0;
  if (b->minimized) return false;
  void* pixels = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(b->texture, nullptr, &pixels, &pitch) != 0 || !pixels) return false;
  b->destination = static_cast<uint8_t*>(pixels);
  b->pitch = pitch;
  return true;
}

// Draws the image at its place and size, black around it, and shows it.
// Skipped (true) while the window is hidden or minimised.
bool Present(DisplayBuffer* b) {
  uint32_t windowFlags = SDL_GetWindowFlags(b->window);
  bool visible = (windowFlags & SDL_WINDOW_SHOWN) && !(windowFlags & SDL_WINDOW_MINIMIZED);
  if (b->isOverlay) b->overlayShown = visible;
  if (!visible) return true;
  SDL_Rect source{0, 0, int(b->width), int(b->height)};
  SDL_Rect target{b->imageX, b->imageY, int(b->destWidth), int(b->destHeight)};
  if (SDL_SetRenderDrawColor(b->renderer, 0, 0, 0, 255) != 0 || SDL_RenderClear(b->renderer) != 0 ||
      SDL_RenderCopy(b->renderer, b->texture, &source, &target) != 0)
    return false;
  if (b->drawHook) b->drawHook(b->renderer, b->drawHookUser);
  SDL_RenderPresent(b->renderer);
  return true;
}

void TextureUnlock(DisplayBuffer* b) {
  SDL_UnlockTexture(b->texture);
  if (b->isOverlay) Present(b);
}

bool TextureBlit(DisplayBuffer* b, const SDL_Rect*, int count) {
  // A present redraws the whole window, so any rectangle shows everything.
  return count <= 0 || Present(b);
}

constexpr DisplayStyleOps MakeTextureStyle(uint32_t number, const char* name, const char* description) {
  return DisplayStyleOps{number, name, description, TextureOpen, TextureClose, TextureLock, TextureUnlock, TextureBlit};
}

}  // namespace

const DisplayStyleOps kTextureStyles[8] = {
    MakeTextureStyle(StyleYV12Overlay, "DirectDraw YV12 overlay", "YV12 texture, accelerated renderer, shown at unlock"),
    MakeTextureStyle(StyleYUY2Overlay, "DirectDraw YUY2 overlay", "YUY2 texture, accelerated renderer, shown at unlock"),
    MakeTextureStyle(StyleUYVYOverlay, "DirectDraw UYVY overlay", "UYVY texture, accelerated renderer, shown at unlock"),
    MakeTextureStyle(StyleYV12Offscreen, "DirectDraw YV12 off-screen surface", "YV12 texture, any renderer"),
    MakeTextureStyle(StyleYUY2Offscreen, "DirectDraw YUY2 off-screen surface", "YUY2 texture, any renderer"),
    MakeTextureStyle(StyleUYVYOffscreen, "DirectDraw UYVY off-screen surface", "UYVY texture, any renderer"),
    MakeTextureStyle(StyleRgbVideo, "DirectDraw RGB off-screen video surface",
                     "texture in the window's format, accelerated renderer"),
    MakeTextureStyle(StyleRgbSystem, "DirectDraw RGB off-screen system surface",
                     "texture in the window's format, software renderer"),
};

const DisplayStyleOps* const kDisplayStyles[StyleCount] = {
    nullptr,           &kPrimarySurfaceStyle, &kSoftwareSurfaceStyle, &kTextureStyles[0],
    &kTextureStyles[1], &kTextureStyles[2],   &kTextureStyles[3],     &kTextureStyles[4],
    &kTextureStyles[5], &kTextureStyles[6],   &kTextureStyles[7],
};

}  // namespace zelk::display
