// Video decoding speed: the frames of an encoded clip decoded one after
// another through ZelkDecodeVideo (frames and megapixels per second) with
// the plain, SSE2 and AVX2 kernel tables, and the reconstruction kernels one
// call at a time.
//
// The clip is the Zelk file named by ZELK_BENCH_ZLK when that is set (for
// example a 1280x720 encode of a corpus clip); otherwise a panning 640x360
// picture of texture, gradients and edges, encoded here by the zelkmake job
// at about 1.5 Mbit/s (one key frame, then delta frames).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codec/common/cpu_features.h"
#include "codec/video/list_buffers.h"
#include "codec/video/plane_decoder.h"
#include "codec/video/planes.h"
#include "codec/video/recon_kernels.h"
#include "codec/video/reconstruct.h"
#include "playback/frame_step.h"
#include "playback/stream.h"
#include "zelk/playback.h"
#include "zelk/zelkmake.h"

namespace {

using namespace zelk::video;

constexpr uint32_t kSynthWidth = 640, kSynthHeight = 360, kSynthFrames = 16;
constexpr uint32_t kSynthFrameBytes = 6250;  // 1.5 Mbit/s at 30 frames per second

// BGRA pixels of the synthetic clip: a wide picture seen through a window
// that pans by (3, 1) pixels per frame, with grain.
std::vector<uint8_t> SynthFrame(uint32_t frame) {
  std::vector<uint8_t> px(size_t{kSynthWidth} * kSynthHeight * 4);
  for (uint32_t y = 0; y < kSynthHeight; ++y) {
    for (uint32_t x = 0; x < kSynthWidth; ++x) {
      const double wx = x + 3.0 * frame, wy = y + 1.0 * frame;
      // Grain that changes from frame to frame, as a camera's does.
      uint32_t h = x * 73856093u ^ y * 19349663u ^ frame * 83492791u;
      h = (h ^ (h >> 13)) * 0x5bd1e995u;
      const double noise = static_cast<double>((h >> 24) & 7) - 3.5;
      const double texture = 40 * std::sin(wx * 0.045) * std::cos(wy * 0.061) + 25 * std::sin((wx + wy) * 0.013);
      const bool edge = (static_cast<int>(wx) / 96 + static_cast<int>(wy) / 64) % 3 == 0;
      const double base = 110 + texture + noise + (edge ? 45 : 0);
      auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
      uint8_t* p = &px[(size_t{y} * kSynthWidth + x) * 4];
      p[0] = clamp(base + 30 * std::sin(wy * 0.02));  // B
      p[1] = clamp(base);                             // G
      p[2] = clamp(base + 0.2 * wx - 40);             // R
      p[3] = 255;
    }
  }
  return px;
}

std::string EncodeSynthClip() {
  char pattern[] = "/tmp/zelk-bench-decode-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return {};
  close(fd);
  const std::string path = pattern;
  EncoderJob* job = ZelkMake(path.c_str(), static_cast<int32_t>(4 * kSynthWidth), kSynthWidth, kSynthHeight,
                             kSynthFrames, 0, 0, 30, 1, 0, nullptr, 16, nullptr);
  if (job != nullptr) {
    for (uint32_t f = 0; f < kSynthFrames; ++f) {
      const std::vector<uint8_t> px = SynthFrame(f);
      ZelkMakePutVideo(job, kSynthFrameBytes, 4 * kSynthFrameBytes, f == 0, px.data());
    }
    if (ZelkMakeClose(job, 0) != 0) return path;
  }
  unlink(path.c_str());
  return {};
}

// The video parts of every frame of the clip, with the stream facts the
// decoder needs.
struct Clip {
  uint32_t width = 0, height = 0, flags = 0;
  bool headerAlpha = false;
  std::vector<std::vector<uint8_t>> video;
  uint64_t bytes = 0;
  std::string error;
};

Clip LoadClip() {
  Clip clip;
  const char* named = std::getenv("ZELK_BENCH_ZLK");
  const std::string path = named != nullptr && *named != '\0' ? std::string(named) : EncodeSynthClip();
  if (path.empty()) {
    clip.error = "could not encode the synthetic clip";
    return clip;
  }
  ZelkStream* s = ZelkStreamOpen(path.c_str(), ZelkOpenPreload | ZelkOpenNoThread | ZelkOpenNoFrameBuffers |
                                                   ZelkOpenAlpha);
  if (named == nullptr || *named == '\0') unlink(path.c_str());
  if (s == nullptr) {
    clip.error = path + ": " + ZelkLastError();
    return clip;
  }
  clip.width = s->headerWidth;
  clip.height = s->headerHeight;
  clip.flags = s->flags & (kDecodeOldRevision | kDecodeGrayscale | kDecodeAlpha);
  clip.headerAlpha = (s->videoFlags & kHeaderAlphaBit) != 0;
  for (uint32_t f = 1; f <= s->frameCount; ++f) {
    if (ZelkLoadFrame(s, f) == 0) break;
    const zelk::stream::VideoPart part = zelk::stream::FindVideoPart(s);
    clip.video.emplace_back(part.data, part.data + part.size);
    clip.bytes += part.size;
  }
  ZelkStreamClose(s);
  if (clip.video.empty()) clip.error = path + ": no frame could be read";
  return clip;
}

const Clip& TheClip() {
  static const Clip clip = LoadClip();
  return clip;
}

// Two plane sets and the list buffers for the clip's size.
struct DecodeTarget {
  ZelkPlanes planes;
  std::vector<uint8_t> storage[2][4];
  std::vector<uint8_t> lists;
  ListBuffers buffers;
  explicit DecodeTarget(const Clip& c) : planes(DescribePlanes(c.width, c.height, 2, c.flags & kDecodeAlpha)) {
    for (int s = 0; s < 2; ++s) {
      for (int p = 0; p < 4; ++p) {
        Plane& plane = planes.sets[s].plane[p];
        if (!plane.present) continue;
        const uint32_t rows = (p == kPlaneCr || p == kPlaneCb) ? planes.chromaHeight : planes.lumaHeight;
        storage[s][p].assign(size_t{plane.pitch} * rows, 0);
        plane.data = storage[s][p].data();
      }
    }
    const uint32_t aligned = (c.width + 15) & ~15u;
    lists.assign(ListBufferTotal(aligned), 0);
    buffers = CarveListBuffers(lists.data(), aligned);
  }
};

const uint32_t kSetMasks[3] = {0, zelk::cpu::kSSE2, zelk::cpu::kSSE2 | zelk::cpu::kAVX2};
const char* const kSetNames[3] = {"c", "sse2", "avx2"};

// Limits the decoder's kernel table to the instruction sets of `mask` for
// its lifetime.
class KernelMask {
 public:
  explicit KernelMask(uint32_t mask) : saved_(zelk::cpu::Mask() & kSimd) { Set(mask); }
  ~KernelMask() { Set(saved_); }
  KernelMask(const KernelMask&) = delete;
  KernelMask& operator=(const KernelMask&) = delete;

 private:
  static constexpr uint32_t kSimd = zelk::cpu::kSSE | zelk::cpu::kSSE2 | zelk::cpu::kAVX2;
  static void Set(uint32_t mask) {
    zelk::cpu::Control(0, kSimd);
    zelk::cpu::Control(mask & kSimd, 0);
    ReselectKernels();
  }
  uint32_t saved_;
};

// Decodes the clip's frames in order, round and round (frame 1 is a key
// frame, so every pass starts afresh), with the decoder's kernels limited to
// one set.
void BM_VideoDecodeFrames(benchmark::State& state) {
  const Clip& clip = TheClip();
  if (!clip.error.empty()) return state.SkipWithError(clip.error.c_str());
  const uint32_t want = kSetMasks[state.range(0)];
  if ((zelk::cpu::Detect() & want) != want) return state.SkipWithError("processor lacks these instructions");
  const KernelMask only(want);

  DecodeTarget target(clip);
  uint32_t current = 0;
  size_t frame = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& v = clip.video[frame];
    benchmark::DoNotOptimize(ZelkDecodeVideo(target.planes, current, current ^ 1, v.data(),
                                             static_cast<uint32_t>(v.size()), clip.headerAlpha, clip.flags, {},
                                             target.buffers));
    current ^= 1;
    frame = frame + 1 == clip.video.size() ? 0 : frame + 1;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["frames/s"] = benchmark::Counter(iterations, benchmark::Counter::kIsRate);
  state.counters["Mpixel/s"] =
      benchmark::Counter(iterations * clip.width * clip.height / 1e6, benchmark::Counter::kIsRate);
  state.SetLabel(std::string(Kernels().name) + " " + std::to_string(clip.width) + "x" + std::to_string(clip.height) +
                 ", " + std::to_string(clip.bytes * 8 * 30 / clip.video.size() / 1000) + " kbit/s at 30 fps");
}
BENCHMARK(BM_VideoDecodeFrames)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// ---- Kernels, one call at a time -------------------------------------------

enum KernelKind : int { kTransform, kCopy, kAdd, kFill, kFill16, kStore, kDoubled, kKernelKinds };
const char* const kKernelNames[kKernelKinds] = {"inverse transform", "copy 8x8", "add 8x8",  "fill 8x8",
                                                "fill 16x16",        "store 8x8", "store doubled"};

void BM_VideoKernel(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int set = static_cast<int>(state.range(1));
  if ((zelk::cpu::Detect() & kSetMasks[set]) != kSetMasks[set]) {
    return state.SkipWithError("processor lacks these instructions");
  }
  const ReconKernels k = KernelsFor(kSetMasks[set]);
  constexpr uint32_t kPitch = 1280;
  std::vector<uint8_t> plane(size_t{kPitch} * 64), source(plane.size());
  std::mt19937 rng(5);
  for (auto& v : source) v = static_cast<uint8_t>(rng());
  // Sixteen coefficient blocks of the shape the encoder writes: a DC and a
  // few low-frequency values.
  alignas(32) int16_t coeffs[16][64] = {};
  for (auto& block : coeffs) {
    block[0] = static_cast<int16_t>(rng() % 2048);
    for (int i = 1; i < 64; ++i) {
      if (rng() % (2 + i) == 0) block[i] = static_cast<int16_t>(static_cast<int>(rng() % 41) - 20);
    }
  }
  alignas(16) uint8_t values[64];
  for (auto& v : values) v = static_cast<uint8_t>(rng());
  const QuantTable& quant = IntraQuant(6);
  uint32_t at = 0, n = 0;
  for (auto _ : state) {
    uint8_t* dst = plane.data() + at;
    const uint8_t* src = source.data() + at + kPitch + 3;
    switch (kind) {
      case kTransform:
        k.inverseTransform(coeffs[n & 15], quant.data(), values);
        break;
      case kCopy:
        k.copy8x8(dst, src, kPitch);
        break;
      case kAdd:
        k.add8x8(dst, src, kPitch, values);
        break;
      case kFill:
        k.fill8x8(dst, kPitch, static_cast<uint8_t>(n));
        break;
      case kFill16:
        k.fill16x16(dst, kPitch, static_cast<uint8_t>(n));
        break;
      case kStore:
        k.store8x8(dst, kPitch, values);
        break;
      default:
        k.storeDoubled(dst, kPitch, values);
        break;
    }
    benchmark::ClobberMemory();
    at = (at + 16) % (kPitch - 32);
    ++n;
  }
  state.SetLabel(std::string(kKernelNames[kind]) + ", " + kSetNames[set]);
}
BENCHMARK(BM_VideoKernel)->ArgsProduct({benchmark::CreateDenseRange(0, kKernelKinds - 1, 1), {0, 1, 2}});

}  // namespace
