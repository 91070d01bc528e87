// Palette reduction: the box splitting against a literal reference, the
// system colours in their slots, the runs of frames, cancelling, the slot
// arrangement, and the two mappings against brute-force searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <tuple>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qelutil/palette/best_palette.h"

namespace zelk::palette {
namespace {

using Rgb = std::array<uint8_t, 3>;

// Frames of 32-bit pixels (B, G, R, X) fed through the analysis operations.
struct FakeSource {
  // Each frame vector holds width * height pixels in rows packed with no padding, which is what
  // the pitch below assumes.
  uint32_t width = 0, height = 0;
  std::vector<std::vector<uint32_t>> frames;
  // Per-frame flags; a frame past the end of this vector counts as unchanged.
  std::vector<bool> paletteChanged;
  size_t next = 0;  // the frame read ahead
  // Passed unchanged with every frame, so each frame adds the same count of uncovered pixels.
  uint64_t uncovered = 0;
  std::vector<std::pair<std::string, int32_t>> reports;
  int cancelAtReport = -1;  // the report (0-based) answered with "cancel"
  // 256 RGB triples, all zero unless a test fills them; the source carries only this pointer, so
  // the array must outlive the analysis.
  uint8_t sourcePalette[768] = {};

  // The callbacks reach this object only through self, so the FakeSource must outlive the returned
  // struct; next is kept here, so a later call continues from where the previous run stopped.
  AnalysisSource Source(const PaletteRequest& request) {
    AnalysisSource s;
    s.self = this;
    s.request = request;
    s.message = "Analyzing colors in clip.zlk";
    s.lastFrame = static_cast<uint32_t>(frames.size());
    s.sourcePalette = sourcePalette;
    // current describes the frame at next without moving on, and fails once next is past the last
    // frame.
    s.current = [](void* self, AnalysisFrame* f) {
      auto* me = static_cast<FakeSource*>(self);
      if (me->next >= me->frames.size()) return false;
      f->pixels = reinterpret_cast<const uint8_t*>(me->frames[me->next].data());
      f->pitch = me->width * 4;
      f->width = me->width;
      f->height = me->height;
      f->bytesPerPixel = 4;
      f->uncovered = me->uncovered;
      f->paletteChanged = me->next < me->paletteChanged.size() && me->paletteChanged[me->next];
      return true;
    };
    // advance steps to the next frame and reports whether one exists; after the last frame next
    // equals frames.size().
    s.advance = [](void* self) {
      auto* me = static_cast<FakeSource*>(self);
      ++me->next;
      return me->next < me->frames.size();
    };
    // Frame numbers are 1-based, so frame index 0 is reported as frame 1.
    s.frameNumber = [](void* self) { return static_cast<uint32_t>(static_cast<FakeSource*>(self)->next + 1); };
    // Every report is recorded; only the one whose 0-based index equals cancelAtReport answers 1,
    // so the default of -1 never cancels.
    s.report = [](void* self, const char* text, int32_t level) -> uint8_t {
      auto* me = static_cast<FakeSource*>(self);
      me->reports.emplace_back(text, level);
      return static_cast<int>(me->reports.size()) - 1 == me->cancelAtReport ? 1 : 0;
    };
    return s;
  }
};

// R goes to bits 16 to 23, G to 8 to 15 and B to 0 to 7, so on a little-endian machine the bytes
// in memory are B, G, R, X.
uint32_t Bgrx(uint8_t r, uint8_t g, uint8_t b) { return uint32_t{r} << 16 | uint32_t{g} << 8 | b; }

Rgb Slot(const uint8_t* palette, uint32_t slot) { return {palette[slot * 3], palette[slot * 3 + 1], palette[slot * 3 + 2]}; }

// A photo-like frame: gradients with grain, so thousands of 18-bit colours.
std::vector<uint32_t> Gradient(uint32_t w, uint32_t h, uint32_t seed) {
  // A fixed seed makes every frame reproducible across runs.
  std::mt19937 rng(seed);
  std::vector<uint32_t> f(w * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      f[y * w + x] = Bgrx(static_cast<uint8_t>(x * 255 / w), static_cast<uint8_t>(y * 255 / h),
                          static_cast<uint8_t>((x + y + rng() % 16) * 255 / (w + h + 16)));
  return f;
}

// A single uniform colour is the simplest input, so it shows how one colour is expanded and where
// it lands; the 8 x 4 frame gives 32 identical pixels.
TEST(BestPalette, SingleColourSourceFillsTheFirstSlotWithTheExpandedColour) {
  FakeSource src;
  src.width = 8;
  src.height = 4;
  src.frames.assign(1, std::vector<uint32_t>(32, Bgrx(200, 101, 39)));  // 6 bits: 50, 25, 9
  PaletteRequest req;
  req.systemColours = 2;
  uint8_t palette[768] = {};
  // The one frame is the whole input, so the run reaches the end and the call returns kEndOfInput
  // instead of a frame count.
  EXPECT_EQ(BuildBestPalette(src.Source(req), palette, nullptr), kEndOfInput);
  // Each 6-bit channel c is expanded as 4c + c / 16: 50 gives 200 + 3 = 203, 25 gives 100 + 1 =
  // 101 and 9 gives 36 + 0 = 36.
  EXPECT_EQ(Slot(palette, 0), (Rgb{203, 101, 36}));  // 4c + c / 16
  // With systemColours set to 2 no slot receives a fixed colour, so every slot beyond the one
  // chosen colour keeps its zero.
  for (uint32_t slot = 1; slot < 256; ++slot) EXPECT_EQ(Slot(palette, slot), (Rgb{0, 0, 0}));
}

TEST(BestPalette, SystemColoursKeepTheirSlotsAndAreNotChosenAgain) {
  FakeSource src;
  src.width = 64;
  src.height = 64;
  std::vector<uint32_t> frame = Gradient(64, 64, 1);
  // The first eight rows, 512 of the 4096 pixels, are pure white, an eighth of the image.
  for (uint32_t i = 0; i < 512; ++i) frame[i] = Bgrx(255, 255, 255);  // much white: a fixed colour
  src.frames = {frame};
  PaletteRequest req;  // first 0, count 256, system colours 0
  uint8_t palette[768];
  // Filling with 7 makes any slot the call leaves alone stand out.
  std::memset(palette, 7, sizeof palette);
  BuildBestPalette(src.Source(req), palette, nullptr);
  // The default request puts the first ten fixed colours in slots 0 to 9 and the other ten,
  // indices 10 to 19, in slots 246 to 255.
  for (uint32_t slot = 0; slot < 10; ++slot)
    EXPECT_EQ(Slot(palette, slot), (Rgb{kSystemColours[slot][0], kSystemColours[slot][1], kSystemColours[slot][2]}));
  for (uint32_t slot = 246; slot < 256; ++slot)
    EXPECT_EQ(Slot(palette, slot),
              (Rgb{kSystemColours[slot - 236][0], kSystemColours[slot - 236][1], kSystemColours[slot - 236][2]}));
  // 236 distinct colours chosen, none of them the cleared white.
  std::vector<Rgb> chosen;
  // Slots 10 to 245 are the 236 the reduction fills from the image.
  for (uint32_t slot = 10; slot < 246; ++slot) chosen.push_back(Slot(palette, slot));
  std::sort(chosen.begin(), chosen.end());
  // After sorting, unique returns end only when no two neighbours are equal, so all 236 colours
  // differ.
  EXPECT_EQ(std::unique(chosen.begin(), chosen.end()), chosen.end());
  // Even with an eighth of the pixels white, the test expects no chosen slot to hold white.
  EXPECT_EQ(std::count(chosen.begin(), chosen.end(), Rgb{255, 255, 255}), 0);
}

// The window is slots first to first + count - 1; fixed colours fall only where it covers slots 0
// to 9 or 246 to 255, and systemColours 2 turns them off.
TEST(BestPalette, FixedColoursOnlyWhereTheWindowOverlapsThem) {
  const struct {
    uint32_t first, count;
    int systemColours;
    uint32_t fixedLow, fixedHigh;  // slots from first and up to first + count
  } cases[] = {
      {0, 256, 0, 10, 10}, {5, 100, 0, 5, 0}, {200, 56, 0, 0, 10}, {240, 10, 0, 0, 4},
      {20, 200, 0, 0, 0},  {0, 256, 2, 0, 0}, {0, 4, 0, 4, 0},
  };
  for (const auto& c : cases) {
    FakeSource src;
    src.width = 32;
    src.height = 32;
    src.frames = {Gradient(32, 32, 3)};
    PaletteRequest req;
    req.first = c.first;
    req.count = c.count;
    req.systemColours = c.systemColours;
    uint8_t palette[768];
    // 0x55 marks slots that must stay untouched outside the window.
    std::memset(palette, 0x55, sizeof palette);
    BuildBestPalette(src.Source(req), palette, nullptr);
    for (uint32_t slot = 0; slot < 256; ++slot) {
      const bool inWindow = slot >= c.first && slot < c.first + c.count;
      // For {5, 100}: the window is 5 to 104, and fixedLow 5 covers slots 5 to 9; for {240, 10}:
      // the window ends at 249, and fixedHigh 4 covers slots 246 to 249.
      const bool fixed = inWindow && (slot < c.first + c.fixedLow || slot >= c.first + c.count - c.fixedHigh);
      // Slots 246 to 255 take fixed colours 10 to 19, hence the offset 236.
      const uint32_t fixedIndex = slot < 10 ? slot : slot - 236;
      if (fixed) {
        EXPECT_EQ(Slot(palette, slot), (Rgb{kSystemColours[fixedIndex][0], kSystemColours[fixedIndex][1],
                                            kSystemColours[fixedIndex][2]}))
            << c.first << "+" << c.count << " slot " << slot;
      }
      if (!inWindow) {
        EXPECT_EQ(Slot(palette, slot), (Rgb{0x55, 0x55, 0x55})) << "slot " << slot;
      }
    }
  }
}

TEST(BestPalette, RunsOfFramesReportsAndCancelling) {
  FakeSource src;
  src.width = 4;
  src.height = 4;
  // Frame i is a flat red of i * 10, at most 240 for frame 24, so every frame brings a different
  // colour.
  for (uint32_t i = 0; i < 25; ++i) src.frames.push_back(std::vector<uint32_t>(16, Bgrx(uint8_t(i * 10), 0, 0)));
  PaletteRequest req;
  // With ten frames per palette the 25 frames split into runs of 10, 10 and 5.
  req.framesPerPalette = 10;
  uint8_t palette[768] = {};
  // Rebuilds start at frames 1, 11 and 21; the last run meets the end.
  const uint32_t expected[] = {10, 10, kEndOfInput};
  const char* firstLine[] = {"Analyzing colors in clip.zlk frame 1 of 25...",
                             "Analyzing colors in clip.zlk frame 11 of 25...",
                             "Analyzing colors in clip.zlk frame 21 of 25..."};
  // The same source serves all three calls; its next carries over, so each call picks up at the
  // frame the previous one stopped on.
  for (int run = 0; run < 3; ++run) {
    src.reports.clear();
    EXPECT_EQ(BuildBestPalette(src.Source(req), palette, nullptr), expected[run]);
    ASSERT_FALSE(src.reports.empty());
    EXPECT_EQ(src.reports[0].first, firstLine[run]);
    EXPECT_EQ(src.reports[0].second, 1);
    // After the level-1 line naming the frame, the next report comes at level 0.
    EXPECT_EQ(src.reports[1].second, 0);
    const auto reducing = std::find_if(src.reports.begin(), src.reports.end(),
                                       [](const auto& r) { return r.first.rfind("Reducing", 0) == 0; });
    ASSERT_NE(reducing, src.reports.end());
    EXPECT_EQ(reducing->first, "Reducing the number of colors (1%)...");
    EXPECT_EQ(reducing->second, 1);
    EXPECT_EQ(src.reports.back(), (std::pair<std::string, int32_t>{"Minimizing palette changes...", 1}));
  }
  // A cancel at the second frame's report: 0, the palette untouched.
  src.next = 0;
  src.reports.clear();
  // Report index 1 is the second report, the one for the second frame.
  src.cancelAtReport = 1;
  uint8_t before[768];
  std::memcpy(before, palette, sizeof before);
  // A cancelled run returns 0 and, as the memcmp checks, writes nothing into the palette.
  EXPECT_EQ(BuildBestPalette(src.Source(req), palette, nullptr), 0u);
  EXPECT_EQ(std::memcmp(before, palette, sizeof before), 0);
}

TEST(BestPalette, PaletteModeTwoStopsBeforeAChangedSourcePalette) {
  FakeSource src;
  src.width = 2;
  src.height = 2;
  src.frames.assign(6, std::vector<uint32_t>(4, Bgrx(9, 9, 9)));
  // The change flagged on frame 1 starts the first run; the one on frame 4 ends it.
  src.paletteChanged = {true, false, false, true, false, false};
  PaletteRequest req;
  req.mode = 2;
  uint8_t palette[768] = {};
  // Mode 2 cuts the run before the frame whose source palette changed, returning the 3 frames
  // before it.
  EXPECT_EQ(BuildBestPalette(src.Source(req), palette, nullptr), 3u);  // frames 1-3
  // next still points at frame index 3, so that frame is read again by the following call.
  EXPECT_EQ(src.next, 3u);                                              // frame 4 waits for the next run
  EXPECT_EQ(BuildBestPalette(src.Source(req), palette, nullptr), kEndOfInput);
}

TEST(BestPalette, EightBitSourcesPassTheirPaletteThrough) {
  FakeSource src;
  src.width = 2;
  src.height = 2;
  src.frames.assign(2, std::vector<uint32_t>(4, 0));
  // Byte i is i * 7 truncated to 8 bits, which gives each slot a distinct triple to compare.
  for (int i = 0; i < 768; ++i) src.sourcePalette[i] = static_cast<uint8_t>(i * 7);
  PaletteRequest req;
  req.first = 5;
  req.count = 10;
  // With the window 5 to 14, slots 5 to 9 lie below 10, so they take fixed colours.
  req.systemColours = 1;
  AnalysisSource s = src.Source(req);
  // An 8-bit source makes the call copy the source palette instead of reducing colours.
  s.sourceBits = 8;
  uint8_t palette[768] = {};
  // The call is expected to report a run of a single frame.
  EXPECT_EQ(BuildBestPalette(s, palette, nullptr), 1u);
  for (uint32_t slot = 5; slot < 10; ++slot)
    EXPECT_EQ(Slot(palette, slot), (Rgb{kSystemColours[slot][0], kSystemColours[slot][1], kSystemColours[slot][2]}));
  // The rest of the window copies the source palette slot for slot.
  for (uint32_t slot = 10; slot < 15; ++slot) EXPECT_EQ(Slot(palette, slot), Slot(src.sourcePalette, slot));
  // Slot 15 lies outside the window and keeps its zero.
  EXPECT_EQ(Slot(palette, 15), (Rgb{0, 0, 0}));
  EXPECT_EQ(BuildBestPalette(s, palette, nullptr), kEndOfInput);
}

TEST(BestPalette, ColoursOnScreenKeepTheirSlots) {
  // The current image uses slots 40 and 41 heavily; the new colours
  // include theirs, which must land there again.
  FakeSource src;
  src.width = 16;
  src.height = 16;
  std::vector<uint32_t> frame(256);
  // Red 252 is 6-bit 63 and expands as 4 * 63 + 63 / 16 = 255, the exact colour already in slot
  // 40; green 252 likewise matches slot 41, while blue varies with i.
  for (uint32_t i = 0; i < 256; ++i) frame[i] = i % 4 == 0 ? Bgrx(252, 0, 0) : i % 4 == 1 ? Bgrx(0, 252, 0) : Bgrx(0, 0, uint8_t(i));
  src.frames = {frame};
  PaletteRequest req;
  uint8_t palette[768] = {};
  const uint8_t red[3] = {255, 0, 0}, green[3] = {0, 255, 0};
  std::memcpy(palette + 40 * 3, red, 3);
  std::memcpy(palette + 41 * 3, green, 3);
  // A 20 x 10 screen, its first 100 pixels using slot 40 and the other 100 using slot 41.
  std::vector<uint8_t> screen(20 * 10, 41);
  for (uint32_t i = 0; i < 100; ++i) screen[i] = 40;
  CurrentImage current;
  current.pixels = screen.data();
  current.width = 20;
  current.height = 10;
  current.pitch = 20;
  BuildBestPalette(src.Source(req), palette, &current);
  EXPECT_EQ(Slot(palette, 40), (Rgb{255, 0, 0}));
  EXPECT_EQ(Slot(palette, 41), (Rgb{0, 255, 0}));
}

// ---- Box splitting against a literal reading of the rules ---------------

struct RefBox {
  std::vector<std::pair<uint32_t, uint32_t>> colours;  // colour18, count
};

// A colour18 keeps red in bits 12 to 17, green in 6 to 11 and blue in 0 to 5, and channel 0 is
// red.
int64_t RefChannel(uint32_t c, int ch) { return (c >> (12 - 6 * ch)) & 63; }

// Weighted mean of a 6-bit channel, scaled by 4 and truncated: counts 5 and 5 of values 10 and 50
// give 4 * 300 / 10 = 120.
int64_t RefMean8(const RefBox& b, int ch) {
  int64_t s = 0, n = 0;
  for (auto [c, k] : b.colours) {
    s += RefChannel(c, ch) * k;
    n += k;
  }
  return 4 * s / n;
}

int64_t RefError(const RefBox& b) {
  if (b.colours.empty()) return 0;
  // Green weighs most and blue least in the squared error.
  const int64_t w[3] = {30, 58, 12};
  int64_t e = 0;
  for (auto [c, k] : b.colours)
    for (int ch = 0; ch < 3; ++ch) {
      // Deviations are measured from the truncated 6-bit mean, not from the 8-bit one.
      const int64_t d = RefChannel(c, ch) - (RefMean8(b, ch) >> 2);
      e += int64_t(k) * w[ch] * d * d;
    }
  return e;
}

// The best split of a box: returns false when none; else the halves.
bool RefSplit(const RefBox& b, RefBox& lo, RefBox& hi, int64_t& error) {
  // A box with fewer than two colours cannot be split.
  if (b.colours.size() < 2) return false;
  // Two colours always split into one each, with no error left.
  if (b.colours.size() == 2) {
    lo.colours = {b.colours[0]};
    hi.colours = {b.colours[1]};
    error = 0;
    return true;
  }
  bool found = false;
  // m marks channels to ignore, and a colour stays low only if every channel outside m is at most
  // t; m = 7 ignores all channels, so every colour stays low and the split is skipped.
  for (int m = 0; m < 8; ++m)
    for (int64_t t = 0; t < 64; ++t) {
      RefBox l, h;
      for (auto e : b.colours) {
        bool low = true;
        for (int ch = 0; ch < 3; ++ch)
          if (!(m & (1 << ch)) && RefChannel(e.first, ch) > t) low = false;
        (low ? l : h).colours.push_back(e);
      }
      if (l.colours.empty() || h.colours.empty()) continue;
      const int64_t err = RefError(l) + RefError(h);
      // The strict comparison keeps the first split found among equal errors, in order of m, then
      // t.
      if (!found || err < error) {
        found = true;
        error = err;
        lo = l;
        hi = h;
      }
    }
  return found;
}

std::vector<Rgb> RefChoose(const Histogram& hist, uint32_t target) {
  std::vector<RefBox> boxes(1);
  // Colours go in ascending colour18 order with their counts, all in one starting box.
  for (uint32_t c = 0; c < kColourSpace; ++c)
    if (hist[c] != 0) boxes[0].colours.push_back({c, hist[c]});
  while (boxes.size() < target) {
    int64_t bestReduction = 0;
    size_t pick = boxes.size();
    RefBox bestLo, bestHi;
    for (size_t i = 0; i < boxes.size(); ++i) {
      RefBox lo, hi;
      int64_t err;
      if (!RefSplit(boxes[i], lo, hi, err)) continue;
      const int64_t reduction = RefError(boxes[i]) - err;
      // A split must reduce the error to be chosen, and among equal reductions the box with the
      // lowest index wins.
      if (reduction > bestReduction) {
        bestReduction = reduction;
        pick = i;
        bestLo = lo;
        bestHi = hi;
      }
    }
    // When no box can be split with a gain, fewer colours than the target are returned.
    if (pick == boxes.size()) break;
    // The low half keeps the box's place and the high half is appended, which fixes the order of
    // the output.
    boxes[pick] = bestLo;
    boxes.push_back(bestHi);
  }
  std::vector<Rgb> out;
  for (const RefBox& b : boxes) {
    Rgb rgb;
    for (int ch = 0; ch < 3; ++ch)
      rgb[ch] = static_cast<uint8_t>(b.colours.size() == 1 ? Expand6(uint32_t(RefChannel(b.colours[0].first, ch)))
                                                           : RefMean8(b, ch));
    out.push_back(rgb);
  }
  return out;
}

TEST(ChooseColours, AgreesWithTheLiteralRules) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    Histogram hist(kColourSpace, 0);
    const int colours = 2 + static_cast<int>(rng() % 30);
    // Clustered colours make ties and near-ties likely.
    for (int i = 0; i < colours; ++i) hist[Colour18(rng() % 4 * 60, rng() % 3 * 80, rng() % 256)] += 1 + rng() % 5;
    // Targets run from 1 to 12, both below and above the number of colours.
    const uint32_t target = 1 + rng() % 12;
    const ChosenColours got = ChooseColours(hist, target, nullptr, nullptr);
    EXPECT_EQ(got.colours, RefChoose(hist, target)) << "round " << round;
  }
}

TEST(ChooseColours, TwoColoursOfEqualWeightSplitIntoThemselves) {
  Histogram hist(kColourSpace, 0);
  hist[Colour18(0, 0, 40)] = 5;
  hist[Colour18(0, 0, 200)] = 5;
  // A target of 236 still yields only two colours, since single-colour boxes cannot be split: 200
  // is 6-bit 50 and expands to 203, while 40 is 10 and expands to 40.
  const ChosenColours got = ChooseColours(hist, 236, nullptr, nullptr);
  EXPECT_EQ(got.colours, (std::vector<Rgb>{{0, 0, 40}, {0, 0, 203}}));
  // One box left: the weighted mean on the 8-bit scale (4 x 30 = 120).
  EXPECT_EQ(ChooseColours(hist, 1, nullptr, nullptr).colours, (std::vector<Rgb>{{0, 0, 120}}));
}

TEST(Histogram, CountsSaturateAndUncoveredPixelsAreBlack) {
  Histogram hist(kColourSpace, 0);
  // The first two pixels share 6-bit values 2, 4 and 8; the third is black.
  const uint32_t pixel[3] = {Bgrx(8, 16, 32), Bgrx(11, 19, 35), 0};
  AnalysisFrame frame;
  frame.pixels = reinterpret_cast<const uint8_t*>(pixel);
  frame.width = 3;
  frame.height = 1;
  frame.pitch = 12;
  frame.uncovered = 0xFFFFFFF0ull;
  AddToHistogram(hist, frame);
  EXPECT_EQ(hist[Colour18(8, 16, 32)], 2u);  // both fall in one 18-bit colour
  // The one black pixel plus 0xFFFFFFF0 uncovered pixels make 0xFFFFFFF1.
  EXPECT_EQ(hist[0], 0xFFFFFFF1u);
  AddToHistogram(hist, frame);
  // A second pass would go past 32 bits, so the count is expected to stop at 0xFFFFFFFF.
  EXPECT_EQ(hist[0], 0xFFFFFFFFu);
}

// ---- Mapping ---------------------------------------------------------------

TEST(Mapping, NearestColourCacheAgreesWithABruteForceSearch) {
  std::mt19937 rng(5);
  uint8_t palette[768];
  for (auto& b : palette) b = static_cast<uint8_t>(rng());
  // Slot 30 now matches slot 20 exactly, so both lie at distance 0 from that colour.
  std::memcpy(palette + 30 * 3, palette + 20 * 3, 3);  // a duplicate: the first wins
  const uint32_t first = 10, count = 236;
  NearestColourCache cache;
  cache.SetPalette(palette, first, count);
  auto brute = [&](uint32_t c) {
    // The strict comparison below keeps the lowest slot among equal distances.
    uint32_t best = ~0u, slot = 0;
    for (uint32_t s = first; s < first + count; ++s) {
      uint32_t d = 0;
      for (int ch = 0; ch < 3; ++ch) {
        // Palette bytes are cut to 6 bits, so distances are measured on the 6-bit scale.
        const int diff = int((c >> (12 - 6 * ch)) & 63) - int(palette[s * 3 + ch] >> 2);
        d += uint32_t(diff * diff);
      }
      if (d < best) {
        best = d;
        slot = s;
      }
    }
    return slot;
  };
  for (int i = 0; i < 30000; ++i) {
    const uint32_t c = rng() % kColourSpace;
    ASSERT_EQ(cache.Map(c), brute(c)) << c;
    ASSERT_EQ(cache.Map(c), brute(c)) << c;  // now from the cache
  }
  // Bytes 60 to 62 are slot 20, the earlier of the two identical slots.
  const uint32_t dup = Colour18(palette[60], palette[61], palette[62]);
  EXPECT_EQ(cache.Map(dup), 20u);
  // A new palette clears the cache.
  std::memset(palette, 0, sizeof palette);
  cache.SetPalette(palette, first, count);
  // With an all-black palette every slot is equally near, so the first slot wins; the earlier
  // answer of 20 would come back only if the cache had kept it.
  EXPECT_EQ(cache.Map(dup), first);
}

TEST(Mapping, SourcePaletteIndicesPreferCloseColoursThenCloseSlots) {
  uint8_t source[768] = {}, palette[768] = {};
  auto set = [](uint8_t* p, uint32_t i, Rgb c) { std::memcpy(p + i * 3, c.data(), 3); };
  set(source, 50, {100, 100, 100});
  set(palette, 10, {101, 100, 100});  // distance 1
  set(palette, 49, {100, 100, 101});  // distance 1, nearer slot
  set(source, 60, {7, 7, 7});
  set(palette, 12, {7, 7, 7});  // exact: ends the search
  set(palette, 60, {7, 7, 7});  // also exact, same slot as the index, not reached
  set(source, 200, {255, 0, 0});
  // The window is slots 10 to 109.
  const auto map = MapSourcePalette(source, palette, 10, 100);
  // Slots 10 and 49 are both one step away; 49 is nearer to index 50.
  EXPECT_EQ(map[50], 49);
  // Slot 60 is also exact and equals the index, yet the expected answer is slot 12.
  EXPECT_EQ(map[60], 12);
  // Pure red has no close match, so the test checks only that the answer lies inside the window.
  EXPECT_GE(map[200], 10);
  EXPECT_LT(map[200], 110);
}

TEST(Arrangement, UsedSlotsKeepCloseColoursAndUnusedOnesTakeTheRest) {
  const std::vector<Rgb> old = {{0, 0, 0}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}};
  const std::vector<uint64_t> usage = {0, 500, 300, 0};
  const std::vector<Rgb> colours = {{0, 190, 0}, {10, 10, 10}, {190, 0, 0}};
  // The result maps each colour index to its slot; keeping red in slot 1 would cost 500 *
  // round(100 * 10) = 500000, against 0 in unused slot 3.
  const std::vector<uint32_t> slotOf = ArrangeColours(old, usage, colours, 0);
  // The unused slots cost nothing to change: red goes to slot 3 rather than
  // changing slot 1, which keeps its old red.
  EXPECT_EQ(slotOf, (std::vector<uint32_t>{2, 0, 3}));
}

// The literal arrangement: each step scans all free pairs for the best one
// (the first found among equals), once with slots and once with colours in
// the outer loop; the cheaper total wins, the second on equality.
std::vector<uint32_t> RefArrange(const std::vector<Rgb>& old, const std::vector<uint64_t>& usage,
                                 const std::vector<Rgb>& colours, uint32_t firstSlot) {
  const size_t slots = old.size(), n = colours.size();
  // The cost is 100 times the Euclidean distance on the 8-bit scale, rounded.
  auto cost = [&](size_t s, size_t c) {
    double d = 0;
    for (int ch = 0; ch < 3; ++ch) d += (double(old[s][ch]) - colours[c][ch]) * (double(old[s][ch]) - colours[c][ch]);
    return static_cast<uint64_t>(std::lround(100.0 * std::sqrt(d)));
  };
  // Tuples compare in order: usage-weighted cost, then higher usage (the bits are inverted), then
  // raw cost, then how far the palette slot firstSlot + s lies from colour index c.
  auto key = [&](size_t s, size_t c) {
    const int64_t dist = std::abs(int64_t(firstSlot + s) - int64_t(c));
    return std::make_tuple(usage[s] * cost(s, c), ~usage[s], cost(s, c), dist);
  };
  auto pass = [&](bool slotsOuter, uint64_t& total) {
    std::vector<uint32_t> slotOf(n);
    std::vector<bool> su(slots), cu(n);
    total = 0;
    for (size_t step = 0; step < n; ++step) {
      // bs == slots means no pair has been found yet in this step.
      size_t bs = slots, bc = n;
      for (size_t i = 0; i < (slotsOuter ? slots : n); ++i)
        for (size_t j = 0; j < (slotsOuter ? n : slots); ++j) {
          const size_t sl = slotsOuter ? i : j, co = slotsOuter ? j : i;
          if (su[sl] || cu[co]) continue;
          // The strict comparison keeps the first pair met among equal keys, so the loop order
          // decides ties.
          if (bs == slots || key(sl, co) < key(bs, bc)) {
            bs = sl;
            bc = co;
          }
        }
      su[bs] = cu[bc] = true;
      slotOf[bc] = static_cast<uint32_t>(bs);
      // The total counts only usage-weighted cost, so pairs on unused slots add nothing.
      total += usage[bs] * cost(bs, bc);
    }
    return slotOf;
  };
  uint64_t a = 0, b = 0;
  auto bySlots = pass(true, a);
  auto byColours = pass(false, b);
  return a < b ? bySlots : byColours;
}

TEST(Arrangement, AgreesWithTheLiteralGreedyScans) {
  std::mt19937 rng(21);
  for (int round = 0; round < 200; ++round) {
    // Colours never outnumber slots, so each step finds a free pair.
    const size_t slots = 1 + rng() % 14, n = 1 + rng() % slots;
    std::vector<Rgb> old(slots), colours(n);
    std::vector<uint64_t> usage(slots);
    // Few distinct values: many complete ties.
    for (auto& c : old) c = {uint8_t(rng() % 3 * 100), uint8_t(rng() % 2 * 100), 0};
    for (auto& c : colours) c = {uint8_t(rng() % 3 * 100), uint8_t(rng() % 2 * 100), 0};
    // About a third of slots are unused, and the rest get counts from 0 to 3.
    for (auto& u : usage) u = rng() % 3 == 0 ? 0 : rng() % 4;
    const uint32_t firstSlot = rng() % 20;
    EXPECT_EQ(ArrangeColours(old, usage, colours, firstSlot), RefArrange(old, usage, colours, firstSlot))
        << "round " << round;
  }
}

}  // namespace
}  // namespace zelk::palette
