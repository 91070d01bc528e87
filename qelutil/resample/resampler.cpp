/*
 * Builds and applies a separable resampler for 32-bit pixels. BuildContributors turns a filter
 * mode and a pair of sizes into a table of mirrored source positions whose weights are normalised
 * to sum to one. CreateResampler builds one such table for columns and one for rows and keeps both
 * in a Resampler. ApplyResampler reads those tables only, working in strips of output columns: it
 * first filters every source row horizontally into a buffer of doubles, then filters that buffer
 * vertically and rounds each channel back to a byte with RoundChannel.
 */
#include "qelutil/resample/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

namespace zelk::resample {

namespace {
// The cap on maxCount × m is 2^28 = 268,435,456 slots. The test is made in double, so the product
// cannot wrap before it is compared.
constexpr size_t kMaxTableEntries = size_t{1} << 28;
}  // namespace

double FilterValue(int mode, double x) {
  switch (mode) {
    case kCubic: {
      const double a = std::fabs(x);
      // The two cubic pieces meet at |x| = 1 with value 1/18, and the peak at 0 is 8/9, so raw
      // weights do not sum to 1 until BuildContributors normalises them.
      if (a < 1.0) return (7.0 / 6.0) * a * a * a - 2.0 * a * a + 8.0 / 9.0;
      if (a < 2.0) return -(7.0 / 18.0) * a * a * a + 2.0 * a * a - (10.0 / 3.0) * a + 16.0 / 9.0;
      return 0.0;
    }
    case kTriangle: {
      const double a = std::fabs(x);
      return a < 1.0 ? 1.0 - a : 0.0;
    }
    // The interval is half-open, so a centre exactly between two samples (x = 0.5 for one and -0.5
    // for the other) gives its weight to one of them only.
    case kBox: return x > -0.5 && x <= 0.5 ? 1.0 : 0.0;
    default: return 0.0;
  }
}

double FilterSupport(int mode) {
  switch (mode) {
    case kCubic: return 2.0;
    case kTriangle: return 1.0;
    default: return 0.5;
  }
}

uint32_t MirrorPosition(int64_t j, uint32_t n) {
  const int64_t size = n;
  // Reflects about the first and last sample. For n = 4: -1 → 1, 4 → 2, 5 → 1. For n = 1 every j
  // maps to 0.
  if (j < 0) return static_cast<uint32_t>((-j) % size);
  if (j >= size) return static_cast<uint32_t>(size - 1 - ((j - size + 1) % size));
  return static_cast<uint32_t>(j);
}

uint8_t RoundChannel(double r) {
  if (!(r > 0.0)) return 0;  // also NaN
  if (r >= 254.5) return 255;
  // The processor's conversion rounds to nearest with ties to even.
  return static_cast<uint8_t>(std::nearbyint(r + 0.4999989867));
}

ContributorTable BuildContributors(int mode, uint32_t n, uint32_t m) {
  const double s = FilterSupport(mode);
  // Puts the first and last output centres on the first and last input. For n = 4 and m = 2 the
  // scale is 1/3, so output 1 sits at input 3. With a size of 1 it uses m / n instead.
  const double scale = (m > 1 && n > 1) ? double(m - 1) / double(n - 1) : double(m) / double(n);
  const bool shrinking = scale < 1.0;
  const double width = shrinking ? s / scale : s;
  // When shrinking, the filter is stretched by 1/scale so each output covers every input it spans.
  // For cubic with n = 4 and m = 2: width is 6 and maxCount is ceil(13) = 13, and output 1 (centre
  // 3) takes j = -3 … 9, exactly 13 positions.
  const double maxCount = shrinking ? std::ceil(2.0 * s / scale + 1.0) : std::round(2.0 * s + 1.0);
  // Tables beyond a quarter billion entries (a shrink by millions) count as
  // running out of memory.
  if (maxCount * double(m) > double(kMaxTableEntries)) throw std::bad_alloc();
  ContributorTable table;
  table.maxCount = static_cast<uint32_t>(maxCount);
  table.count.assign(m, 0);
  table.entries.resize(size_t{m} * table.maxCount);
  for (uint32_t i = 0; i < m; ++i) {
    // When enlarging a triangle from n = 2 to m = 4 (scale 3), output 1 has centre 1/3 and takes j
    // = 0 and 1 with weights 2/3 and 1/3.
    const double centre = i / scale;
    const auto first = static_cast<int64_t>(std::ceil(centre - width));
    const auto last = static_cast<int64_t>(std::floor(centre + width));
    Contributor* list = table.entries.data() + size_t{i} * table.maxCount;
    uint32_t count = 0;
    double sum = 0.0;
    // The count < maxCount test keeps writes inside this position's slots even when rounding of
    // first and last admits one extra position.
    for (int64_t j = first; j <= last && count < table.maxCount; ++j) {
      const double w = shrinking ? scale * FilterValue(mode, (centre - double(j)) * scale)
                                 : FilterValue(mode, centre - double(j));
      list[count++] = Contributor{w, MirrorPosition(j, n)};
      sum += w;
    }
    // Division makes the weights sum to 1, so a flat area keeps its value. A zero sum leaves the
    // weights unscaled rather than dividing by zero.
    if (sum != 0.0)
      for (uint32_t k = 0; k < count; ++k) list[k].weight /= sum;
    table.count[i] = count;
  }
  return table;
}

Resampler* CreateResampler(int mode, uint32_t inHeight, uint32_t outWidth, uint32_t outHeight, uint32_t inWidth) {
  if (mode < kCubic || mode > kBox || inHeight == 0 || outWidth == 0 || outHeight == 0 || inWidth == 0)
    return nullptr;
  auto* r = new (std::nothrow) Resampler;
  if (r == nullptr) return nullptr;
  r->outWidth = outWidth;
  r->outHeight = outHeight;
  r->inWidth = inWidth;
  r->inHeight = inHeight;
  try {
    // Either table may throw for an oversized request. The Resampler is then deleted and nullptr
    // returned, as the header promises, instead of letting the exception escape.
    r->columns = BuildContributors(mode, inWidth, outWidth);
    r->rows = BuildContributors(mode, inHeight, outHeight);
  } catch (const std::bad_alloc&) {
    delete r;
    return nullptr;
  } catch (const std::length_error&) {
    delete r;
    return nullptr;
  }
  return r;
}

void FreeResampler(Resampler* resampler) { delete resampler; }

namespace {

// Output columns are filtered a few at a time: the horizontal sums of every
// source row for these columns, then the vertical pass over them. The
// result is the same as one column at a time; the source rows are read
// along their length.
constexpr uint32_t kStripColumns = 8;

// The default fetcher returns the four bytes at column × 4 unchanged.
uint32_t DirectPixel(const uint8_t* row, uint32_t column, const void*) {
  uint32_t p;
  std::memcpy(&p, row + size_t{column} * 4, 4);
  return p;
}

}  // namespace

void ApplyResampler(const Resampler& r, uint32_t* destination, ptrdiff_t destinationPitch, const uint8_t* source,
                    ptrdiff_t sourcePitch, PixelFetcher fetch, const void* context) {
  if (fetch == nullptr) fetch = DirectPixel;
  // Horizontal sums: [source row][strip column][channel].
  std::vector<double> sums(size_t{r.inHeight} * kStripColumns * 4);
  for (uint32_t x0 = 0; x0 < r.outWidth; x0 += kStripColumns) {
    const uint32_t columns = std::min(kStripColumns, r.outWidth - x0);
    for (uint32_t y = 0; y < r.inHeight; ++y) {
      const uint8_t* row = source + static_cast<ptrdiff_t>(y) * sourcePitch;
      double* out = sums.data() + size_t{y} * kStripColumns * 4;
      for (uint32_t c = 0; c < columns; ++c) {
        const Contributor* list = r.columns.At(x0 + c);
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        // The sums run in list order, the same order the AVX2 kernels use, so both forms give the
        // same doubles.
        for (uint32_t k = 0; k < r.columns.count[x0 + c]; ++k) {
          const uint32_t p = fetch(row, list[k].source, context);
          const double w = list[k].weight;
          // Each byte of the fetched word is its own channel, and each is repacked at the same
          // shift below.
          s0 += w * double(p & 0xFF);
          s1 += w * double((p >> 8) & 0xFF);
          s2 += w * double((p >> 16) & 0xFF);
          s3 += w * double(p >> 24);
        }
        out[c * 4 + 0] = s0;
        out[c * 4 + 1] = s1;
        out[c * 4 + 2] = s2;
        out[c * 4 + 3] = s3;
      }
    }
    for (uint32_t y = 0; y < r.outHeight; ++y) {
      // The row address is computed in bytes so the pitch may be negative or not a multiple of 4.
      // The strip then starts at column x0.
      auto* dst = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(destination) +
                                              static_cast<ptrdiff_t>(y) * destinationPitch) +
                  x0;
      const Contributor* list = r.rows.At(y);
      const uint32_t count = r.rows.count[y];
      for (uint32_t c = 0; c < columns; ++c) {
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (uint32_t k = 0; k < count; ++k) {
          const double* in = sums.data() + (size_t{list[k].source} * kStripColumns + c) * 4;
          const double w = list[k].weight;
          s0 += w * in[0];
          s1 += w * in[1];
          s2 += w * in[2];
          s3 += w * in[3];
        }
        // Each channel is clamped and rounded on its own and put back in the byte it came from.
        dst[c] = uint32_t{RoundChannel(s0)} | uint32_t{RoundChannel(s1)} << 8 | uint32_t{RoundChannel(s2)} << 16 |
                 uint32_t{RoundChannel(s3)} << 24;
      }
    }
  }
}

}  // namespace zelk::resample
