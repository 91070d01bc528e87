// SSE2 row converters: 8 pixels a step (16 for YUY2/UYVY). Each gives
// exactly its plain twin's pixels and finishes its row with the plain twin.

#include "playback/copy/converters.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>

#include <cstring>

namespace zelk::copy {
namespace {

inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Four chroma bytes, each repeated for the two pixels of its pair, as words.
inline __m128i LoadChromaPairs(const uint8_t* p) {
  // memcpy reads the 4 chroma bytes with no alignment demand; unpacking the bytes with themselves
  // gives c0 c0 c1 c1 ..., and unpacking with zero widens those 8 bytes to words, one per pixel.
  int32_t four;
  std::memcpy(&four, p, 4);
  const __m128i c = _mm_cvtsi32_si128(four);
  return _mm_unpacklo_epi8(_mm_unpacklo_epi8(c, c), _mm_setzero_si128());
}

struct Biases {
  __m128i r, g, b;
};

// Lane i carries the bias plus 16 x the dither offset of pixel parity i & 1.
inline __m128i BiasVector(int16_t e, int16_t o) { return _mm_setr_epi16(e, o, e, o, e, o, e, o); }

// The biases of one component for the two row parities and pixel parities;
// evaluated when the converter is compiled.
struct DitheredBias {
  int16_t at[2][2];
};
// The factor 16 puts the offset in the 12.4 scale of the sums, so one unit of offset is one 8-bit
// level before the dropped low bits are shifted out.
constexpr DitheredBias MakeBias(int32_t bias, int dropped) {
  DitheredBias d{};
  for (uint32_t row = 0; row < 2; ++row) {
    for (uint32_t px = 0; px < 2; ++px) d.at[row][px] = static_cast<int16_t>(bias + 16 * DitherOffset(dropped, row, px));
  }
  return d;
}

// R, G, B of 8 pixels as max(sum - 28672, 0) in 12.4 fixed point.
struct Components {
  __m128i r, g, b;
};

// Follows the plain Compute: the left shifts keep Y, Cr and Cb positive in 16 bits (at most
// 16320), so mulhi_epi16 equals the plain MulHi; r + r and (b << 2) + b give 2r and 5b, and the
// signed saturating add of the bias clamps as Sat16 does.
inline Components Compute8(const uint8_t* y, const uint8_t* cr, const uint8_t* cb, const Biases& bias) {
  const __m128i Y = _mm_unpacklo_epi8(Load8(y), _mm_setzero_si128());
  const __m128i yl = _mm_mulhi_epi16(_mm_slli_epi16(Y, 6), _mm_set1_epi16(kLumaFactor));
  const __m128i r = _mm_mulhi_epi16(_mm_slli_epi16(LoadChromaPairs(cr), 5), _mm_set1_epi16(kChromaFactor));
  const __m128i b = _mm_mulhi_epi16(_mm_slli_epi16(LoadChromaPairs(cb), 4), _mm_set1_epi16(kChromaFactor));
  const __m128i floor = _mm_set1_epi16(kFloor);
  Components c;
  c.r = _mm_subs_epu16(_mm_adds_epi16(_mm_add_epi16(yl, _mm_add_epi16(r, r)), bias.r), floor);
  c.g = _mm_subs_epu16(_mm_adds_epi16(_mm_sub_epi16(_mm_sub_epi16(yl, r), b), bias.g), floor);
  c.b = _mm_subs_epu16(_mm_adds_epi16(_mm_add_epi16(yl, _mm_add_epi16(_mm_slli_epi16(b, 2), b)), bias.b), floor);
  return c;
}

template <bool kRedLow, bool kAlpha>
void Rgb32Sse2(const RowSpan& s) {
  // No dither: all 8 bits of each component are kept, as in Rgb32Plain, which passes zero offsets.
  const Biases bias{_mm_set1_epi16(kBiasR), _mm_set1_epi16(kBiasG), _mm_set1_epi16(kBiasB)};
  // Locals: the stores through dst could alias the span, which would make
  // the compiler reload its fields every step.
  const uint8_t* const y = s.y;
  const uint8_t* const cr = s.cr;
  const uint8_t* const cb = s.cb;
  const uint8_t* const a = s.a;
  uint8_t* const dst = s.dst;
  const uint32_t count = s.count;
  uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const Components c = Compute8(y + i, cr + i / 2, cb + i / 2, bias);
    // Shifting by 4 drops the fraction; low holds the first byte plus G << 8, high the third byte
    // plus alpha << 8, and the 16-bit unpacks interleave them into pixels 0-3 and 4-7, 32 bytes a
    // step.
    const __m128i R = _mm_srli_epi16(c.r, 4), G = _mm_srli_epi16(c.g, 4), B = _mm_srli_epi16(c.b, 4);
    const __m128i low = _mm_or_si128(kRedLow ? R : B, _mm_slli_epi16(G, 8));
    __m128i high = kRedLow ? B : R;
    if (kAlpha) high = _mm_or_si128(high, _mm_slli_epi16(_mm_unpacklo_epi8(Load8(a + i), _mm_setzero_si128()), 8));
    Store16(dst + 4 * i, _mm_unpacklo_epi16(low, high));
    Store16(dst + 4 * i + 16, _mm_unpackhi_epi16(low, high));
  }
  // Fewer than 8 pixels remain, and the plain twin takes them with 4 output bytes per pixel;
  // kRedLow as an index picks slot 0 or 1, which hold the same templates as here.
  if (i < count) {
    const ConverterForm& plain = Form(kFormPlain);
    (kAlpha ? plain.rgb32Alpha[kRedLow] : plain.rgb32[kRedLow])(RowSpanAfter(s, i, 4));
  }
}

template <uint32_t kFormat, bool kAlpha>
void PackedSse2(const RowSpan& s) {
  constexpr PackedLayout L = kPackedLayouts[kFormat];
  constexpr int dr = 8 - L.redBits, dg = 8 - L.greenBits, db = 8 - L.blueBits;
  static constexpr DitheredBias kR = MakeBias(kBiasR, dr), kG = MakeBias(kBiasG, dg), kB = MakeBias(kBiasB, db);
  const uint32_t row = s.oddRow & 1;
  // Lane parity equals pixel parity because i advances by 8, so the alternating e, o lanes match
  // the i & 1 dither of PackedPlain; the row parity picks the pair.
  const Biases bias{BiasVector(kR.at[row][0], kR.at[row][1]), BiasVector(kG.at[row][0], kG.at[row][1]),
                    BiasVector(kB.at[row][0], kB.at[row][1])};
  constexpr uint32_t bpp = kFormat == 0 ? 1 : 2;
  // Locals: the stores through dst could alias the span, which would make
  // the compiler reload its fields every step.
  const uint8_t* const y = s.y;
  const uint8_t* const cr = s.cr;
  const uint8_t* const cb = s.cb;
  const uint8_t* const a = s.a;
  uint8_t* const dst = s.dst;
  const uint32_t count = s.count;
  uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const Components c = Compute8(y + i, cr + i / 2, cb + i / 2, bias);
    // Each component drops its 4 fraction bits plus the bits its field lacks, then moves to its
    // field position.
    __m128i p = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_srli_epi16(c.r, 4 + dr), L.redAt),
                                          _mm_slli_epi16(_mm_srli_epi16(c.g, 4 + dg), L.greenAt)),
                             _mm_slli_epi16(_mm_srli_epi16(c.b, 4 + db), L.blueAt));
    if (kAlpha) {
      const __m128i A = _mm_unpacklo_epi8(Load8(a + i), _mm_setzero_si128());
      p = _mm_or_si128(p, _mm_slli_epi16(_mm_srli_epi16(A, 8 - L.alphaBits), L.alphaAt));
    }
    if (bpp == 1) {
      // Only format 0 has one byte per pixel; packus narrows the 8 words with unsigned saturation,
      // and the low 8 bytes are stored.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(p, p));
    } else {
      Store16(dst + 2 * i, p);
    }
  }
  if (i < count) {
    const ConverterForm& plain = Form(kFormPlain);
    // kFormat - 7 maps formats 7-12 to slots 0-5, the same slots FillSse2Form fills.
    const RowConverter tail = kFormat == 0 ? plain.index332 : (kAlpha ? plain.rgb16Alpha[kFormat - 7] : plain.rgb16[kFormat - 7]);
    tail(RowSpanAfter(s, i, bpp));
  }
}

template <bool kChromaFirst>
void Yuv422Sse2(const RowSpan& s) {
  const uint8_t* const luma = s.y;
  const uint8_t* const cr = s.cr;
  const uint8_t* const cb = s.cb;
  uint8_t* const dst = s.dst;
  const uint32_t count = s.count;
  uint32_t i = 0;
  // 16 pixels take 8 Cb and 8 Cr bytes; interleaving Cb with Cr and then those pairs with Y gives
  // Cb to even and Cr to odd pixels, as Yuv422Plain does, and kChromaFirst puts the chroma byte
  // before its Y.
  for (; i + 16 <= count; i += 16) {
    const __m128i y = Load16(luma + i);
    const __m128i chroma = _mm_unpacklo_epi8(Load8(cb + i / 2), Load8(cr + i / 2));  // Cb0 Cr0 Cb1 Cr1 ...
    Store16(dst + 2 * i, kChromaFirst ? _mm_unpacklo_epi8(chroma, y) : _mm_unpacklo_epi8(y, chroma));
    Store16(dst + 2 * i + 16, kChromaFirst ? _mm_unpackhi_epi8(chroma, y) : _mm_unpackhi_epi8(y, chroma));
  }
  if (i < count) Form(kFormPlain).yuv422[kChromaFirst](RowSpanAfter(s, i, 2));
}

}  // namespace

// Slots 2 and 3 of rgb32 repeat 0 and 1 because Accept indexes rgb32 by format - 3 for formats
// 3-6; yv12 is not set here, and the selector list tries yv12 only in the plain form.
void FillSse2Form(ConverterForm& f) {
  f.rgb32Alpha[0] = Rgb32Sse2<false, true>;
  f.rgb32Alpha[1] = Rgb32Sse2<true, true>;
  f.rgb32[0] = Rgb32Sse2<false, false>;
  f.rgb32[1] = Rgb32Sse2<true, false>;
  f.rgb32[2] = Rgb32Sse2<false, false>;
  f.rgb32[3] = Rgb32Sse2<true, false>;
  f.rgb16Alpha[0] = PackedSse2<7, true>;
  f.rgb16Alpha[1] = PackedSse2<8, true>;
  f.rgb16[0] = PackedSse2<7, false>;
  f.rgb16[1] = PackedSse2<8, false>;
  f.rgb16[2] = PackedSse2<9, false>;
  f.rgb16[3] = PackedSse2<10, false>;
  f.rgb16[4] = PackedSse2<11, false>;
  f.rgb16[5] = PackedSse2<12, false>;
  f.yuv422[0] = Yuv422Sse2<false>;
  f.yuv422[1] = Yuv422Sse2<true>;
  f.index332 = PackedSse2<0, false>;
  f.name = "sse2";
}

}  // namespace zelk::copy
#endif
