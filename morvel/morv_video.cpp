// Morvel frame decoding: runs of 4x4 blocks in raster order, each run of
// one type (two-colour, full, unchanged, solid). A block writer is chosen
// once per frame by pixel size and line mode; each run is handled by one
// loop without re-testing its type.

#include <algorithm>
#include <cstring>

#include "morvel/morv_decode.h"

namespace zelk::morvel {

namespace {

constexpr uint32_t kRunLengths[64] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,  16,  17,  18,  19,  20,   21,  22,
    23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37,  38,  39,  40,  41,  42,   43,  44,
    45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 128, 256, 512, 1024, 2048};

// Byte k of the result is 0xFF when bit k of the nibble is set.
constexpr uint32_t NibbleMask(uint32_t n) {
  return ((n & 1) ? 0xFFu : 0) | ((n & 2) ? 0xFF00u : 0) | ((n & 4) ? 0xFF0000u : 0) | ((n & 8) ? 0xFF000000u : 0);
}
constexpr auto kNibbleMasks = [] {
  std::array<uint32_t, 16> m{};
  for (uint32_t i = 0; i < 16; ++i) m[i] = NibbleMask(i);
  return m;
}();

// Four pixels of a row packed as bytes 0..3 of a word.
inline uint32_t SwapPair(uint32_t v) { return ((v >> 8) & 0xFF) | (v & 0xFF) << 8; }

// Writes rows of four pixels. `Wide` maps each byte through the colour
// table into 16-bit pixels; `Doubled` writes each row to a second line.
template <bool Wide, bool Doubled>
struct RowWriter {
  const MorvDestination& d;
  inline void Row(uint8_t* line, uint32_t px) const {
    if constexpr (Wide) {
      uint16_t out[4] = {d.colourTable[px & 0xFF], d.colourTable[(px >> 8) & 0xFF],
                         d.colourTable[(px >> 16) & 0xFF], d.colourTable[px >> 24]};
      std::memcpy(line, out, 8);
      if constexpr (Doubled) std::memcpy(line + d.secondLine, out, 8);
    } else {
      std::memcpy(line, &px, 4);
      if constexpr (Doubled) std::memcpy(line + d.secondLine, &px, 4);
    }
  }
  inline void Block(uint8_t* p, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3) const {
    const intptr_t s = d.lineStep;
    Row(p, r0);
    Row(p + s, r1);
    Row(p + 2 * s, r2);
    Row(p + 3 * s, r3);
  }
};

// Changed map: one byte per 16 blocks in raster order, 1 when any block of
// the group was written.
struct ChangedMap {
  uint8_t* map;
  uint32_t counter = 0;
  uint32_t mark = 0;
  void Written(uint32_t run) {
    counter += run;
    if (mark <= counter) {
      const uint32_t endByte = (counter + 15) / 16;
      std::memset(map + mark / 16, 1, endByte - mark / 16);
      mark = endByte * 16;
    }
  }
  void Kept(uint32_t run) {
    counter += run;
    if (mark <= counter) {
      const uint32_t endByte = counter / 16;
      if (endByte > mark / 16) std::memset(map + mark / 16, 0, endByte - mark / 16);
      mark = endByte * 16;
    }
  }
  void Finish() { map[mark / 16] = 0; }
};

template <bool Wide, bool Doubled>
void DecodeFrame(BitReader& br, MorvTrees& trees, MorvDestination& d) {
  const RowWriter<Wide, Doubled> w{d};
  MorvTree& typeTree = trees.tree[kTypeTree];
  MorvTree& colourTree = trees.tree[kColourTree];
  MorvTree& patternTree = trees.tree[kPatternTree];
  MorvTree& pairTree = trees.tree[kPixelPairTree];
  const uint32_t perRow = d.blocksPerRow;
  const uint32_t total = perRow * d.blockRows;
  const intptr_t blockStep = 4 * static_cast<intptr_t>(d.pixelSize);
  const intptr_t rowStep = 4 * d.lineStep;
  ChangedMap changed{d.changedMap.data()};

  uint8_t* rowBase = d.firstPixel;
  uint32_t bx = 0;
  uint32_t done = 0;
  // Moves to the next block, continuing on the next block row.
  auto next = [&]() {
    if (++bx == perRow) {
      bx = 0;
      rowBase += rowStep;
    }
  };
  auto at = [&]() { return rowBase + static_cast<intptr_t>(bx) * blockStep; };

  while (done < total) {
    const uint32_t t = typeTree.Decode16(br);
    const uint32_t run = std::min(kRunLengths[(t >> 2) & 63], total - done);
    done += run;
    switch (t & 3) {
      case 0:  // two-colour
        changed.Written(run);
        for (uint32_t i = 0; i < run; ++i, next()) {
          const uint32_t c = colourTree.Decode16(br);
          const uint32_t m = patternTree.Decode16(br);
          const uint32_t lo = (c & 0xFF) * 0x01010101u;
          const uint32_t hi = (c >> 8) * 0x01010101u;
          auto row = [&](uint32_t r) {
            const uint32_t mask = kNibbleMasks[(m >> (4 * r)) & 15];
            return (lo & ~mask) | (hi & mask);
          };
          w.Block(at(), row(0), row(1), row(2), row(3));
        }
        break;
      case 1: {  // full
        changed.Written(run);
        // Revision 4 may code a run with one pixel pair per two rows, or
        // one row per two rows; otherwise each row is two pairs.
        uint32_t form = 0;
        if (d.revision4) form = br.Bit() ? 1 : (br.Bit() ? 2 : 0);
        for (uint32_t i = 0; i < run; ++i, next()) {
          if (form == 1) {
            const uint32_t a = SwapPair(pairTree.Decode16(br));
            const uint32_t b = SwapPair(pairTree.Decode16(br));
            const uint32_t top = a | a << 16;
            const uint32_t bottom = b | b << 16;
            w.Block(at(), top, top, bottom, bottom);
          } else if (form == 2) {
            const uint32_t a0 = pairTree.Decode16(br);
            const uint32_t b0 = pairTree.Decode16(br);
            const uint32_t a1 = pairTree.Decode16(br);
            const uint32_t b1 = pairTree.Decode16(br);
            const uint32_t top = b0 | a0 << 16;
            const uint32_t bottom = b1 | a1 << 16;
            w.Block(at(), top, top, bottom, bottom);
          } else {
            uint32_t rows[4];
            for (uint32_t& r : rows) {
              const uint32_t a = pairTree.Decode16(br);
              const uint32_t b = pairTree.Decode16(br);
              r = b | a << 16;
            }
            w.Block(at(), rows[0], rows[1], rows[2], rows[3]);
          }
        }
        break;
      }
      case 2:  // unchanged: the destination keeps the previous frame
        changed.Kept(run);
        bx += run;
        rowBase += static_cast<intptr_t>(bx / perRow) * rowStep;
        bx %= perRow;
        break;
      default: {  // solid
        changed.Written(run);
        const uint32_t px = (t >> 8) * 0x01010101u;
        for (uint32_t i = 0; i < run; ++i, next()) w.Block(at(), px, px, px, px);
        break;
      }
    }
  }
  changed.Finish();
}

}  // namespace

uint32_t RunLength(uint32_t index) { return kRunLengths[index & 63]; }

void MorvDecodeVideo(const uint8_t* payload, const uint8_t* end, MorvTrees& trees, MorvDestination& dst) {
  const uint32_t total = dst.blocksPerRow * dst.blockRows;
  dst.changedMap.assign(total / 16 + 2, 0);
  if (total == 0 || dst.firstPixel == nullptr) return;
  trees.ResetRecent();
  BitReader br(payload, end);
  const bool wide = dst.pixelSize == 2;
  const bool doubled = dst.lineMode == LineMode::kDoubled;
  if (wide) {
    doubled ? DecodeFrame<true, true>(br, trees, dst) : DecodeFrame<true, false>(br, trees, dst);
  } else {
    doubled ? DecodeFrame<false, true>(br, trees, dst) : DecodeFrame<false, false>(br, trees, dst);
  }
}

void BuildColourTable(const uint8_t palette[768], uint32_t kind, uint16_t table[256]) {
  const bool rgb565 = (kind & kKind565) == kKind565;
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t r = palette[3 * i], g = palette[3 * i + 1], b = palette[3 * i + 2];
    table[i] = rgb565 ? static_cast<uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | b >> 3)
                      : static_cast<uint16_t>((r >> 3) << 10 | (g >> 3) << 5 | b >> 3);
  }
}

}  // namespace zelk::morvel
