// Output file writing speed.
//
// FLIC: 640x480 8-bit frames through the FLC writer, in frames/s, for an
// animation (a few moving blocks per frame: word deltas) and for noise
// (every frame a key frame, stored as a copy), in frames/s of real time.
//
// AVI: 1280x720 32-bit frames written as an uncompressed 24-bit AVI through
// output files (the muxer, and our own RIFF writer, which output files
// choose for such a file), in bytes/s of frame data, next to a plain
// write() of the same bytes to a file in the same folder. Each measurement is a whole 150-frame file committed to the disk
// (fdatasync), so the page cache does not hide the disk. Files go to
// $ZELK_BENCH_DIR, else /var/tmp.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "qelutil/output/ogfile_record.h"
#include "qelutil/output/pixel_pack.h"
#include "zelk/qelutil.h"

namespace {

std::string BenchPath(const char* name) {
  const char* dir = std::getenv("ZELK_BENCH_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/var/tmp") + "/" + name;
}

void BM_FlicWrite640x480(benchmark::State& state) {
  const bool noise = state.range(0) != 0;
  constexpr uint32_t kW = 640, kH = 480;
  std::mt19937 rng(7);
  std::vector<uint8_t> image(kW * kH), palette(768);
  // Noise frames are made before timing starts and taken in turn.
  std::vector<std::vector<uint8_t>> noise_frames(noise ? 8 : 0, std::vector<uint8_t>(kW * kH));
  for (auto& f : noise_frames) {
    for (auto& v : f) v = static_cast<uint8_t>(rng());
  }
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i % kW) / 16 + (i / kW) / 16);
  for (size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<uint8_t>(i);
  const std::string path = BenchPath("zelk_bench.flc");
  QelOFlic* w = QelOFlicCreate(path.c_str(), kW, kH, -4000);
  if (w == nullptr) {
    state.SkipWithError("cannot create the FLC file");
    return;
  }
  uint32_t frame = 0;
  for (auto _ : state) {
    if (noise) {
      image.swap(noise_frames[frame % noise_frames.size()]);
    } else {
      // Three 64x48 blocks move across the picture.
      for (uint32_t b = 0; b < 3; ++b) {
        const uint32_t x0 = (frame * 8 + b * 200) % (kW - 64), y0 = 100 + b * 120;
        for (uint32_t y = y0; y < y0 + 48; ++y) {
          for (uint32_t x = x0; x < x0 + 64; ++x) image[y * kW + x] = static_cast<uint8_t>(frame + b * 40);
        }
      }
    }
    QelOFlicPutNext(w, image.data(), palette.data());
    ++frame;
  }
  QelOFlicClose(w);
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlicWrite640x480)->Arg(0)->Arg(1)->ArgNames({"noise"})->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr uint32_t kAviW = 1280, kAviH = 720;
constexpr uint64_t kFrameBytes = uint64_t{kAviW} * 3 * kAviH;  // what each frame puts on disk
constexpr int kFramesPerFile = 150;                          // 415 MB

// Packing one 1280x720 frame of 32-bit pixels into bottom-up 24-bit rows,
// as output files do for every uncompressed AVI frame: the plain kernel and
// the AVX2 one, in bytes/s of pixels read.
void BM_PackBgrFrame720p(benchmark::State& state) {
  const zelk::output::PackBgrRowFn pack =
      state.range(0) != 0 ? zelk::output::PackBgrRowAvx2() : zelk::output::PackBgrRowPlain;
  if (pack == nullptr) return state.SkipWithError("no AVX2 here");
  std::vector<uint8_t> src(size_t{kAviW} * kAviH * 4), dst(kFrameBytes);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13 / 5);
  for (auto _ : state) {
    for (uint32_t y = 0; y < kAviH; ++y) pack(src.data() + size_t{y} * kAviW * 4, dst.data() + size_t{kAviH - 1 - y} * kAviW * 3, kAviW);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_PackBgrFrame720p)->Arg(0)->Arg(1)->ArgNames({"avx2"})->Unit(benchmark::kMicrosecond);

// Commits a written file to the disk, so each measurement ends on the disk
// and not in the page cache.
void SyncFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    fdatasync(fd);
    close(fd);
  }
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One iteration writes a whole file of 150 frames, closes it and commits it
// to the disk.
void BM_AviWrite720p(benchmark::State& state) {
  const bool own_writer = state.range(0) != 0;
  std::vector<uint8_t> frame(size_t{kAviW} * kAviH * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31 / 7);
  zelk::output::SetTestAviWriter(own_writer ? &zelk::output::kRiffAviWriter : &zelk::output::kGstAviWriter);
  const std::string path = BenchPath("zelk_bench.avi");
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    OGFile* f = OGFileCreate(nullptr, path.c_str(), kFramesPerFile, 30, 1, kAviW, kAviH, kAviW, nullptr,
                             OGFILE_NEVER_ASK, 0);
    if (f == nullptr) {
      state.SkipWithError("cannot create the AVI file");
      break;
    }
    for (int i = 0; i < kFramesPerFile; ++i) OGFilePut(f, frame.data(), nullptr);
    OGFileClose(f);
    SyncFile(path);
    state.SetIterationTime(Seconds(t0));
    unlink(path.c_str());
  }
  zelk::output::SetTestAviWriter(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFramesPerFile * kFrameBytes));
}
BENCHMARK(BM_AviWrite720p)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"own_writer"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

void BM_PlainWrite720p(benchmark::State& state) {
  std::vector<uint8_t> frame(kFrameBytes);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31 / 7);
  const std::string path = BenchPath("zelk_bench.raw");
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      state.SkipWithError("cannot create the file");
      break;
    }
    for (int i = 0; i < kFramesPerFile; ++i) {
      if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) state.SkipWithError("short");
    }
    fdatasync(fd);
    close(fd);
    state.SetIterationTime(Seconds(t0));
    unlink(path.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFramesPerFile * kFrameBytes));
}
BENCHMARK(BM_PlainWrite720p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
