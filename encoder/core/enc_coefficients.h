#pragma once
// The bit-stream fields of a quantised coefficient block, in the order the
// coefficient reader takes them: the 4-bit pass count, then for each pass
// from the highest level down the position-list walk, each coefficient's
// value written in the pass at which it becomes significant. The same walk
// counts the bits for pricing candidates (with a BitCounter sink).

#include <cstdint>

#include "codec/video/reconstruct.h"

namespace zelk::enc {

namespace coefficients_detail {

enum EntryKind : uint8_t { kRemoved = 0, kSingle, kSquare, kGroup, kSpan };
inline constexpr uint8_t kCoverage[5] = {0, 1, 4, 16, 20};

inline uint32_t BitLength(uint32_t v) { return v ? 32u - static_cast<uint32_t>(__builtin_clz(v)) : 0u; }

}  // namespace coefficients_detail

// `raster` holds c[0..63] in raster order; c[0] (the DC) is not written here.
template <typename Sink>
void WriteCoefficients(const int16_t* raster, Sink& out) {
  using namespace coefficients_detail;
  uint8_t length[64];  // bit length of each magnitude, by list index
  uint16_t magnitude[64];
  uint8_t negative[64];
  uint32_t passes = 0;
  for (int i = 1; i < 64; ++i) {
    const int v = raster[video::kListIndexToRaster[i]];
    magnitude[i] = static_cast<uint16_t>(v < 0 ? -v : v);
    negative[i] = v < 0;
    length[i] = static_cast<uint8_t>(BitLength(magnitude[i]));
    if (length[i] > passes) passes = length[i];
  }
  out.Put(passes, 4);
  if (passes == 0) return;

  // Singles go in front of the head (at most 64), squares at the end (at
  // most 15 entries from the initial head on).
  struct Entry {
    uint8_t position;
    uint8_t kind;
  };
  Entry list[96];
  uint32_t head = 64, tail = 64;
  list[tail++] = {4, kSpan};
  list[tail++] = {24, kSpan};
  list[tail++] = {44, kSpan};
  list[tail++] = {1, kSingle};
  list[tail++] = {2, kSingle};
  list[tail++] = {3, kSingle};

  for (uint32_t level = passes; level >= 1; --level) {
    auto significant = [&](uint32_t p) {
      if (level >= 2) {
        const uint32_t top = 1u << (level - 1);
        out.Put((magnitude[p] & (top - 1)) | (negative[p] ? top : 0), level);
      } else {
        out.Put(negative[p], 1);
      }
    };
    auto square = [&](uint32_t p) {
      for (uint32_t j = p; j < p + 4; ++j) {
        if (length[j] >= level) {
          out.Put(0, 1);
          significant(j);
        } else {
          out.Put(1, 1);
          list[--head] = {static_cast<uint8_t>(j), kSingle};
        }
      }
    };
    const uint32_t passHead = head;  // singles put in front now wait for the next pass
    for (uint32_t i = passHead; i < tail; ++i) {
      Entry& e = list[i];
      while (e.kind != kRemoved) {
        bool any = false;
        for (uint32_t j = e.position; j < e.position + kCoverage[e.kind]; ++j) any |= length[j] >= level;
        out.Put(any ? 1 : 0, 1);
        if (!any) break;
        if (e.kind == kSpan) {
          const uint32_t p = e.position;
          e = {static_cast<uint8_t>(p + 4), kGroup};
          square(p);
        } else if (e.kind == kGroup) {
          const uint8_t p = e.position;
          e.kind = kSquare;
          list[tail++] = {static_cast<uint8_t>(p + 4), kSquare};
          list[tail++] = {static_cast<uint8_t>(p + 8), kSquare};
          list[tail++] = {static_cast<uint8_t>(p + 12), kSquare};
        } else if (e.kind == kSquare) {
          e.kind = kRemoved;
          square(e.position);
        } else {
          e.kind = kRemoved;
          significant(e.position);
        }
      }
    }
  }
}

// ---- Counting without walking ----------------------------------------------
//
// The walk above spends its bits in a way that depends only on the bit
// length of each magnitude, so the count follows from a few maxima. With P
// the number of passes (largest length), an entry first tested at level s
// whose largest length is m costs s - m + 1 test bits when m > 0 (zeros
// down to its level, then a one) and s bits when m = 0. Expanding a square
// at level L costs 4 flag bits plus, for each of its positions, its value
// (length bits) or, as a single waiting from level L - 1, L - 1 - length
// test bits and one more when it is non-zero: 4 L + (non-zero count) in
// all. Summing over the singles, spans, groups and squares of the walk:
//
//   bits = 4 + 6 P + NZ + sum over spans ([T > 0] + 4 T + [G > 0] + 3 G)
//              + sum over the squares of the groups ([L > 0] + 3 L)
//
// (4 alone when P = 0), where NZ counts the non-zero AC values, G is the
// largest length in a span's group, T the largest in the whole span and L
// the largest in one square. Squares are the 2x2 squares of the raster
// block (list indices 4k .. 4k + 3); in the 4x4 grid of squares the DC's
// square and the spans' first squares form the top-left quadrant, and the
// groups of the three spans are the other quadrants.

// Per 2x2 square of the raster block (cell 4 * (row / 2) + column / 2): the
// bit length of the largest magnitude; the DC is left out.
struct CoefficientSquares {
  uint8_t length[16];
  uint32_t nonZero;  // non-zero AC values
};

inline void SummariseCoefficients(const int16_t* raster, CoefficientSquares* squares) {
  using coefficients_detail::BitLength;
  squares->nonZero = 0;
  for (int cell = 0; cell < 16; ++cell) {
    const int at = 16 * (cell / 4) + 2 * (cell % 4);
    const int positions[4] = {at, at + 1, at + 8, at + 9};
    uint32_t largest = 0;
    for (int k : positions) {
      if (k == 0) continue;
      const uint32_t m = static_cast<uint32_t>(raster[k] < 0 ? -raster[k] : raster[k]);
      largest = m > largest ? m : largest;
      squares->nonZero += m != 0;
    }
    squares->length[cell] = static_cast<uint8_t>(BitLength(largest));
  }
}

// Bits WriteCoefficients appends for the block the summary describes.
inline uint32_t CountCoefficientBits(const CoefficientSquares& squares) {
  const uint8_t* L = squares.length;
  uint32_t passes = 0;
  for (int c = 0; c < 16; ++c) passes = L[c] > passes ? L[c] : passes;
  if (passes == 0) return 4;
  uint32_t bits = 4 + 6 * passes + squares.nonZero;
  // Spans: first square and group quadrant (cells of the 4x4 grid).
  constexpr uint8_t kFirst[3] = {1, 4, 5};
  constexpr uint8_t kQuadrant[3] = {2, 8, 10};
  for (int span = 0; span < 3; ++span) {
    const uint8_t* q = L + kQuadrant[span];
    uint32_t g = q[0] > q[1] ? q[0] : q[1];
    g = q[4] > g ? q[4] : g;
    g = q[5] > g ? q[5] : g;
    const uint32_t t = L[kFirst[span]] > g ? L[kFirst[span]] : g;
    bits += (t > 0) + 4 * t + (g > 0) + 3 * g;
    for (int c : {0, 1, 4, 5}) bits += (q[c] > 0) + 3u * q[c];
  }
  return bits;
}

}  // namespace zelk::enc
