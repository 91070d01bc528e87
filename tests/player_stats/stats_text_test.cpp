// The player's duration texts, statistics line, strip layout and summary.
#include <gtest/gtest.h>

#include <string>

#include "player/stats/stats_text.h"
#include "player/stats/text_font.h"

namespace zelk::player {
namespace {

// Below 1000 ms only milliseconds are shown. Below a minute, whole seconds are shown and the
// remainder is dropped, so 1999 gives 1 second. Below an hour, minutes and seconds are shown.
// Beyond that, hours and minutes are shown and seconds are dropped. The singular is used only for
// exactly 1, so 0 stays plural. For the largest value, 4294967295 ms is 4294967 s, which is 1193 h
// with 167 s left: 2 minutes, and the 47 seconds are dropped.
TEST(FormatDuration, WordsAndUnitsFollowTheSize) {
  const struct {
    uint32_t ms;
    const char* text;
  } cases[] = {
      {0, "0 milliseconds"},
      {1, "1 millisecond"},
      {2, "2 milliseconds"},
      {999, "999 milliseconds"},
      {1000, "1 second"},
      {1999, "1 second"},
      {2000, "2 seconds"},
      {59999, "59 seconds"},
      {60000, "1 minute 0 seconds"},
      {61000, "1 minute 1 second"},
      {119999, "1 minute 59 seconds"},
      {120000, "2 minutes 0 seconds"},
      {3599999, "59 minutes 59 seconds"},
      {3600000, "1 hour 0 minutes"},
      {3660000, "1 hour 1 minute"},
      {7199999, "1 hour 59 minutes"},
      {7260000, "2 hours 1 minute"},
      {0xFFFFFFFFu, "1193 hours 2 minutes"},
  };
  // Streaming the input names the failing row.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ms), c.text) << c.ms << " ms";
}

// The nominal 25/1 rate does not appear in the line. FPS comes from window and elapsed: 24 * 1000
// / 1001 = 23.97. The time shares are also taken against elapsed and cut: 480/1001 gives 47,
// 96/1001 gives 9, and idle plus frame reads (48/1001) give 4.
TEST(StatsLine, FiguresOfTheLastSecond) {
  ZelkRecent r{};
  r.frame = 250;
  r.rateNum = 25;
  r.rateDen = 1;
  r.window = 24;
  r.elapsed = 1001;  // 23.98 frames/sec: the tenth is cut, not rounded
  r.videoTime = 480;
  r.audioTime = 96;
  r.blitTime = 48;
  r.readTime = 30;
  r.idleReadTime = 18;  // counted with the reads
  r.backgroundReadTime = 9;
  r.bufferTarget = 4000000;
  r.bufferFill = 3000000;  // 74.9 %, shown rounded
  r.dataRate = 750000;
  EXPECT_EQ(FormatStatsLine(r),
            "Fr: 250, FPS: 23.9, Buf: 75%, Vid: 47%, Aud: 9%, Blit: 4%, Read: 4%, Back: 0%, Rate: 750000");
}

// With elapsed and bufferTarget both 0, the expected text treats the second as 1 ms (one frame
// gives 1000.0 FPS) and shows the buffer as full.
TEST(StatsLine, EmptyBufferAndNoElapsedTimeDoNotDivideByZero) {
  ZelkRecent r{};
  r.frame = 1;
  r.window = 1;
  EXPECT_EQ(FormatStatsLine(r), "Fr: 1, FPS: 1000.0, Buf: 100%, Vid: 0%, Aud: 0%, Blit: 0%, Read: 0%, Back: 0%, Rate: 0");
}

TEST(StatsStrip, GrowsTheWindowAndCentresNarrowImages) {
  // Every expected layout below is derived from this 600, so the test stops here if the reference
  // text changes width.
  ASSERT_EQ(TextWidth(kStatsReferenceText), 600u);  // 100 cells of 6 pixels
  const uint32_t h = kFontCellHeight;
  // The window is at least 608 wide (the text plus 8). The shift is half the spare width, rounded
  // down to a multiple of 4: 320 gives (608 - 320) / 2 = 144, and 0 gives 304. The strip's height
  // is added to the window and to the image's Y shift.
  const struct {
    uint32_t width, height;
    StatsStripLayout layout;
  } cases[] = {
      {640, 480, {h, 640, 480 + h, 0, h}},  // wide enough: only taller
      {608, 100, {h, 608, 100 + h, 0, h}},  // exactly the text plus 8
      {607, 100, {h, 608, 100 + h, 0, h}},  // half of 1, to a multiple of 4
      {601, 100, {h, 608, 100 + h, 0, h}},  // half of 7 is 3: still 0
      {600, 100, {h, 608, 100 + h, 4, h}},
      {598, 100, {h, 608, 100 + h, 4, h}},  // half of 10 is 5 -> 4
      {320, 240, {h, 608, 240 + h, 144, h}},
      {0, 0, {h, 608, h, 304, h}},
  };
  for (const auto& c : cases) {
    const StatsStripLayout got = LayOutStatsStrip(c.width, c.height);
    // Fields are compared one by one so a failure names the field and the size that caused it.
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    EXPECT_EQ(got.stripHeight, c.layout.stripHeight);
    EXPECT_EQ(got.windowWidth, c.layout.windowWidth);
    EXPECT_EQ(got.windowHeight, c.layout.windowHeight);
    EXPECT_EQ(got.imageShiftX, c.layout.imageShiftX);
    EXPECT_EQ(got.imageShiftY, c.layout.imageShiftY);
  }
}

// The fixture values make the shares of playTime come out even: 2510/10040 = 25.0, 502/10040 =
// 5.0, 1004/10040 = 10.0, 251/10040 = 2.5. Idle reads give 100/10040 = 0.99, shown cut as 0.9. The
// obtained rate is 250 * 1000 / 10040 = 24.9. The slowest times give 1000/120 = 8.3 and 1000/80 =
// 12.5 frames/sec.
class Summary : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.width = 320;
    m_.height = 240;
    m_.frameCount = 250;
    m_.framesShown = 250;
    m_.rateNum = 25;
    m_.rateDen = 1;
    m_.fileRateNum = 25;
    m_.fileRateDen = 1;
    m_.skippedBlits = 3;
    m_.soundSkips = 1;
    m_.playTime = 10040;
    m_.openTime = 35;
    m_.videoTime = 2510;
    m_.audioTime = 502;
    m_.blitTime = 1004;
    m_.frameReadTime = 251;
    m_.idleReadTime = 100;
    m_.backgroundReadTime = 7;
    m_.deviceSpeed = 52428800;
    m_.averageRate = 187500;
    m_.averageFrameSize = 7500;
    m_.peakRate = 250000;
    m_.peakFrame = 26;
    m_.slowestTime = 120;
    m_.slowestFrame = 1;
    m_.secondSlowestTime = 80;
    m_.secondSlowestFrame = 101;
    m_.memoryUsed = 5000000000ull;  // several streams can pass 4 GB
    m_.inputMemory = 1048576;
    m_.highestInputMemory = 917504;
  }
  // The output string is seeded with "stale" so the comparisons show that FormatSummary replaces
  // the text instead of appending to it.
  std::string Format() {
    std::string text = "stale";
    EXPECT_TRUE(FormatSummary(m_, display_, &text));
    return text;
  }
  ZelkSummary m_{};
  // Blitting style name, then the video mode's width, height and bits per pixel, as printed on the
  // last two lines.
  SummaryDisplay display_{"DIB section", 1920, 1080, 32};
};

// The playback time of 10040 ms goes through the duration wording and becomes "10 seconds". The
// memory total above 32 bits is printed in full.
TEST_F(Summary, WholeText) {
  // The video line names the unit once.
  EXPECT_EQ(Format(),
            "Video: 320 x 240 at 25.0 frames/sec\n"
            "Total frames: 250\n"
            "\n"
            "Total frames played: 250\n"
            "Frame rate played: 25.0 frames/sec\n"
            "Frame rate obtained: 24.9 frames/sec\n"
            "Skipped frames: 0\n"
            "Skipped blits: 3\n"
            "Sound skips: 1\n"
            "\n"
            "Percentage spent decompressing video: 25.0\n"
            "Percentage spent decompressing audio: 5.0\n"
            "Percentage spent blitting: 10.0\n"
            "Percentage spent reading: 2.5\n"
            "Percentage spent reading while idle: 0.9\n"
            "Percentage spent reading in background: 0.0\n"
            "Speed of playback device: 52428800 bytes/sec\n"
            "\n"
            "Total playback time: 10 seconds\n"
            "Total open time: 35 milliseconds\n"
            "Slowest frame: 1 (8.3 frames/sec)\n"
            "Second slowest frame: 101 (12.5 frames/sec)\n"
            "\n"
            "Average data rate: 187500\n"
            "Average frame size: 7500\n"
            "Peak data rate: 250000 bytes/sec (frame: 26)\n"
            "\n"
            "Total memory used: 5000000000\n"
            "Total input memory: 1048576\n"
            "Highest input memory used: 917504\n"
            "\n"
            "Blitting style: DIB section\n"
            "Video mode: 1920 x 1080 at 32 bits\n");
}

// A zero rate numerator gives the "As fast as possible" wording. Zero play time and a zero slowest
// time are both treated as 1 ms (1000.0). A zero second-slowest frame number drops that line.
TEST_F(Summary, OneFrameAsFastAsPossible) {
  m_.framesShown = 1;
  m_.rateNum = 0;
  m_.playTime = 0;  // the only frame finished just now
  m_.slowestTime = 0;
  m_.secondSlowestFrame = 0;
  const std::string text = Format();
  // rfind with a start of 0 checks that the text begins with this prefix.
  EXPECT_EQ(text.rfind("Video: 320 x 240 at As fast as possible\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nFrame rate played: As fast as possible\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nFrame rate obtained: 1000.0 frames/sec\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTotal playback time: 0 milliseconds\n"), std::string::npos) << text;
  // No second-slowest line, but the blank line after its place stays.
  EXPECT_NE(text.find("\nSlowest frame: 1 (1000.0 frames/sec)\n\nAverage data rate: 187500\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Second slowest"), std::string::npos);
}

TEST_F(Summary, ZeroDenominatorIsAsFastAsPossibleToo) {
  m_.rateNum = 25;
  m_.rateDen = 0;
  EXPECT_NE(Format().find("\nFrame rate played: As fast as possible\n"), std::string::npos);
}

// When no frame was shown, FormatSummary reports failure and empties the output instead of leaving
// the stale text.
TEST_F(Summary, NoFrameShownCancelsIt) {
  m_.framesShown = 0;
  std::string text = "stale";
  EXPECT_FALSE(FormatSummary(m_, display_, &text));
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace zelk::player
