// The plain row converters, the forms table and the selector list.

#include <cstring>

#include "codec/common/cpu_features.h"
#include "playback/copy/converters.h"
#include "zelk/playback.h"

namespace zelk::copy {
namespace {

// The three biased sums of one pixel before the final shift (the formula
// of converters.h), with the dither offsets of the pixel's position.
struct Sums {
  int32_t r, g, b;
};

inline int32_t Sat16(int32_t v) { return v > 32767 ? 32767 : (v < -32768 ? -32768 : v); }
inline int32_t MulHi(int32_t a, int32_t b) { return (a * b) >> 16; }
inline uint32_t Level(int32_t sum, int shift) {
  const int32_t v = Sat16(sum) - kFloor;
  return v < 0 ? 0u : static_cast<uint32_t>(v) >> shift;
}

inline Sums Compute(uint8_t Y, uint8_t Cr, uint8_t Cb, int32_t dr, int32_t dg, int32_t db) {
  const int32_t y = MulHi(Y * 64, kLumaFactor);
  const int32_t r = MulHi(Cr * 32, kChromaFactor);
  const int32_t b = MulHi(Cb * 16, kChromaFactor);
  return {y + 2 * r + kBiasR + 16 * dr, y - r - b + kBiasG + 16 * dg, y + 5 * b + kBiasB + 16 * db};
}

// Formats 3-6: B, G, R at bytes 0-2 (formats 3, 5) or R, G, B (4, 6).
template <bool kRedLow, bool kAlpha>
void Rgb32Plain(const RowSpan& s) {
  // Locals: stores through dst could alias the span's fields.
  const uint8_t *const y = s.y, *const cr = s.cr, *const cb = s.cb, *const a = s.a;
  uint8_t* const dst = s.dst;
  for (uint32_t i = 0, n = s.count; i < n; ++i) {
    const Sums v = Compute(y[i], cr[i >> 1], cb[i >> 1], 0, 0, 0);
    const uint32_t R = Level(v.r, 4), G = Level(v.g, 4), B = Level(v.b, 4);
    uint32_t p = kRedLow ? (R | G << 8 | B << 16) : (B | G << 8 | R << 16);
    if (kAlpha) p |= uint32_t{a[i]} << 24;
    std::memcpy(dst + 4 * i, &p, 4);
  }
}

// Formats 0 and 7-12: dithered components of a packed layout.
template <uint32_t kFormat, bool kAlpha>
void PackedPlain(const RowSpan& s) {
  constexpr PackedLayout L = kPackedLayouts[kFormat];
  constexpr int dr = 8 - L.redBits, dg = 8 - L.greenBits, db = 8 - L.blueBits;
  const uint8_t *const y = s.y, *const cr = s.cr, *const cb = s.cb, *const a = s.a;
  uint8_t* const dst = s.dst;
  const uint32_t row = s.oddRow & 1;
  for (uint32_t i = 0, n = s.count; i < n; ++i) {
    const uint32_t odd = i & 1;
    const Sums v = Compute(y[i], cr[i >> 1], cb[i >> 1], DitherOffset(dr, row, odd), DitherOffset(dg, row, odd),
                           DitherOffset(db, row, odd));
    uint32_t p = Level(v.r, 4 + dr) << L.redAt | Level(v.g, 4 + dg) << L.greenAt | Level(v.b, 4 + db) << L.blueAt;
    if (kAlpha) p |= uint32_t{a[i]} >> (8 - L.alphaBits) << L.alphaAt;
    if (kFormat == ZelkPixelIndex332) {
      dst[i] = static_cast<uint8_t>(p);
    } else {
      const uint16_t w = static_cast<uint16_t>(p);
      std::memcpy(dst + 2 * i, &w, 2);
    }
  }
}

// Formats 13, 14: Y unchanged, the pair's Cb on even pixels, Cr on odd ones.
template <bool kChromaFirst>
void Yuv422Plain(const RowSpan& s) {
  const uint8_t *const y = s.y, *const cr = s.cr, *const cb = s.cb;
  uint8_t* const dst = s.dst;
  for (uint32_t i = 0, n = s.count; i < n; ++i) {
    const uint8_t c = (i & 1) ? cr[i >> 1] : cb[i >> 1];
    dst[2 * i] = kChromaFirst ? c : y[i];
    dst[2 * i + 1] = kChromaFirst ? y[i] : c;
  }
}

void Yv12Plain(const RowSpan& s) {
  std::memcpy(s.dst, s.y, s.count);
  if (s.dstCr != nullptr && s.chromaCount > 0) {
    std::memcpy(s.dstCr, s.cr, s.chromaCount);
    std::memcpy(s.dstCb, s.cb, s.chromaCount);
  }
}

// Each pixel but the last is stored as 4 bytes whose top byte the next
// pixel overwrites; the last one as its 3 bytes, so nothing past the span
// is written.
void Pack24(uint8_t* dst, const uint32_t* pixels, uint32_t count) {
  if (count == 0) return;
  for (uint32_t i = 0; i + 1 < count; ++i) std::memcpy(dst + 3 * i, &pixels[i], 4);
  const uint32_t p = pixels[count - 1];
  uint8_t* last = dst + 3 * (count - 1);
  last[0] = static_cast<uint8_t>(p);
  last[1] = static_cast<uint8_t>(p >> 8);
  last[2] = static_cast<uint8_t>(p >> 16);
}

ConverterForm MakeForm(FormIndex which) {
  ConverterForm f;
  if (which == kFormPlain) FillPlainForm(f);
#if defined(__x86_64__) || defined(__i386__)
  if (which == kFormSse2) FillSse2Form(f);
  if (which == kFormAvx2) FillAvx2Form(f);
#endif
  return f;
}

// The selector list: the families of formats, each tried with the fastest
// form first; the first form the processor mask allows that has the
// converter wins.
enum Family : int { kRgb32Alpha, kRgb32, kRgb16Alpha, kRgb16, kYuv422, kYv12, kIndex332 };

struct Selector {
  Family family;
  FormIndex form;
};

constexpr Selector kSelectors[] = {
    {kRgb32Alpha, kFormAvx2}, {kRgb32, kFormAvx2}, {kRgb16Alpha, kFormAvx2}, {kRgb16, kFormAvx2},
    {kYuv422, kFormAvx2},     {kIndex332, kFormAvx2},
    {kRgb32Alpha, kFormSse2}, {kRgb32, kFormSse2}, {kRgb16Alpha, kFormSse2}, {kRgb16, kFormSse2},
    {kYuv422, kFormSse2},     {kIndex332, kFormSse2},
    {kRgb32Alpha, kFormPlain}, {kRgb32, kFormPlain}, {kRgb16Alpha, kFormPlain}, {kRgb16, kFormPlain},
    {kYuv422, kFormPlain},     {kYv12, kFormPlain},  {kIndex332, kFormPlain},
};

constexpr const char* kNames[kFormCount][7] = {
    {"plain rgb32+alpha", "plain rgb32", "plain rgb16+alpha", "plain rgb16", "plain yuv422", "plain yv12",
     "plain index332"},
    {"sse2 rgb32+alpha", "sse2 rgb32", "sse2 rgb16+alpha", "sse2 rgb16", "sse2 yuv422", "sse2 yv12", "sse2 index332"},
    {"avx2 rgb32+alpha", "avx2 rgb32", "avx2 rgb16+alpha", "avx2 rgb16", "avx2 yuv422", "avx2 yv12", "avx2 index332"}};

bool FormAllowed(FormIndex form, uint32_t mask) {
  if (form == kFormSse2) return (mask & cpu::kSSE2) != 0;
  if (form == kFormAvx2) return (mask & (cpu::kSSE2 | cpu::kAVX2)) == (cpu::kSSE2 | cpu::kAVX2);
  return true;
}

// The family's converter for `format` in form `f`, or null.
RowConverter Accept(Family family, const ConverterForm& f, uint32_t format, bool alpha) {
  switch (family) {
    case kRgb32Alpha:
      return alpha && (format == 5 || format == 6) ? f.rgb32Alpha[format - 5] : nullptr;
    case kRgb32:
      // Formats 1 and 2 are made as 3 and 4 and packed by the second stage.
      if (format == 1 || format == 2) return f.rgb32[format - 1];
      return format >= 3 && format <= 6 ? f.rgb32[format - 3] : nullptr;
    case kRgb16Alpha:
      return alpha && (format == 7 || format == 8) ? f.rgb16Alpha[format - 7] : nullptr;
    case kRgb16:
      return format >= 7 && format <= 12 ? f.rgb16[format - 7] : nullptr;
    case kYuv422:
      return format == 13 || format == 14 ? f.yuv422[format - 13] : nullptr;
    case kYv12:
      return format == 15 ? f.yv12 : nullptr;
    case kIndex332:
      return format == 0 ? f.index332 : nullptr;
  }
  return nullptr;
}

constexpr uint32_t kBytesPerPixel[16] = {1, 3, 3, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 1};

}  // namespace

void FillPlainForm(ConverterForm& f) {
  f.rgb32Alpha[0] = Rgb32Plain<false, true>;
  f.rgb32Alpha[1] = Rgb32Plain<true, true>;
  f.rgb32[0] = Rgb32Plain<false, false>;
  f.rgb32[1] = Rgb32Plain<true, false>;
  f.rgb32[2] = Rgb32Plain<false, false>;
  f.rgb32[3] = Rgb32Plain<true, false>;
  f.rgb16Alpha[0] = PackedPlain<7, true>;
  f.rgb16Alpha[1] = PackedPlain<8, true>;
  f.rgb16[0] = PackedPlain<7, false>;
  f.rgb16[1] = PackedPlain<8, false>;
  f.rgb16[2] = PackedPlain<9, false>;
  f.rgb16[3] = PackedPlain<10, false>;
  f.rgb16[4] = PackedPlain<11, false>;
  f.rgb16[5] = PackedPlain<12, false>;
  f.yuv422[0] = Yuv422Plain<false>;
  f.yuv422[1] = Yuv422Plain<true>;
  f.yv12 = Yv12Plain;
  f.index332 = PackedPlain<0, false>;
  f.name = "plain";
}

const ConverterForm& Form(FormIndex which) {
  static const ConverterForm forms[kFormCount] = {MakeForm(kFormPlain), MakeForm(kFormSse2), MakeForm(kFormAvx2)};
  return forms[which];
}

Converter SelectConverter(const video::PlaneSet& set, uint32_t flags, uint32_t cpuMask) {
  Converter c;
  const uint32_t format = flags & 15;
  const bool alpha = (flags & ZelkCopyAlphaPlane) && set.plane[video::kPlaneAlpha].present &&
                     set.plane[video::kPlaneAlpha].data != nullptr;
  for (const Selector& sel : kSelectors) {
    if (!FormAllowed(sel.form, cpuMask)) continue;
    const ConverterForm& f = Form(sel.form);
    const RowConverter row = Accept(sel.family, f, format, alpha);
    if (row == nullptr) continue;
    c.row = row;
    c.secondStage = (format == 1 || format == 2) ? Pack24 : nullptr;
    c.bytesPerPixel = kBytesPerPixel[format];
    c.writesAlpha = sel.family == kRgb32Alpha || sel.family == kRgb16Alpha;
    c.name = kNames[sel.form][sel.family];
    return c;
  }
  return c;
}

Converter SelectConverter(const video::PlaneSet& set, uint32_t flags) {
  return SelectConverter(set, flags, cpu::Mask());
}

}  // namespace zelk::copy
