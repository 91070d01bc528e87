/*
 * Turns one block's decoded coding into pixels of an 8-bit plane, and holds the tables that the
 * coding refers to: the list-index and raster permutations, the sixteen run scan orders and the
 * dequantisation multipliers. ReconstructBlock dispatches on the block kind to the fill, copy,
 * store, add and inverse-transform helpers, and each helper calls through the kernel table
 * returned by Kernels(). The quantisation tables are computed once, on the first IntraQuant or
 * InterQuant call, from per-coefficient weights, a per-quantiser scale and a list of +1
 * corrections. The motion kinds go through MotionSource, and a null result from it makes
 * ReconstructBlock return false without writing anything.
 */
#include "codec/video/reconstruct.h"

#include <cmath>
#include <cstring>

#include "codec/video/recon_kernels.h"

namespace zelk::video {

// Rows from the top, columns from the left: the list index of each raster
// position. Each run of four list indices 4k .. 4k + 3 is a 2x2 square.
const uint8_t kRasterToListIndex[64] = {
    0,  1,  4,  5,  8,  9,  12, 13,  //
    2,  3,  6,  7,  10, 11, 14, 15,  //
    24, 25, 44, 45, 16, 17, 20, 21,  //
    26, 27, 46, 47, 18, 19, 22, 23,  //
    28, 29, 32, 33, 48, 49, 52, 53,  //
    30, 31, 34, 35, 50, 51, 54, 55,  //
    36, 37, 40, 41, 56, 57, 60, 61,  //
    38, 39, 42, 43, 58, 59, 62, 63,  //
};

// Each line is one 2x2 square: top left, top right, bottom left, bottom right.
const uint8_t kListIndexToRaster[64] = {
    0, 1, 8, 9,  // 0..3
    2, 3, 10, 11,  // 4..7
    4, 5, 12, 13,  // 8..11
    6, 7, 14, 15,  // 12..15
    20, 21, 28, 29,  // 16..19
    22, 23, 30, 31,  // 20..23
    16, 17, 24, 25,  // 24..27
    32, 33, 40, 41,  // 28..31
    34, 35, 42, 43,  // 32..35
    48, 49, 56, 57,  // 36..39
    50, 51, 58, 59,  // 40..43
    18, 19, 26, 27,  // 44..47
    36, 37, 44, 45,  // 48..51
    38, 39, 46, 47,  // 52..55
    52, 53, 60, 61,  // 56..59
    54, 55, 62, 63,  // 60..63
};

// Row k is run scan order k: entry j is the raster position that receives the j-th pixel in
// ScanToRaster. For example, row 0 starts 0, 8, 16, so its first three pixels fill column 0 from
// the top down.
const uint8_t kRunScanTable[16][64] = {
    {0,  8,  16, 24, 32, 40, 48, 56, 57, 49, 41, 33, 25, 17, 9,  1,  2,  10, 18, 26, 34, 42,
     50, 58, 59, 51, 43, 35, 27, 19, 11, 3,  4,  12, 20, 28, 36, 44, 52, 60, 61, 53, 45, 37,
     29, 21, 13, 5,  6,  14, 22, 30, 38, 46, 54, 62, 63, 55, 47, 39, 31, 23, 15, 7},
    {59, 58, 57, 56, 48, 49, 50, 51, 43, 42, 41, 40, 32, 33, 34, 35, 27, 26, 25, 24, 16, 17,
     18, 19, 11, 10, 9,  8,  0,  1,  2,  3,  4,  5,  6,  7,  15, 14, 13, 12, 20, 21, 22, 23,
     31, 30, 29, 28, 36, 37, 38, 39, 47, 46, 45, 44, 52, 53, 54, 55, 63, 62, 61, 60},
    {25, 17, 18, 26, 27, 19, 11, 3,  2,  10, 9,  1,  0,  8,  16, 24, 32, 40, 48, 56, 57, 49,
     41, 42, 50, 58, 59, 51, 43, 35, 34, 33, 29, 21, 22, 30, 31, 23, 15, 7,  6,  14, 13, 5,
     4,  12, 20, 28, 36, 44, 52, 60, 61, 53, 45, 46, 54, 62, 63, 55, 47, 39, 38, 37},
    {3,  11, 2,  10, 1,  9,  0,  8,  16, 24, 17, 25, 18, 26, 19, 27, 35, 43, 34, 42, 33, 41,
     32, 40, 48, 56, 49, 57, 50, 58, 51, 59, 60, 52, 61, 53, 62, 54, 63, 55, 47, 39, 46, 38,
     45, 37, 44, 36, 28, 20, 29, 21, 30, 22, 31, 23, 15, 7,  14, 6,  13, 5,  12, 4},
    {24, 25, 16, 17, 8,  9,  0,  1,  2,  3,  10, 11, 18, 19, 26, 27, 28, 29, 20, 21, 12, 13,
     4,  5,  6,  7,  14, 15, 22, 23, 30, 31, 39, 38, 47, 46, 55, 54, 63, 62, 61, 60, 53, 52,
     45, 44, 37, 36, 35, 34, 43, 42, 51, 50, 59, 58, 57, 56, 49, 48, 41, 40, 33, 32},
    {0,  1,  2,  3,  8,  9,  10, 11, 16, 17, 18, 19, 24, 25, 26, 27, 32, 33, 34, 35, 40, 41,
     42, 43, 48, 49, 50, 51, 56, 57, 58, 59, 4,  5,  6,  7,  12, 13, 14, 15, 20, 21, 22, 23,
     28, 29, 30, 31, 36, 37, 38, 39, 44, 45, 46, 47, 52, 53, 54, 55, 60, 61, 62, 63},
    {6,  7,  15, 14, 13, 5,  12, 4,  3,  11, 2,  10, 9,  1,  0,  8,  16, 24, 17, 25, 18, 26,
     19, 27, 20, 28, 21, 29, 22, 30, 23, 31, 39, 47, 38, 46, 37, 45, 36, 44, 35, 43, 34, 42,
     33, 41, 32, 40, 49, 48, 56, 57, 58, 50, 59, 51, 60, 52, 61, 53, 54, 55, 63, 62},
    {0,  1,  2,  3,  4,  5,  6,  7,  15, 14, 13, 12, 11, 10, 9,  8,  16, 17, 18, 19, 20, 21,
     22, 23, 31, 30, 29, 28, 27, 26, 25, 24, 32, 33, 34, 35, 36, 37, 38, 39, 47, 46, 45, 44,
     43, 42, 41, 40, 48, 49, 50, 51, 52, 53, 54, 55, 63, 62, 61, 60, 59, 58, 57, 56},
    {0,  8,  9,  1,  2,  3,  11, 10, 18, 19, 27, 26, 25, 17, 16, 24, 32, 40, 41, 33, 34, 35,
     43, 42, 50, 49, 48, 56, 57, 58, 59, 51, 52, 60, 61, 62, 63, 55, 54, 53, 45, 44, 36, 37,
     38, 46, 47, 39, 31, 23, 22, 30, 29, 28, 20, 21, 13, 12, 4,  5,  6,  14, 15, 7},
    {24, 25, 16, 17, 8,  9,  0,  1,  2,  3,  10, 11, 18, 19, 26, 27, 28, 29, 20, 21, 12, 13,
     4,  5,  6,  7,  14, 15, 22, 23, 30, 31, 38, 39, 46, 47, 54, 55, 62, 63, 60, 61, 52, 53,
     44, 45, 36, 37, 34, 35, 42, 43, 50, 51, 58, 59, 56, 57, 48, 49, 40, 41, 32, 33},
    {0,  8,  1,  9,  2,  10, 3,  11, 19, 27, 18, 26, 17, 25, 16, 24, 32, 40, 33, 41, 34, 42,
     35, 43, 51, 59, 50, 58, 49, 57, 48, 56, 60, 52, 61, 53, 62, 54, 63, 55, 47, 39, 46, 38,
     45, 37, 44, 36, 31, 23, 30, 22, 29, 21, 28, 20, 12, 4,  13, 5,  14, 6,  15, 7},
    {0,  8,  16, 24, 25, 26, 27, 19, 11, 3,  2,  1,  9,  17, 18, 10, 4,  12, 20, 28, 29, 30,
     31, 23, 15, 7,  6,  5,  13, 21, 22, 14, 36, 44, 52, 60, 61, 62, 63, 55, 47, 39, 38, 37,
     45, 53, 54, 46, 32, 40, 48, 56, 57, 58, 59, 51, 43, 35, 34, 33, 41, 49, 50, 42},
    {0,  8,  9,  1,  2,  3,  11, 10, 19, 27, 26, 18, 17, 16, 24, 25, 33, 32, 40, 41, 42, 34,
     35, 43, 51, 59, 58, 50, 49, 57, 56, 48, 52, 60, 61, 53, 54, 62, 63, 55, 47, 39, 38, 46,
     45, 44, 36, 37, 29, 28, 20, 21, 22, 30, 31, 23, 14, 15, 7,  6,  5,  13, 12, 4},
    {24, 16, 8,  0,  1,  2,  3,  11, 19, 27, 26, 25, 17, 10, 9,  18, 28, 20, 12, 4,  5,  6,
     7,  15, 23, 31, 30, 29, 21, 14, 13, 22, 60, 52, 44, 36, 37, 38, 39, 47, 55, 63, 62, 61,
     53, 46, 45, 54, 56, 48, 40, 32, 33, 34, 35, 43, 51, 59, 58, 57, 49, 42, 41, 50},
    {0,  8,  9,  1,  2,  10, 18, 17, 16, 24, 25, 26, 27, 19, 11, 3,  7,  6,  14, 15, 23, 22,
     21, 13, 5,  4,  12, 20, 28, 29, 30, 31, 63, 62, 54, 55, 47, 46, 45, 53, 61, 60, 52, 44,
     36, 37, 38, 39, 56, 48, 49, 57, 58, 50, 42, 41, 40, 32, 33, 34, 35, 43, 51, 59},
    {0,  1,  8,  9,  16, 17, 24, 25, 32, 33, 40, 41, 48, 49, 56, 57, 58, 59, 50, 51, 42, 43,
     34, 35, 26, 27, 18, 19, 10, 11, 2,  3,  4,  5,  12, 13, 20, 21, 28, 29, 36, 37, 44, 45,
     52, 53, 60, 61, 62, 63, 54, 55, 46, 47, 38, 39, 30, 31, 22, 23, 14, 15, 6,  7},
};

// ---- Quantisation tables ---------------------------------------------------

namespace {

// Per-coefficient weights for intra blocks, indexed by raster position k like the quantisation
// tables. BuildTables multiplies each weight by the quantiser scale and by the two per-axis
// factors.
constexpr uint8_t kIntraWeights[64] = {
    16, 16, 16, 19, 16, 19, 22, 22, 22, 22, 26, 24, 26, 22, 22, 27, 27, 27, 26, 26, 26, 29,
    29, 29, 27, 27, 27, 26, 34, 34, 34, 29, 29, 29, 27, 27, 37, 34, 34, 32, 32, 29, 29, 38,
    37, 35, 35, 34, 35, 40, 40, 40, 38, 38, 48, 48, 46, 46, 58, 56, 56, 69, 69, 83,
};
// The inter counterpart of kIntraWeights, used only to build the InterQuant tables.
constexpr uint8_t kInterWeights[64] = {
    16, 17, 17, 18, 18, 18, 19, 19, 19, 19, 20, 20, 20, 20, 20, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 23, 23, 23, 23, 23, 23, 23, 23, 24, 24, 24, 25, 24, 24, 24, 25,
    26, 26, 26, 26, 25, 27, 27, 27, 27, 27, 28, 28, 28, 28, 30, 30, 30, 31, 31, 33,
};
// S(q) as a fraction.
constexpr int kScaleNum[16] = {1, 4, 5, 2, 8, 7, 4, 5, 6, 8, 12, 17, 22, 28, 34, 44};
// Quantiser q scales every weight by kScaleNum[q] / kScaleDen[q]. For example, q = 1 gives 4/3 and
// q = 15 gives 44.
constexpr int kScaleDen[16] = {1, 3, 3, 1, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// One table entry, given by quantiser q and raster position k, that BuildTables raises by one
// after rounding.
struct Exception {
  uint8_t q;
  uint8_t k;
};
// Entries one above the nearest integer of the rule.
constexpr Exception kIntraExceptions[] = {
    {5, 33},  {6, 48},  {6, 53},  {7, 10},  {7, 21},  {7, 42},  {9, 8},   {9, 24},  {9, 35},
    {10, 25}, {10, 48}, {11, 2},  {11, 6},  {11, 20}, {11, 24}, {11, 28}, {11, 33}, {11, 35},
    {12, 37}, {12, 40}, {12, 51}, {12, 59}, {13, 2},  {13, 11}, {13, 12}, {13, 20}, {13, 29},
    {13, 31}, {13, 48}, {13, 60}, {14, 1},  {14, 10}, {14, 11}, {14, 17}, {14, 18}, {14, 19},
    {14, 21}, {14, 25}, {14, 26}, {14, 29}, {14, 42}, {15, 21}, {15, 42}, {15, 44}, {15, 46},
    {15, 48},
};
// The +1 corrections for the inter tables, applied the same way as kIntraExceptions.
constexpr Exception kInterExceptions[] = {
    {0, 18},  {1, 27},  {3, 33},  {4, 34},  {7, 18},  {8, 33},  {9, 34},  {9, 61},  {10, 3},
    {10, 37}, {10, 40}, {11, 13}, {11, 16}, {11, 18}, {11, 20}, {11, 25}, {11, 43}, {12, 14},
    {12, 19}, {12, 26}, {12, 30}, {12, 33}, {13, 43}, {13, 48}, {13, 49}, {14, 10}, {14, 19},
    {14, 22}, {14, 26}, {14, 33}, {14, 54}, {15, 12}, {15, 17}, {15, 22}, {15, 25}, {15, 27},
    {15, 41}, {15, 55},
};

// Both families of sixteen tables, built together so that Tables() can hold them in one static.
struct QuantTables {
  QuantTable intra[16];
  QuantTable inter[16];
};

// Fills tables[q][k] with round(4096 * weights[k] * S(q) * a[k / 8] * a[k % 8]), then applies the
// exceptions. Worked case: q = 0, k = 0 and weight 16 give 4096 * 16 * 1 * 1 * 1 = 65536.
template <size_t N>
void BuildTables(QuantTable (&tables)[16], const uint8_t (&weights)[64], const Exception (&exceptions)[N]) {
  const double pi = std::acos(-1.0);
  double a[8];
  a[0] = 1.0;
  // a[0] = 1 and a[n] = sqrt(2) * cos(n * pi / 16) for n = 1..7; this is the per-axis factor of
  // each coefficient row and column.
  for (int n = 1; n < 8; ++n) a[n] = std::sqrt(2.0) * std::cos(n * pi / 16.0);
  for (int q = 0; q < 16; ++q) {
    const double scale = static_cast<double>(kScaleNum[q]) / kScaleDen[q];
    for (int k = 0; k < 64; ++k) {
      const double v = 4096.0 * weights[k] * scale * a[k / 8] * a[k % 8];
      // floor(v + 0.5) rounds halves upward. Every v here is positive, since weights, scales and
      // a[0..7] all are, so this is plain round-to-nearest.
      tables[q][k] = static_cast<int32_t>(std::floor(v + 0.5));
    }
  }
  // Applied after rounding, so each listed entry ends exactly one above the rounded product.
  for (const Exception& e : exceptions) tables[e.q][e.k] += 1;
}

const QuantTables& Tables() {
  // A function-local static: it is built once, on the first call, and C++ runs this initialisation
  // only once even with concurrent callers.
  static const QuantTables tables = [] {
    QuantTables t;
    BuildTables(t.intra, kIntraWeights, kIntraExceptions);
    BuildTables(t.inter, kInterWeights, kInterExceptions);
    return t;
  }();
  return tables;
}

}  // namespace

// Only the low four bits of q select the table, so q = 17 gives table 1 and no input is out of
// range.
const QuantTable& IntraQuant(uint32_t q) { return Tables().intra[q & 15]; }
const QuantTable& InterQuant(uint32_t q) { return Tables().inter[q & 15]; }

// ---- Block values ----------------------------------------------------------

void TwoToneValues(uint8_t c0, uint8_t c1, const uint8_t pattern[8], uint8_t values[64]) {
  // Bit c of pattern[r] picks column c, with bit 0 as the leftmost. For example, pattern[r] = 0x01
  // puts c1 in column 0 and c0 in columns 1..7.
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) values[8 * r + c] = ((pattern[r] >> c) & 1) ? c1 : c0;
  }
}

void ScanToRaster(uint32_t scan, const uint8_t scanValues[64], uint8_t values[64]) {
  // scan is taken modulo 16, so any value selects one of the sixteen orders.
  const uint8_t* order = kRunScanTable[scan & 15];
  // This is a scatter, not a gather: pixel j of the scan goes to raster position order[j]. With
  // scan 0, j = 1 writes values[8], which is row 1, column 0.
  for (int j = 0; j < 64; ++j) values[order[j]] = scanValues[j];
}

void InverseTransformValues(const int16_t coeffs[64], const QuantTable& quant, uint8_t values[64]) {
  Kernels().inverseTransform(coeffs, quant.data(), values);
}

// ---- Writing blocks --------------------------------------------------------

void FillBlock(uint8_t* dst, ptrdiff_t pitch, uint8_t color) { Kernels().fill8x8(dst, pitch, color); }
// Writes a 16x16 area, so dst needs room for 16 rows and 16 columns.
void FillScaledBlock(uint8_t* dst, ptrdiff_t pitch, uint8_t color) { Kernels().fill16x16(dst, pitch, color); }
void CopyBlock(uint8_t* dst, const uint8_t* src, ptrdiff_t pitch) {
  // When source and destination are the same block, as for kBlockKeep with one plane set, the copy
  // is skipped because it would change nothing.
  if (dst != src) Kernels().copy8x8(dst, src, pitch);
}
void StoreBlock(uint8_t* dst, ptrdiff_t pitch, const uint8_t values[64]) { Kernels().store8x8(dst, pitch, values); }
void StoreScaledBlock(uint8_t* dst, ptrdiff_t pitch, const uint8_t values[64]) {
  Kernels().storeDoubled(dst, pitch, values);
}
void AddBlock(uint8_t* dst, const uint8_t* src, ptrdiff_t pitch, const uint8_t values[64]) {
  Kernels().add8x8(dst, src, pitch, values);
}

void InverseTransform(const int16_t coeffs[64], const QuantTable& quant, TransformForm form, uint8_t* dst,
                      ptrdiff_t pitch, const uint8_t* src) {
  // The kernel always produces 64 raster values into a local buffer. form only chooses how they
  // are written: stored, doubled into 16x16, or added modulo 256 to src.
  const ReconKernels& k = Kernels();
  uint8_t values[64];
  k.inverseTransform(coeffs, quant.data(), values);
  switch (form) {
    case TransformForm::kPlain:
      k.store8x8(dst, pitch, values);
      break;
    case TransformForm::kDoubled:
      k.storeDoubled(dst, pitch, values);
      break;
    case TransformForm::kAdded:
      // src is read only in this form, so the default null src goes unused by the other two forms.
      k.add8x8(dst, src, pitch, values);
      break;
  }
}

const uint8_t* MotionSource(const uint8_t* refPlane, uint32_t width, uint32_t height, uint32_t pitch, uint32_t x,
                            uint32_t y, int32_t dx, int32_t dy) {
  // A plane smaller than one block has no valid source. This test also keeps height - 8 and width
  // - 8 from wrapping as unsigned values.
  if (width < 8 || height < 8) return nullptr;
  // Linear offsets in 64 bits: no pointer is formed outside the plane.
  const int64_t offset = (int64_t{y} + dy) * pitch + int64_t{x} + dx;
  // The last offset from which a full 8x8 read stays inside the plane's rows and columns.
  const int64_t last = int64_t{height - 8} * pitch + (width - 8);
  // Only the linear offset is tested, not the column. With width 64, height 48, pitch 64, block
  // (8, 8), dx = -16 and dy = 0: offset = 512 - 8 = 504 and last = 40 * 64 + 56 = 2616. The source
  // is accepted and is the area at column 56 of rows 7..14.
  if (offset < 0 || offset > last) return nullptr;
  return refPlane + offset;
}

bool ReconstructBlock(const BlockCoding& b, uint8_t* dstPlane, const uint8_t* refPlane, uint32_t width,
                      uint32_t height, uint32_t pitch, uint32_t x, uint32_t y) {
  // y is widened to size_t before multiplying, so y * pitch is not computed in 32 bits.
  uint8_t* dst = dstPlane + size_t{y} * pitch + x;
  const ptrdiff_t p = pitch;
  // b.scaled counts only for the kinds that IsScaledKind lists; for any other kind it is ignored
  // and the block stays 8x8.
  const bool scaled = b.scaled && IsScaledKind(b.kind);
  uint8_t values[64];
  switch (b.kind) {
    case kBlockKeep:
      // Copies the reference block at the same position; CopyBlock skips it when both planes are
      // the same.
      CopyBlock(dst, refPlane + size_t{y} * pitch + x, p);
      return true;
    case kBlockScaled:
      // A container kind with nothing to write here; the caller gets false and the plane is
      // unchanged.
      return false;
    case kBlockMove:
    case kBlockMoveDelta:
    case kBlockInter: {
      const uint8_t* src = MotionSource(refPlane, width, height, pitch, x, y, b.dx, b.dy);
      // A rejected source leaves dst untouched. The motion kinds never use the scaled form.
      if (src == nullptr) return false;
      if (b.kind == kBlockMove) {
        CopyBlock(dst, src, p);
      } else if (b.kind == kBlockMoveDelta) {
        // Copying the int8 residues into uint8 keeps their two's complement bits, so the
        // modulo-256 add subtracts. For example, residue -3 becomes 253, and pixel 10 becomes 263
        // mod 256 = 7.
        std::memcpy(values, b.residue, 64);
        AddBlock(dst, src, p, values);
      } else {
        // Inter blocks use the inter table and add the transform output to the motion source.
        InverseTransform(b.coeffs, InterQuant(b.quant), TransformForm::kAdded, dst, p, src);
      }
      return true;
    }
    case kBlockSolid:
      // A scaled fill covers 16x16 with colors[0]; otherwise the fill is 8x8.
      if (scaled) {
        FillScaledBlock(dst, p, b.colors[0]);
      } else {
        FillBlock(dst, p, b.colors[0]);
      }
      return true;
    case kBlockIntra:
      // Intra blocks write the transform output directly, doubled into 16x16 when scaled.
      InverseTransform(b.coeffs, IntraQuant(b.quant), scaled ? TransformForm::kDoubled : TransformForm::kPlain, dst,
                       p);
      return true;
    case kBlockTwoTone:
      // The kinds from here down only build values; the shared store after the switch writes them,
      // either 8x8 or doubled.
      TwoToneValues(b.colors[0], b.colors[1], b.pattern, values);
      break;
    case kBlockRuns:
    case kBlockLiteral:
      // Runs and literal blocks already carry raster-order pixels, so no ScanToRaster step is
      // needed here.
      std::memcpy(values, b.values, 64);
      break;
  }
  if (scaled) {
    StoreScaledBlock(dst, p, values);
  } else {
    StoreBlock(dst, p, values);
  }
  return true;
}

}  // namespace zelk::video
