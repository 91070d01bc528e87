#pragma once
// The player's display buffer: the place a frame is copied into and the way
// it reaches the player's SDL2 window, in one of ten blit styles.
//
// The window is handed over at open: DisplayBufferOpen takes the player's
// SDL_Window (created by the player, SDL video initialised). The buffer
// never creates, moves, resizes or destroys the window; it draws into the
// window's surface (styles 1 and 2) or through one SDL renderer that the
// display keeps for the window and shares between the buffers open on it
// (styles 3-10). A window can carry either a window surface or a renderer
// at a time, so while one buffer draws through one of them, a buffer that
// needs the other kind (or another kind of renderer) fails to open its
// style and the next style is tried.
//
// All calls run on the one thread that owns the window (the player's
// thread). Nothing here is synchronised.
//
// One frame: DisplayBufferLock, ZelkCopyFrame(stream, destination, pitch,
// rows, stream width, stream height, flags | player's copy flags),
// DisplayBufferUnlock, then, unless flags carries BufferNoBlit,
// DisplayBufferBlit for the whole frame.

#include <cstdint>

struct SDL_Window;
struct SDL_Surface;
struct SDL_Texture;
struct SDL_Renderer;
struct SDL_Rect;

namespace zelk {

// ---- Buffer flags (the player's buffer options word) ----------------------
constexpr uint32_t BufferStyleMask = 0x1Fu;              // blit style 0-10, 0 automatic
constexpr uint32_t BufferFullScreenMode = 0x00800000u;   // change the display mode (DisplayRequestMode)
// Stretch kinds, height in bits 24-27 and width in bits 28-31.
constexpr uint32_t BufferHeightReduce = 0x01000000u;     // other reduction
constexpr uint32_t BufferHeightIntReduce = 0x02000000u;  // integer reduction
constexpr uint32_t BufferHeightEnlarge = 0x04000000u;    // other enlargement
constexpr uint32_t BufferHeightIntEnlarge = 0x08000000u; // integer enlargement
constexpr uint32_t BufferWidthReduce = 0x10000000u;
constexpr uint32_t BufferWidthIntReduce = 0x20000000u;
constexpr uint32_t BufferWidthEnlarge = 0x40000000u;
constexpr uint32_t BufferWidthIntEnlarge = 0x80000000u;
constexpr uint32_t BufferStretchMask = 0xFF000000u;

// ---- Copy flags the buffer contributes (DisplayBuffer::flags) -------------
// Bits 0-3 hold the destination format code (ZelkPixelFormat); bit 31 is
// ZelkCopyFullFrame while a full copy is needed.
constexpr uint32_t BufferFormatMask = 0x0Fu;
constexpr uint32_t BufferNoBlit = 0x04000000u;  // the copy already is the display
constexpr uint32_t BufferFullCopy = 0x80000000u;

// Blit styles.
enum DisplayStyleNumber : uint32_t {
  StyleAutomatic = 0, StylePrimary = 1, StyleDib = 2,
  StyleYV12Overlay = 3, StyleYUY2Overlay = 4, StyleUYVYOverlay = 5,
  StyleYV12Offscreen = 6, StyleYUY2Offscreen = 7, StyleUYVYOffscreen = 8,
  StyleRgbVideo = 9, StyleRgbSystem = 10, StyleCount = 11
};

// One open display buffer. The player reads the fields of the first group;
// the rest belongs to the buffer.
// Called by styles 3-10 after the image is drawn and before the window is
// presented (a present redraws the whole window), so that the player can
// add what lies around the image, such as the statistics line. Styles 1
// and 2 draw on the window surface; there the player draws on
// SDL_GetWindowSurface and updates its rectangles itself.
using DisplayDrawHook = void (*)(SDL_Renderer* renderer, void* user);

struct DisplayBuffer {
  uint32_t width, height;             // native size (the stream's display size)
  uint32_t rows;                      // destination rows: hand to ZelkCopyFrame (YV12 surfaces have even rows)
  uint32_t windowWidth, windowHeight; // window client size for the current destination size
  uint32_t flags;                     // copy flags: format code, BufferNoBlit, BufferFullCopy
  uint8_t* destination;               // valid between lock and unlock
  int32_t pitch;
  uint32_t style;                     // the style that opened (1-10)
  uint32_t destWidth, destHeight;     // current destination size in the window
  uint32_t supportedStretch;          // stretch kinds (bits 24-31) the style performs
  // SDL positions and sizes a window by its client area, so the client
  // offset and the borders are 0 and windowWidth/Height go straight to
  // SDL_SetWindowSize.
  int clientOffsetX, clientOffsetY, borderWidth, borderHeight;
  int screenWidth, screenHeight, screenBits;
  int screenX, screenY;               // screen position of the image
  int imageX, imageY;                 // image position inside the client area

  bool minimized, isOverlay, isOffscreen, overlayShown;
  bool cursorCheck;                   // hide the cursor over the image during locks
  int hiddenCursorCount;
  bool locked;
  bool changedMode;                   // this buffer holds a display-mode change

  SDL_Window* window;
  SDL_Surface* surface;               // style 2: the software surface; style 1: the window surface while locked
  SDL_Surface* windowSurface;         // window surface seen by the last lock or blit (styles 1, 2)
  void* windowPixels;                 // and its pixels and size: SDL may give a new surface at the old address
  int windowSurfaceWidth, windowSurfaceHeight;
  SDL_Texture* texture;               // styles 3-10
  SDL_Renderer* renderer;             // the display's shared renderer (styles 3-10)
  uint32_t textureWidth, textureHeight;
  DisplayDrawHook drawHook;
  void* drawHookUser;
};

// Makes SDL draw window surfaces through its own framebuffer rather than a
// hidden renderer, so that a renderer can follow on the same window. Call
// it before the first SDL_GetWindowSurface of the process (every open calls
// it too, which is enough when the player takes no window surface first).
void DisplayPrepareVideo();

// Opens a buffer of width x height pixels on `window` with the buffer
// options `bufferFlags` (style in bits 0-4, requested stretch kinds in bits
// 24-31, BufferFullScreenMode). Style 0 and 2 give the software surface;
// styles 1 and 3-10 try the requested style and then each following one up
// to 10 (styles above 10 count as 0). Returns the buffer (the caller closes it with DisplayBufferClose),
// or nullptr with the reason in DisplayErrorText. The image starts at client
// offset (0, 0) at its native size; the first copy is a full one.
DisplayBuffer* DisplayBufferOpen(SDL_Window* window, uint32_t width, uint32_t height, uint32_t bufferFlags);
// Releases the style's surface or texture, the renderer when no other
// buffer uses it, and the display-mode change when this was the last buffer
// holding one (the desktop mode comes back). nullptr is ignored.
void DisplayBufferClose(DisplayBuffer* buffer);
// Fills destination and pitch (and rows). Fails while the window is
// minimised, when the surface cannot be locked, or (style 1) when the image
// does not lie inside the window surface.
bool DisplayBufferLock(DisplayBuffer* buffer);
// Ends the lock and clears BufferFullCopy. Styles 1 and 3-5 show the frame
// here (the window surface is updated, the overlay texture presented).
void DisplayBufferUnlock(DisplayBuffer* buffer);
// Shows the copied frame: `rects` in buffer pixels, nullptr for the whole
// frame; count 0 does nothing. Styles 1 and 3-5 show the whole frame again
// (used after a repaint). Returns false when an SDL call failed.
bool DisplayBufferBlit(DisplayBuffer* buffer, const SDL_Rect* rects, int count);
// Places the image at client offset (x, y) (note the order), records its
// screen position and asks for a full copy.
void DisplayBufferSetPosition(DisplayBuffer* buffer, int y, int x);
// Sets the destination size (0 = the screen's width or height). Each
// dimension is taken only when the style performs its stretch kind; returns
// true when both were taken. windowWidth/Height follow.
bool DisplayBufferSetScale(uint32_t destWidth, uint32_t destHeight, DisplayBuffer* buffer);
// Fills the buffer with black in its format (YV12: Y 16, chroma 128; YUY2
// and UYVY: black pairs; zeros otherwise) and shows it. The next copy is a
// full one.
bool DisplayBufferClear(DisplayBuffer* buffer);
// Installs (or with nullptr removes) the buffer's draw hook.
void DisplayBufferSetDrawHook(DisplayBuffer* buffer, DisplayDrawHook hook, void* user);
// The style's name as shown in the summary ("" for nullptr).
const char* DisplayBufferStyleName(const DisplayBuffer* buffer);
// The name of style `style` (1-10; 0 counts as 2), "" for others.
const char* DisplayStyleName(uint32_t style);
// Snaps a proposed window position so that the image's screen x is a
// multiple of 2 (4 bytes per pixel), 8 (3) or 4 (otherwise), rounding up;
// for style 1 both coordinates are first clamped so the image stays on the
// screen. `buffer` nullptr leaves the position alone.
void AlignPosition(const DisplayBuffer* buffer, int* x, int* y);

// The display-mode request used by the next open with BufferFullScreenMode:
// width, height and a depth code: 16, 24, 32 or 8 as such; 1 tries 16, 32,
// 24; 2 tries 32, 24, 16; 3 tries 32, 24; 0 keeps the depth. The open
// clears the request.
void DisplayRequestMode(uint32_t width, uint32_t height, uint32_t depth);
// The reason the last failed open failed ("" after a successful one).
const char* DisplayErrorText();

// Pixel format code (ZelkPixelFormat) of an SDL pixel format, -1 when the
// frame copy has no such format.
int DisplayFormatCode(uint32_t sdlFormat);
// Fills `rows` rows of `width` pixels at `pixels` (pitch bytes apart) with
// black in format `code`; for YV12 the chroma planes follow as the frame
// copy expects them (after pitch x rows, then (rows / 2) x (pitch / 2)).
void FillBlack(uint8_t* pixels, int32_t pitch, uint32_t width, uint32_t rows, int code);

}  // namespace zelk
