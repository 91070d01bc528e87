// Frame copy speed at 1280x720, full copies, in Mpixel/s: the 32-bit
// format with each converter form (plain, SSE2, AVX2) next to libyuv's
// I420ToARGB on the same planes; the dithered 16-bit formats, YUY2, YV12
// beside a memcpy of the same bytes; and changed-block copies with 10 % of
// the 16x16 areas marked against the full copy of the same frame.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/common/cpu_features.h"
#include "codec/video/planes.h"
#include "playback/copy/copy_frame.h"
#include "playback/stream.h"
#include "zelk/playback.h"

#if defined(ZELK_HAVE_LIBYUV)
#include <libyuv/convert_argb.h>
#endif

namespace {

constexpr uint32_t kWidth = 1280, kHeight = 720;

// A stream record over one 1280x720 plane set of picture-like content
// (smooth gradients with grain), with a block map.
struct Frame {
  std::unique_ptr<ZelkStream> s = std::make_unique<ZelkStream>();
  zelk::video::ZelkPlanes planes = zelk::video::DescribePlanes(kWidth, kHeight, 1, false);
  std::vector<uint8_t> store[3];
  std::vector<uint8_t> map;

  Frame() {
    std::mt19937 rng(9);
    for (int slot = 0; slot < 3; ++slot) {
      zelk::video::Plane& p = planes.sets[0].plane[slot];
      const uint32_t rows = slot == 0 ? planes.lumaHeight : planes.chromaHeight;
      store[slot].resize(size_t{p.pitch} * rows);
      for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < p.pitch; ++x) {
          store[slot][size_t{y} * p.pitch + x] = static_cast<uint8_t>(x / (slot + 3) + y / 4 + slot * 60 + (rng() & 15));
        }
      }
      p.data = store[slot].data();
    }
    s->planes = &planes;
    s->headerWidth = s->width = kWidth;
    s->headerHeight = s->height = kHeight;
    s->blocksAcross = (((kWidth + 15) / 16) + 15) & ~15u;
    s->blockCount = s->blocksAcross * ((kHeight + 15) / 16);
    map.assign(s->blockCount + 16, 0);
    s->blockMap = map.data();
    s->blockMapSpare = map.data();  // never written here
  }
  const uint8_t* Plane(int slot) const { return planes.sets[0].plane[slot].data; }
  uint32_t Pitch(int slot) const { return planes.sets[0].plane[slot].pitch; }
};

Frame& TheFrame() {
  static Frame* frame = new Frame;  // lives to the end of the run
  return *frame;
}

constexpr uint32_t kFormMasks[] = {0, zelk::cpu::kSSE2, zelk::cpu::kSSE2 | zelk::cpu::kAVX2};
constexpr const char* kFormNames[] = {"plain", "sse2", "avx2"};

void SetRate(benchmark::State& state) {
  state.counters["Mpixel/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kWidth * kHeight / 1e6, benchmark::Counter::kIsRate);
}

uint32_t BytesPerPixel(uint32_t format) {
  static const uint32_t k[16] = {1, 3, 3, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 1};
  return k[format];
}

// Args: format, form (0 plain, 1 SSE2, 2 AVX2).
void BM_CopyFull(benchmark::State& state) {
  const auto format = static_cast<uint32_t>(state.range(0));
  const auto form = static_cast<uint32_t>(state.range(1));
  if ((zelk::cpu::Detect() & kFormMasks[form]) != kFormMasks[form]) {
    state.SkipWithError("processor lacks the form");
    return;
  }
  Frame& f = TheFrame();
  const int32_t pitch = static_cast<int32_t>(kWidth * BytesPerPixel(format));
  std::vector<uint8_t> dst(size_t{kWidth} * kHeight * 4 + size_t{kWidth} * kHeight);
  for (auto _ : state) {
    zelk::copy::CopyFrame(f.s.get(), dst.data(), pitch, kHeight, kWidth, kHeight, format | ZelkCopyFullFrame,
                          kFormMasks[form]);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(kFormNames[form]);
  SetRate(state);
}
BENCHMARK(BM_CopyFull)
    ->ArgNames({"format", "form"})
    ->Args({ZelkPixelBGRX, 0})->Args({ZelkPixelBGRX, 1})->Args({ZelkPixelBGRX, 2})
    ->Args({ZelkPixelBGR24, 2})
    ->Args({ZelkPixelRGB565, 0})->Args({ZelkPixelRGB565, 1})->Args({ZelkPixelRGB565, 2})
    ->Args({ZelkPixelARGB4444, 2})->Args({ZelkPixelXRGB1555, 2})->Args({ZelkPixelIndex332, 2})
    ->Args({ZelkPixelYUY2, 0})->Args({ZelkPixelYUY2, 1})
    ->Args({ZelkPixelYV12, 0});

#if defined(ZELK_HAVE_LIBYUV)
// libyuv's I420 to B, G, R, A bytes (our format 3 order) on the same planes.
void BM_LibyuvI420ToARGB(benchmark::State& state) {
  Frame& f = TheFrame();
  std::vector<uint8_t> dst(size_t{kWidth} * kHeight * 4);
  for (auto _ : state) {
    libyuv::I420ToARGB(f.Plane(0), static_cast<int>(f.Pitch(0)), f.Plane(2), static_cast<int>(f.Pitch(2)),
                       f.Plane(1), static_cast<int>(f.Pitch(1)), dst.data(), static_cast<int>(kWidth * 4),
                       static_cast<int>(kWidth), static_cast<int>(kHeight));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel("libyuv");
  SetRate(state);
}
BENCHMARK(BM_LibyuvI420ToARGB);
#endif

// The bytes a YV12 copy moves, with memcpy: the speed YV12 should be near.
void BM_MemcpyYv12Bytes(benchmark::State& state) {
  Frame& f = TheFrame();
  std::vector<uint8_t> dst(size_t{kWidth} * kHeight * 3 / 2);
  for (auto _ : state) {
    uint8_t* out = dst.data();
    for (uint32_t y = 0; y < kHeight; ++y, out += kWidth) std::memcpy(out, f.Plane(0) + size_t{y} * f.Pitch(0), kWidth);
    for (int slot = 1; slot < 3; ++slot) {
      for (uint32_t y = 0; y < kHeight / 2; ++y, out += kWidth / 2) {
        std::memcpy(out, f.Plane(slot) + size_t{y} * f.Pitch(slot), kWidth / 2);
      }
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  SetRate(state);
}
BENCHMARK(BM_MemcpyYv12Bytes);

// Format 3 with the processor's best form and a changed share of 10:
// changed blocks only, with 10 % of the 16x16 areas marked either scattered
// at random (the worst case: every area a run of its own) or as one
// rectangle (a moving object), against the full copy of the same frame.
void BM_CopyChangedBlocks(benchmark::State& state) {
  const int64_t mode = state.range(0);  // 0 full copy, 1 scattered, 2 one rectangle
  Frame& f = TheFrame();
  std::fill(f.map.begin(), f.map.end(), 0);
  const uint32_t across = (kWidth + 15) / 16, down = (kHeight + 15) / 16;  // 80 x 45
  if (mode == 1) {
    std::mt19937 rng(4);
    uint32_t marked = 0;
    while (marked < across * down / 10) {
      uint8_t& m = f.map[size_t{rng() % down} * f.s->blocksAcross + rng() % across];
      if (m == 0) m = 1, ++marked;
    }
  } else if (mode == 2) {
    for (uint32_t by = 10; by < 10 + 15; ++by) {
      for (uint32_t bx = 20; bx < 20 + 24; ++bx) f.map[size_t{by} * f.s->blocksAcross + bx] = 1;  // 360 of 3600
    }
  }
  f.s->changedShare = 10;
  std::vector<uint8_t> dst(size_t{kWidth} * kHeight * 4);
  const uint32_t flags = ZelkPixelBGRX | (mode == 0 ? ZelkCopyFullFrame : 0u);
  for (auto _ : state) {
    zelk::copy::CopyFrame(f.s.get(), dst.data(), static_cast<int32_t>(kWidth * 4), kHeight, kWidth, kHeight, flags,
                          zelk::cpu::Mask());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  f.s->changedShare = 100;
  static const char* const kLabels[] = {"full copy", "10% of blocks, scattered", "10% of blocks, one rectangle"};
  state.SetLabel(kLabels[mode]);
  SetRate(state);
}
BENCHMARK(BM_CopyChangedBlocks)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
