/*
 * Builds encoded plane bit streams for tests, together with the pixels each block should decode
 * to. BitWriter packs bits least significant first into zeroed 4-byte words. WriteSymbolCode and
 * WriteSymbol describe and emit symbols under a SymbolCode, and WalkWriter drives the significance
 * walk used by WriteCoefficients and WriteResidue. The block factories, Keep through Bare, fill a
 * BlockLayout with its list values, its block-local bits and its expected BlockCoding.
 * PlaneBuilder takes rows of these, writes every code description, then interleaves list chunks
 * with each block's bits; Placement returns pointers into the builder's rows, so the builder must
 * outlive them.
 */
#pragma once
// Test-side writer of video bit streams: builds plane data from explicit
// block descriptions, written independently of the decoder (it follows the
// format's reading rules from the writing side), so that tests can state
// the exact pixels a plane must decode to.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/video/code_sets.h"
#include "codec/video/reconstruct.h"
#include "codec/video/value_list.h"

namespace zelk::video::testing {

// Appends fields least significant bit first into 32-bit little-endian words.
class BitWriter {
 public:
  // Writes the low `bits` bits of value, bit 0 first; higher bits are ignored. For example, Put(5,
  // 3) writes 1, 0, 1.
  void Put(uint32_t value, uint32_t bits) {
    for (uint32_t i = 0; i < bits; ++i) PutBit((value >> i) & 1);
  }
  void PutBit(uint32_t bit) {
    // Four zero bytes are added at each 32-bit boundary, so bytes_ always holds whole words and
    // unwritten bits stay zero.
    if (count_ % 32 == 0) bytes_.insert(bytes_.end(), 4, 0);
    // Only 1 bits need setting because the word starts zeroed; at count_ 37 this sets bit 5 of
    // byte 4.
    if (bit) bytes_[bytes_.size() - 4 + (count_ % 32) / 8] |= static_cast<uint8_t>(1u << (count_ % 8));
    ++count_;
  }
  void Append(const BitWriter& other) {
    // Copies other's bits one at a time, so they continue at this writer's current bit position
    // with no word alignment, and other's padding bits are dropped.
    for (size_t i = 0; i < other.count_; ++i) PutBit((other.bytes_[i / 8] >> (i % 8)) & 1);
  }
  size_t bits() const { return count_; }
  // Whole words, the last one padded with zero bits.
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

// ---- Codes -------------------------------------------------------------

// How a code is described in the stream.
enum class CodeForm { kIdentity, kListed, kMerge };

struct CodeChoice {
  SymbolCode code;  // set 0 means the identity map
  CodeForm form = CodeForm::kIdentity;
  uint32_t listed = 16;  // listed form: how many symbols are listed (1..16... up to 8 by the 3-bit count)
};

// Writes the description of `choice`. The merge form is written with four
// passes, which can express any map.
inline void WriteSymbolCode(BitWriter& w, const CodeChoice& choice) {
  // The 4-bit set index comes first; set 0 ends the description with nothing more.
  w.Put(choice.code.set, 4);
  if (choice.code.set == 0) return;
  // Listed form: flag 1, a 3-bit count minus one, then 4-bit symbols for the first entries of map;
  // later entries are not written.
  if (choice.form == CodeForm::kListed) {
    w.PutBit(1);
    // Keeps count minus one within 3 bits, so the default of 16 writes 8 entries and 0 writes 1.
    const uint32_t listed = std::clamp<uint32_t>(choice.listed, 1, 8);
    w.Put(listed - 1, 3);
    for (uint32_t i = 0; i < listed; ++i) w.Put(choice.code.map[i], 4);
    return;
  }
  w.PutBit(0);
  w.Put(3, 2);
  // Merge sort by the rank each symbol has in the target map.
  uint8_t rank[16];
  // Inverts the map, so rank[s] is the slot k holding symbol s; map must hold each of 0..15
  // exactly once.
  for (uint8_t k = 0; k < 16; ++k) rank[choice.code.map[k]] = k;
  std::array<uint8_t, 16> list{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // Bottom-up merge sort with run widths 1, 2, 4 and 8, giving four passes; after the last pass
  // list is in rank order and equals map[0..15].
  for (uint32_t g = 1; g < 16; g *= 2) {
    std::array<uint8_t, 16> merged{};
    for (uint32_t start = 0; start < 16; start += 2 * g) {
      uint32_t a = start, b = start + g, out = start;
      while (a < start + g && b < start + 2 * g) {
        // One bit per comparison, 1 when the second run's head goes first; once either run is
        // empty the rest is forced and costs no bits. With g 1, if rank[1] < rank[0] it writes 1
        // and merged starts 1, 0.
        const bool second = rank[list[b]] < rank[list[a]];
        w.PutBit(second);
        merged[out++] = second ? list[b++] : list[a++];
      }
      while (a < start + g) merged[out++] = list[a++];
      while (b < start + 2 * g) merged[out++] = list[b++];
    }
    // list is replaced only after the whole pass, because every merge in a pass reads the runs
    // left by the previous pass.
    list = merged;
  }
}

// Writes symbol s under a code.
inline void WriteSymbol(BitWriter& w, const SymbolCode& code, uint32_t symbol) {
  // Finds the slot k that holds symbol in map and writes the set's code word for that slot.
  for (uint32_t k = 0; k < 16; ++k) {
    if (code.map[k] == symbol) {
      const CodeWord cw = CodeSetWord(code.set, k);
      w.Put(cw.bits, cw.length);
      return;
    }
  }
  // Any symbol that is not among the 16 map entries stops the test process.
  std::abort();  // not in the map
}

// ---- Coefficients and residues --------------------------------------------

// Writes the position-list walk for the given values (by list index):
// `level` gives the pass test, `emit` writes a position's value when it
// becomes significant. Mirrors the reading rules entry by entry.
class WalkWriter {
 public:
  // Each kind covers consecutive list positions starting at p: single 1, square 4, group 16, span
  // 20.
  enum Kind : uint8_t { kSingle, kSquare, kGroup, kSpan };
  struct Entry {
    Kind kind;
    uint8_t p;
    bool removed = false;
  };
  // Reserves 64 removed slots ahead of the initial entries. Square fills them downward from head_,
  // and with the initial entries used here each position lies in at most one square, so 64 slots
  // are enough.
  explicit WalkWriter(std::vector<Entry> initial) {
    entries_.assign(64, Entry{kSingle, 0, true});
    head_ = 64;
    entries_.insert(entries_.end(), initial.begin(), initial.end());
  }
  // One pass. significantNow(p) says whether p becomes significant in this
  // pass; emit(p) writes its value and returns true to stop.
  template <typename Now, typename Emit>
  bool Pass(BitWriter& w, Now&& significantNow, Emit&& emit) {
    // Starts at head_ as it stands when the pass begins, so singles queued during this pass are
    // first tested in the next one. size() is re-read, so squares appended in this pass are
    // visited in it too.
    for (size_t i = static_cast<size_t>(head_); i < entries_.size(); ++i) {
      for (;;) {
        // The reference is taken again on each inner step because push_back below may reallocate
        // entries_.
        Entry& e = entries_[i];
        if (e.removed) break;
        const uint32_t cover = e.kind == kSpan ? 20 : e.kind == kGroup ? 16 : e.kind == kSquare ? 4 : 1;
        bool any = false;
        // One bit per visit says whether any covered position becomes significant now; 0 leaves
        // the entry for later passes.
        for (uint32_t j = e.p; j < e.p + cover; ++j) any = any || significantNow(j);
        w.PutBit(any);
        if (!any) break;
        // A significant span writes its leading square at once and becomes the group of its other
        // 16 positions, which continue re-tests at the same index. For example, span 4 handles
        // 4..7 and leaves group 8..23.
        if (e.kind == kSpan) {
          const uint8_t p = e.p;
          e = Entry{kGroup, static_cast<uint8_t>(p + 4)};
          if (Square(w, p, significantNow, emit)) return true;
          continue;
        }
        // A significant group becomes the square at p, with squares p+4, p+8 and p+12 appended;
        // continue re-tests the square at p.
        if (e.kind == kGroup) {
          const uint8_t p = e.p;
          e = Entry{kSquare, p};
          for (uint8_t d = 4; d <= 12; d += 4) entries_.push_back(Entry{kSquare, static_cast<uint8_t>(p + d)});
          continue;
        }
        // A single or square is removed once significant; a true return from emit ends the pass at
        // once.
        e.removed = true;
        if (e.kind == kSquare) {
          if (Square(w, e.p, significantNow, emit)) return true;
        } else if (emit(e.p)) {
          return true;
        }
        break;
      }
    }
    return false;
  }

 private:
  template <typename Now, typename Emit>
  bool Square(BitWriter& w, uint32_t p, Now& significantNow, Emit& emit) {
    // The bit polarity is inverted here: 1 means not significant yet, and such a position is
    // queued as a single in a front slot. A square reached from a span may have no significant
    // position at all, in which case it writes four 1 bits.
    for (uint32_t j = p; j < p + 4; ++j) {
      if (!significantNow(j)) {
        w.PutBit(1);
        entries_[static_cast<size_t>(--head_)] = Entry{kSingle, static_cast<uint8_t>(j)};
      } else {
        w.PutBit(0);
        if (emit(j)) return true;
      }
    }
    return false;
  }
  std::vector<Entry> entries_;
  int head_;
};

// Writes the coefficient fields for coeffs (raster order; c[0] is the DC and
// is not written). Magnitudes must be below 2^15.
inline void WriteCoefficients(BitWriter& w, const int16_t coeffs[64]) {
  // byList is in list order via kListIndexToRaster; index 0 is forced to 0, so the DC never
  // affects n.
  int32_t byList[64];
  uint32_t largest = 0;
  for (int i = 0; i < 64; ++i) {
    byList[i] = i == 0 ? 0 : coeffs[kListIndexToRaster[i]];
    largest = std::max<uint32_t>(largest, static_cast<uint32_t>(std::abs(byList[i])));
  }
  // n is the bit length of the largest magnitude; with magnitudes below 2^15 it fits the 4-bit
  // field. For example, a largest magnitude of 5 gives n = 3.
  uint32_t n = 0;
  while ((1u << n) <= largest) ++n;
  w.Put(n, 4);
  // The singles cover positions 1..3 and the three spans cover 4..63.
  WalkWriter walk({{WalkWriter::kSpan, 4},
                   {WalkWriter::kSpan, 24},
                   {WalkWriter::kSpan, 44},
                   {WalkWriter::kSingle, 1},
                   {WalkWriter::kSingle, 2},
                   {WalkWriter::kSingle, 3}});
  // Passes go from the top bit plane down; n = 0 writes no passes, and the unsigned b stops after
  // b = 1.
  for (uint32_t b = n; b >= 1; --b) {
    const uint32_t top = 1u << (b - 1);
    auto now = [&](uint32_t p) {
      const uint32_t m = static_cast<uint32_t>(std::abs(byList[p]));
      // A position is significant only in the pass of its top magnitude bit, so each nonzero value
      // is emitted once and zeros never are.
      return m >= top && m < 2 * top;
    };
    walk.Pass(w, now, [&](uint32_t p) {
      const uint32_t m = static_cast<uint32_t>(std::abs(byList[p]));
      if (b >= 2) {
        // The top bit is implied, so bit b-1 carries the sign instead. For example, -5 with b = 3
        // writes 1 | 4 = 5 in 3 bits.
        w.Put((m - top) | (byList[p] < 0 ? top : 0), b);
      } else {
        // b = 1 means the magnitude is 1, so only the sign is left to write.
        w.PutBit(byList[p] < 0);
      }
      return false;
    });
  }
}

// Writes a residue (raster order) with `passes` = t + 1 mask levels from
// 2^t down, and the event limit. Each value is sign and magnitude; -128
// takes mask 128 (t = 7).
inline void WriteResidue(BitWriter& w, const int8_t residue[64], uint32_t t, uint32_t limit) {
  int32_t byList[64];
  for (int i = 0; i < 64; ++i) byList[i] = residue[kListIndexToRaster[i]];
  // The 7-bit limit comes first, then the 3-bit t.
  w.Put(limit, 7);
  w.Put(t, 3);
  WalkWriter walk(
      {{WalkWriter::kSpan, 4}, {WalkWriter::kSpan, 24}, {WalkWriter::kSpan, 44}, {WalkWriter::kSquare, 0}});
  std::vector<uint32_t> significant;
  uint32_t events = 0;
  // Counts events, which are 1 bits in refinement and newly significant positions. When limit
  // events have already been counted, the next one returns true after its bit is written. For
  // example, limit 0 stops at the first such bit.
  auto event = [&] {
    if (events == limit) return true;
    ++events;
    return false;
  };
  for (uint32_t pass = 0, mask = 1u << t; pass <= t; ++pass, mask >>= 1) {
    // Only positions that were significant before this pass get refinement bits; those found later
    // in the walk wait for the next pass.
    const size_t known = significant.size();
    for (size_t i = 0; i < known; ++i) {
      // One bit per known position: its magnitude bit at mask.
      const bool bit = (static_cast<uint32_t>(std::abs(byList[significant[i]])) & mask) != 0;
      w.PutBit(bit);
      if (bit && event()) return;
    }
    auto now = [&](uint32_t p) {
      const uint32_t m = static_cast<uint32_t>(std::abs(byList[p]));
      // Magnitudes of 2^(t+1) or more never become significant, since mask starts at 2^t.
      return m >= mask && m < 2 * mask;
    };
    const bool stopped = walk.Pass(w, now, [&](uint32_t p) {
      significant.push_back(p);
      // Only the sign is written here; the top bit is implied by the pass, and lower bits come
      // from refinement in later passes.
      w.PutBit(byList[p] < 0);
      return event();
    });
    // A stop ends the whole residue, including any passes still left.
    if (stopped) return;
  }
}

// ---- Blocks and planes ---------------------------------------------------------

// One TypeList element with everything it makes the decoder take.
struct BlockLayout {
  uint8_t type = kBlockKeep;
  uint32_t span = 8;  // pixels the decoder advances (16 for a decoded scaled area)
  // Collect copies these into the matching list; each vector stays empty unless the block's kind
  // uses it.
  std::vector<uint8_t> scaledType, colors, patterns, runs;
  std::vector<int8_t> moveX, moveY;
  std::vector<int16_t> intraDc, interDc;
  // Block-local bits. Build appends them after the list chunks that are open at the block's row.
  BitWriter fields;
  BlockCoding coding;       // what the block must reconstruct to
  bool reconstructs = true; // false: leaves the destination as it is
};

inline BlockLayout Keep() {
  BlockLayout b;
  b.coding.kind = kBlockKeep;
  return b;
}
// The scaled form puts kBlockScaled in the type list and the real kind in the scaled-type list,
// with span 16.
inline BlockLayout Solid(uint8_t color, bool scaled = false) {
  BlockLayout b;
  b.type = scaled ? kBlockScaled : kBlockSolid;
  if (scaled) {
    b.scaledType = {kBlockSolid};
    b.span = 16;
  }
  b.colors = {color};
  b.coding.kind = kBlockSolid;
  b.coding.scaled = scaled;
  b.coding.colors[0] = color;
  return b;
}
inline BlockLayout TwoTone(uint8_t c0, uint8_t c1, const std::array<uint8_t, 8>& pattern, bool scaled = false) {
  // Starts from Solid to get the scaled setup, then replaces the kind, the colours and the
  // expected coding.
  BlockLayout b = Solid(0, scaled);
  if (scaled) b.scaledType = {kBlockTwoTone};
  if (!scaled) b.type = kBlockTwoTone;
  b.colors = {c0, c1};
  b.patterns.assign(pattern.begin(), pattern.end());
  b.coding.kind = kBlockTwoTone;
  b.coding.colors[0] = c0;
  b.coding.colors[1] = c1;
  std::memcpy(b.coding.pattern, pattern.data(), 8);
  return b;
}
inline BlockLayout Literal(const uint8_t values[64], bool scaled = false) {
  BlockLayout b = Solid(0, scaled);
  if (scaled) b.scaledType = {kBlockLiteral};
  if (!scaled) b.type = kBlockLiteral;
  // All 64 values go to the colour list in the order given.
  b.colors.assign(values, values + 64);
  b.coding.kind = kBlockLiteral;
  std::memcpy(b.coding.values, values, 64);
  return b;
}
struct RunSegment {
  uint32_t length;  // 1..16
  bool fill;
  std::vector<uint8_t> colors;  // one when fill, else `length`
};
// Runs in scan order `scan`; `extra` is the colour of the 64th pixel when the
// segments cover exactly 63.
inline BlockLayout Runs(uint32_t scan, const std::vector<RunSegment>& segments, bool scaled = false, int extra = -1) {
  BlockLayout b = Solid(0, scaled);
  if (scaled) b.scaledType = {kBlockRuns};
  if (!scaled) b.type = kBlockRuns;
  // Clears the 0 that Solid placed, so the colour list holds only the segment colours.
  b.colors.clear();
  b.fields.Put(scan, 4);
  uint8_t scanValues[64] = {};
  uint32_t at = 0;
  for (const RunSegment& s : segments) {
    // The run list stores length minus one, so lengths 1..16 become 0..15; the fill flag goes into
    // the block's own bits.
    b.runs.push_back(static_cast<uint8_t>(s.length - 1));
    b.fields.PutBit(s.fill);
    // scanValues is in scan order; the segment lengths, plus one for extra, must total at most 64.
    for (uint32_t j = 0; j < s.length; ++j) scanValues[at++] = s.fill ? s.colors[0] : s.colors[j];
    b.colors.insert(b.colors.end(), s.colors.begin(), s.colors.end());
  }
  // The 64th pixel gets its colour without a run entry.
  if (extra >= 0) {
    b.colors.push_back(static_cast<uint8_t>(extra));
    scanValues[at++] = static_cast<uint8_t>(extra);
  }
  b.coding.kind = kBlockRuns;
  // Converts to raster order for the expected result.
  ScanToRaster(scan, scanValues, b.coding.values);
  return b;
}
inline BlockLayout Move(int dx, int dy) {
  BlockLayout b;
  b.type = kBlockMove;
  // Both offsets are truncated to int8.
  b.moveX = {static_cast<int8_t>(dx)};
  b.moveY = {static_cast<int8_t>(dy)};
  b.coding.kind = kBlockMove;
  b.coding.dx = static_cast<int8_t>(dx);
  b.coding.dy = static_cast<int8_t>(dy);
  return b;
}
// The default limit 127 is the largest the 7-bit field holds.
inline BlockLayout MoveDelta(int dx, int dy, const int8_t residue[64], uint32_t t = 7, uint32_t limit = 127) {
  BlockLayout b = Move(dx, dy);
  b.type = kBlockMoveDelta;
  b.coding.kind = kBlockMoveDelta;
  WriteResidue(b.fields, residue, t, limit);
  std::memcpy(b.coding.residue, residue, 64);
  return b;
}
inline BlockLayout Intra(const int16_t coeffs[64], uint32_t q, bool scaled = false) {
  BlockLayout b = Solid(0, scaled);
  if (scaled) b.scaledType = {kBlockIntra};
  if (!scaled) b.type = kBlockIntra;
  b.colors.clear();
  // The DC goes to the intra DC list, and the other 63 coefficients and the 4-bit q go into the
  // block's own bits.
  b.intraDc = {coeffs[0]};
  WriteCoefficients(b.fields, coeffs);
  b.fields.Put(q, 4);
  b.coding.kind = kBlockIntra;
  std::memcpy(b.coding.coeffs, coeffs, sizeof(int16_t) * 64);
  b.coding.quant = static_cast<uint8_t>(q);
  return b;
}
inline BlockLayout Inter(int dx, int dy, const int16_t coeffs[64], uint32_t q) {
  BlockLayout b = Move(dx, dy);
  b.type = kBlockInter;
  // The move values come from Move, the DC goes to the inter DC list, and the coefficients and q
  // follow in the block's own bits.
  b.interDc = {coeffs[0]};
  WriteCoefficients(b.fields, coeffs);
  b.fields.Put(q, 4);
  b.coding.kind = kBlockInter;
  std::memcpy(b.coding.coeffs, coeffs, sizeof(int16_t) * 64);
  b.coding.quant = static_cast<uint8_t>(q);
  return b;
}
// The lower block row of a scaled area: the TypeList value 1 and nothing else.
inline BlockLayout ScaledLower() {
  BlockLayout b;
  b.type = kBlockScaled;
  b.span = 16;
  b.reconstructs = false;
  return b;
}
// Any TypeList value with no data (kinds above 9, or a deliberately bare 1).
inline BlockLayout Bare(uint8_t type, uint32_t span = 8) {
  BlockLayout b;
  b.type = type;
  b.span = span;
  b.reconstructs = false;
  return b;
}

struct PlaneCodes {
  // One code per list, except colorHigh, which is indexed by the previous colour's high nibble.
  CodeChoice type, scaledType, colorHigh[16], colorLow, pattern, moveX, moveY, run;
};

struct PlaneOptions {
  PlaneCodes codes;
  bool fillForms = true;         // use the one-value forms where a chunk allows
  bool runSymbols = true;        // code repeats in kind lists with run symbols
  uint32_t chunkMinValues = 512; // a chunk closes at a row end once it holds this many
};

// Builds a plane's bit stream from rows of blocks.
class PlaneBuilder {
 public:
  PlaneBuilder(uint32_t width, const PlaneOptions& options = {}) : width_(width), options_(options) {}

  void AddRow(std::vector<BlockLayout> row) { rows_.push_back(std::move(row)); }
  const std::vector<std::vector<BlockLayout>>& rows() const { return rows_; }

  // Writes 23 code descriptions in this fixed order before any list data.
  std::vector<uint8_t> Build() const {
    BitWriter w;
    const PlaneCodes& c = options_.codes;
    WriteSymbolCode(w, c.type);
    WriteSymbolCode(w, c.scaledType);
    for (const CodeChoice& h : c.colorHigh) WriteSymbolCode(w, h);
    WriteSymbolCode(w, c.colorLow);
    WriteSymbolCode(w, c.pattern);
    WriteSymbolCode(w, c.moveX);
    WriteSymbolCode(w, c.moveY);
    WriteSymbolCode(w, c.run);

    // Gather each list's values by row, then cut into chunks.
    std::vector<std::vector<int32_t>> chunks[kListKindCount];
    std::vector<size_t> chunkStartRow[kListKindCount];
    for (int k = 0; k < kListKindCount; ++k) {
      std::vector<int32_t> open;
      size_t openRow = 0;
      for (size_t r = 0; r < rows_.size(); ++r) {
        if (open.empty()) openRow = r;
        for (const BlockLayout& b : rows_[r]) Collect(static_cast<ListKind>(k), b, open);
        if (!open.empty() && (open.size() >= options_.chunkMinValues || r + 1 == rows_.size())) {
          chunks[k].push_back(open);
          chunkStartRow[k].push_back(openRow);
          open.clear();
        }
      }
    }
    // Per list, these track the next chunk index, the values left in the current chunk, and
    // whether the closing zero count has been written.
    size_t next[kListKindCount] = {};
    size_t remaining[kListKindCount] = {};
    bool finished[kListKindCount] = {};
    // The colour context carries across every colour chunk of the plane, starting at 0.
    uint32_t colorContext = 0;
    static constexpr ListKind kOrder[] = {kTypeList,  kScaledTypeList, kColorList,  kPatternList, kMoveXList,
                                          kMoveYList, kIntraDcList,    kInterDcList, kRunList};
    // At each row start, every list whose chunk is used up gets its next chunk's count and values.
    // When no chunks remain, a zero count is written once. For example, a list with values only in
    // row 0 gets a zero count at row 1.
    for (size_t r = 0; r < rows_.size(); ++r) {
      for (ListKind k : kOrder) {
        if (finished[k] || remaining[k] != 0) continue;
        const uint32_t countBits = CountBits(NominalCount(k, width_));
        if (next[k] == chunks[k].size()) {
          w.Put(0, countBits);
          finished[k] = true;
          continue;
        }
        const std::vector<int32_t>& chunk = chunks[k][next[k]++];
        w.Put(static_cast<uint32_t>(chunk.size()), countBits);
        WriteChunk(w, k, chunk, colorContext);
        remaining[k] = chunk.size();
      }
      // Each block's values are taken from remaining, so a new header waits until blocks have used
      // the whole chunk; the block's bits follow.
      for (const BlockLayout& b : rows_[r]) {
        for (ListKind k : kOrder) {
          std::vector<int32_t> taken;
          Collect(k, b, taken);
          remaining[k] -= taken.size();
        }
        w.Append(b.fields);
      }
    }
    // The result is whole words, with zero padding.
    return w.bytes();
  }

  // Where each reconstructing block lands, for building expected planes.
  struct Placed {
    const BlockLayout* block;
    uint32_t x, y;
  };
  // Lists every block, including those with reconstructs false; y is 8 per row, and x advances by
  // span, so a scaled block takes 16 pixels.
  std::vector<Placed> Placement() const {
    std::vector<Placed> out;
    for (size_t r = 0; r < rows_.size(); ++r) {
      uint32_t x = 0;
      for (const BlockLayout& b : rows_[r]) {
        out.push_back({&b, x, static_cast<uint32_t>(8 * r)});
        x += b.span;
      }
    }
    return out;
  }

 private:
  static void Collect(ListKind k, const BlockLayout& b, std::vector<int32_t>& out) {
    switch (k) {
      case kTypeList:
        out.push_back(b.type);
        break;
      case kScaledTypeList:
        out.insert(out.end(), b.scaledType.begin(), b.scaledType.end());
        break;
      case kColorList:
        out.insert(out.end(), b.colors.begin(), b.colors.end());
        break;
      case kPatternList:
        out.insert(out.end(), b.patterns.begin(), b.patterns.end());
        break;
      case kMoveXList:
        out.insert(out.end(), b.moveX.begin(), b.moveX.end());
        break;
      case kMoveYList:
        out.insert(out.end(), b.moveY.begin(), b.moveY.end());
        break;
      case kIntraDcList:
        out.insert(out.end(), b.intraDc.begin(), b.intraDc.end());
        break;
      case kInterDcList:
        out.insert(out.end(), b.interDc.begin(), b.interDc.end());
        break;
      case kRunList:
        out.insert(out.end(), b.runs.begin(), b.runs.end());
        break;
      default:
        break;
    }
  }

  static bool AllEqual(const std::vector<int32_t>& v) {
    // True for an empty vector, but callers index v[0]; chunks are never empty, because only
    // non-empty ones are stored.
    return std::all_of(v.begin(), v.end(), [&](int32_t x) { return x == v[0]; });
  }

  void WriteKinds(BitWriter& w, const SymbolCode& code, const std::vector<int32_t>& v) const {
    // Fill form: flag 1 and one 4-bit value.
    if (options_.fillForms && AllEqual(v)) {
      w.PutBit(1);
      w.Put(static_cast<uint32_t>(v[0]), 4);
      return;
    }
    w.PutBit(0);
    // last starts at 0, so leading zeros can be run-coded.
    int32_t last = 0;
    size_t i = 0;
    while (i < v.size()) {
      size_t repeats = 0;
      while (options_.runSymbols && i + repeats < v.size() && v[i + repeats] == last) ++repeats;
      // Repeats of last are written as symbols 12..15, standing for 4, 8, 12 or 32 repeats, taking
      // the largest count that does not exceed them. For example, 10 repeats write symbol 13, and
      // the remaining 2 go out as plain symbols.
      if (repeats >= 4) {
        const uint32_t symbol = repeats >= 32 ? 15 : repeats >= 12 ? 14 : repeats >= 8 ? 13 : 12;
        static constexpr uint32_t kRun[4] = {4, 8, 12, 32};
        WriteSymbol(w, code, symbol);
        i += kRun[symbol - 12];
        continue;
      }
      WriteSymbol(w, code, static_cast<uint32_t>(v[i]));
      last = v[i];
      ++i;
    }
  }

  void WriteChunk(BitWriter& w, ListKind k, const std::vector<int32_t>& v, uint32_t& colorContext) const {
    const PlaneCodes& c = options_.codes;
    switch (k) {
      case kTypeList:
        WriteKinds(w, c.type.code, v);
        break;
      case kScaledTypeList:
        WriteKinds(w, c.scaledType.code, v);
        break;
      case kColorList: {
        // The fill form writes one colour; otherwise every colour is written.
        const bool fill = options_.fillForms && AllEqual(v);
        w.PutBit(fill);
        for (size_t i = 0; i < (fill ? 1 : v.size()); ++i) {
          // Each colour is split into a high nibble under colorHigh[context] and a low nibble
          // under colorLow. For example, 58 writes 3 and then 10, and the next context is 3.
          const uint32_t h = static_cast<uint32_t>(v[i]) >> 4;
          WriteSymbol(w, c.colorHigh[colorContext].code, h);
          WriteSymbol(w, c.colorLow.code, static_cast<uint32_t>(v[i]) & 15);
          colorContext = h;
        }
        break;
      }
      case kPatternList:
        // The low nibble goes first, then the high nibble, both under the same code.
        for (int32_t p : v) {
          WriteSymbol(w, c.pattern.code, static_cast<uint32_t>(p) & 15);
          WriteSymbol(w, c.pattern.code, static_cast<uint32_t>(p) >> 4);
        }
        break;
      case kMoveXList:
      case kMoveYList: {
        const SymbolCode& code = k == kMoveXList ? c.moveX.code : c.moveY.code;
        if (options_.fillForms && AllEqual(v)) {
          w.PutBit(1);
          // Magnitude then sign, with no sign bit for 0.
          w.Put(static_cast<uint32_t>(std::abs(v[0])), 4);
          if (v[0] != 0) w.PutBit(v[0] < 0);
          break;
        }
        w.PutBit(0);
        for (int32_t m : v) {
          WriteSymbol(w, code, static_cast<uint32_t>(std::abs(m)));
          if (m != 0) w.PutBit(m < 0);
        }
        break;
      }
      case kIntraDcList:
      case kInterDcList: {
        if (k == kIntraDcList) {
          // The first value is written raw: 11 unsigned bits for intra, a 10-bit magnitude plus
          // sign for inter.
          w.Put(static_cast<uint32_t>(v[0]), 11);
        } else {
          w.Put(static_cast<uint32_t>(std::abs(v[0])), 10);
          if (v[0] != 0) w.PutBit(v[0] < 0);
        }
        // The rest go in groups of up to 8 deltas from the preceding value. A 4-bit width gives
        // the largest delta's bit length, and 0 means the group repeats its predecessor with
        // nothing more written. For example, 100, 103, 101 gives width 2, then 3 with a 0 sign
        // bit, then 2 with a 1 sign bit.
        for (size_t i = 1; i < v.size(); i += 8) {
          const size_t group = std::min<size_t>(8, v.size() - i);
          uint32_t largest = 0;
          for (size_t g = 0; g < group; ++g) {
            largest = std::max<uint32_t>(largest, static_cast<uint32_t>(std::abs(v[i + g] - v[i + g - 1])));
          }
          uint32_t bits = 0;
          while ((1u << bits) <= largest) ++bits;
          w.Put(bits, 4);
          if (bits == 0) continue;
          for (size_t g = 0; g < group; ++g) {
            const int32_t delta = v[i + g] - v[i + g - 1];
            w.Put(static_cast<uint32_t>(std::abs(delta)), bits);
            if (delta != 0) w.PutBit(delta < 0);
          }
        }
        break;
      }
      case kRunList:
        // Fill form: flag 1 and one 4-bit value; otherwise each value is written under the run
        // code.
        if (options_.fillForms && AllEqual(v)) {
          w.PutBit(1);
          w.Put(static_cast<uint32_t>(v[0]), 4);
          break;
        }
        w.PutBit(0);
        for (int32_t r : v) WriteSymbol(w, c.run.code, static_cast<uint32_t>(r));
        break;
      default:
        break;
    }
  }

  // Used only to size each list's count field.
  uint32_t width_;
  PlaneOptions options_;
  std::vector<std::vector<BlockLayout>> rows_;
};

}  // namespace zelk::video::testing
