#pragma once
// Colour conversion of decoded planes into the sixteen destination pixel
// formats: row converters in three forms (plain, SSE2, AVX2) and the
// selector list that picks one per copy.
//
// Every form of every converter computes exactly the same pixels: the 16-bit
// fixed-point arithmetic below and, for the formats with fewer than 8 bits a
// component, a 2x2 ordered dither added to the biases. With Y, Cr, Cb in
// 0..255 (mulhi is the high half of the signed 32-bit product, sat the
// signed 16-bit saturation):
//   y = mulhi(Y x 64, 19081)   r = mulhi(Cr x 32, 26640)   b = mulhi(Cb x 16, 26640)
//   R = sat(y + 2r + 25040 + 16 dR)   G = sat(y - r - b + 30887 + 16 dG)
//   B = sat(y + 5b + 24205 + 16 dB)
//   component = max(value - 28672, 0) >> (4 + dropped bits)
// where d is the dither offset of the component (0 for 8-bit components).
// The partial sums y + 2r, y - r - b and y + 5b always fit in 16 bits, so a
// single saturating add of the bias saturates the whole sum exactly once.

#include <cstddef>
#include <cstdint>

#include "codec/video/planes.h"

namespace zelk::copy {

inline constexpr int32_t kLumaFactor = 19081;
inline constexpr int32_t kChromaFactor = 26640;
inline constexpr int32_t kBiasR = 25040;
inline constexpr int32_t kBiasG = 30887;
inline constexpr int32_t kBiasB = 24205;
inline constexpr int32_t kFloor = 28672;  // 12.4 fixed point of the 8-bit value 0

// Bit layout of the dithered formats (0 and 7-12): component widths and
// their positions in the pixel; alphaBits 0 where the format has no alpha.
struct PackedLayout {
  uint8_t redBits, redAt, greenBits, greenAt, blueBits, blueAt, alphaBits, alphaAt;
};
inline constexpr PackedLayout kPackedLayouts[16] = {
    {3, 0, 3, 3, 2, 6, 0, 0},    // 0 index332
    {}, {}, {}, {}, {}, {},      // 1-6 carry 8 bits a component
    {4, 8, 4, 4, 4, 0, 4, 12},   // 7 argb4444
    {5, 10, 5, 5, 5, 0, 1, 15},  // 8 argb1555
    {5, 10, 5, 5, 5, 0, 0, 0},   // 9 xrgb1555
    {5, 11, 6, 5, 5, 0, 0, 0},   // 10 rgb565
    {6, 10, 5, 5, 5, 0, 0, 0},   // 11 rgb655
    {6, 10, 6, 4, 4, 0, 0, 0},   // 12 rgb664
    {}, {}, {}};

// The dither offset in units of the 8-bit scale for a component that drops
// `dropped` bits: a 2x2 pattern by destination row and pixel parity.
constexpr int32_t DitherOffset(int dropped, uint32_t oddRow, uint32_t oddPixel) {
  const int32_t s = int32_t{1} << dropped;
  if (dropped == 0) return 0;
  return oddRow ? (oddPixel ? 3 * s / 4 : s / 4) : (oddPixel ? s / 2 : 0);
}

// One run of pixels of one destination row. The first pixel sits at an
// even source column, so pixel i uses chroma column i / 2 and has the
// dither of an even or odd pixel by i's parity.
struct RowSpan {
  uint8_t* dst = nullptr;    // first destination pixel (YV12: first Y byte)
  uint8_t* dstCr = nullptr;  // YV12: the row pair's first chroma bytes, null on odd rows
  uint8_t* dstCb = nullptr;
  const uint8_t* y = nullptr;
  const uint8_t* cr = nullptr;
  const uint8_t* cb = nullptr;
  const uint8_t* a = nullptr;  // alpha, read only by converters that write it
  uint32_t count = 0;          // pixels
  uint32_t chromaCount = 0;    // YV12: chroma bytes to write per plane
  uint32_t oddRow = 0;         // destination row parity (the dither's row)
};

// The span after its first `done` pixels (done is even), for the SIMD forms
// that hand a row's last pixels to the plain form. Internal linkage: the
// SSE2 and AVX2 files compile it with their own instruction sets.
static inline RowSpan RowSpanAfter(const RowSpan& s, uint32_t done, uint32_t bytesPerPixel) {
  RowSpan t = s;
  t.dst += size_t{done} * bytesPerPixel;
  t.y += done;
  t.cr += done / 2;
  t.cb += done / 2;
  if (t.a != nullptr) t.a += done;
  t.count -= done;
  return t;
}

using RowConverter = void (*)(const RowSpan& span);
// Packs `count` 32-bit pixels into 3 bytes each (the first three bytes).
using SecondStage = void (*)(uint8_t* dst, const uint32_t* pixels, uint32_t count);

// The converters of one instruction-set form. A form leaves a slot empty
// where it has nothing better than the next form; the plain form fills all.
struct ConverterForm {
  RowConverter rgb32Alpha[2] = {};  // formats 5, 6 with the alpha plane written
  RowConverter rgb32[4] = {};       // formats 3-6, top byte 0
  RowConverter rgb16Alpha[2] = {};  // formats 7, 8 with the alpha plane written
  RowConverter rgb16[6] = {};       // formats 7-12, alpha bits 0
  RowConverter yuv422[2] = {};      // formats 13 (YUY2), 14 (UYVY)
  RowConverter yv12 = nullptr;      // format 15
  RowConverter index332 = nullptr;  // format 0
  const char* name = "";
};

enum FormIndex : int { kFormPlain = 0, kFormSse2, kFormAvx2, kFormCount };
// The forms; SSE2 and AVX2 are empty on processors other than x86.
const ConverterForm& Form(FormIndex which);
void FillPlainForm(ConverterForm& f);
void FillSse2Form(ConverterForm& f);
void FillAvx2Form(ConverterForm& f);

// What SelectConverter installs for a copy.
struct Converter {
  RowConverter row = nullptr;  // null: no selector accepted the format
  SecondStage secondStage = nullptr;  // formats 1 and 2: 32-bit pixels packed to 3 bytes
  uint32_t bytesPerPixel = 0;         // of the destination (YV12: 1, its Y plane)
  bool writesAlpha = false;
  const char* name = "";              // "<form> <family>", for tests and benchmarks
};

// Runs the selector list for the copy flags (format in bits 0-3,
// ZelkCopyAlphaPlane) and the plane set (alpha converters need its alpha
// plane), using the forms `cpuMask` allows; the first selector that accepts
// wins.
Converter SelectConverter(const video::PlaneSet& set, uint32_t flags, uint32_t cpuMask);
Converter SelectConverter(const video::PlaneSet& set, uint32_t flags);  // with cpu::Mask()

}  // namespace zelk::copy
