// The player's texts about playback: durations, the live statistics line
// with the strip it is drawn in, and the summary shown after the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zelk/playback.h"

namespace zelk::player {

// "N millisecond(s)" up to 999 ms, "N second(s)" below a minute, else
// "M minute(s) S second(s)", or "H hour(s) M minute(s)" from one hour on.
std::string FormatDuration(uint32_t milliseconds);

// The statistics line for the figures of the last second:
// "Fr: ..., FPS: ..., Buf: ...%, Vid: ...%, ..., Rate: ...".
std::string FormatStatsLine(const ZelkRecent& recent);

// The widest statistics line the strip is sized for (100 characters).
inline constexpr char kStatsReferenceText[] =
    "Fre: 2000, FPS: 100.0, Buf: 100%, Vid: 55%, Aud: 55%, Blit: 55%, Read: 55%, Back: 55%, Rate: 1000000";

// Where the statistics strip goes when a window of windowWidth x
// windowHeight (client area, image at its top left) is opened with the
// statistics line on. The strip is one text line high and spans the new
// window's width above the image; the window is at least as wide as the
// reference text plus 8 pixels.
struct StatsStripLayout {
  uint32_t stripHeight;                // rows of the strip at the window's top
  uint32_t windowWidth, windowHeight;  // the grown window
  uint32_t imageShiftX, imageShiftY;   // added to the image's offset in the window
};
StatsStripLayout LayOutStatsStrip(uint32_t windowWidth, uint32_t windowHeight);

// Renders the statistics line for `recent` into the strip: width x height
// 32-bit pixels, `pitch` pixels a row, `ink` (the text) centred on `paper`
// (everything else). The caller blits the strip to the window's top.
void DrawStatsLine(const ZelkRecent& recent, uint32_t* pixels, uint32_t width, uint32_t height, size_t pitch,
                   uint32_t ink, uint32_t paper);

// What the summary tells about the display, supplied by the player.
struct SummaryDisplay {
  const char* blitStyleName;  // the display buffer's style name; NULL prints ""
  uint32_t screenWidth, screenHeight, screenBits;
};

// Builds the summary text of a run. Returns false and leaves `text` empty
// when no frame was shown: the summary is then not shown at all.
bool FormatSummary(const ZelkSummary& summary, const SummaryDisplay& display, std::string* text);

inline constexpr char kSummaryTitle[] = "Zelk Playback Summary";

}  // namespace zelk::player
