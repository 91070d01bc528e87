#pragma once
// The encoder's hot kernels: block SAD for the motion search, SSD for the
// error of every candidate, and the forward transform. Each family has a
// plain C++ version; EncoderKernels() returns the table filled once for the
// instruction sets the processor offers (codec/common/cpu_features.h).

#include <cstddef>
#include <cstdint>

namespace zelk::enc {

struct BlockCandidate;

// One block's transform pricing over the quantiser levels 0, 1, ...: per
// level, the bits of the quantised coefficient fields (as `quantise` counts
// them) and the error of the reconstruction the decoder makes from them
// (dequantisation and inverse transform exactly as its kernels do).
struct LevelPricing {
  const int32_t* transformed;          // forward transform of the block, raster
  const uint32_t* const* reciprocals;  // per level 0..15: the encoder's reciprocals
  const int32_t* const* quants;        // per level: the decoder's dequantisation multipliers
  int32_t dcLow, dcHigh;               // the quantised DC is held within these
  // Inter blocks: the reconstruction is the motion block `moved` plus the
  // transform result (mod 256), and the first level that leaves no AC value
  // is priced before the walk stops. Intra blocks stop before that level.
  bool inter;
  const uint8_t* moved;
  // 8x8 error: the SSD against the 64 `source` pixels. When source is null
  // the block is an area's reduced block (intra only) and the error is that
  // of the values enlarged to 2x2 groups, from the area's group sums as
  // `groupError` takes them.
  const uint8_t* source;
  const int16_t* doubleSums;
  uint32_t squares;
  // Entries of `reciprocals` and `quants` to walk (an even number, at most
  // 16): a caller may hand in a selection of the levels.
  uint32_t levelCount = 16;
  // Optional: the same tables with each two levels side by side, for
  // versions that price two levels at once: for entries 2 p and 2 p + 1,
  // eight rows of 16 values, row j holding row j of entry 2 p and then row
  // j of entry 2 p + 1 (64-byte aligned). Null: the versions pair them.
  const uint32_t* pairedReciprocals = nullptr;
  const int32_t* pairedQuants = nullptr;
};

// One block's full motion search over its window: the block (64 bytes),
// the reference at offset (loX, loY) with rows `pitch` apart, `count`
// offsets per row from loX (the row kernel's reads, 40 bytes a row, must
// stay inside the reference), offset 0 at position `first`, rows loY..hiY
// with loY <= 0 <= hiY.
struct FullSearch {
  const uint8_t* block;
  const uint8_t* top;
  ptrdiff_t pitch;
  uint32_t count, first;
  int32_t loX, loY, hiY;
};

// The best so far: its SAD, offset and the visiting step of its row
// (dy >= 0: dy; else hiY + 1 + dy - loY).
struct MotionBest {
  uint32_t sad;
  int32_t x, y, step;
};

struct LevelPrices {
  uint32_t bits[16];
  uint32_t errors[16];
};

struct EncoderKernelTable {
  // SAD between a contiguous 8x8 block and the 8x8 block at `ref` (rows
  // `pitch` apart). Exact whenever the SAD is <= bound; otherwise any value
  // above bound (evaluation may stop early).
  uint32_t (*sad8x8)(const uint8_t* block, const uint8_t* ref, ptrdiff_t pitch, uint32_t bound);
  // One row of the motion search: the full SADs between a contiguous 8x8
  // block and the `count` (1..32) blocks at ref + i, taken in the order
  // first, first + 1, ..., count - 1, 0, ..., first - 1. Returns
  // smallest SAD * 256 + the position i that reached it first in that
  // order. Reads 40 bytes of each of the 8 rows at ref, whatever the count.
  // When the SADs of the first four rows alone already reach `limit` at
  // every position, no position can come in under it: the answer is then
  // UINT32_MAX (the last four rows are not looked at; a version may look
  // at fewer rows when they already reach it, which gives the same answer).
  uint32_t (*motionRow)(const uint8_t* block, const uint8_t* ref, ptrdiff_t pitch, uint32_t count, uint32_t first,
                        uint32_t limit);
  // The full search of one block from a best so far (a start the caller
  // measured): the rows in the visiting order dy = 0 up to hiY, then loY up
  // to -1, each row as motionRow with the limit best + 1 up to the best's
  // own row and best after it; a row's answer under its limit becomes the
  // best. Stops once the best is 0 and its row has been passed.
  void (*fullSearch)(const FullSearch& job, MotionBest* best);
  // Sum of squared differences of two contiguous arrays; count is a
  // multiple of 16 and at most 256.
  uint32_t (*ssd)(const uint8_t* a, const uint8_t* b, uint32_t count);
  // Fast integer 8x8 forward DCT (rows, then columns) of pixels or pixel
  // differences, inputs scaled by 256; raster order, c[8 * v + u].
  void (*forwardTransform)(const int16_t* in, int32_t* out);
  // Quantises 64 transform outputs (raster order) with one level's
  // reciprocals (each below 2^31): out[i] = (c * r + 2^29 - 1) >> 30 with a
  // 64-bit product and an arithmetic shift, held to +-32767. Returns the
  // bits the coefficient fields of the result take (CountCoefficientBits;
  // 4 when every AC value is 0).
  uint32_t (*quantise)(const int32_t* transformed, const uint32_t* reciprocal, int16_t* out);
  // Prices the levels of a LevelPricing from level 0 up, each as `quantise`,
  // the DC limits, the decoder's inverse transform (plus the motion block)
  // and the error would; returns how many levels it priced (0..16).
  uint32_t (*priceLevels)(const LevelPricing& job, LevelPrices* out);
  // (a[127] + a[128]) >> 1 of 256 values a sorted ascending: the fill of a
  // 16x16 area.
  uint8_t (*middleOf256)(const uint8_t* values);
  // The 64 values in ascending order.
  void (*sort64)(const uint8_t* values, uint8_t* sorted);
  // For each of the 16 run scans of video::kRunScanTable, the roughness of
  // the 64 values taken in that order: the sum over consecutive pairs of
  // the squared difference plus one when they differ.
  void (*runScanCosts)(const uint8_t* values, uint32_t costs[16]);
  // The SSD of `count` values (a multiple of 32) mapped to the nearer of
  // two levels: the sum of min(|v - lo|, |v - hi|)^2 (lo = hi: a fill).
  uint32_t (*twoLevelError)(const uint8_t* values, uint32_t count, uint8_t lo, uint8_t hi);
  // The SSD between the 256 pixels of a 16x16 area and 64 values enlarged to
  // 2x2 groups, from the area's group sums: squares (the sum of the squared
  // pixels) + the sum over values of v * (4 v - doubleSums[i]), doubleSums
  // being twice the sum of each group's four pixels.
  uint32_t (*groupError)(const uint8_t* values, const int16_t* doubleSums, uint32_t squares);
  // Pixel conversion of 32-bit pixels (bytes B, G, R, A): the luma of
  // `count` pixels (LumaOf), and Cr and Cb (CrOfSums, CbOfSums) of `groups`
  // 2x2 groups, pixels 2k and 2k + 1 of the two rows.
  void (*lumaRow)(const uint8_t* pixels, uint32_t count, uint8_t* luma);
  void (*colourRow)(const uint8_t* upper, const uint8_t* lower, uint32_t groups, uint8_t* cr, uint8_t* cb);
  // The two-colour split search over 64 values sorted ascending (see
  // FindTwoColours): the pair (lo, hi) of the cheapest split, first on ties;
  // false when no split is evaluated.
  bool (*twoColours)(const uint8_t* sorted, uint8_t* lo, uint8_t* hi);
  // Sorts `count` (1..kSortKeysMax) distinct 64-bit keys ascending into
  // `sorted` (the candidate lists' (bits, error, position) keys).
  void (*sortKeys)(const uint64_t* keys, uint32_t count, uint64_t* sorted);
  // The run candidates of a scaled area, exactly as RunCandidates
  // (enc_analysis.h) describes them, with the model's runCost and
  // colourCost. Returns the count (at most 256).
  uint32_t (*runCandidates)(const uint8_t* reduced, const uint8_t* area, uint32_t scan, uint32_t runCost,
                            uint32_t colourCost, BlockCandidate* out);
  // The SADs between a contiguous 8x8 block and the 25 blocks at offsets
  // (dx, dy), 0 <= dx, dy <= 4, from `ref` (rows `pitch` apart): a search
  // window of +-2 around ref + 2 * pitch + 2. sads[5 * dy + dx]. Reads 16
  // bytes of each of the 12 rows from ref.
  void (*sadWindow5x5)(const uint8_t* block, const uint8_t* ref, ptrdiff_t pitch, uint32_t sads[25]);
};

// Size of the search window sadWindow5x5 covers, and the bytes it reads per
// row (callers near a plane's right edge copy the window first).
inline constexpr uint32_t kSadWindowSpan = 5;
inline constexpr uint32_t kSadWindowRowRead = 16;

const EncoderKernelTable& EncoderKernels();

inline constexpr uint32_t kSortKeysMax = 64;

// Tables for single instruction sets, for the agreement tests and
// benchmarks. Entries a set does not accelerate hold the plain version.
// Returns false when the processor lacks the set.
EncoderKernelTable PlainEncoderKernels();
bool Sse2EncoderKernels(EncoderKernelTable* table);
bool Avx2EncoderKernels(EncoderKernelTable* table);
bool Avx512EncoderKernels(EncoderKernelTable* table);  // AVX-512 F/BW/DQ/VL, with AVX2

}  // namespace zelk::enc
