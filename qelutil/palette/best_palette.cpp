#include "qelutil/palette/best_palette.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zelk::palette {
namespace {

__extension__ typedef __int128 Wide;  // error sums: counts x squares x weights pass 2^64

// Channel weights of the split error (red, green, blue).
constexpr int64_t kWeight[3] = {30, 58, 12};

inline uint32_t Channel(uint32_t colour18, int c) { return (colour18 >> (12 - 6 * c)) & 63; }

uint32_t SaturatingAdd(uint32_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

// Counts and channel sums of a set of colours: N, and per channel the sum
// of count x value and of count x value^2.
struct Moments {
  uint64_t n = 0;
  uint64_t s[3] = {0, 0, 0};
  uint64_t q[3] = {0, 0, 0};

  void Add(uint32_t colour18, uint64_t count) {
    n += count;
    for (int c = 0; c < 3; ++c) {
      const uint64_t v = Channel(colour18, c);
      s[c] += count * v;
      q[c] += count * v * v;
    }
  }
  void Add(const Moments& o) {
    n += o.n;
    for (int c = 0; c < 3; ++c) {
      s[c] += o.s[c];
      q[c] += o.q[c];
    }
  }
  Moments Minus(const Moments& o) const {
    Moments m = *this;
    m.n -= o.n;
    for (int c = 0; c < 3; ++c) {
      m.s[c] -= o.s[c];
      m.q[c] -= o.q[c];
    }
    return m;
  }
  // The mean held on the 8-bit scale: 4 x the weighted mean, integer division.
  uint32_t Mean8(int c) const { return n == 0 ? 0 : static_cast<uint32_t>(4 * s[c] / n); }
  // Sum over the colours of count x (30 dR^2 + 58 dG^2 + 12 dB^2), d taken
  // against the mean's top 6 bits: sum n (v - mu)^2 = Q - 2 mu S + mu^2 N.
  Wide Error() const {
    Wide e = 0;
    for (int c = 0; c < 3; ++c) {
      const Wide mu = Mean8(c) >> 2;
      e += kWeight[c] * (Wide(q[c]) - 2 * mu * Wide(s[c]) + mu * mu * Wide(n));
    }
    return e;
  }
};

struct Entry {
  uint32_t colour;
  uint32_t count;
};

// Which half of split (m, t) a colour falls in: the lower half has every
// channel at or below its threshold (t, or 63 where bit c of m is set).
inline bool InLowerHalf(uint32_t colour18, int m, uint32_t t) {
  for (int c = 0; c < 3; ++c)
    if ((m & (1 << c)) == 0 && Channel(colour18, c) > t) return false;
  return true;
}

struct Box {
  std::vector<Entry> entries;
  Moments moments;
  Wide error = 0;
  // The best split: valid, its channel combination and threshold (m < 0 for
  // a two-colour box split directly), and the error of its two halves.
  bool splittable = false;
  int m = 0;
  uint32_t t = 0;
  Wide splitError = 0;

  Wide Reduction() const { return error - splitError; }
};

void FindBestSplit(Box& box) {
  box.error = box.moments.Error();
  box.splittable = false;
  if (box.entries.size() < 2) return;
  if (box.entries.size() == 2) {
    box.splittable = true;
    box.m = -1;
    box.splitError = 0;  // each half is one colour at its own mean
    return;
  }
  Wide best = 0;
  for (int m = 0; m < 7; ++m) {  // m = 7 keeps everything in the lower half
    // A colour is in the lower half for every t at or above the largest of
    // its channels that m does not fix: gather the moments by that key.
    Moments bucket[64];
    for (const Entry& e : box.entries) {
      uint32_t key = 0;
      for (int c = 0; c < 3; ++c)
        if ((m & (1 << c)) == 0) key = std::max(key, Channel(e.colour, c));
      bucket[key].Add(e.colour, e.count);
    }
    Moments lower;
    for (uint32_t t = 0; t < 64; ++t) {
      lower.Add(bucket[t]);
      if (lower.n == 0 || lower.n == box.moments.n) continue;  // a half would be empty
      const Wide error = lower.Error() + box.moments.Minus(lower).Error();
      if (!box.splittable || error < best) {
        box.splittable = true;
        box.m = m;
        box.t = t;
        best = error;
      }
    }
  }
  box.splitError = best;
}

Box MakeBox(std::vector<Entry> entries) {
  Box box;
  box.entries = std::move(entries);
  for (const Entry& e : box.entries) box.moments.Add(e.colour, e.count);
  FindBestSplit(box);
  return box;
}

std::array<uint8_t, 3> BoxColour(const Box& box) {
  std::array<uint8_t, 3> rgb{};
  for (int c = 0; c < 3; ++c)
    rgb[c] = static_cast<uint8_t>(box.entries.size() == 1 ? Expand6(Channel(box.entries[0].colour, c))
                                                          : box.moments.Mean8(c));
  return rgb;
}

uint32_t Distance2(const uint8_t* a, const uint8_t* b) {
  uint32_t d = 0;
  for (int c = 0; c < 3; ++c) d += uint32_t((int(a[c]) - int(b[c])) * (int(a[c]) - int(b[c])));
  return d;
}

}  // namespace

const uint8_t kSystemColours[20][3] = {
    {0, 0, 0},       {128, 0, 0},     {0, 128, 0},     {128, 128, 0},   {0, 0, 128},
    {128, 0, 128},   {0, 128, 128},   {192, 192, 192}, {192, 220, 192}, {166, 202, 240},
    {255, 251, 240}, {160, 160, 164}, {128, 128, 128}, {255, 0, 0},     {0, 255, 0},
    {255, 255, 0},   {0, 0, 255},     {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
};

uint32_t SetSystemColours(uint8_t palette[768], uint32_t first, uint32_t count) {
  uint32_t written = 0;
  for (uint32_t slot = first; slot < first + count && slot < 256; ++slot) {
    const int fixed = slot < 10 ? int(slot) : slot >= 246 ? int(slot) - 236 : -1;
    if (fixed < 0) continue;
    std::copy_n(kSystemColours[fixed], 3, palette + slot * 3);
    ++written;
  }
  return written;
}

void AddToHistogram(Histogram& histogram, const AnalysisFrame& frame) {
  for (uint32_t y = 0; y < frame.height; ++y) {
    const uint8_t* p = frame.pixels + static_cast<ptrdiff_t>(y) * frame.pitch;
    for (uint32_t x = 0; x < frame.width; ++x, p += frame.bytesPerPixel) {
      uint32_t& counter = histogram[Colour18(p[2], p[1], p[0])];
      if (counter != 0xFFFFFFFFu) ++counter;  // saturate: a long run must not wrap
    }
  }
  histogram[0] = SaturatingAdd(histogram[0], frame.uncovered);
}

ChosenColours ChooseColours(const Histogram& histogram, uint32_t target,
                            uint8_t (*report)(void* self, const char* text, int32_t level), void* self) {
  ChosenColours chosen;
  if (target == 0) return chosen;
  std::vector<Entry> all;
  for (uint32_t c = 0; c < kColourSpace && c < histogram.size(); ++c)
    if (histogram[c] != 0) all.push_back({c, histogram[c]});
  std::vector<Box> boxes;
  if (!all.empty()) boxes.push_back(MakeBox(std::move(all)));
  uint32_t splits = 0;
  while (!boxes.empty() && boxes.size() < target) {
    if (report != nullptr) {
      char line[64];
      std::snprintf(line, sizeof line, "Reducing the number of colors (%i%%)...", int(splits * 100 / target + 1));
      if (report(self, line, splits == 0 ? 1 : 0) != 0) {
        chosen.stopped = true;
        break;
      }
    }
    // The box whose split lowers the error most; the first wins ties.
    size_t pick = boxes.size();
    for (size_t i = 0; i < boxes.size(); ++i)
      if (boxes[i].splittable && boxes[i].Reduction() > 0 &&
          (pick == boxes.size() || boxes[i].Reduction() > boxes[pick].Reduction()))
        pick = i;
    if (pick == boxes.size()) break;
    Box& box = boxes[pick];
    std::vector<Entry> lower, upper;
    for (size_t k = 0; k < box.entries.size(); ++k) {
      const Entry& e = box.entries[k];
      const bool low = box.m < 0 ? k == 0 : InLowerHalf(e.colour, box.m, box.t);
      (low ? lower : upper).push_back(e);
    }
    box = MakeBox(std::move(lower));
    boxes.push_back(MakeBox(std::move(upper)));  // invalidates `box`
    ++splits;
  }
  for (const Box& b : boxes) chosen.colours.push_back(BoxColour(b));
  return chosen;
}

std::vector<uint32_t> ArrangeColours(const std::vector<std::array<uint8_t, 3>>& slotColours,
                                     const std::vector<uint64_t>& usage,
                                     const std::vector<std::array<uint8_t, 3>>& colours, uint32_t firstSlot) {
  const size_t slots = slotColours.size(), n = std::min(colours.size(), slots);
  // cost = 100 x the Euclidean distance of old and new colour, rounded.
  std::vector<uint64_t> cost(slots * n);
  for (size_t s = 0; s < slots; ++s)
    for (size_t c = 0; c < n; ++c)
      cost[s * n + c] =
          static_cast<uint64_t>(std::lround(100.0 * std::sqrt(double(Distance2(slotColours[s].data(), colours[c].data())))));
  // Pair order: smaller weight x cost, then larger weight, then smaller
  // cost, then slot number nearer the colour number.
  auto better = [&](size_t s, size_t c, size_t bs, size_t bc) {
    const uint64_t w = usage[s], bw = usage[bs];
    const uint64_t key = w * cost[s * n + c], bestKey = bw * cost[bs * n + bc];
    if (key != bestKey) return key < bestKey;
    if (w != bw) return w > bw;
    if (cost[s * n + c] != cost[bs * n + bc]) return cost[s * n + c] < cost[bs * n + bc];
    const auto distance = [&](size_t slot, size_t colour) {
      const int64_t d = int64_t(firstSlot + slot) - int64_t(colour);
      return d < 0 ? -d : d;
    };
    return distance(s, c) < distance(bs, bc);
  };
  // One greedy assignment: repeatedly the best free pair, the first in scan
  // order among equals; slotsOuter chooses which list the scan walks in its
  // outer loop. Taking the pairs of one stably sorted list in turn gives
  // exactly that, without rescanning all pairs for every step.
  auto greedy = [&](bool slotsOuter, uint64_t& total) {
    std::vector<uint32_t> slotOf(n, 0);
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (slot, colour) in scan order
    pairs.reserve(slots * n);
    const size_t outer = slotsOuter ? slots : n, inner = slotsOuter ? n : slots;
    for (size_t i = 0; i < outer; ++i)
      for (size_t j = 0; j < inner; ++j)
        pairs.emplace_back(static_cast<uint32_t>(slotsOuter ? i : j), static_cast<uint32_t>(slotsOuter ? j : i));
    std::stable_sort(pairs.begin(), pairs.end(),
                     [&](const auto& a, const auto& b) { return better(a.first, a.second, b.first, b.second); });
    std::vector<bool> slotUsed(slots, false), colourUsed(n, false);
    total = 0;
    size_t taken = 0;
    for (const auto& [s, c] : pairs) {
      if (taken == n) break;
      if (slotUsed[s] || colourUsed[c]) continue;
      slotUsed[s] = colourUsed[c] = true;
      slotOf[c] = s;
      total += usage[s] * cost[s * n + c];
      ++taken;
    }
    return slotOf;
  };
  uint64_t totalSlots = 0, totalColours = 0;
  std::vector<uint32_t> bySlots = greedy(true, totalSlots);
  std::vector<uint32_t> byColours = greedy(false, totalColours);
  return totalSlots < totalColours ? bySlots : byColours;
}

std::array<uint8_t, 256> MapSourcePalette(const uint8_t sourcePalette[768], const uint8_t palette[768],
                                          uint32_t first, uint32_t count) {
  std::array<uint8_t, 256> map{};
  const uint32_t end = std::min<uint32_t>(256, first + count);
  for (uint32_t i = 0; i < 256; ++i) {
    uint64_t best = std::numeric_limits<uint64_t>::max();
    map[i] = static_cast<uint8_t>(first < 256 ? first : 0);
    for (uint32_t slot = first; slot < end; ++slot) {
      const uint32_t d2 = Distance2(sourcePalette + i * 3, palette + slot * 3);
      const uint64_t key = 256ull * d2 + (slot > i ? slot - i : i - slot);
      if (key < best) {
        best = key;
        map[i] = static_cast<uint8_t>(slot);
      }
      if (d2 == 0) break;  // an exact match ends the search
    }
  }
  return map;
}

NearestColourCache::NearestColourCache() : cache_(kColourSpace, kEmpty) {}

void NearestColourCache::SetPalette(const uint8_t palette[768], uint32_t first, uint32_t count) {
  first_ = std::min<uint32_t>(first, 256);
  count_ = std::min<uint32_t>(count, 256 - first_);
  for (uint32_t slot = 0; slot < 256; ++slot)
    for (int c = 0; c < 3; ++c) window_[slot][c] = static_cast<uint8_t>(palette[slot * 3 + c] >> 2);
  std::fill(cache_.begin(), cache_.end(), kEmpty);
}

uint8_t NearestColourCache::Search(uint32_t colour18) const {
  uint32_t best = std::numeric_limits<uint32_t>::max();
  uint8_t slotFound = static_cast<uint8_t>(first_ < 256 ? first_ : 0);
  for (uint32_t slot = first_; slot < first_ + count_; ++slot) {
    uint32_t d = 0;
    for (int c = 0; c < 3; ++c) {
      const int diff = int(Channel(colour18, c)) - int(window_[slot][c]);
      d += uint32_t(diff * diff);
    }
    if (d < best) {
      best = d;
      slotFound = static_cast<uint8_t>(slot);
      if (d == 0) break;  // an exact match ends the search
    }
  }
  return slotFound;
}

uint8_t NearestColourCache::Map(uint32_t colour18) {
  uint16_t& entry = cache_[colour18 & (kColourSpace - 1)];
  if (entry == kEmpty) entry = Search(colour18 & (kColourSpace - 1));
  return static_cast<uint8_t>(entry);
}

void NearestColourCache::MapRow(const uint32_t* pixels, uint8_t* out, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t p = pixels[i];
    out[i] = Map(Colour18((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF));
  }
}

uint32_t BuildBestPalette(const AnalysisSource& source, uint8_t palette[768], const CurrentImage* current) {
  const PaletteRequest& req = source.request;
  const uint32_t first = std::min<uint32_t>(req.first, 256);
  const uint32_t count = std::min<uint32_t>(req.count, 256 - first);
  const uint32_t framesPerPalette = req.framesPerPalette != 0 ? req.framesPerPalette : kEndOfInput;
  AnalysisFrame frame;

  // An 8-bit source keeps its own palette when one palette serves the input.
  if (source.sourceBits <= 8 && req.mode == 0 && framesPerPalette >= 32000 && source.sourcePalette != nullptr) {
    std::copy_n(source.sourcePalette + first * 3, count * 3, palette + first * 3);
    if (req.systemColours == 1) SetSystemColours(palette, first, count);
    if (source.current(source.self, &frame)) source.advance(source.self);
    return source.current(source.self, &frame) ? 1 : kEndOfInput;
  }

  Histogram histogram(kColourSpace, 0);
  uint32_t analysed = 0;
  bool ended = false;
  while (analysed < framesPerPalette) {
    if (!source.current(source.self, &frame)) {
      ended = true;
      break;
    }
    if (req.mode == 2 && analysed > 0 && frame.paletteChanged) break;
    if (source.report != nullptr) {
      char line[1100];
      const long number = source.frameNumber != nullptr ? long(source.frameNumber(source.self)) : long(analysed + 1);
      std::snprintf(line, sizeof line, "%.1000s frame %li of %li...", source.message != nullptr ? source.message : "",
                    number, long(source.lastFrame));
      if (source.report(source.self, line, analysed == 0 ? 1 : 0) != 0) return 0;
    }
    AddToHistogram(histogram, frame);
    ++analysed;
    if (!source.advance(source.self)) {
      ended = true;
      break;
    }
  }

  // The fixed colours take the window's slots at both ends and leave the
  // choice; they are not chosen a second time.
  uint32_t low = 0, high = 0;
  if (req.systemColours != 2) {
    low = first < 10 ? std::min(10 - first, count) : 0;
    high = first + count > 246 ? std::min(first + count - 246, count - low) : 0;
    uint8_t fixed[768] = {};
    SetSystemColours(fixed, first, count);
    for (uint32_t slot = first; slot < first + count; ++slot) {
      if (slot >= first + low && slot < first + count - high) continue;
      histogram[Colour18(fixed[slot * 3], fixed[slot * 3 + 1], fixed[slot * 3 + 2])] = 0;
    }
  }

  // How much of the picture on screen each slot colours.
  std::vector<uint64_t> usage(256, 0);
  if (current != nullptr && current->pixels != nullptr) {
    for (uint32_t y = 0; y < current->height; ++y) {
      const uint8_t* row = current->pixels + size_t{current->offsetY + y} * current->pitch + current->offsetX;
      for (uint32_t x = 0; x < current->width; ++x) ++usage[row[x]];
    }
    usage[0] += uint64_t{current->width + current->borderX} * (current->height + current->borderY) -
                uint64_t{current->width} * current->height;
  }

  const uint32_t freeFirst = first + low, freeCount = count - low - high;
  const ChosenColours chosen =
      ChooseColours(histogram, freeCount, source.report, source.self);
  if (source.report != nullptr) source.report(source.self, "Minimizing palette changes...", 1);
  std::vector<std::array<uint8_t, 3>> slotColours(freeCount);
  std::vector<uint64_t> slotUsage(freeCount);
  for (uint32_t s = 0; s < freeCount; ++s) {
    std::copy_n(palette + (freeFirst + s) * 3, 3, slotColours[s].begin());
    slotUsage[s] = usage[freeFirst + s];
  }
  const std::vector<uint32_t> slotOf = ArrangeColours(slotColours, slotUsage, chosen.colours, freeFirst);
  if (req.systemColours != 2) SetSystemColours(palette, first, count);
  for (size_t c = 0; c < slotOf.size(); ++c) std::copy_n(chosen.colours[c].begin(), 3, palette + (freeFirst + slotOf[c]) * 3);
  return ended ? kEndOfInput : analysed;
}

}  // namespace zelk::palette
