// GFileCommandLine and SFileCommandLine: the input switches of one input's
// option text, in the order and with the defaults of the open arguments.

#include <cstdlib>

#include "zelk/qelutil.h"

namespace {

// Rates given as negative values are frame times: below -1500 in
// 10-microsecond units, otherwise in milliseconds.
void NormaliseRate(int32_t* n, int32_t* d) {
  // A zero denominator is left as given, and positive rates pass through unchanged.
  if (*d == 0) return;
  const int64_t nn = *n, dd = *d;
  // Tests n / d < -1500 without dividing, flipping the comparison when the denominator is
  // negative.
  const bool below = dd > 0 ? nn < -1500 * dd : nn > -1500 * dd;
  const bool negative = (nn < 0) != (dd < 0) && nn != 0;
  if (!negative) return;
  const int64_t an = std::llabs(nn), ad = std::llabs(dd);
  // -3333 is below -1500, so it gives 100000 / 3333 frames per second. -40 is in milliseconds and
  // gives 1000 / 40, reduced by GCDNums.
  const int64_t num = (below ? 100000 : 1000) * ad;
  int32_t rn = static_cast<int32_t>(num > 0x7FFFFFFF ? 0x7FFFFFFF : num);
  int32_t rd = static_cast<int32_t>(an > 0x7FFFFFFF ? 0x7FFFFFFF : an);
  GCDNums(&rn, &rd);
  *n = rn;
  *d = rd;
}

int32_t SizeValue(char* text, char letter) {
  int32_t n = 0, d = 1;
  GetSwitchFractional(text, letter, &n, &d, 0, 1);
  // A missing or zero value returns 0, which SizeByRule in frame input reads as the source size.
  if (n == 0 || d == 0) return 0;
  if (n > 0 && d > 0) return n / d;
  // Exactly -1 keeps the source's aspect from the other side.
  if (int64_t{d} == -int64_t{n}) return -1;
  // Other negative values become n * 1000 / d - 1000: -2 gives -3000, which SizeByRule reads as
  // twice the source, and -1/2 gives -1500, which it reads as half.
  const int64_t v = int64_t{n} * 1000 / d - 1000;
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

template <typename T, typename V>
void Store(T* p, V v) {
  // A null pointer skips the store, so callers pass null for values they do not want.
  if (p) *p = static_cast<T>(v);
}

}  // namespace

extern "C" {

void GFileCommandLine(char* text, uint32_t* flags, int32_t* in_rate_num, int32_t* in_rate_den, int32_t* out_rate_num,
                      int32_t* out_rate_den, uint32_t* median, uint32_t* soften, uint32_t* levels, int32_t* brightness,
                      float* gamma, int32_t* threshold, int32_t* width, int32_t* height, int32_t* crop_x, int32_t* crop_y,
                      int32_t* crop_width, int32_t* crop_height, uint32_t* first, uint32_t* last,
                      uint32_t* frames_per_palette, uint32_t* palette_first, uint32_t* palette_count,
                      uint32_t* palette_reserve, uint32_t* system_colours, uint32_t* analysis_mode, char* palette_file) {
  uint32_t f = 0;
  // The thresholds add up: Z 2105 sets keep-alpha and premultiply, and its remainder 105 selects
  // resample mode 1 with the low value 5.
  int32_t n = GetSwitchNum(text, 'Z', 0);
  if (n >= 1000) f |= GFILE_KEEP_ALPHA;
  if (n >= 2000) f |= GFILE_PREMULTIPLY;
  if (n >= 3000) f |= GFILE_UNPREMULTIPLY;
  if (n >= 0) n %= 1000;
  if (n >= 100 && n <= 199) {
    f |= GFILE_RESAMPLE_1;
    n -= 100;
  } else if (n >= 200) {
    f |= GFILE_RESAMPLE_2;
    n %= 200;
  }
  f |= static_cast<uint32_t>(n) & 7u;
  const int32_t m = GetSwitchNum(text, ';', 0);
  // The low three bits of ';' choose field 1 or 2, and bit 8 asks for blending.
  if ((m & 7) == 1) f |= GFILE_DEINTERLACE_1;
  if ((m & 7) == 2) f |= GFILE_DEINTERLACE_2;
  if (m & 8) f |= GFILE_DEINTERLACE_BLEND;
  Store(flags, f);

  int32_t rn, rd;
  // The default 0/0 leaves a rate unset; NormaliseRate returns early on a zero denominator.
  GetSwitchFractional(text, 'F', &rn, &rd, 0, 0);
  NormaliseRate(&rn, &rd);
  Store(in_rate_num, rn);
  Store(in_rate_den, rd);
  GetSwitchFractional(text, 'A', &rn, &rd, 0, 0);
  NormaliseRate(&rn, &rd);
  Store(out_rate_num, rn);
  Store(out_rate_den, rd);

  Store(median, GetSwitchNum(text, '~', 0));
  Store(soften, GetSwitchNum(text, ':', 0));
  Store(levels, GetSwitchNum(text, '{', 0));
  Store(brightness, GetSwitchNum(text, '[', 100));
  int32_t gn, gd;
  GetSwitchFractional(text, ']', &gn, &gd, 1, 1);
  // A zero gamma denominator falls back to 1.0, which no filter treats as a change.
  Store(gamma, gd != 0 ? static_cast<float>(gn) / static_cast<float>(gd) : 1.0f);
  Store(threshold, GetSwitchNum(text, '}', 0));

  Store(width, SizeValue(text, '('));
  Store(height, SizeValue(text, ')'));
  Store(crop_x, GetSwitchNum(text, 'X', 0));
  Store(crop_y, GetSwitchNum(text, 'Y', 0));
  Store(crop_width, GetSwitchNum(text, 'W', 0));
  Store(crop_height, GetSwitchNum(text, 'H', 0));
  Store(first, GetSwitchNum(text, 'S', 0));
  Store(last, GetSwitchNum(text, 'E', 0));

  const int32_t u = GetSwitchNum(text, 'U', 0);
  // A U of 0, a negative U or one above 65536 means 65536 frames per palette.
  Store(frames_per_palette, u <= 0 || u > 0x10000 ? 0x10000 : u);
  int32_t q = GetSwitchNum(text, 'Q', 256);
  if (q <= 0 || q > 256) q = 256;
  int32_t i = GetSwitchNum(text, 'I', (256 - q) / 2);
  if (i < 0) i = 0;
  if (i + q > 256) i = 256 - q;
  Store(palette_first, i);
  Store(palette_count, q);
  Store(palette_reserve, GetSwitchNum(text, '$', 0));
  Store(system_colours, GetSwitchNum(text, 'D', 0));
  Store(analysis_mode, GetSwitchNum(text, 'T', 0));
  if (palette_file)
    GetSwitchStr(text, '&', palette_file, "");
  else
    GetSwitchStr(text, '&', nullptr, "");
}

void SFileCommandLine(char* text, uint32_t* rate, uint32_t* bits, uint32_t* channels, int32_t* start, int32_t* end,
                      uint32_t* track, uint32_t* raw_format, uint64_t* raw_offset) {
  Store(rate, GetSwitchNum(text, 'R', 0));
  Store(channels, GetSwitchNum(text, 'C', 0));
  Store(bits, GetSwitchNum(text, 'B', 0));
  Store(start, GetSwitchNum(text, 'S', 0));
  Store(end, GetSwitchNum(text, 'E', 0));
  Store(track, GetSwitchNum(text, 'T', 0));
  const int32_t y = GetSwitchNum(text, 'Y', 0);
  const int32_t d = GetSwitchNum(text, 'D', 11025);
  const int32_t k = GetSwitchNum(text, 'K', 0);
  if (y >= 1 && y <= 5) {
    // Y from 1 to 5 combines with D (default 11025) as y + 8 * d - 1; Y 2 with D 11025 gives
    // 88201. Any other Y clears both raw outputs.
    Store(raw_format, static_cast<uint32_t>(y) + 8u * static_cast<uint32_t>(d) - 1u);
    Store(raw_offset, static_cast<uint32_t>(k));
  } else {
    Store(raw_format, 0);
    Store(raw_offset, 0);
  }
}

}  // extern "C"
