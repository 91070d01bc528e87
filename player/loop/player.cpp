/*
 * Runs the player: a Player owns the window, a DecodeWorkers set, the current stream and its
 * display buffer, and walks the play list one file at a time. For each entry PlayFile opens the
 * stream, starts its first decode, opens and places a buffer, then enters Loop. Loop polls SDL
 * events and otherwise waits on the stream's clock, leaves on skip or quit, or calls ShowFrame,
 * which collects the finished decode, starts the next one and copies and blits the frame. Between
 * files the old buffer lives on as previousBuffer_ until the next one is open. After the list, a
 * closing clip may play through the same Loop, then a summary may be shown.
 */
#include "player/loop/player.h"

#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "display/display_buffer.h"
#include "platform/profile.h"
#include "playback/engine_clock.h"
#include "playback/sound_out/sdl_device.h"
#include "playback/stream.h"
#include "player/loop/decode_workers.h"
#include "player/open_file.h"
#include "player/stats/closing_clip.h"
#include "player/stats/screensaver_password.h"
#include "player/stats/stats_text.h"
#include "player/stats/text_font.h"
#include "player/stats/version_check.h"
#include "zelk/playback.h"

namespace zelk::player {
namespace {

constexpr char kWindowTitle[] = "Zelk Video Player";
constexpr char kErrorTitle[] = "Zelk Error";
constexpr char kWindowErrorTitle[] = "Windows";
constexpr char kWindowError[] = "Error creating window.";
constexpr char kTitleSuffix[] = " - Zelk Video Player";

// Controls the /U switch can disable.
constexpr int32_t kNoPauseKeys = 1;
constexpr int32_t kNoSkipKey = 2;
constexpr int32_t kNoQuitKey = 4;

// Keys beyond the classic ones: seeking by this many seconds.
constexpr uint32_t kShortSeekSeconds = 5;
constexpr uint32_t kLongSeekSeconds = 60;

// The screensaver stops after this many mouse moves.
constexpr int kScreensaverMoves = 5;
// A preview starts this long after the window appears.
constexpr uint32_t kPreviewDelayMs = 500;

enum class QuitState { kRunning, kQuit, kQuitDuringClip };

// The display buffer's depth code for a /D depth request (hundreds of /D):
// 0-3 one depth (16, 24, 32, 8 bits), 4-6 a list to try; none keeps the
// screen's depth.
uint32_t DisplayDepthCode(int32_t request) {
  static constexpr uint32_t kCodes[] = {16, 24, 32, 8, 1, 2, 3};
  return request >= 0 && request <= 6 ? kCodes[request] : 0;
}

// Only '/' separates: "dir/a.vid" gives "a.vid", a path with no slash comes back whole, and a path
// ending in '/' gives an empty name.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Members are destroyed after ~Player's body, so the worker threads are still alive while the
// destructor closes the stream through CloseStream.
class Player {
 public:
  // SDL_GetCPUCount may report less than 1; the max keeps the count at least 1, so one worker
  // starts, or two when more than one processor is reported.
  Player(const PlayerCommand& command, const PlayerShell& shell)
      : options_(command.options),
        shell_(shell),
        list_(command.files, command.options.loopCount),
        workers_(static_cast<uint32_t>(std::max(SDL_GetCPUCount(), 1))) {}
  ~Player();
  int Run();

 private:
  bool CreateWindow();
  void InstallSound();
  // Plays one file until it ends, the next file is asked for or the user
  // quits. False after an error (shown already).
  bool PlayFile(const FileEntry& entry);
  bool OpenStream(const FileEntry& entry);
  bool OpenBuffer(uint32_t width, uint32_t height, uint32_t stretchFlags);
  void PlaceWindow();
  void Loop();
  void ShowFrame();
  void CopyAndBlit(bool blitAnyway);
  void UpdateStrip();
  void ShowStripOnSurface();
  static void DrawStripHook(SDL_Renderer* renderer, void* user);
  void HandleEvent(const SDL_Event& e);
  void HandleKey(SDL_Keycode key);
  void Seek(int64_t seconds);
  void Quit();
  void StopScreensaver();
  void CollectSummary();
  void CloseStream();
  void PlayClosingClip();
  void PaintWindowBlack();
  bool PausedByUser() const { return userPaused_; }
  // Modes 1 and 2 run as a screensaver, and mode 2 also asks for the password before stopping; a
  // mode above 3 is a preview whose value is the host window's handle (see CreateWindow); mode 3
  // is neither.
  bool Screensaver() const { return options_.screensaverMode == 1 || options_.screensaverMode == 2; }
  bool Preview() const { return options_.screensaverMode > 3; }
  bool VersionCheckSaysQuit();

  PlayerOptions options_;
  PlayerShell shell_;
  PlayList list_;
  DecodeWorkers workers_;
  SDL_Window* window_ = nullptr;
  bool foreignWindow_ = false;  // a screensaver preview draws into another program's window
  ZelkStream* stream_ = nullptr;
  // Descriptor filled in by OpenFileEntry; -1 means none, and CloseStream closes it only when it
  // is 0 or more.
  int embeddedFile_ = -1;
  DisplayBuffer* buffer_ = nullptr;
  // Buffer of the file before, kept open until the next file's buffer exists, then closed by
  // OpenBuffer.
  DisplayBuffer* previousBuffer_ = nullptr;
  bool positioned_ = false;  // the window was placed once: later files keep its place
  int windowX_ = 0, windowY_ = 0;
  // Passes left for the current file: ShowFrame lowers it at each end of the file, and the file
  // ends on the pass where it was 1; 0 never counts down.
  int32_t fileLoops_ = 1;

  bool userPaused_ = false;
  bool hasFocus_ = true;  // no focus event is waited for (headless drivers send none)
  bool nextRequested_ = false;
  // kQuitDuringClip ends only the closing clip's Loop; kQuit ends the current Loop and Run's file
  // loop, and no closing clip follows.
  QuitState quitState_ = QuitState::kRunning;
  bool closing_ = false;       // the closing clip is on
  bool windowGone_ = false;    // the window was closed: stop everything
  // Engine-clock time at which the clip ends; Loop compares it by signed difference so a wrapping
  // clock still works.
  uint32_t closingEnd_ = 0;
  bool showStats_ = false;
  uint32_t stripHeight_ = 0;
  // ARGB pixels of the stats strip, row after row; its width is always derived as size divided by
  // stripHeight_.
  std::vector<uint32_t> strip_;
  int mouseMoves_ = 0;
  int lastMouseX_ = -1, lastMouseY_ = -1;
  uint32_t previewStart_ = 0;

  ZelkSummary summary_{};
  bool haveSummary_ = false;
  // Memory of streams already closed, added to every summary so the total covers the whole run.
  uint64_t memoryOfClosedStreams_ = 0;
  std::string styleName_;
  // Decides Run's exit code: 1 when set, else 0.
  bool failed_ = false;
};

// The stream closes first, after its decode is waited for, then both buffers; the window is
// destroyed only when this program created it.
Player::~Player() {
  CloseStream();
  DisplayBufferClose(buffer_);
  DisplayBufferClose(previousBuffer_);
  if (window_ != nullptr && !foreignWindow_) SDL_DestroyWindow(window_);
}

// A normal window starts hidden at 32 by 32; PlaceWindow sizes, moves and shows it once the buffer
// knows its size.
bool Player::CreateWindow() {
  if (Preview()) {
    // Preview inside the screensaver chooser's window.
    window_ = SDL_CreateWindowFrom(reinterpret_cast<const void*>(static_cast<uintptr_t>(options_.screensaverMode)));
    foreignWindow_ = window_ != nullptr;
  } else {
    uint32_t flags = SDL_WINDOW_HIDDEN;
    if (options_.windowStyle != 0 || options_.blackBackground || Screensaver()) flags |= SDL_WINDOW_BORDERLESS;
    if (options_.alwaysOnTop != 0 || Screensaver()) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
    window_ = SDL_CreateWindow(kWindowTitle, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 32, 32, flags);
  }
  if (window_ == nullptr) {
    ShowError(shell_, kWindowErrorTitle, kWindowError);
    return false;
  }
  if (options_.hideCursor || Screensaver()) SDL_ShowCursor(SDL_DISABLE);
  return true;
}

void Player::InstallSound() {
  // No device (no driver, or it fails to open) leaves the player without
  // sound: tracks are not opened and playback follows the clock.
  sound::InstallSdlSound(options_.useWaveOut ? "queued" : nullptr);
}

// Runs only when the tools front end sits beside the program; true means the user chose to stop,
// and OpenStream then fails without opening the file.
bool Player::VersionCheckSaysQuit() {
  if (!ToolsFrontEndBeside(shell_.programPath)) return false;
  VersionCheckHooks hooks;
  hooks.today = LocalToday();
  hooks.profile.read = [](const char* section, const char* key, const char* fallback) {
    return profile::GetString(section, key, fallback, kLastCheckMaxChars + 1);
  };
  hooks.profile.write = [](const char* section, const char* key, const char* value) {
    profile::WriteString(section, key, value);
  };
  const bool boxes = shell_.boxes;
  SDL_Window* window = window_;
  // The hook captures the box setting and window by value, so it does not reach back into the
  // Player.
  hooks.askYesNo = [boxes, window](const char* title, const char* text) {
    if (!boxes) return false;  // no one to ask: the answer is no
    const SDL_MessageBoxButtonData buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"},
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
    };
    const SDL_MessageBoxData data = {SDL_MESSAGEBOX_INFORMATION, window, title, text, 2, buttons, nullptr};
    int pressed = 0;
    // Yes only when the box opened and button 1 was pressed; a failed box or Escape counts as No.
    return SDL_ShowMessageBox(&data, &pressed) == 0 && pressed == 1;
  };
  hooks.openUrl = [](const std::string& url) { SDL_OpenURL(url.c_str()); };
  hooks.sleep = [](uint32_t ms) { SDL_Delay(ms); };
  return VersionCheck(ConfiguredVersionSite(), hooks);
}

bool Player::OpenStream(const FileEntry& entry) {
  // The version check runs only for entries opened by path, before each such file.
  if (entry.source == FileSource::kPath && VersionCheckSaysQuit()) return false;
  std::string error;
  stream_ = OpenFileEntry(options_, entry, &embeddedFile_, &error);
  if (stream_ == nullptr) {
    ShowError(shell_, kErrorTitle, error);
    return false;
  }
  // The stream is never closed while a worker still decodes it.
  stream_->closeHook = [](ZelkStream*, void* context) { static_cast<DecodeWorkers*>(context)->Finish(true); };
  // The hook's context is the worker set, so closing the stream by any route first waits for
  // outstanding decode.
  stream_->closeHookContext = &workers_;
  // Another program's window keeps its own title.
  if (!foreignWindow_) SDL_SetWindowTitle(window_, (BaseName(entry.name) + kTitleSuffix).c_str());
  std::printf("Playing: %s\n", entry.name.c_str());
  std::fflush(stdout);
  return true;
}

bool Player::OpenBuffer(uint32_t width, uint32_t height, uint32_t stretchFlags) {
  const uint32_t flags = options_.bufferFlags | stretchFlags;
  // Each open takes the display-mode request and clears it.
  auto open = [&] {
    // The display-mode request is made only for full-screen buffers, and again before each try,
    // because every open consumes it.
    if (flags & BufferFullScreenMode) {
      DisplayRequestMode(static_cast<uint32_t>(options_.displayMode.width),
                         static_cast<uint32_t>(options_.displayMode.height),
                         DisplayDepthCode(options_.displayMode.depth));
    }
    return DisplayBufferOpen(window_, width, height, flags);
  };
  // The new buffer opens before the previous one closes (a display-mode
  // change stays in force between files); when that fails it is tried
  // once more without the previous one.
  buffer_ = open();
  if (buffer_ == nullptr && previousBuffer_ != nullptr) {
    DisplayBufferClose(previousBuffer_);
    previousBuffer_ = nullptr;
    buffer_ = open();
  }
  // Reached after success or failure: any previous buffer still open is released here, so at most
  // one buffer stays open after this call.
  DisplayBufferClose(previousBuffer_);
  previousBuffer_ = nullptr;
  if (buffer_ == nullptr) {
    ShowError(shell_, kErrorTitle, DisplayErrorText());
    return false;
  }
  // Kept for the summary shown at the end of the run.
  styleName_ = DisplayBufferStyleName(buffer_);
  return true;
}

// Works out the window size, adding the stats strip when shown, then places it: a preview fills
// the host window, full-screen styles cover the screen with the image offset inside, and windowed
// styles use the saved place, /X and /Y, or centring.
void Player::PlaceWindow() {
  int windowWidth = static_cast<int>(buffer_->windowWidth);
  int windowHeight = static_cast<int>(buffer_->windowHeight);
  int imageX = 0, imageY = 0;
  stripHeight_ = 0;
  if (showStats_) {
    const StatsStripLayout strip = LayOutStatsStrip(buffer_->windowWidth, buffer_->windowHeight);
    stripHeight_ = strip.stripHeight;
    windowWidth = static_cast<int>(strip.windowWidth);
    windowHeight = static_cast<int>(strip.windowHeight);
    imageX += static_cast<int>(strip.imageShiftX);
    imageY += static_cast<int>(strip.imageShiftY);
    // The strip is filled with paper colour across the whole window width before any text is
    // drawn.
    strip_.assign(size_t{strip.windowWidth} * strip.stripHeight, kStatsPaper);
  }
  const int screenWidth = buffer_->screenWidth, screenHeight = buffer_->screenHeight;
  if (Preview()) {
    // A preview scales the image to the host window's current size and puts it at the origin; the
    // host window is neither moved nor shown.
    SDL_GetWindowSize(window_, &windowWidth, &windowHeight);
    DisplayBufferSetScale(static_cast<uint32_t>(windowWidth), static_cast<uint32_t>(windowHeight), buffer_);
    DisplayBufferSetPosition(buffer_, 0, 0);
    return;
  }
  int x, y;
  if (options_.blackBackground || Screensaver()) {
    // The window covers the screen; the image sits where the window would
    // have been.
    x = options_.posX == kCentred ? (screenWidth - windowWidth) / 2 : options_.posX;
    y = options_.posY == kCentred ? (screenHeight - windowHeight) / 2 : options_.posY;
    AlignPosition(buffer_, &x, &y);
    SDL_SetWindowSize(window_, screenWidth, screenHeight);
    SDL_SetWindowPosition(window_, 0, 0);
    imageX += x;
    imageY += y;
  } else {
    if (positioned_) {
      x = windowX_;
      y = windowY_;
    } else {
      x = options_.posX;
      y = options_.posY;
      // Centring rounds x down to a multiple of 4: screen 1920, window 650 gives 635, then 632.
      // When the window is wider than the screen, the client area's left edge goes to the screen
      // edge instead.
      if (x == kCentred) x = screenWidth < windowWidth ? -buffer_->clientOffsetX : ((screenWidth - windowWidth) / 2) & ~3;
      if (y == kCentred) y = screenHeight < windowHeight ? -buffer_->clientOffsetY : (screenHeight - windowHeight) / 2;
    }
    AlignPosition(buffer_, &x, &y);
    SDL_SetWindowSize(window_, windowWidth, windowHeight);
    SDL_SetWindowPosition(window_, x, y);
  }
  SDL_ShowWindow(window_);
  if (Screensaver()) SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP);
  // The place is read back after showing, so the next file reuses where the window really ended
  // up.
  SDL_GetWindowPosition(window_, &windowX_, &windowY_);
  positioned_ = true;
  // The position is passed row first, then column, here and when the window moves.
  DisplayBufferSetPosition(buffer_, imageY, imageX);
  // Only with the stats strip does the display call DrawStripHook before it presents.
  if (showStats_) DisplayBufferSetDrawHook(buffer_, DrawStripHook, this);
}

bool Player::PlayFile(const FileEntry& entry) {
  if (!OpenStream(entry)) return false;
  // The first decode is posted to the workers before the buffer and window are set up, so it runs
  // while they are.
  workers_.Start(stream_);
  // Size: /W and /H, and exact doublings done by the frame copy.
  const uint32_t streamOption = (stream_->flags & ZelkOpenDisplayMask) >> ZelkOpenDisplayShift;
  const DisplaySize size = ResolveDisplaySize(options_, stream_->width, stream_->height, streamOption);
  if (size.displayOption != 0) stream::SetDisplayOption(stream_, size.displayOption);
  if (!OpenBuffer(stream_->width, stream_->height, size.stretchFlags)) return false;
  DisplayBufferSetScale(size.width, size.height, buffer_);
  PlaceWindow();
  DisplayBufferClear(buffer_);
  Loop();
  // Only a closed window makes this false; a quit returns true and Run checks quitState_ itself.
  return !windowGone_;
}

void Player::CopyAndBlit(bool blitAnyway) {
  if (buffer_ == nullptr || stream_ == nullptr) return;
  int late = 0;
  if (DisplayBufferLock(buffer_)) {
    // A nonzero result means the frame is late; it decides below whether the blit is skipped.
    late = ZelkCopyFrame(stream_, buffer_->destination, buffer_->pitch, buffer_->rows, stream_->width,
                         stream_->height, buffer_->flags | options_.copyFlags);
    // A full-frame copy is asked for once (F key, paint events) and cleared after the next copy.
    options_.copyFlags &= ~ZelkCopyFullFrame;
    DisplayBufferUnlock(buffer_);
  }
  if (showStats_) UpdateStrip();
  const bool neverSkip = (options_.openFlags & ZelkOpenNeverSkip) != 0;
  // A late frame is skipped only when never-skip is off and the stream's blit decision is 2;
  // blitAnyway, used after a seek, blits it regardless.
  const bool skipped = late != 0 && !neverSkip && stream_->blitDecision == 2;
  if (!(buffer_->flags & BufferNoBlit) && (!skipped || blitAnyway)) DisplayBufferBlit(buffer_, nullptr, 1);
  if (showStats_) ShowStripOnSurface();
}

void Player::UpdateStrip() {
  if (stripHeight_ == 0 || strip_.empty()) return;
  ZelkRecent recent;
  ZelkRecentStats(stream_, &recent);
  // Example: a strip of 10240 pixels with stripHeight_ 16 is 640 wide.
  const uint32_t stripWidth = static_cast<uint32_t>(strip_.size() / stripHeight_);
  DrawStatsLine(recent, strip_.data(), stripWidth, stripHeight_, stripWidth, kStatsInk, kStatsPaper);
}

// Styles that draw on the window surface: the strip is blitted after the
// image.
void Player::ShowStripOnSurface() {
  // Renderer styles draw the strip through DrawStripHook instead, so this returns for them.
  if (stripHeight_ == 0 || strip_.empty() || buffer_->renderer != nullptr) return;
  SDL_Surface* surface = SDL_GetWindowSurface(window_);
  if (surface == nullptr) return;
  const uint32_t stripWidth = static_cast<uint32_t>(strip_.size() / stripHeight_);
  // The surface uses the strip's pixels in place with a pitch of 4 bytes per pixel and is freed
  // right after the blit.
  SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(strip_.data(), static_cast<int>(stripWidth),
                                                           static_cast<int>(stripHeight_), 32,
                                                           static_cast<int>(stripWidth * 4), SDL_PIXELFORMAT_ARGB8888);
  if (source == nullptr) return;
  SDL_Rect target = {0, 0, static_cast<int>(stripWidth), static_cast<int>(stripHeight_)};
  SDL_BlitSurface(source, nullptr, surface, &target);
  SDL_FreeSurface(source);
  // Only the strip's rectangle is pushed to the screen; the image was blitted just before.
  SDL_UpdateWindowSurfaceRects(window_, &target, 1);
}

// Styles that draw through a renderer: the display calls this before it
// presents, so the strip is part of the same picture.
void Player::DrawStripHook(SDL_Renderer* renderer, void* user) {
  // The user pointer is the Player registered in PlaceWindow.
  auto* self = static_cast<Player*>(user);
  if (self->stripHeight_ == 0 || self->strip_.empty()) return;
  const int width = static_cast<int>(self->strip_.size() / self->stripHeight_);
  const int height = static_cast<int>(self->stripHeight_);
  // A texture of the moment: the renderer belongs to the display and may
  // go with the buffer, taking its textures along.
  SDL_Texture* texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, width, height);
  if (texture == nullptr) return;
  if (SDL_UpdateTexture(texture, nullptr, self->strip_.data(), width * 4) == 0) {
    const SDL_Rect target = {0, 0, width, height};
    SDL_RenderCopy(renderer, texture, nullptr, &target);
  }
  SDL_DestroyTexture(texture);
}

void Player::ShowFrame() {
  // Waits for the decode started last; if it is not complete, nothing is advanced or shown on this
  // pass.
  if (!workers_.Finish(true)) return;
  bool lastShowing = false;
  // Example: with fileLoops_ 2 the first end lowers it to 1 and the file plays again; at the next
  // end it was 1, so that pass is the last. The closing clip is excluded and ends only by time.
  if (stream_->currentFrame >= stream_->frameCount && !closing_) {
    const int32_t was = fileLoops_;
    if (fileLoops_ != 0) fileLoops_ -= 1;  // 0 loops forever
    // The file ends after this pass, which still shows the last frame (its
    // decode just finished). Its packet is not decoded again: that would
    // append its sound twice.
    lastShowing = was == 1;
  }
  if (lastShowing) {
    nextRequested_ = true;
  } else {
    ZelkAdvanceFrame(stream_);
    workers_.Start(stream_);
  }
  // A read failure ends the file after the frame decoded last is shown.
  if (stream_->failed) nextRequested_ = true;
  CopyAndBlit(false);
  if (userPaused_) ZelkSetPaused(stream_, 1);  // Enter shows exactly one frame
  // The shell's callback sees the stream after each shown frame.
  if (shell_.onFrameShown) shell_.onFrameShown(stream_);
}

void Player::Seek(int64_t seconds) {
  // A zero rate denominator would divide by zero below, and the closing clip cannot be seeked.
  if (stream_ == nullptr || stream_->rateDen == 0 || closing_) return;
  // No worker may be decoding while the position moves.
  workers_.Finish(true);
  // Example: a rate of 30/1 and 5 seconds give 150 frames; from frame 100, going back 5 seconds
  // gives -50, clamped to frame 1.
  const int64_t frames = seconds * stream_->rateNum / stream_->rateDen;
  const int64_t target = std::clamp<int64_t>(int64_t{stream_->currentFrame} + frames, 1, stream_->frameCount);
  ZelkSeekFrame(stream_, static_cast<uint32_t>(target), 0);
  ZelkRedrawAll(stream_);
  // The seeked frame is always blitted, even when late.
  CopyAndBlit(true);
}

void Player::CollectSummary() {
  // Skipped during the closing clip, so the summary describes the played files only; summary_ is
  // overwritten by each call.
  if (stream_ == nullptr || closing_) return;
  ZelkCollectSummary(stream_, &summary_);
  summary_.memoryUsed += memoryOfClosedStreams_;
  haveSummary_ = true;
}

void Player::Quit() {
  // The list stops and the loop count is reset, so no further pass or file follows.
  list_.Stop();
  fileLoops_ = 1;
  // During the clip a quit ends only the clip; the summary was taken before it began.
  if (closing_) {
    quitState_ = QuitState::kQuitDuringClip;
    return;
  }
  quitState_ = QuitState::kQuit;
  CollectSummary();
  if (stream_ != nullptr) ZelkSetPaused(stream_, 0);
}

void Player::StopScreensaver() {
  // The stream pauses while the password is asked for; a wrong password restores the user's own
  // pause state and playback goes on.
  if (stream_ != nullptr) ZelkSetPaused(stream_, 1);
  if (options_.screensaverMode == 2 && !CheckScreensaverPassword()) {
    if (stream_ != nullptr) ZelkSetPaused(stream_, userPaused_ ? 1 : 0);
    return;
  }
  Quit();
}

void Player::HandleKey(SDL_Keycode key) {
  const int32_t disabled = options_.disabledControls;
  switch (key) {
    // Enter clears the stream's pause but not userPaused_, so ShowFrame pauses again after one
    // frame: a frame step.
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      if (!(disabled & kNoPauseKeys) && stream_ != nullptr) ZelkSetPaused(stream_, 0);
      break;
    case SDLK_ESCAPE:
      // During the clip Escape ends it even when the quit key is disabled.
      if (closing_) {
        quitState_ = QuitState::kQuitDuringClip;
      } else if (!(disabled & kNoQuitKey)) {
        Quit();
      }
      break;
    case SDLK_q:
      if (!(disabled & kNoQuitKey)) Quit();
      break;
    case SDLK_SPACE:
      if (!(disabled & kNoPauseKeys) && stream_ != nullptr && !closing_) {
        userPaused_ = !userPaused_;
        ZelkSetPaused(stream_, userPaused_ ? 1 : 0);
      }
      break;
    case SDLK_PERIOD:
    case SDLK_KP_PERIOD:
      if (!(disabled & kNoSkipKey) && !closing_) nextRequested_ = true;
      break;
    case SDLK_f:
      if (!foreignWindow_ && !Screensaver()) {
        // Toggles desktop full screen and asks for a full-frame copy, since the whole window's
        // content changes.
        const bool full = (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
        SDL_SetWindowFullscreen(window_, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
        options_.copyFlags |= ZelkCopyFullFrame;
      }
      break;
    // Seek keys are not covered by the disabled controls; Seek ignores them during the clip.
    case SDLK_RIGHT: Seek(kShortSeekSeconds); break;
    case SDLK_LEFT: Seek(-int64_t{kShortSeekSeconds}); break;
    case SDLK_UP: Seek(kLongSeekSeconds); break;
    case SDLK_DOWN: Seek(-int64_t{kLongSeekSeconds}); break;
    default: break;
  }
}

void Player::HandleEvent(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT:
      windowGone_ = true;
      break;
    case SDL_KEYDOWN:
      // In screensaver mode any key stops it instead of acting as a control.
      if (Screensaver()) {
        StopScreensaver();
      } else {
        HandleKey(e.key.keysym.sym);
      }
      break;
    case SDL_MOUSEBUTTONDOWN:
      if (Screensaver()) StopScreensaver();
      break;
    case SDL_MOUSEBUTTONUP:
      if (closing_ && e.button.button == SDL_BUTTON_LEFT) {
        const std::string url = ClosingClipClickUrl();
        if (!url.empty()) SDL_OpenURL(url.c_str());
      }
      break;
    case SDL_MOUSEMOTION:
      if (Screensaver()) {
        // A motion event at the last position is not counted. Starting from -1, -1, the sixth
        // distinct position makes mouseMoves_ 6, above kScreensaverMoves, and stops the
        // screensaver.
        if (e.motion.x == lastMouseX_ && e.motion.y == lastMouseY_) break;
        lastMouseX_ = e.motion.x;
        lastMouseY_ = e.motion.y;
        if (++mouseMoves_ > kScreensaverMoves) StopScreensaver();
      }
      break;
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          windowGone_ = true;
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          if (Screensaver()) {
            Quit();
          } else if (!options_.keepPlayingUnfocused && stream_ != nullptr) {
            ZelkSetPaused(stream_, 1);
            // hasFocus_ is cleared only when focus loss pauses the stream; Loop then sleeps longer
            // on each pass.
            hasFocus_ = false;
          }
          break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          if (!options_.keepPlayingUnfocused && stream_ != nullptr) {
            ZelkSetPaused(stream_, userPaused_ ? 1 : 0);
          }
          hasFocus_ = true;
          break;
        case SDL_WINDOWEVENT_MOVED:
          if (buffer_ != nullptr) {
            // The place is saved for the next file, and the buffer is given its image position
            // again after the move.
            SDL_GetWindowPosition(window_, &windowX_, &windowY_);
            DisplayBufferSetPosition(buffer_, buffer_->imageY, buffer_->imageX);
          }
          break;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          // Paint: the whole frame again.
          if (buffer_ != nullptr) {
            // The next copy redraws the whole frame, and the current buffer is blitted at once.
            options_.copyFlags |= ZelkCopyFullFrame;
            DisplayBufferBlit(buffer_, nullptr, 1);
            if (showStats_) ShowStripOnSurface();
          }
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
}

// Each pass handles at most one event. The budget collects milliseconds of sleep: waiting on the
// clock adds 1, a user or focus pause adds 5, sleeps last at most 10 and the time really slept is
// subtracted. Example: paused and waiting adds 6; a sleep measured at 7 leaves -1. The floor of
// -100 limits how long one oversleep suppresses later sleeps.
void Player::Loop() {
  int32_t budget = 0;  // signed sleep budget in ms
  previewStart_ = engine_clock::Now();
  bool previewWaiting = Preview();
  while (!windowGone_) {
    SDL_Event e;
    if (SDL_PollEvent(&e)) {
      HandleEvent(e);
      continue;
    }
    if (previewWaiting) {
      // A preview shows nothing until kPreviewDelayMs after Loop began.
      if (engine_clock::Now() - previewStart_ >= kPreviewDelayMs) previewWaiting = false;
      SDL_Delay(1);
      continue;
    }
    if (closing_) {
      // Signed difference, so a wrapping clock still ends the clip on time.
      if (static_cast<int32_t>(engine_clock::Now() - closingEnd_) >= 0 || quitState_ == QuitState::kQuitDuringClip) {
        return;
      }
    }
    const bool quitPending = quitState_ != QuitState::kRunning && !closing_;
    if (ZelkShouldWait(stream_) && !quitPending) {
      budget += 1;
    } else if (nextRequested_ || quitPending) {
      // The stream is paused before leaving, both for the next file and for a quit.
      ZelkSetPaused(stream_, 1);
      return;
    } else {
      ShowFrame();
    }
    if (userPaused_ || (!hasFocus_ && !options_.keepPlayingUnfocused)) budget += 5;
    if (budget > 0) {
      const uint32_t before = engine_clock::Now();
      SDL_Delay(static_cast<uint32_t>(std::min(budget, 10)));
      budget -= static_cast<int32_t>(engine_clock::Now() - before);
      budget = std::max(budget, -100);
    }
  }
}

void Player::CloseStream() {
  if (stream_ == nullptr) return;
  // Any outstanding decode finishes before the stream closes; its memory is counted before the
  // stream goes.
  workers_.Finish(true);
  memoryOfClosedStreams_ += stream_->memoryUsed;
  ZelkStreamClose(stream_);
  stream_ = nullptr;
  // The descriptor from OpenFileEntry is closed with the stream it backed.
  if (embeddedFile_ >= 0) close(embeddedFile_);
  embeddedFile_ = -1;
}

// Window-surface styles leave the window's pixels alone outside the image;
// renderer styles clear the whole window at every blit.
void Player::PaintWindowBlack() {
  // Another program's window is never painted.
  if (buffer_ == nullptr || buffer_->renderer != nullptr || foreignWindow_) return;
  SDL_Surface* surface = SDL_GetWindowSurface(window_);
  if (surface == nullptr) return;
  SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));
  SDL_UpdateWindowSurface(window_);
}

void Player::PlayClosingClip() {
  CollectSummary();
  // The summary is taken first; when no clip opens or there is no buffer to place it against, the
  // current stream stays open and nothing plays.
  ZelkStream* clip = OpenClosingClip(ZelkOpenNoThread);
  if (clip == nullptr || buffer_ == nullptr) {
    ZelkStreamClose(clip);
    return;
  }
  // The file's stream closes only once the clip is open.
  CloseStream();
  stream_ = clip;
  closing_ = true;
  nextRequested_ = false;
  // The clip gets the same close hook, so closing it waits for its decode too.
  stream_->closeHook = [](ZelkStream*, void* context) { static_cast<DecodeWorkers*>(context)->Finish(true); };
  stream_->closeHookContext = &workers_;
  workers_.Start(stream_);
  closingEnd_ = engine_clock::Now() + kClosingClipMilliseconds;
  showStats_ = false;
  userPaused_ = false;
  fileLoops_ = 0;  // the clip loops until its time is up
  // The clip gets a buffer of its own size, centred where the image was.
  const int imageX = buffer_->imageX, imageY = buffer_->imageY;
  const int oldWidth = static_cast<int>(buffer_->destWidth), oldHeight = static_cast<int>(buffer_->destHeight);
  // The old buffer becomes the previous one, so OpenBuffer opens the clip's buffer before
  // releasing it.
  previousBuffer_ = buffer_;
  buffer_ = nullptr;
  if (!OpenBuffer(stream_->width, stream_->height, 0)) {
    failed_ = false;  // no clip is not an error of the run
    return;
  }
  DisplayBufferClear(buffer_);
  PaintWindowBlack();
  if (!Preview() && !options_.blackBackground && !Screensaver() &&
      (static_cast<int>(stream_->width) > oldWidth || static_cast<int>(stream_->height) > oldHeight)) {
    // A larger clip than the video: the window takes the clip's size.
    SDL_SetWindowSize(window_, static_cast<int>(buffer_->windowWidth), static_cast<int>(buffer_->windowHeight));
    SDL_SetWindowPosition(window_, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    DisplayBufferSetPosition(buffer_, 0, 0);
  } else {
    // Example: an old image 640x480 at 100, 50 and a clip 320x240 put the clip at row 50 + 120 =
    // 170, column 100 + 160 = 260.
    DisplayBufferSetPosition(buffer_, imageY + (oldHeight - static_cast<int>(stream_->height)) / 2,
                             imageX + (oldWidth - static_cast<int>(stream_->width)) / 2);
  }
  Loop();
}

int Player::Run() {
  if (!CreateWindow()) return 1;
  InstallSound();
  showStats_ = options_.showStats;
  while (!windowGone_ && quitState_ == QuitState::kRunning) {
    const FileEntry* entry = list_.Next();
    if (entry == nullptr) {
      // At the end of the list, Restart starts another pass or ends the run.
      if (!list_.Restart()) break;
      continue;
    }
    fileLoops_ = list_.fileLoops();
    nextRequested_ = false;
    if (!PlayFile(*entry)) {
      // A closed window is not counted as a failure.
      failed_ = !windowGone_;
      break;
    }
    if (quitState_ != QuitState::kRunning) break;
    // The next file: this stream closes, its buffer stays until the next
    // one is open.
    CollectSummary();
    CloseStream();
    previousBuffer_ = buffer_;
    buffer_ = nullptr;
  }
  // After the last file the buffer is restored, so the closing clip can be placed against it.
  if (buffer_ == nullptr && previousBuffer_ != nullptr) {
    buffer_ = previousBuffer_;
    previousBuffer_ = nullptr;
  }
  // The clip plays only after a normal run in which something was played.
  if (!failed_ && !windowGone_ && (haveSummary_ || stream_ != nullptr)) PlayClosingClip();
  // Read before CloseStream ends the run.
  const bool played = haveSummary_;
  CloseStream();
  if (options_.showSummary && played && !failed_) {
    std::string text;
    SDL_DisplayMode mode{};
    SDL_GetCurrentDisplayMode(0, &mode);
    const SummaryDisplay display{styleName_.c_str(), static_cast<uint32_t>(mode.w), static_cast<uint32_t>(mode.h),
                                 SDL_BITSPERPIXEL(mode.format)};
    if (FormatSummary(summary_, display, &text)) {
      SDL_Delay(10);
      ShowInformation(shell_, kSummaryTitle, text);
    }
  }
  // 1 after a failure, 0 otherwise.
  return failed_ ? 1 : 0;
}

void ShowBox(const PlayerShell& shell, uint32_t kind, const char* title, const std::string& text) {
  // The box has no parent window, and nothing is shown when the shell disallows boxes.
  if (shell.boxes) SDL_ShowSimpleMessageBox(kind, title, text.c_str(), nullptr);
}

}  // namespace

void ShowInformation(const PlayerShell& shell, const char* title, const std::string& text) {
  // Information goes to standard output, flushed before any box appears.
  WriteInformation(text, stdout);
  std::fflush(stdout);
  ShowBox(shell, SDL_MESSAGEBOX_INFORMATION, title, text);
}

void ShowError(const PlayerShell& shell, const char* title, const std::string& text) {
  // Errors go to standard error and, when allowed, to an error box.
  WriteError(text, stderr);
  ShowBox(shell, SDL_MESSAGEBOX_ERROR, title, text);
}

int RunPlayer(const PlayerCommand& command, const PlayerShell& shell) {
  // One Player per call; its destructor releases the stream, buffers, window and workers after Run
  // returns.
  Player player(command, shell);
  return player.Run();
}

}  // namespace zelk::player
