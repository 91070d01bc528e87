/*
 * Encodes one 8x8-block plane in two passes. The first pass walks the block records in decoder
 * order. It stages each block's list values (kinds, colours, patterns, motion, DC, run lengths)
 * into per-list stagers with symbol histograms, and it puts the remaining per-block bits into
 * `records_`, noting where each row's record bits end. Lists are cut into chunks at row ends; the
 * improved mode can re-cut the motion lists and recount the kind symbols. Codes are then chosen
 * from the histograms. The second pass writes the code descriptions and then, for each row, a
 * refill for every list whose previous chunk is used up, followed by that row's record bits.
 */
#include "encoder/core/enc_plane_writer.h"

#include <algorithm>
#include <cstring>

#include "codec/video/reconstruct.h"
#include "encoder/core/enc_coefficients.h"
#include "encoder/core/enc_kernels.h"
#include "encoder/core/enc_quant.h"

namespace zelk::enc {
namespace {

using video::kColorList;
using video::kInterDcList;
using video::kIntraDcList;
using video::kListKindCount;
using video::kMoveXList;
using video::kMoveYList;
using video::kPatternList;
using video::kRunList;
using video::kScaledTypeList;
using video::kTypeList;

inline constexpr uint32_t kChunkValues = 512;
// Rows 0..15 hold the high-nibble counts of colours, one row per context, where the context is the
// previous colour's high nibble.
inline constexpr uint32_t kHighColourTables = 16;  // histogram row of the low nibbles

// Counts the significant bits of `v`, with 0 for 0; for example, 5 gives 3 and 591 gives 10.
uint32_t BitLength(uint32_t v) { return v ? 32u - static_cast<uint32_t>(__builtin_clz(v)) : 0u; }

}  // namespace

// Block kinds as symbols: each value that differs from the one before it
// (0 before the first) as itself, and each stretch of repeats handed to
// `repeats` (value, count), which emits run symbols 12..15 of 4, 8, 12 and
// 32 and literal repeats for it.
template <typename Emit, typename Repeats>
void TypeSymbolsWith(const uint16_t* values, uint32_t count, Emit&& emit, Repeats&& repeats) {
  // `last` starts at 0, so leading zeros count as repeats: 0,0,3 gives repeats(0,2) and then
  // emit(3).
  uint32_t last = 0, pending = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (values[i] == last) {
      ++pending;
      continue;
    }
    // The stretch is flushed before the new value so that symbols keep the order of the values.
    if (pending != 0) repeats(last, pending);
    pending = 0;
    emit(values[i]);
    last = values[i];
  }
  if (pending != 0) repeats(last, pending);
}

// Repeats as the longest run symbol that fits, again and again.
template <typename Emit>
void TypeSymbols(const uint16_t* values, uint32_t count, Emit&& emit) {
  // A run symbol is taken only while more than its length remain, so every stretch ends with at
  // least one literal repeat. For example, 40 repeats give 15 (32), then 12 (4), then four
  // literals.
  TypeSymbolsWith(values, count, emit, [&](uint32_t last, uint32_t pending) {
    while (pending > 0) {
      if (pending > 32) {
        emit(15);
        pending -= 32;
      } else if (pending >= 13) {
        emit(14);
        pending -= 12;
      } else if (pending >= 9) {
        emit(13);
        pending -= 8;
      } else if (pending >= 5) {
        emit(12);
        pending -= 4;
      } else {
        for (; pending; --pending) emit(last);
      }
    }
  });
}

// Repeats split into run symbols and literal repeats so that their code
// bits are fewest, given the code length of every symbol (`lengths`).
template <typename Emit>
void ShortestTypeSymbols(const uint16_t* values, uint32_t count, const uint8_t lengths[16], Emit&& emit) {
  constexpr uint32_t kRunSymbolLengths[4] = {4, 8, 12, 32};  // symbols 12..15
  // The buffers are kept per thread between calls, so repeated stretches do not reallocate.
  thread_local std::vector<uint32_t> best;
  thread_local std::vector<uint8_t> step;  // the symbol that ends the best split of each length
  TypeSymbolsWith(values, count, emit, [&](uint32_t last, uint32_t pending) {
    best.resize(pending + 1);
    step.resize(pending + 1);
    // `best[r]` is the fewest code bits for `r` repeats, and `step[r]` is the piece that ends such
    // a split.
    best[0] = 0;
    for (uint32_t r = 1; r <= pending; ++r) {
      // The baseline is the best split of r-1 followed by one literal repeat; a run symbol
      // replaces it only when it is strictly cheaper.
      best[r] = best[r - 1] + lengths[last];
      step[r] = static_cast<uint8_t>(last);
      for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t length = kRunSymbolLengths[k];
        // The run lengths rise, so once one is longer than `r`, the rest are too.
        if (length > r) break;
        const uint32_t cost = best[r - length] + lengths[12 + k];
        if (cost < best[r]) {
          best[r] = cost;
          step[r] = static_cast<uint8_t>(12 + k);
        }
      }
    }
    // Any order of the pieces decodes alike: they are emitted from the end.
    for (uint32_t r = pending; r > 0;) {
      const uint32_t symbol = step[r];
      emit(symbol);
      // The pieces of the chosen split add up to exactly `pending`, so `r` reaches 0.
      r -= symbol >= 12 ? kRunSymbolLengths[symbol - 12] : 1;
    }
  });
}

// Each symbol covers at least one value, so `symbols` needs room for at most `count` entries; the
// function returns how many were written.
uint32_t TypeListSymbols(const uint16_t* values, uint32_t count, uint8_t* symbols) {
  uint32_t n = 0;
  TypeSymbols(values, count, [&](uint32_t symbol) { symbols[n++] = static_cast<uint8_t>(symbol); });
  return n;
}

uint32_t ShortestTypeListSymbols(const uint16_t* values, uint32_t count, const uint8_t lengths[16], uint8_t* symbols) {
  uint32_t n = 0;
  ShortestTypeSymbols(values, count, lengths, [&](uint32_t symbol) { symbols[n++] = static_cast<uint8_t>(symbol); });
  return n;
}

namespace {

// Undoes the offset added in StageValue; for example, a motion value stored as 13 with offset 16
// gives -3.
int32_t Unstage(const ListStager& list, uint16_t stored) { return static_cast<int32_t>(stored) - static_cast<int32_t>(list.offset); }

void CopyBlock8(const PlaneView& plane, uint32_t x, uint32_t y, uint8_t* out) {
  // Copies the block row by row into a contiguous 64-byte buffer; the block must lie inside the
  // plane.
  for (uint32_t r = 0; r < 8; ++r) std::memcpy(out + 8 * r, plane.At(x, y + r), 8);
}

}  // namespace

void ListStager::Reset(uint32_t valueWidth, uint32_t valueOffset, uint32_t nominalCount) {
  width = valueWidth;
  offset = valueOffset;
  // The chunk count field gets the bit length of the nominal count plus 511; for example, a
  // nominal count of 80 gives 591 and so 10 bits.
  countBits = BitLength(nominalCount + 511);
  values.clear();
  chunkEnds.clear();
  chunkStart = 0;
  std::memset(histogram, 0, sizeof(histogram));
  nextChunk = 0;
  remaining = 0;
  finished = false;
  valuesWritten = 0;
  bitsWritten = 0;
}

void PlaneWriter::StageValue(int list, int32_t value) {
  ListStager& s = lists_[list];
  // Adds the list's offset and keeps `width` bits; for example, dx -3 in the 5-bit move list with
  // offset 16 is stored as 13.
  const uint16_t stored = static_cast<uint16_t>((static_cast<uint32_t>(value) + s.offset) & ((1u << s.width) - 1));
  s.values.push_back(stored);
  // Per-row counts tell pass 2 when a list's chunk is used up, and they give ChunkMotionLists its
  // row boundaries.
  ++rowTaken_[currentRow_ * kListKindCount + list];
  switch (list) {
    case kPatternList:
      // A pattern byte is counted as two nibble symbols, low then high, which is the order
      // WriteRefill writes them.
      ++s.histogram[0][stored & 15];
      ++s.histogram[0][stored >> 4];
      break;
    case kMoveXList:
    case kMoveYList:
      // Motion lists count the magnitude only; the sign goes out as a separate bit.
      ++s.histogram[0][value < 0 ? -value : value];
      break;
    case kRunList:
      ++s.histogram[0][stored & 15];
      break;
    default:
      break;  // type lists count at chunk close; DC lists have no code
  }
}

void PlaneWriter::StageColour(uint8_t colour) {
  ListStager& s = lists_[kColorList];
  s.values.push_back(colour);
  ++rowTaken_[currentRow_ * kListKindCount + kColorList];
  // The high nibble is counted in the table of the previous colour's context, and the low nibble
  // in one shared table.
  ++s.histogram[stageContext_][colour >> 4];
  ++s.histogram[kHighColourTables][colour & 15];
  // This must follow the same sequence as `writeContext_` in WriteRefill; both start at 0 in
  // CodePlane.
  stageContext_ = colour >> 4;
}

void PlaneWriter::CloseChunk(int list) {
  ListStager& s = lists_[list];
  // (The improved lists count their kind symbols once the plane is staged.)
  if ((list == kTypeList || list == kScaledTypeList) && !improvedLists_) {
    // In the plain mode every chunk's kind symbols are counted now, because each chunk's symbols
    // restart from `last` = 0 when written.
    TypeSymbols(s.values.data() + s.chunkStart, s.OpenCount(), [&](uint32_t symbol) { ++s.histogram[0][symbol]; });
  }
  // The end index is exclusive, and the next chunk starts there.
  s.chunkEnds.push_back(static_cast<uint32_t>(s.values.size()));
  s.chunkStart = static_cast<uint32_t>(s.values.size());
}

// Runs block data: values in scan order replaced by their run medians, cut
// into segments; the record takes the scan number and one flag per segment.
void PlaneWriter::StageRuns(const uint8_t values[64], uint32_t param, uint8_t raster[64]) {
  // The scan number sits in bits 8..11 and the tolerance in the low byte; for example, 0x305 gives
  // scan 3 and tolerance 5.
  const uint32_t scan = (param >> 8) & 15, tolerance = param & 255;
  uint8_t scanned[64], medians[64];
  for (int j = 0; j < 64; ++j) scanned[j] = values[video::kRunScanTable[scan][j]];
  RunMedians(scanned, tolerance, medians);
  RunSegment segments[64];
  bool lastAlone = false;
  const uint32_t count = CutRunSegments(medians, segments, &lastAlone);
  // The record holds the scan in 4 bits first; one flag bit per segment follows.
  records_.Put(scan, 4);
  for (uint32_t i = 0; i < count; ++i) {
    const RunSegment& seg = segments[i];
    // Lengths are staged minus one in the 4-bit run list.
    StageValue(kRunList, seg.length - 1);
    records_.PutBit(seg.repeated ? 1 : 0);
    if (seg.repeated) {
      // A repeated segment stages one colour for all its values; other segments stage one colour
      // per value.
      StageColour(medians[seg.start]);
    } else {
      for (uint32_t j = 0; j < seg.length; ++j) StageColour(medians[seg.start + j]);
    }
  }
  // When the last value stands alone, it gets a colour with no run value and no flag.
  if (lastAlone) StageColour(medians[63]);
  // The medians go back to raster order as the block values the reconstruction uses.
  video::ScanToRaster(scan, medians, raster);
}

// Stages one 8x8 block of `kind` and writes its reconstruction. Kinds the
// analysis never chooses, and motion that would leave the plane, are coded
// as literal values.
void PlaneWriter::CodeBlock(uint32_t x, uint32_t y, uint32_t kind, uint32_t param, int32_t dx, int32_t dy) {
  const bool motion = kind == video::kBlockMove || kind == video::kBlockInter;
  // Motion is checked against the reference before the kind is staged, so a fallback is staged as
  // Literal.
  if (motion && !MotionInside(reference_, x, y, dx, dy)) kind = video::kBlockLiteral;
  if (kind > video::kBlockLiteral || kind == video::kBlockScaled || kind == video::kBlockMoveDelta) {
    kind = video::kBlockLiteral;
  }
  video::BlockCoding coding;
  coding.kind = static_cast<video::BlockKind>(kind);
  coding.dx = static_cast<int8_t>(dx);
  coding.dy = static_cast<int8_t>(dy);
  uint8_t s[64];
  CopyBlock8(source_, x, y, s);
  // The kind is staged before the block's data, which matches the order in which the decoder
  // consumes the lists.
  StageValue(kTypeList, static_cast<int32_t>(kind));
  switch (kind) {
    case video::kBlockKeep:
      break;
    case video::kBlockMove:
      StageValue(kMoveXList, dx);
      StageValue(kMoveYList, dy);
      break;
    case video::kBlockSolid:
      coding.colors[0] = static_cast<uint8_t>(param);
      StageColour(coding.colors[0]);
      break;
    case video::kBlockTwoTone: {
      // The low byte of `param` is one colour and the next byte is the other.
      const uint8_t lo = static_cast<uint8_t>(param), hi = static_cast<uint8_t>(param >> 8);
      uint32_t loCount = 0;
      // Counts the pixels strictly closer to `lo`; ties count for `hi`.
      for (int i = 0; i < 64; ++i) loCount += std::abs(s[i] - lo) < std::abs(s[i] - hi);
      // The first colour covers at least half of the block.
      const bool loFirst = loCount >= 32;
      coding.colors[0] = loFirst ? lo : hi;
      coding.colors[1] = loFirst ? hi : lo;
      StageColour(coding.colors[0]);
      StageColour(coding.colors[1]);
      for (int r = 0; r < 8; ++r) {
        uint32_t bits = 0;
        for (int c = 0; c < 8; ++c) {
          const bool takesLo = std::abs(s[8 * r + c] - lo) < std::abs(s[8 * r + c] - hi);
          // A bit is set for each pixel that takes the second colour; bit c is column c.
          if (takesLo != loFirst) bits |= 1u << c;
        }
        coding.pattern[r] = static_cast<uint8_t>(bits);
        StageValue(kPatternList, static_cast<int32_t>(bits));
      }
      break;
    }
    case video::kBlockLiteral:
      std::memcpy(coding.values, s, 64);
      for (int i = 0; i < 64; ++i) StageColour(s[i]);
      break;
    case video::kBlockRuns:
      StageRuns(s, param, coding.values);
      break;
    case video::kBlockIntra: {
      int16_t input[64];
      int32_t transformed[64];
      for (int i = 0; i < 64; ++i) input[i] = s[i];
      EncoderKernels().forwardTransform(input, transformed);
      // The quantiser is the low 4 bits of `param`, and it goes into the records after the
      // coefficients.
      coding.quant = static_cast<uint8_t>(param & 15);
      QuantiseIntra(transformed, coding.quant, coding.coeffs);
      // The DC also goes to its own list, where it is coded as deltas.
      StageValue(kIntraDcList, coding.coeffs[0]);
      WriteCoefficients(coding.coeffs, records_);
      records_.Put(coding.quant, 4);
      break;
    }
    case video::kBlockInter: {
      uint8_t moved[64];
      CopyBlock8(reference_, static_cast<uint32_t>(static_cast<int32_t>(x) + dx),
                 static_cast<uint32_t>(static_cast<int32_t>(y) + dy), moved);
      int16_t input[64];
      int32_t transformed[64];
      // The residual is the source minus the moved reference, so each value lies in -255..255 and
      // fits int16.
      for (int i = 0; i < 64; ++i) input[i] = static_cast<int16_t>(s[i] - moved[i]);
      EncoderKernels().forwardTransform(input, transformed);
      coding.quant = static_cast<uint8_t>(param & 15);
      QuantiseInter(transformed, coding.quant, coding.coeffs);
      // Motion is staged before the DC, as for a Move block.
      StageValue(kMoveXList, dx);
      StageValue(kMoveYList, dy);
      StageValue(kInterDcList, coding.coeffs[0]);
      WriteCoefficients(coding.coeffs, records_);
      records_.Put(coding.quant, 4);
      break;
    }
  }
  // The reconstruction is written for every block, so it follows the kind as actually coded,
  // including fallbacks.
  video::ReconstructBlock(coding, reconstruction_, reference_.data, reference_.width, reference_.height,
                          reference_.pitch, x, y);
}

// Stages the upper half of a scaled area (the BlockScaled type, the sub-kind
// and its data on the half-resolution values) and writes the whole 16x16
// reconstruction.
void PlaneWriter::CodeScaledArea(uint32_t x, uint32_t y, uint32_t kind, uint32_t param) {
  uint8_t r[64];
  // The 16x16 area is reduced to the 64 values that the sub-kind codes.
  ReduceArea(source_.At(x, y), source_.pitch, r);
  video::BlockCoding coding;
  coding.kind = static_cast<video::BlockKind>(kind);
  coding.scaled = true;
  // The area's upper half takes a Scaled entry in the type list, and its sub-kind goes to the
  // scaled-type list.
  StageValue(kTypeList, video::kBlockScaled);
  StageValue(kScaledTypeList, static_cast<int32_t>(kind));
  switch (kind) {
    case video::kBlockSolid:
      coding.colors[0] = static_cast<uint8_t>(param);
      StageColour(coding.colors[0]);
      break;
    case video::kBlockTwoTone: {
      const uint8_t lo = static_cast<uint8_t>(param), hi = static_cast<uint8_t>(param >> 8);
      uint32_t loCount = 0;
      for (int i = 0; i < 64; ++i) loCount += std::abs(r[i] - lo) < std::abs(r[i] - hi);
      const bool loFirst = loCount >= 32;
      coding.colors[0] = loFirst ? lo : hi;
      coding.colors[1] = loFirst ? hi : lo;
      StageColour(coding.colors[0]);
      StageColour(coding.colors[1]);
      for (int row = 0; row < 8; ++row) {
        uint32_t bits = 0;
        for (int c = 0; c < 8; ++c) {
          const bool takesLo = std::abs(r[8 * row + c] - lo) < std::abs(r[8 * row + c] - hi);
          if (takesLo != loFirst) bits |= 1u << c;
        }
        coding.pattern[row] = static_cast<uint8_t>(bits);
        StageValue(kPatternList, static_cast<int32_t>(bits));
      }
      break;
    }
    case video::kBlockLiteral:
      std::memcpy(coding.values, r, 64);
      for (int i = 0; i < 64; ++i) StageColour(r[i]);
      break;
    case video::kBlockRuns:
      StageRuns(r, param, coding.values);
      break;
    case video::kBlockIntra: {
      int16_t input[64];
      int32_t transformed[64];
      for (int i = 0; i < 64; ++i) input[i] = r[i];
      EncoderKernels().forwardTransform(input, transformed);
      coding.quant = static_cast<uint8_t>(param & 15);
      QuantiseIntra(transformed, coding.quant, coding.coeffs);
      StageValue(kIntraDcList, coding.coeffs[0]);
      WriteCoefficients(coding.coeffs, records_);
      records_.Put(coding.quant, 4);
      break;
    }
    // Other sub-kinds stage no data, but the area is still reconstructed.
    default:
      break;
  }
  video::ReconstructBlock(coding, reconstruction_, reference_.data, reference_.width, reference_.height,
                          reference_.pitch, x, y);
}

// One refill of a list: the count, then the chunk's elements in the list's form.
void PlaneWriter::WriteRefill(int list, WordBitWriter& out) {
  ListStager& s = lists_[list];
  const uint64_t before = out.bitCount();
  // A zero count tells the decoder the list has no more refills; `finished` stops further refills
  // in pass 2.
  if (s.nextChunk >= s.chunkEnds.size()) {
    out.Put(0, s.countBits);  // no more data: the list is finished for the decoder
    s.finished = true;
    s.bitsWritten += static_cast<uint32_t>(out.bitCount() - before);
    return;
  }
  // Chunks are stored only by their exclusive ends, so a chunk starts at the previous end, or at 0
  // for the first.
  const uint32_t start = s.nextChunk ? s.chunkEnds[s.nextChunk - 1] : 0;
  const uint32_t count = s.chunkEnds[s.nextChunk] - start;
  const uint16_t* v = s.values.data() + start;
  ++s.nextChunk;
  // Pass 2 counts `remaining` down by each row's taken values and asks for the next refill when it
  // reaches 0.
  s.remaining = count;
  out.Put(count, s.countBits);
  auto allEqualTo = [&](uint16_t value) {
    for (uint32_t i = 0; i < count; ++i) {
      if (v[i] != value) return false;
    }
    return true;
  };
  const ChosenCode& code = codes_[list];
  switch (list) {
    case kTypeList:
    case kScaledTypeList:
    case kRunList:
      // The one-value form is a 1 flag and the 4-bit value. The plain mode uses it only for
      // all-zero chunks; the improved mode uses it for any single value.
      if (allEqualTo(0) || (improvedLists_ && allEqualTo(v[0]))) {
        out.PutBit(1);
        out.Put(v[0], 4);
      } else {
        out.PutBit(0);
        if (list == kRunList) {
          for (uint32_t i = 0; i < count; ++i) code.WriteSymbol(out, v[i]);
        } else if (improvedLists_) {
          // The split uses the same lengths that CountTypeSymbols counted with, so the written
          // symbols match the histogram the code came from.
          ShortestTypeSymbols(v, count, typeSymbolLengths_[list], [&](uint32_t symbol) { code.WriteSymbol(out, symbol); });
        } else {
          TypeSymbols(v, count, [&](uint32_t symbol) { code.WriteSymbol(out, symbol); });
        }
      }
      break;
    case kMoveXList:
    case kMoveYList:
      // A stored value equal to the offset is a zero. For example, a chunk of all -3 writes 1,
      // then 0011, then the sign bit 1.
      if (allEqualTo(static_cast<uint16_t>(s.offset)) || (improvedLists_ && allEqualTo(v[0]))) {
        const int32_t m = Unstage(s, v[0]);
        out.PutBit(1);
        out.Put(static_cast<uint32_t>(m < 0 ? -m : m), 4);
        if (m != 0) out.PutBit(m < 0);
      } else {
        out.PutBit(0);
        for (uint32_t i = 0; i < count; ++i) {
          const int32_t m = Unstage(s, v[i]);
          code.WriteSymbol(out, static_cast<uint32_t>(m < 0 ? -m : m));
          if (m != 0) out.PutBit(m < 0);
        }
      }
      break;
    case kColorList: {
      auto colour = [&](uint32_t c) {
        highColourCodes_[writeContext_].WriteSymbol(out, c >> 4);
        code.WriteSymbol(out, c & 15);
        writeContext_ = c >> 4;
      };
      // Writing one colour moves `writeContext_` to its high nibble, which is the same context
      // that staging each equal value reached.
      if (allEqualTo(v[0])) {
        out.PutBit(1);
        colour(v[0]);
      } else {
        out.PutBit(0);
        for (uint32_t i = 0; i < count; ++i) colour(v[i]);
      }
      break;
    }
    case kPatternList:
      for (uint32_t i = 0; i < count; ++i) {
        code.WriteSymbol(out, v[i] & 15u);
        code.WriteSymbol(out, v[i] >> 4);
      }
      break;
    case kIntraDcList:
    case kInterDcList: {
      // The first DC goes out raw: intra as 11 unsigned bits, inter as a 10-bit magnitude plus a
      // sign bit when nonzero.
      int32_t previous = Unstage(s, v[0]);
      if (list == kIntraDcList) {
        out.Put(static_cast<uint32_t>(previous), 11);
      } else {
        const uint32_t m = static_cast<uint32_t>(previous < 0 ? -previous : previous);
        out.Put(m, 10);
        if (m) out.PutBit(previous < 0);
      }
      // The later DCs go out as deltas in groups of up to 8, each group with a 4-bit width first.
      // For example, deltas 3,-1,0 give width 2, then 11 0, 01 1, 00.
      for (uint32_t i = 1; i < count; i += 8) {
        const uint32_t group = std::min<uint32_t>(8, count - i);
        int32_t deltas[8];
        uint32_t widest = 0;
        for (uint32_t j = 0; j < group; ++j) {
          const int32_t value = Unstage(s, v[i + j]);
          deltas[j] = static_cast<int16_t>(value - previous);
          previous = value;
          widest = std::max(widest, BitLength(static_cast<uint32_t>(deltas[j] < 0 ? -deltas[j] : deltas[j])));
        }
        out.Put(widest, 4);
        // A zero width means every delta in the group is 0, so nothing more is written.
        if (widest == 0) continue;
        for (uint32_t j = 0; j < group; ++j) {
          const uint32_t m = static_cast<uint32_t>(deltas[j] < 0 ? -deltas[j] : deltas[j]);
          out.Put(m, widest);
          if (m) out.PutBit(deltas[j] < 0);
        }
      }
      break;
    }
    default:
      break;
  }
  s.valuesWritten += count;
  s.bitsWritten += static_cast<uint32_t>(out.bitCount() - before);
}

// Re-cuts the two motion lists at row boundaries into chunks with the fewest estimated bits; both
// lists get the same cuts.
void PlaneWriter::ChunkMotionLists(uint32_t rows) {
  ListStager& xs = lists_[kMoveXList];
  ListStager& ys = lists_[kMoveYList];
  // The rows that take offsets, with where their offsets start.
  struct Row {
    uint32_t start, count;
  };
  std::vector<Row> taking;
  uint32_t at = 0;
  for (uint32_t row = 0; row < rows; ++row) {
    const uint32_t n = rowTaken_[static_cast<size_t>(row) * kListKindCount + kMoveXList];
    if (n == 0) continue;
    taking.push_back(Row{at, n});
    at += n;
  }
  if (taking.empty() || at != xs.values.size() || at != ys.values.size()) return;
  // A refill may hold as many values as the reader's buffer takes.
  const uint32_t nominal = (1u << (xs.countBits - 1)) - 511;  // smallest nominal count with these count bits
  const uint32_t capacity = std::max<uint32_t>(kChunkValues, (nominal + 527) & ~15u);
  const size_t k = taking.size();
  std::vector<uint64_t> best(k + 1);
  std::vector<uint32_t> from(k + 1);
  for (int round = 0; round < 2; ++round) {
    // Code lengths from the values outside one-value chunks (all of them on
    // the first round).
    const ChosenCode codeX = ChooseCode(xs.histogram[0]), codeY = ChooseCode(ys.histogram[0]);
    auto valueBits = [](const ChosenCode& code, int32_t m) {
      return code.words[static_cast<uint32_t>(m < 0 ? -m : m)].length + (m != 0 ? 1u : 0u);
    };
    // `best[i]` is the fewest bits for the first `i` taking rows, and `from[i]` is where their
    // last chunk begins.
    best[0] = 0;
    for (size_t j = 1; j <= k; ++j) best[j] = UINT64_MAX;
    for (size_t i = 0; i < k; ++i) {
      if (best[i] == UINT64_MAX) continue;
      uint64_t sumX = 0, sumY = 0;
      bool equalX = true, equalY = true;
      const uint16_t firstX = xs.values[taking[i].start], firstY = ys.values[taking[i].start];
      uint32_t count = 0;
      for (size_t j = i; j < k; ++j) {
        count += taking[j].count;
        // The count only grows with `j`, so the first chunk over capacity ends the search from
        // `i`.
        if (count > capacity) break;
        for (uint32_t e = taking[j].start; e < taking[j].start + taking[j].count; ++e) {
          equalX = equalX && xs.values[e] == firstX;
          equalY = equalY && ys.values[e] == firstY;
          sumX += valueBits(codeX, Unstage(xs, xs.values[e]));
          sumY += valueBits(codeY, Unstage(ys, ys.values[e]));
        }
        // The one-value form costs a 4-bit magnitude plus a sign bit when the value is not zero.
        const uint64_t bitsX = equalX ? 4 + (firstX != xs.offset ? 1 : 0) : sumX;
        const uint64_t bitsY = equalY ? 4 + (firstY != ys.offset ? 1 : 0) : sumY;
        // Each chunk also costs a count field and a form flag in each of the two lists.
        const uint64_t cost = best[i] + 2 * (xs.countBits + 1) + bitsX + bitsY;
        if (cost < best[j + 1]) {
          best[j + 1] = cost;
          from[j + 1] = static_cast<uint32_t>(i);
        }
      }
    }
    // This happens only when one row alone exceeds the capacity; the chunks are then left as
    // closed in pass 1.
    if (best[k] == UINT64_MAX) return;
    std::vector<uint32_t> ends;
    // Walks `from` back from the last row to collect the chunk ends.
    for (size_t j = k; j > 0; j = from[j]) ends.push_back(taking[j - 1].start + taking[j - 1].count);
    std::reverse(ends.begin(), ends.end());
    for (ListStager* s : {&xs, &ys}) {
      s->chunkEnds = ends;
      // The histograms are rebuilt from the values outside one-value chunks; they feed the second
      // round and the final codes in CodePlane.
      std::memset(s->histogram, 0, sizeof(s->histogram));
      uint32_t start = 0;
      for (uint32_t end : ends) {
        const uint16_t* v = s->values.data() + start;
        if (!std::all_of(v, v + (end - start), [&](uint16_t e) { return e == v[0]; })) {
          for (uint32_t e = start; e < end; ++e) {
            const int32_t m = Unstage(*s, s->values[e]);
            ++s->histogram[0][m < 0 ? -m : m];
          }
        }
        start = end;
      }
    }
  }
}

// Improved lists: the kind symbols of every chunk not in the one-value
// form, with repeats split for the fewest bits. The split needs code
// lengths and the code needs the counts: the first round splits for the
// fewest symbols, the second for the code the first round's counts choose.
void PlaneWriter::CountTypeSymbols(int list) {
  ListStager& s = lists_[list];
  uint8_t* lengths = typeSymbolLengths_[list];
  // Equal lengths make the first round's split the one with the fewest symbols.
  std::fill(lengths, lengths + 16, uint8_t{1});
  for (int round = 0; round < 2; ++round) {
    std::memset(s.histogram, 0, sizeof(s.histogram));
    uint32_t start = 0;
    for (uint32_t end : s.chunkEnds) {
      const uint16_t* v = s.values.data() + start;
      // One-value chunks are skipped because WriteRefill writes them as a flag and the value, with
      // no symbols.
      if (!std::all_of(v, v + (end - start), [&](uint16_t e) { return e == v[0]; })) {
        ShortestTypeSymbols(v, end - start, lengths, [&](uint32_t symbol) { ++s.histogram[0][symbol]; });
      }
      start = end;
    }
    // Only the first round's code sets the lengths. The second round's counts give the final code,
    // and writing splits with the same lengths.
    if (round == 0) {
      const ChosenCode code = ChooseCode(s.histogram[0]);
      for (int k = 0; k < 16; ++k) lengths[k] = static_cast<uint8_t>(code.words[k].length);
    }
  }
}

PlaneCodingResult PlaneWriter::CodePlane(const PlaneView& source, const PlaneView& reference, uint8_t* reconstruction,
                                         const BlockRecord* blocks, uint8_t* output, size_t capacity) {
  source_ = source;
  reference_ = reference;
  reconstruction_ = reconstruction;
  const uint32_t width = source.width, height = source.height;
  // `columns` and `b` are both the blocks per row.
  const uint32_t columns = width / 8, rows = height / 8, b = width / 8;
  lists_[kTypeList].Reset(4, 0, b);
  lists_[kScaledTypeList].Reset(4, 0, width / 16);
  lists_[kColorList].Reset(8, 0, 64 * b);
  lists_[kPatternList].Reset(8, 0, 8 * b);
  // A 5-bit width with offset 16 stores motion from -16..15 as 0..31.
  lists_[kMoveXList].Reset(5, 16, b);
  lists_[kMoveYList].Reset(5, 16, b);
  lists_[kIntraDcList].Reset(11, 0, b);
  // An offset of 1024 in 11 bits stores inter DCs from -1024..1023.
  lists_[kInterDcList].Reset(11, 1024, b);
  lists_[kRunList].Reset(4, 0, 48 * b);
  rowTaken_.assign(static_cast<size_t>(rows) * kListKindCount, 0);
  rowRecordEnd_.assign(rows, 0);
  records_.Clear();
  stageContext_ = 0;
  writeContext_ = 0;

  // Pass 1: walk the blocks as the decoder will.
  std::vector<uint8_t> scaledAbove(columns, 0);
  for (uint32_t row = 0; row < rows; ++row) {
    currentRow_ = row;
    const uint32_t y = row * 8;
    // Scaled areas start only on even rows and cover that row and the one below.
    const bool upperRow = (row & 1) == 0;
    for (uint32_t column = 0; column < columns;) {
      const uint32_t x = column * 8;
      const BlockRecord& record = blocks[row * columns + column];
      const bool roomForArea = width - x >= 16 && (upperRow ? height - y >= 16 : true);
      // The area's parameter comes from the top-left record and its sub-kind from the record to
      // its right; the room check keeps that record in the same row.
      if (upperRow && roomForArea && record.coding == kCodingScaledTopLeft &&
          video::IsScaledKind(blocks[row * columns + column + 1].chosenType)) {
        CodeScaledArea(x, y, blocks[row * columns + column + 1].chosenType, record.chosenParam);
        scaledAbove[column] = 1;
        column += 2;
        continue;
      }
      if (!upperRow && roomForArea && scaledAbove[column]) {
        StageValue(kTypeList, video::kBlockScaled);  // the area's lower half: written by the row above
        column += 2;
        continue;
      }
      // Clears any mark left from an earlier pair of rows.
      if (upperRow) scaledAbove[column] = 0;
      CodeBlock(x, y, record.chosenType, record.chosenParam, record.motionX, record.motionY);
      ++column;
    }
    if (!upperRow) std::fill(scaledAbove.begin(), scaledAbove.end(), 0);
    // Records where this row's record bits end, so pass 2 can put them after the row's refills.
    rowRecordEnd_[row] = records_.bits();
    for (int list = 0; list < kListKindCount; ++list) {
      // Chunks close only at row ends, so a chunk can exceed 512 values by up to one row's worth.
      if (lists_[list].OpenCount() >= kChunkValues) CloseChunk(list);
    }
  }
  for (int list = 0; list < kListKindCount; ++list) {
    if (lists_[list].OpenCount() > 0) CloseChunk(list);
  }
  // Re-chunking and recounting need every chunk closed, and they must finish before the codes are
  // chosen below.
  if (improvedLists_) {
    ChunkMotionLists(rows);
    CountTypeSymbols(kTypeList);
    CountTypeSymbols(kScaledTypeList);
  }

  // Codes from the whole plane's statistics.
  for (int list = 0; list < kListKindCount; ++list) {
    // DC lists are written raw and as deltas, so they take no code.
    if (list == kIntraDcList || list == kInterDcList) continue;
    // The colour list's own code is for low nibbles; the high nibbles take the 16 per-context
    // codes.
    codes_[list] = ChooseCode(list == kColorList ? lists_[list].histogram[kHighColourTables] : lists_[list].histogram[0]);
  }
  for (uint32_t c = 0; c < 16; ++c) highColourCodes_[c] = ChooseCode(lists_[kColorList].histogram[c]);

  // Pass 2.
  WordBitWriter out(output, capacity);
  // The descriptions are written in a fixed order that the decoder must read in the same way.
  codes_[kTypeList].WriteDescription(out);
  codes_[kScaledTypeList].WriteDescription(out);
  for (uint32_t c = 0; c < 16; ++c) highColourCodes_[c].WriteDescription(out);
  codes_[kColorList].WriteDescription(out);
  codes_[kPatternList].WriteDescription(out);
  codes_[kMoveXList].WriteDescription(out);
  codes_[kMoveYList].WriteDescription(out);
  codes_[kRunList].WriteDescription(out);
  uint64_t recordPos = 0;
  for (uint32_t row = 0; row < rows; ++row) {
    for (int list = 0; list < kListKindCount; ++list) {
      ListStager& s = lists_[list];
      // A list whose chunk is used up gets its next refill before the row's records, including
      // before the first row.
      if (s.remaining == 0 && !s.finished) WriteRefill(list, out);
      // The `min` keeps `remaining` from wrapping when a row takes more values than remain.
      s.remaining -= std::min(s.remaining, rowTaken_[static_cast<size_t>(row) * kListKindCount + list]);
    }
    out.PutBitRange(records_.words(), recordPos, rowRecordEnd_[row] - recordPos);
    recordPos = rowRecordEnd_[row];
  }
  out.Close();

  PlaneCodingResult result;
  result.bytes = static_cast<uint32_t>(out.bytesStored());
  // The plane is incomplete when writing ran past `capacity`.
  result.complete = !out.overflowed();
  for (int list = 0; list < kListKindCount; ++list) {
    result.totals.values[list] = lists_[list].valuesWritten;
    result.totals.bits[list] = lists_[list].bitsWritten;
  }
  return result;
}

PlaneCodingResult CodePlane(const PlaneView& source, const PlaneView& reference, uint8_t* reconstruction,
                            const BlockRecord* blocks, uint8_t* output, size_t capacity) {
  // Each thread keeps one writer, so its buffers persist between planes.
  static thread_local PlaneWriter writer;
  return writer.CodePlane(source, reference, reconstruction, blocks, output, capacity);
}

uint64_t VideoPartSize(const CodedPlane planes[4], bool alpha, bool grayscale) {
  // Plane 0 and, with alpha, plane 3 each take 4 bytes plus their size rounded up to 4. For
  // example, 1001 bytes give 1008; planes 1 and 2 are added unrounded unless grayscale.
  uint64_t size = 4 + ((planes[0].bytes + 3) & ~3u);
  if (alpha) size += 4 + ((planes[3].bytes + 3) & ~3u);
  if (!grayscale) size += uint64_t{planes[1].bytes} + planes[2].bytes;
  return size;
}

}  // namespace zelk::enc
