/*
 * Turns playback figures into the player's texts. A printf-style helper appends to strings, and
 * small helpers render tenths, rates and percentages, which the duration, statistics-line and
 * summary formatters combine. Figures are kept as integer tenths, so one decimal shows without
 * floating point. LayOutStatsStrip grows the window to fit the statistics line, and DrawStatsLine
 * formats that line and renders it into the caller's strip.
 */
#include "player/stats/stats_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "player/stats/text_font.h"

namespace zelk::player {
namespace {

// printf into a std::string (the texts here are at most a few hundred
// characters, so one retry with the exact size covers everything).
__attribute__((format(printf, 2, 3))) void Append(std::string* out, const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the full text needs, not the length that fit; a negative value
  // means an error and nothing is appended.
  const int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  if (n < 0) return;
  // A length of exactly 256 does not fit, since one byte goes to the terminator.
  if (static_cast<size_t>(n) < sizeof(small)) {
    out->append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it is started again for the second call.
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  out->append(big);
}

const char* Plural(uint64_t n) { return n == 1 ? "" : "s"; }

// A figure in tenths as "whole.tenth".
std::string Tenths(uint64_t tenths) {
  std::string s;
  Append(&s, "%llu.%01llu", static_cast<unsigned long long>(tenths / 10), static_cast<unsigned long long>(tenths % 10));
  return s;
}

// The frame rate as text: "25.0 frames/sec", or "As fast as possible".
std::string RateText(uint32_t rateNum, uint32_t rateDen) {
  if (rateNum == 0 || rateDen == 0) return "As fast as possible";
  // Tenths truncate: 30000/1001 gives 300000/1001 = 299 tenths, shown as "29.9 frames/sec".
  return Tenths(uint64_t{rateNum} * 10 / rateDen) + " frames/sec";
}

// The rate of a single frame that took `time` ms (a frame finished in the
// same millisecond as its predecessor counts as 1 ms).
std::string FrameRateText(uint32_t time) { return Tenths(10000 / uint64_t{std::max<uint32_t>(time, 1)}); }

// `time` as a share of `total` in percent, one decimal.
std::string Percent(uint32_t time, uint32_t total) { return Tenths(uint64_t{time} * 1000 / total); }

}  // namespace

std::string FormatDuration(uint32_t t) {
  std::string s;
  if (t <= 999) {
    Append(&s, "%u millisecond%s", t, Plural(t));
  } else if (t <= 59999) {
    const uint32_t seconds = t / 1000;
    Append(&s, "%u second%s", seconds, Plural(seconds));
  } else if (t >= 3600000) {
    const uint32_t hours = t / 3600000, minutes = t / 60000 % 60;
    Append(&s, "%u hour%s %u minute%s", hours, Plural(hours), minutes, Plural(minutes));
  } else {
    const uint32_t minutes = t / 60000, seconds = t / 1000 % 60;
    Append(&s, "%u minute%s %u second%s", minutes, Plural(minutes), seconds, Plural(seconds));
  }
  return s;
}

std::string FormatStatsLine(const ZelkRecent& r) {
  // An elapsed time of 0 counts as 1 ms, so the divisions below stay defined.
  const uint64_t elapsed = std::max<uint32_t>(r.elapsed, 1);
  // Frames per second in tenths: 25 frames over 1000 ms give 250, printed as 25.0.
  const uint64_t fps = uint64_t{r.window} * 10000 / elapsed;
  // Adding 1 to both fill and target keeps an empty target from dividing by zero. The result is
  // per mille, and (buffer + 5) / 10 rounds it to whole percent: a fill of 499 against 999 gives
  // 500, then 50%.
  const uint64_t buffer = (uint64_t{r.bufferFill} + 1) * 1000 / (uint64_t{r.bufferTarget} + 1);
  auto share = [&](uint64_t time) { return static_cast<unsigned long long>(time * 100 / elapsed); };
  std::string s;
  // Read sums read and idle-read time in 64 bits before its share is taken, so the sum cannot
  // wrap.
  Append(&s, "Fr: %u, FPS: %llu.%llu, Buf: %llu%%, Vid: %llu%%, Aud: %llu%%, Blit: %llu%%, Read: %llu%%, Back: %llu%%, Rate: %u",
         r.frame, static_cast<unsigned long long>(fps / 10), static_cast<unsigned long long>(fps % 10),
         static_cast<unsigned long long>((buffer + 5) / 10), share(r.videoTime), share(r.audioTime), share(r.blitTime),
         share(uint64_t{r.readTime} + r.idleReadTime), share(r.backgroundReadTime), r.dataRate);
  return s;
}

StatsStripLayout LayOutStatsStrip(uint32_t windowWidth, uint32_t windowHeight) {
  StatsStripLayout layout{};
  layout.stripHeight = kFontCellHeight;
  layout.windowWidth = windowWidth;
  // The strip adds one font cell of rows above the image, and the image moves down by the same
  // amount.
  layout.windowHeight = windowHeight + layout.stripHeight;
  layout.imageShiftY = layout.stripHeight;
  const uint32_t least = TextWidth(kStatsReferenceText) + 8;
  if (windowWidth < least) {
    layout.windowWidth = least;
    // The image is centred in the added width, with its shift rounded down to a multiple of 4. If
    // least were 610, a 300-pixel window would shift by 155 & ~3 = 152.
    layout.imageShiftX = ((least - windowWidth) / 2) & ~3u;
  }
  return layout;
}

void DrawStatsLine(const ZelkRecent& recent, uint32_t* pixels, uint32_t width, uint32_t height, size_t pitch,
                   uint32_t ink, uint32_t paper) {
  RenderTextStrip(FormatStatsLine(recent), pixels, width, height, pitch, ink, paper);
}

bool FormatSummary(const ZelkSummary& m, const SummaryDisplay& display, std::string* text) {
  text->clear();
  // text was cleared first, so a false return leaves it empty.
  if (m.framesShown == 0) return false;
  // A run shorter than a millisecond counts as one.
  const uint32_t play = std::max<uint32_t>(m.playTime, 1);
  const std::string rate = RateText(m.rateNum, m.rateDen);
  std::string second;
  // The second-slowest line needs two or more shown frames; it is built here and appended after
  // the slowest-frame line.
  if (m.framesShown >= 2) {
    Append(&second, "Second slowest frame: %u (%s frames/sec)\n", m.secondSlowestFrame,
           FrameRateText(m.secondSlowestTime).c_str());
  }
  std::string s;
  // The rate text carries its own " frames/sec" (or says "As fast as
  // possible"), so the video line does not repeat the unit.
  Append(&s, "Video: %u x %u at %s\n", m.width, m.height, rate.c_str());
  Append(&s, "Total frames: %u\n\n", m.frameCount);
  Append(&s, "Total frames played: %u\n", m.framesShown);
  Append(&s, "Frame rate played: %s\n", rate.c_str());
  // Frames over the clamped play time, in tenths: 50 frames in 2000 ms give 250, shown as 25.0.
  Append(&s, "Frame rate obtained: %s frames/sec\n", Tenths(uint64_t{m.framesShown} * 10000 / play).c_str());
  Append(&s, "Skipped frames: %u\nSkipped blits: %u\nSound skips: %u\n\n", m.skippedFrames, m.skippedBlits,
         m.soundSkips);
  // Percent yields tenths of a percent: 500 ms of 2000 ms gives 250, shown as 25.0.
  Append(&s, "Percentage spent decompressing video: %s\n", Percent(m.videoTime, play).c_str());
  Append(&s, "Percentage spent decompressing audio: %s\n", Percent(m.audioTime, play).c_str());
  Append(&s, "Percentage spent blitting: %s\n", Percent(m.blitTime, play).c_str());
  Append(&s, "Percentage spent reading: %s\n", Percent(m.frameReadTime, play).c_str());
  Append(&s, "Percentage spent reading while idle: %s\n", Percent(m.idleReadTime, play).c_str());
  Append(&s, "Percentage spent reading in background: %s\n", Percent(m.backgroundReadTime, play).c_str());
  Append(&s, "Speed of playback device: %u bytes/sec\n\n", m.deviceSpeed);
  // The raw playTime is used here, not the clamped play, so a run under a millisecond reads "0
  // milliseconds".
  Append(&s, "Total playback time: %s\n", FormatDuration(m.playTime).c_str());
  Append(&s, "Total open time: %s\n", FormatDuration(m.openTime).c_str());
  Append(&s, "Slowest frame: %u (%s frames/sec)\n", m.slowestFrame, FrameRateText(m.slowestTime).c_str());
  s += second;
  Append(&s, "\nAverage data rate: %u\nAverage frame size: %u\n", m.averageRate, m.averageFrameSize);
  Append(&s, "Peak data rate: %u bytes/sec (frame: %u)\n\n", m.peakRate, m.peakFrame);
  Append(&s, "Total memory used: %llu\n", static_cast<unsigned long long>(m.memoryUsed));
  Append(&s, "Total input memory: %u\nHighest input memory used: %u\n\n", m.inputMemory, m.highestInputMemory);
  Append(&s, "Blitting style: %s\n", display.blitStyleName != nullptr ? display.blitStyleName : "");
  Append(&s, "Video mode: %u x %u at %u bits\n", display.screenWidth, display.screenHeight, display.screenBits);
  *text = std::move(s);
  return true;
}

}  // namespace zelk::player
