// qelutil's image tools on a synthetic photo-like picture
// (bench/micro/synthetic_photo.h), each next to GraphicsMagick:
// - resampling 1920x1080 to 1280x720 (modes 0, 1, 2) in output Mpixel/s,
//   against GraphicsMagick's resize with its default filter;
// - palette reduction of a 640x480 frame to 236 colours (no system colours)
//   and mapping the frame to it: time per frame and the mean colour error
//   (Euclidean distance in 8-bit RGB), against GraphicsMagick's quantize to
//   236 colours without dithering.
// ZELK_BENCH_PHOTO=FILE runs the palette benchmarks on a photograph instead.
// GraphicsMagick may use several threads (OpenMP) and the CPU time counts
// only this thread's: run with OMP_NUM_THREADS=1 for one thread each.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/micro/synthetic_photo.h"
#include "qelutil/palette/best_palette.h"
#include "qelutil/resample/resampler.h"

#if defined(ZELK_HAVE_GRAPHICSMAGICK)
#include <Magick++.h>
#endif

namespace {

// Times the library's resampler and palette builder against GraphicsMagick on generated pictures,
// reporting throughput and, for palettes, a mean colour error. The 1920x1080 source and the
// 640x480 frame are each built once, on first call, and kept in function-local statics that every
// benchmark reads. Each palette benchmark maps the frame and then compares the last iteration's
// output with the frame through MeanError.
constexpr uint32_t kInW = 1920, kInH = 1080, kOutW = 1280, kOutH = 720;

const std::vector<uint32_t>& Picture() {
  static const std::vector<uint32_t> picture = zelk_bench::SyntheticPhoto(kInW, kInH);
  return picture;
}

void BM_Resample_1080p_to_720p(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  // The resampler is created before the loop and freed after it, so only ApplyResampler is timed.
  zelk::resample::Resampler* r = zelk::resample::CreateResampler(mode, kInH, kOutW, kOutH, kInW);
  std::vector<uint32_t> out(size_t{kOutW} * kOutH);
  for (auto _ : state) {
    // Pitches are in bytes at 4 bytes per pixel: 5120 for the output rows and 7680 for the input
    // rows.
    zelk::resample::ApplyResampler(*r, out.data(), kOutW * 4, reinterpret_cast<const uint8_t*>(Picture().data()),
                                   kInW * 4);
    benchmark::DoNotOptimize(out.data());
  }
  zelk::resample::FreeResampler(r);
  // The per-iteration count of 0.9216 Mpixel is multiplied by the iterations and divided by the
  // time. For example, 100 iterations in one second gives 92.16 Mpixel/s.
  state.counters["Mpixel/s"] =
      benchmark::Counter(double(kOutW) * kOutH * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Resample_1080p_to_720p)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

#if defined(ZELK_HAVE_GRAPHICSMAGICK)
void BM_GraphicsMagickResize_1080p_to_720p(benchmark::State& state) {
  Magick::InitializeMagick(nullptr);
  // "BGRA" with CharPixel takes each 32-bit pixel's bytes in memory order, which matches the B G R
  // X layout of the synthetic picture.
  const Magick::Image source(kInW, kInH, "BGRA", Magick::CharPixel, Picture().data());
  for (auto _ : state) {
    // Copying the source each iteration makes every resize start from the full 1920x1080 image
    // rather than from the previous result.
    Magick::Image image = source;
    image.resize(Magick::Geometry(kOutW, kOutH));
    // Reading one pixel keeps the resized image from being treated as unused.
    benchmark::DoNotOptimize(image.getConstPixels(0, 0, 1, 1));
  }
  state.counters["Mpixel/s"] =
      benchmark::Counter(double(kOutW) * kOutH * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GraphicsMagickResize_1080p_to_720p)->Unit(benchmark::kMillisecond);
#endif

constexpr uint32_t kPalW = 640, kPalH = 480, kColours = 236;

// The synthetic picture, or with ZELK_BENCH_PHOTO=FILE (and GraphicsMagick)
// that photograph stretched to 640x480.
std::vector<uint32_t> LoadFrame640() {
#if defined(ZELK_HAVE_GRAPHICSMAGICK)
  if (const char* photo = std::getenv("ZELK_BENCH_PHOTO")) {
    Magick::InitializeMagick(nullptr);
    try {
      Magick::Image image(photo);
      // The trailing "!" makes the geometry exact, so the photograph is stretched to 640x480
      // regardless of its aspect ratio.
      image.resize(Magick::Geometry(std::to_string(kPalW) + "x" + std::to_string(kPalH) + "!"));
      std::vector<uint32_t> frame(size_t{kPalW} * kPalH);
      image.write(0, 0, kPalW, kPalH, "BGRA", Magick::CharPixel, frame.data());
      return frame;
    } catch (const Magick::Exception& e) {
      // Any Magick exception falls through to the synthetic picture below.
      std::fprintf(stderr, "ZELK_BENCH_PHOTO: %s; using the synthetic picture\n", e.what());
    }
  }
#endif
  return zelk_bench::SyntheticPhoto(kPalW, kPalH, 11);
}

const std::vector<uint32_t>& Frame640() {
  static const std::vector<uint32_t> frame = LoadFrame640();
  return frame;
}

// Red, green and blue come from bits 16-23, 8-15 and 0-7 of each original pixel. The first three
// of every `step` bytes of rgb are compared with them. For example, (10,20,30) against (13,24,30)
// gives sqrt(9+16) = 5.
double MeanError(const std::vector<uint32_t>& original, const uint8_t* rgb, size_t step) {
  double sum = 0;
  for (size_t i = 0; i < original.size(); ++i) {
    const uint32_t p = original[i];
    const double dr = double((p >> 16) & 0xFF) - rgb[i * step];
    const double dg = double((p >> 8) & 0xFF) - rgb[i * step + 1];
    const double db = double(p & 0xFF) - rgb[i * step + 2];
    sum += std::sqrt(dr * dr + dg * dg + db * db);
  }
  return sum / double(original.size());
}

void BM_BestPalette_640x480_236(benchmark::State& state) {
  // The flag makes the source yield the frame exactly once per build: current refuses once it is
  // set, and advance sets it and reports no further frame.
  struct OneFrame {
    bool read = false;
  } one;
  zelk::palette::AnalysisSource source;
  source.self = &one;
  source.request.first = 0;
  source.request.count = kColours;
  source.request.systemColours = 2;
  source.current = [](void* self, zelk::palette::AnalysisFrame* f) {
    if (static_cast<OneFrame*>(self)->read) return false;
    f->pixels = reinterpret_cast<const uint8_t*>(Frame640().data());
    f->pitch = kPalW * 4;
    f->width = kPalW;
    f->height = kPalH;
    return true;
  };
  source.advance = [](void* self) {
    static_cast<OneFrame*>(self)->read = true;
    return false;
  };
  // The palette holds 256 RGB triplets.
  uint8_t palette[768] = {};
  std::vector<uint8_t> indices(size_t{kPalW} * kPalH);
  zelk::palette::NearestColourCache cache;
  for (auto _ : state) {
    // Without this reset, every build after the first would see no frame.
    one.read = false;
    zelk::palette::BuildBestPalette(source, palette, nullptr);
    cache.SetPalette(palette, 0, kColours);
    // The frame is contiguous (its pitch equals 640*4), so all 307200 pixels are mapped as one
    // row.
    cache.MapRow(Frame640().data(), indices.data(), kPalW * kPalH);
    benchmark::DoNotOptimize(indices.data());
  }
  std::vector<uint8_t> rgb(indices.size() * 3);
  // The indices are expanded to RGB triplets from the last built palette so that MeanError can
  // read them with step 3.
  for (size_t i = 0; i < indices.size(); ++i) std::copy_n(palette + indices[i] * 3, 3, rgb.begin() + i * 3);
  state.counters["mean_error"] = MeanError(Frame640(), rgb.data(), 3);
}
BENCHMARK(BM_BestPalette_640x480_236)->Unit(benchmark::kMillisecond);

#if defined(ZELK_HAVE_GRAPHICSMAGICK)
void BM_GraphicsMagickQuantize_640x480_236(benchmark::State& state) {
  Magick::InitializeMagick(nullptr);
  const Magick::Image source(kPalW, kPalH, "BGRA", Magick::CharPixel, Frame640().data());
  std::vector<uint8_t> rgb(size_t{kPalW} * kPalH * 3);
  for (auto _ : state) {
    Magick::Image image = source;
    // These two calls only set options; quantize() below applies them.
    image.quantizeColors(kColours);
    image.quantizeDither(false);
    image.quantize();
    image.write(0, 0, kPalW, kPalH, "RGB", Magick::CharPixel, rgb.data());
    benchmark::DoNotOptimize(rgb.data());
  }
  // rgb holds the last iteration's quantized pixels.
  state.counters["mean_error"] = MeanError(Frame640(), rgb.data(), 3);
}
BENCHMARK(BM_GraphicsMagickQuantize_640x480_236)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
