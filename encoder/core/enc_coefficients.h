#pragma once
// The bit-stream fields of a quantised coefficient block, in the order the
// coefficient reader takes them: the 4-bit pass count, then for each pass
// from the highest level down the position-list walk, each coefficient's
// value written in the pass at which it becomes significant. The same walk
// counts the bits for pricing candidates (with a BitCounter sink).

#include <cstdint>

#include "codec/video/reconstruct.h"
#include "encoder/core/enc_kernels.h"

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
// all. Hence, per entry (values included):
//   single first tested at P:            P + [length > 0]
//   square tested from G, largest m:    m > 0 ? G + 1 + 3 m + nonZero : G
//   group tested from S, largest g:     g > 0 ? S - g + 1 + sum of its squares tested from g : S
//   span tested from P, largest t:      t > 0 ? P - t + 1 + 4 t + nonZero(first square) + group from t : P

namespace coefficients_detail {

// Cell of the 2x2-square summary for each list square (list indices 4k..4k+3).
inline constexpr uint8_t kListSquareCell[16] = {0, 1, 2, 3, 6, 7, 4, 8, 9, 12, 13, 5, 10, 11, 14, 15};

inline uint32_t SquareEntryBits(uint32_t tested, uint32_t largest, uint32_t nonZero) {
  return largest ? tested + 1 + 3 * largest + nonZero : tested;
}

}  // namespace coefficients_detail

// Bits WriteCoefficients appends for the block the summary describes.
inline uint32_t CountCoefficientBits(const CoefficientSquares& squares) {
  using namespace coefficients_detail;
  uint32_t length[16];
  uint32_t passes = 0;
  for (int c = 0; c < 16; ++c) {
    length[c] = BitLength(squares.largest[c]);
    passes = length[c] > passes ? length[c] : passes;
  }
  if (passes == 0) return 4;
  // The three singles (the DC's square, the DC left out).
  uint32_t bits = 4 + 3 * passes + squares.nonZero[0];
  for (int span = 0; span < 3; ++span) {
    const uint32_t first = kListSquareCell[1 + 5 * span];
    const uint8_t* group = kListSquareCell + 2 + 5 * span;
    uint32_t g = 0;
    for (int k = 0; k < 4; ++k) g = length[group[k]] > g ? length[group[k]] : g;
    const uint32_t t = length[first] > g ? length[first] : g;
    if (t == 0) {
      bits += passes;
      continue;
    }
    bits += passes - t + 1 + 4 * t + squares.nonZero[first];
    if (g == 0) {
      bits += t;
      continue;
    }
    bits += t - g + 1;
    for (int k = 0; k < 4; ++k) bits += SquareEntryBits(g, length[group[k]], squares.nonZero[group[k]]);
  }
  return bits;
}

}  // namespace zelk::enc
