// AVX2 row converters: 16 pixels a step (compiled with -mavx2; only called
// when the processor mask has AVX2). Each gives exactly its plain twin's
// pixels and finishes its row with the plain twin. YUY2/UYVY and YV12 are
// left to the SSE2 and plain forms (they are byte shuffles and copies).

#include "playback/copy/converters.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstring>

namespace zelk::copy {
namespace {

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store32(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Pixels come into the 16 word lanes through a byte shuffle of a broadcast
// load, zero-extending on the way. In the natural order lane i holds pixel
// i; in the split order the halves hold pixels 0-3, 8-11 | 4-7, 12-15, so
// that the in-half word unpacks of the 32-bit output give pixels 0-7 and
// 8-15 in order without a lane-crossing permute.
constexpr char Z = -128;  // a shuffle index that writes zero
enum Order : int { kNatural = 0, kSplit = 1 };
alignas(32) constexpr char kLumaShuffle[2][32] = {
    {0, Z, 1, Z, 2, Z, 3, Z, 4, Z, 5, Z, 6, Z, 7, Z, 8, Z, 9, Z, 10, Z, 11, Z, 12, Z, 13, Z, 14, Z, 15, Z},
    {0, Z, 1, Z, 2, Z, 3, Z, 8, Z, 9, Z, 10, Z, 11, Z, 4, Z, 5, Z, 6, Z, 7, Z, 12, Z, 13, Z, 14, Z, 15, Z}};
// Chroma byte k serves pixels 2k and 2k + 1.
alignas(32) constexpr char kChromaShuffle[2][32] = {
    {0, Z, 0, Z, 1, Z, 1, Z, 2, Z, 2, Z, 3, Z, 3, Z, 4, Z, 4, Z, 5, Z, 5, Z, 6, Z, 6, Z, 7, Z, 7, Z},
    {0, Z, 0, Z, 1, Z, 1, Z, 4, Z, 4, Z, 5, Z, 5, Z, 2, Z, 2, Z, 3, Z, 3, Z, 6, Z, 6, Z, 7, Z, 7, Z}};

template <Order kOrder>
inline __m256i LoadPixels(const uint8_t* p) {
  const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLumaShuffle[kOrder]));
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(Load16(p)), mask);
}
template <Order kOrder>
inline __m256i LoadChromaPairs(const uint8_t* p) {
  int64_t eight;
  std::memcpy(&eight, p, 8);
  const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(kChromaShuffle[kOrder]));
  return _mm256_shuffle_epi8(_mm256_set1_epi64x(eight), mask);
}

inline __m256i BiasVector(int16_t e, int16_t o) { return _mm256_setr_epi16(e, o, e, o, e, o, e, o, e, o, e, o, e, o, e, o); }

// The biases of one component for the two row parities and pixel parities;
// evaluated when the converter is compiled.
struct DitheredBias {
  int16_t at[2][2];
};
constexpr DitheredBias MakeBias(int32_t bias, int dropped) {
  DitheredBias d{};
  for (uint32_t row = 0; row < 2; ++row) {
    for (uint32_t px = 0; px < 2; ++px) d.at[row][px] = static_cast<int16_t>(bias + 16 * DitherOffset(dropped, row, px));
  }
  return d;
}

struct Biases {
  __m256i r, g, b;
};
struct Components {
  __m256i r, g, b;  // max(sum - 28672, 0), 12.4 fixed point
};

template <Order kOrder>
inline Components Compute16(const uint8_t* y, const uint8_t* cr, const uint8_t* cb, const Biases& bias) {
  const __m256i Y = LoadPixels<kOrder>(y);
  const __m256i yl = _mm256_mulhi_epi16(_mm256_slli_epi16(Y, 6), _mm256_set1_epi16(kLumaFactor));
  const __m256i r =
      _mm256_mulhi_epi16(_mm256_slli_epi16(LoadChromaPairs<kOrder>(cr), 5), _mm256_set1_epi16(kChromaFactor));
  const __m256i b =
      _mm256_mulhi_epi16(_mm256_slli_epi16(LoadChromaPairs<kOrder>(cb), 4), _mm256_set1_epi16(kChromaFactor));
  const __m256i floor = _mm256_set1_epi16(kFloor);
  Components c;
  c.r = _mm256_subs_epu16(_mm256_adds_epi16(_mm256_add_epi16(yl, _mm256_add_epi16(r, r)), bias.r), floor);
  c.g = _mm256_subs_epu16(_mm256_adds_epi16(_mm256_sub_epi16(_mm256_sub_epi16(yl, r), b), bias.g), floor);
  c.b = _mm256_subs_epu16(
      _mm256_adds_epi16(_mm256_add_epi16(yl, _mm256_add_epi16(_mm256_slli_epi16(b, 2), b)), bias.b), floor);
  return c;
}

template <bool kRedLow, bool kAlpha>
void Rgb32Avx2(const RowSpan& s) {
  const Biases bias{_mm256_set1_epi16(kBiasR), _mm256_set1_epi16(kBiasG), _mm256_set1_epi16(kBiasB)};
  // Locals: the stores through dst could alias the span, which would make
  // the compiler reload its fields every step.
  const uint8_t* const y = s.y;
  const uint8_t* const cr = s.cr;
  const uint8_t* const cb = s.cb;
  const uint8_t* const a = s.a;
  uint8_t* const dst = s.dst;
  const uint32_t count = s.count;
  uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const Components c = Compute16<kSplit>(y + i, cr + i / 2, cb + i / 2, bias);
    const __m256i R = _mm256_srli_epi16(c.r, 4), G = _mm256_srli_epi16(c.g, 4), B = _mm256_srli_epi16(c.b, 4);
    const __m256i low = _mm256_or_si256(kRedLow ? R : B, _mm256_slli_epi16(G, 8));
    __m256i high = kRedLow ? B : R;
    if (kAlpha) high = _mm256_or_si256(high, _mm256_slli_epi16(LoadPixels<kSplit>(a + i), 8));
    // Split order: the in-half unpacks give pixels 0-3 | 4-7 and 8-11 | 12-15.
    Store32(dst + 4 * i, _mm256_unpacklo_epi16(low, high));
    Store32(dst + 4 * i + 32, _mm256_unpackhi_epi16(low, high));
  }
  if (i < count) {
    const ConverterForm& plain = Form(kFormPlain);
    (kAlpha ? plain.rgb32Alpha[kRedLow] : plain.rgb32[kRedLow])(RowSpanAfter(s, i, 4));
  }
}

template <uint32_t kFormat, bool kAlpha>
void PackedAvx2(const RowSpan& s) {
  constexpr PackedLayout L = kPackedLayouts[kFormat];
  constexpr int dr = 8 - L.redBits, dg = 8 - L.greenBits, db = 8 - L.blueBits;
  constexpr uint32_t bpp = kFormat == 0 ? 1 : 2;
  static constexpr DitheredBias kR = MakeBias(kBiasR, dr), kG = MakeBias(kBiasG, dg), kB = MakeBias(kBiasB, db);
  const uint32_t row = s.oddRow & 1;
  const Biases bias{BiasVector(kR.at[row][0], kR.at[row][1]), BiasVector(kG.at[row][0], kG.at[row][1]),
                    BiasVector(kB.at[row][0], kB.at[row][1])};
  // Locals: the stores through dst could alias the span, which would make
  // the compiler reload its fields every step.
  const uint8_t* const y = s.y;
  const uint8_t* const cr = s.cr;
  const uint8_t* const cb = s.cb;
  const uint8_t* const a = s.a;
  uint8_t* const dst = s.dst;
  const uint32_t count = s.count;
  uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const Components c = Compute16<kNatural>(y + i, cr + i / 2, cb + i / 2, bias);
    __m256i p = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(_mm256_srli_epi16(c.r, 4 + dr), L.redAt),
                                                _mm256_slli_epi16(_mm256_srli_epi16(c.g, 4 + dg), L.greenAt)),
                                _mm256_slli_epi16(_mm256_srli_epi16(c.b, 4 + db), L.blueAt));
    if (kAlpha) {
      const __m256i A = LoadPixels<kNatural>(a + i);
      p = _mm256_or_si256(p, _mm256_slli_epi16(_mm256_srli_epi16(A, 8 - L.alphaBits), L.alphaAt));
    }
    if (bpp == 1) {
      // Bytes 0-7 and 8-15 sit in the low quarters of the two halves.
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(p, p), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_castsi256_si128(bytes));
    } else {
      Store32(dst + 2 * i, p);
    }
  }
  if (i < count) {
    const ConverterForm& plain = Form(kFormPlain);
    const RowConverter tail =
        kFormat == 0 ? plain.index332 : (kAlpha ? plain.rgb16Alpha[kFormat - 7] : plain.rgb16[kFormat - 7]);
    tail(RowSpanAfter(s, i, bpp));
  }
}

}  // namespace

void FillAvx2Form(ConverterForm& f) {
  f.rgb32Alpha[0] = Rgb32Avx2<false, true>;
  f.rgb32Alpha[1] = Rgb32Avx2<true, true>;
  f.rgb32[0] = Rgb32Avx2<false, false>;
  f.rgb32[1] = Rgb32Avx2<true, false>;
  f.rgb32[2] = Rgb32Avx2<false, false>;
  f.rgb32[3] = Rgb32Avx2<true, false>;
  f.rgb16Alpha[0] = PackedAvx2<7, true>;
  f.rgb16Alpha[1] = PackedAvx2<8, true>;
  f.rgb16[0] = PackedAvx2<7, false>;
  f.rgb16[1] = PackedAvx2<8, false>;
  f.rgb16[2] = PackedAvx2<9, false>;
  f.rgb16[3] = PackedAvx2<10, false>;
  f.rgb16[4] = PackedAvx2<11, false>;
  f.rgb16[5] = PackedAvx2<12, false>;
  f.index332 = PackedAvx2<0, false>;
  f.name = "avx2";
}

}  // namespace zelk::copy
#endif
