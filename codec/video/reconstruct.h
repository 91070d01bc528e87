#pragma once
// Reconstruction of one block from its decoded values: block fills, copies,
// two-tone patterns, literal and run colours, areas at half resolution,
// dequantisation with the inverse transform, residues and motion copies.
//
// This is the one place that turns block values into pixels. The decoder
// calls it after parsing each block, and the encoder calls it on the values
// it writes, so both keep identical reference planes. Everything is exact
// integer arithmetic with 8-bit wrap-around and no clamping.
//
// Conventions: planes are 8-bit, `pitch` bytes per row; an 8x8 block is
// addressed by its top-left pixel. Source and destination may be the same
// plane (streams with one plane set); copies then go row by row.

#include <array>
#include <cstddef>
#include <cstdint>

namespace zelk::video {

// TypeList values. ScaledTypeList uses kBlockRuns, kBlockIntra, kBlockSolid,
// kBlockTwoTone and kBlockLiteral.
enum BlockKind : uint8_t {
  kBlockKeep = 0,
  kBlockScaled = 1,
  kBlockMove = 2,
  kBlockRuns = 3,
  kBlockMoveDelta = 4,
  kBlockIntra = 5,
  kBlockSolid = 6,
  kBlockInter = 7,
  kBlockTwoTone = 8,
  kBlockLiteral = 9,
};
inline constexpr uint32_t kBlockKindCount = 10;
inline constexpr bool IsScaledKind(uint32_t kind) {
  return kind == kBlockRuns || kind == kBlockIntra || kind == kBlockSolid || kind == kBlockTwoTone ||
         kind == kBlockLiteral;
}

// ---- Tables ---------------------------------------------------------------

// Dequantisation multipliers for coefficient c[k] (raster order, k = 8 v + u)
// at quantiser number q (0..15), in units of 1/2048 of the coefficient's
// weight in InverseTransform.
using QuantTable = std::array<int32_t, 64>;
const QuantTable& IntraQuant(uint32_t q);
const QuantTable& InterQuant(uint32_t q);

// Where the coefficient and residue readers put the value with list index i:
// kListIndexToRaster[i] is its raster position (row * 8 + column);
// kRasterToListIndex is the inverse.
extern const uint8_t kRasterToListIndex[64];
extern const uint8_t kListIndexToRaster[64];

// The sixteen pixel orders of BlockRuns: kRunScanTable[k][j] is the raster
// position of the j-th pixel of order k.
extern const uint8_t kRunScanTable[16][64];

// ---- Pixel values of one 8x8 block (raster order) ------------------------

// Row r takes c1 where bit j of pattern[r] is 1 (bit 0 = leftmost), else c0.
void TwoToneValues(uint8_t c0, uint8_t c1, const uint8_t pattern[8], uint8_t values[64]);
// Pixels given in the order of run scan `scan`, put into raster order.
void ScanToRaster(uint32_t scan, const uint8_t scanValues[64], uint8_t values[64]);
// The dequantised inverse transform of coeffs (raster order, c[0] = DC),
// each pixel P taken modulo 256.
void InverseTransformValues(const int16_t coeffs[64], const QuantTable& quant, uint8_t values[64]);

// ---- Writing a block into a plane -----------------------------------------

void FillBlock(uint8_t* dst, ptrdiff_t pitch, uint8_t color);        // 8x8
void FillScaledBlock(uint8_t* dst, ptrdiff_t pitch, uint8_t color);  // 16x16
void CopyBlock(uint8_t* dst, const uint8_t* src, ptrdiff_t pitch);   // 8x8, same pitch
// values[64] as an 8x8 block, or (doubled) each value into a 2x2 group of
// the 16x16 area at dst.
void StoreBlock(uint8_t* dst, ptrdiff_t pitch, const uint8_t values[64]);
void StoreScaledBlock(uint8_t* dst, ptrdiff_t pitch, const uint8_t values[64]);
// dst = src + values, modulo 256 (residues are values as two's complement).
void AddBlock(uint8_t* dst, const uint8_t* src, ptrdiff_t pitch, const uint8_t values[64]);

enum class TransformForm : uint8_t { kPlain, kDoubled, kAdded };
// InverseTransform with output form plain (8x8 at dst), doubled (16x16 area
// at dst) or added (src + result, 8x8; src has the same pitch as dst).
void InverseTransform(const int16_t coeffs[64], const QuantTable& quant, TransformForm form, uint8_t* dst,
                      ptrdiff_t pitch, const uint8_t* src = nullptr);

// ---- Motion ---------------------------------------------------------------

// The source block for a motion offset (dx, dy) of the block at (x, y) in a
// reference plane of width x height pixels, or null when the source fails
// the test: the linear address ref + (y + dy) * pitch + x + dx must lie
// between ref and ref + (height - 8) * pitch + (width - 8), both included.
// An accepted source that runs past the right edge continues on the next
// row, as its linear address gives it.
const uint8_t* MotionSource(const uint8_t* refPlane, uint32_t width, uint32_t height, uint32_t pitch, uint32_t x,
                            uint32_t y, int32_t dx, int32_t dy);

// ---- One block from its coding (the encoder's entry) ----------------------

// The values one block carries, as the decoder hands them to reconstruction.
struct BlockCoding {
  BlockKind kind = kBlockKeep;
  bool scaled = false;      // a 16x16 area at half resolution (scaled kinds only)
  int8_t dx = 0, dy = 0;    // kBlockMove, kBlockMoveDelta, kBlockInter
  uint8_t colors[2] = {};   // kBlockSolid: colors[0]; kBlockTwoTone: c0, c1
  uint8_t pattern[8] = {};  // kBlockTwoTone: one row per element
  uint8_t values[64] = {};  // kBlockLiteral, kBlockRuns: pixels in raster order
  int16_t coeffs[64] = {};  // kBlockIntra, kBlockInter: raster order, c[0] = DC
  uint8_t quant = 0;        // kBlockIntra, kBlockInter: quantiser number
  int8_t residue[64] = {};  // kBlockMoveDelta: raster order
};

// Writes the block at (x, y) of dstPlane exactly as the decoder does; the
// reference plane (same pitch) feeds kBlockKeep and the motion kinds.
// Returns false when a motion source fails the test (the block is then left
// as it is) and for kBlockScaled, which is a container, not a coding.
bool ReconstructBlock(const BlockCoding& coding, uint8_t* dstPlane, const uint8_t* refPlane, uint32_t width,
                      uint32_t height, uint32_t pitch, uint32_t x, uint32_t y);

}  // namespace zelk::video
