#pragma once
// The plane writer: turns the block codings chosen for one plane into the
// plane's bit stream, and writes the plane's reconstruction on the way with
// the decoder's own reconstruction code.
//
// Pass 1 walks the blocks as the decoder will, stages every value-list
// element (ListStager: packed values, chunks closed at a row end once they
// hold 512 values, symbol histograms) and writes each block's bit-stream
// fields into a data record. Pass 2 chooses each list's code from the whole
// plane's statistics, writes the code descriptions and then, row by row,
// the refills the decoder will ask for followed by the row's data records.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/video/list_buffers.h"
#include "encoder/core/enc_analysis.h"
#include "encoder/core/enc_bit_writer.h"
#include "encoder/core/enc_code_choice.h"
#include "encoder/core/enc_rate_model.h"

namespace zelk::enc {

struct PlaneCodingResult {
  uint32_t bytes = 0;     // plane data size, a multiple of 4
  bool complete = true;   // false when the output buffer was too small and the data is cut short
  ListTotals totals{};    // per list: elements written and bits their refills took
};

// One value list on the writing side.
struct ListStager {
  uint32_t width = 0;      // bits per staged value
  uint32_t offset = 0;     // added before masking (signed lists)
  uint32_t countBits = 0;  // width of a refill's count field
  std::vector<uint16_t> values;      // staged values, (v + offset) masked to width bits
  std::vector<uint32_t> chunkEnds;   // end (in values) of every closed chunk
  uint32_t chunkStart = 0;           // first value of the open chunk
  uint32_t histogram[17][16] = {};   // [0] for most lists; colours: [context] high nibbles, [16] low nibbles
  // Pass 2.
  uint32_t nextChunk = 0;
  uint32_t remaining = 0;
  bool finished = false;
  uint32_t valuesWritten = 0;
  uint32_t bitsWritten = 0;

  void Reset(uint32_t valueWidth, uint32_t valueOffset, uint32_t nominalCount);
  uint32_t OpenCount() const { return static_cast<uint32_t>(values.size()) - chunkStart; }
};

// The symbols a block-kind refill writes for `count` values: each value, or
// for repeats of the previous value (0 before the first) the run symbols
// 15 (32 repeats, when more than 32 are pending), 14 (12), 13 (8), 12 (4)
// and literal repeats for the rest. Returns the symbol count (<= count).
uint32_t TypeListSymbols(const uint16_t* values, uint32_t count, uint8_t* symbols);
// The improved lists' form of the same: every stretch of repeats split
// into run symbols and literal repeats for the fewest code bits, given
// each symbol's code length (`lengths`). The pieces of a stretch are
// emitted longest last. Returns the symbol count (<= count).
uint32_t ShortestTypeListSymbols(const uint16_t* values, uint32_t count, const uint8_t lengths[16], uint8_t* symbols);

class PlaneWriter {
 public:
  // Codes the plane of `source` (padded size) against `reference` from the
  // block records (width / 8 x height / 8, raster order, with their chosen
  // codings and scaled-area marks). The reconstruction goes to
  // `reconstruction`, which has the reference's pitch; the data goes to
  // output[0 .. capacity), never past it.
  PlaneCodingResult CodePlane(const PlaneView& source, const PlaneView& reference, uint8_t* reconstruction,
                              const BlockRecord* blocks, uint8_t* output, size_t capacity);

  // Improved list forms: block-kind and run chunks whose values are all
  // equal take the one-value form for any value, and the motion lists are
  // cut into chunks where that costs the fewest bits, each chunk of one
  // repeated offset taking the one-value form. Off by default: the plane
  // then comes out as it always has.
  void SetImprovedLists(bool on) { improvedLists_ = on; }

 private:
  void ChunkMotionLists(uint32_t rows);
  void CountTypeSymbols(int list);
  void StageValue(int list, int32_t value);
  void StageColour(uint8_t colour);
  void CloseChunk(int list);
  void CodeBlock(uint32_t x, uint32_t y, uint32_t kind, uint32_t param, int32_t dx, int32_t dy);
  void CodeScaledArea(uint32_t x, uint32_t y, uint32_t kind, uint32_t param);
  void StageRuns(const uint8_t values[64], uint32_t param, uint8_t raster[64]);
  void WriteRefill(int list, WordBitWriter& out);

  PlaneView source_{};
  PlaneView reference_{};
  uint8_t* reconstruction_ = nullptr;
  ListStager lists_[video::kListKindCount];
  std::vector<uint32_t> rowTaken_;       // elements each row takes from each list
  size_t currentRow_ = 0;
  std::vector<uint64_t> rowRecordEnd_;   // bit position in records_ after each row
  BitRecordStream records_;
  uint32_t stageContext_ = 0;            // colour context while staging
  uint32_t writeContext_ = 0;            // colour context as the decoder tracks it
  ChosenCode codes_[video::kListKindCount];
  ChosenCode highColourCodes_[16];
  bool improvedLists_ = false;
  uint8_t typeSymbolLengths_[2][16] = {};  // improved lists: code lengths the kind symbols were split for
};

// Codes a plane with a writer kept per thread.
PlaneCodingResult CodePlane(const PlaneView& source, const PlaneView& reference, uint8_t* reconstruction,
                            const BlockRecord* blocks, uint8_t* output, size_t capacity);

// ---- Video part of a frame packet -----------------------------------------

struct CodedPlane {
  const uint8_t* data = nullptr;
  uint32_t bytes = 0;
};

// Size of the video part: alpha with its length field (when present), luma
// with its length field, then the two chroma planes unless grayscale.
uint64_t VideoPartSize(const CodedPlane planes[4], bool alpha, bool grayscale);

// Writes the video part through write(const void* bytes, size_t count).
// `planes` are Y, Cr, Cb, alpha. Length fields cover the plane rounded up to
// a multiple of 4; the rounding bytes are the buffer's own.
template <typename Write>
void WriteVideoPart(const CodedPlane planes[4], bool alpha, bool grayscale, Write&& write) {
  auto field = [&](uint32_t v) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 24)};
    write(bytes, 4);
  };
  if (alpha) {
    const uint32_t a = (planes[3].bytes + 3) & ~3u;
    field(a + 4);
    write(planes[3].data, a);
  }
  const uint32_t y = (planes[0].bytes + 3) & ~3u;
  field(y + 4);
  write(planes[0].data, y);
  if (!grayscale) {
    write(planes[1].data, planes[1].bytes);
    write(planes[2].data, planes[2].bytes);
  }
}

}  // namespace zelk::enc
