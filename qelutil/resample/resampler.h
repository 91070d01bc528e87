// The image resampler of frame input: a separable filter over 32-bit
// pixels (four 8-bit channels, filtered alike), built once for a pair of
// sizes and a filter mode. For every output column and row it keeps the
// contributing source positions with normalised weights; applying it sums
// each channel in double precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::resample {

// Filter modes (frame input's flags: neither bit 0, bit 14 1, bit 15 2).
enum ResampleMode : int {
  kCubic = 0,     // B = C = 1/3, support 2
  kTriangle = 1,  // support 1
  kBox = 2,       // support 1/2
};

struct Contributor {
  double weight;
  uint32_t source;  // already mirrored into 0 .. n - 1
};

// The contributors of every output position of one direction, `maxCount`
// slots per position of which `count[i]` are used.
struct ContributorTable {
  uint32_t maxCount = 0;
  std::vector<uint32_t> count;
  std::vector<Contributor> entries;  // position i at i * maxCount
  const Contributor* At(uint32_t i) const { return entries.data() + size_t{i} * maxCount; }
};

struct Resampler {
  uint32_t outWidth = 0, outHeight = 0, inWidth = 0, inHeight = 0;
  ContributorTable columns;  // horizontal: output column -> source columns
  ContributorTable rows;     // vertical: output row -> source rows
};

// The filter and its support.
double FilterValue(int mode, double x);
double FilterSupport(int mode);

// The table for n inputs and m outputs of one direction. Sizes are at least
// 1. Throws std::bad_alloc when memory runs out.
ContributorTable BuildContributors(int mode, uint32_t n, uint32_t m);

// Source position j mirrored into 0 .. n - 1 without repeating the edge
// (-1 is 1, n is n - 2).
uint32_t MirrorPosition(int64_t j, uint32_t n);

// One filtered channel back to 8 bits: 0 at or below 0, 255 from 254.5,
// otherwise the nearest integer to r + 0.4999989867 (ties to even), so a
// fractional part of about 0.000001 or more rounds up.
uint8_t RoundChannel(double r);

// Mode 0, 1 or 2; the argument order is frame input's. nullptr for a size
// of 0, an unknown mode or when memory runs out. Free with FreeResampler.
Resampler* CreateResampler(int mode, uint32_t inHeight, uint32_t outWidth, uint32_t outHeight, uint32_t inWidth);
void FreeResampler(Resampler* resampler);

// Returns the 32-bit pixel at `column` of the source row starting at `row`
// (a source of any depth, or a fetcher that premultiplies alpha).
using PixelFetcher = uint32_t (*)(const uint8_t* row, uint32_t column, const void* context);

// Resamples the inWidth x inHeight source into the outWidth x outHeight
// destination of 32-bit pixels; each result byte stays in its source byte's
// position. Pitches in bytes (may be negative for bottom-up images). With a
// null fetcher the source is 32-bit pixels read directly.
void ApplyResampler(const Resampler& resampler, uint32_t* destination, ptrdiff_t destinationPitch,
                    const uint8_t* source, ptrdiff_t sourcePitch, PixelFetcher fetch = nullptr,
                    const void* context = nullptr);

}  // namespace zelk::resample
