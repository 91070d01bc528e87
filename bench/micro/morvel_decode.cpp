// Morvel decoding of a 640 x 480 file, single thread ("frames/s"), and the
// Huffman encoder's speed on 8-bit and 16-bit values (bytes/s).
//
// The clips are coded by the test-side writer. "scene" is a drawn video: a
// dithered gradient background that stays, flat and checked objects that
// move over it (solid, two-colour, full and kept blocks as a palettized
// video has them). "random" rewrites a quarter of the blocks each frame with
// every block kind, a fifth of them full blocks of random pixels (long
// pixel-pair codes); "random_all_written" rewrites every block every frame.

#include <benchmark/benchmark.h>

#include <random>

#include "morvel/morv_stream.h"
#include "morvel/morvel_writer.h"
#include "zelk/qelutil.h"

namespace {

using namespace zelk::morvel;

std::vector<test::Picture> SceneFrames(uint32_t count) {
  std::vector<test::Picture> frames(count);
  for (uint32_t f = 0; f < count; ++f) {
    test::Picture& p = frames[f];
    for (uint32_t i = 0; i < 256; ++i) {
      p.palette[3 * i] = test::Widen6(i / 4);
      p.palette[3 * i + 1] = test::Widen6((i * 3) / 8);
      p.palette[3 * i + 2] = test::Widen6(63 - i / 4);
    }
    p.pixels.resize(640 * 480);
    for (uint32_t y = 0; y < 480; ++y) {
      for (uint32_t x = 0; x < 640; ++x) {
        uint32_t v = ((x / 6 + y / 9) & 127) + ((x ^ y) & 1);  // dithered gradient
        for (uint32_t k = 0; k < 6; ++k) {
          const uint32_t ox = (40 + 97 * k + f * (3 + k)) % 560, oy = (30 + 61 * k + f * (2 + k % 3)) % 400;
          if (x >= ox && x < ox + 80 && y >= oy && y < oy + 64) {
            v = k % 2 ? 160 + 10 * k : (((x - ox) / 8 + (y - oy) / 8) & 1 ? 200 : 230 + k);
          }
        }
        p.pixels[y * 640 + x] = static_cast<uint8_t>(v);
      }
    }
  }
  return frames;
}

const test::WrittenFile& Clip(int which) {
  static const test::WrittenFile scene = [] {
    test::WriterOptions o;
    o.revision = 4;
    o.width = 640;
    o.height = 480;
    return test::WriteMorvel(o, SceneFrames(30));
  }();
  if (which == 0) return scene;
  static const test::WrittenFile files[2] = {
      [] {
        test::WriterOptions o;
        o.revision = 4;
        o.width = 640;
        o.height = 480;
        return test::WriteMorvel(o, test::RandomFrames(1, 640, 480, 30));
      }(),
      [] {
        test::WriterOptions o;
        o.revision = 4;
        o.width = 640;
        o.height = 480;
        o.noUnchanged = true;
        return test::WriteMorvel(o, test::RandomFrames(1, 640, 480, 30));
      }()};
  return files[which - 1];
}

// clip 0: scene, 1: random, 2: random_all_written.
void BM_MorvelDecode640x480(benchmark::State& state) {
  const test::WrittenFile& file = Clip(static_cast<int>(state.range(0)));
  MorvSource src;
  src.image = file.bytes.data();
  src.imageBytes = file.bytes.size();
  MorvStream* s = MorvOpen(src, kOpenImage, -1);
  std::vector<uint8_t> picture(640 * 480);
  MorvSetDestination(s, 0, 0, 640, 480, picture.data(), 0);
  for (auto _ : state) {
    MorvDecodeFrame(s);
    MorvAdvance(s);
    benchmark::DoNotOptimize(picture.data());
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 640 * 480);
  MorvClose(s);
}
BENCHMARK(BM_MorvelDecode640x480)->ArgName("clip")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Statistics, tree and codes of 1 M values (skewed, with repeats for the
// 16-bit escapes), written to /dev/null through QelFile.
void BM_HuffEncode(benchmark::State& state) {
  const bool eightBit = state.range(0) == 8;
  std::mt19937 rng(3);
  std::geometric_distribution<uint32_t> skew(0.05);
  std::vector<uint32_t> values(1 << 20);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = (i > 0 && rng() % 4 == 0) ? values[i - 1] : (skew(rng) * 37) & (eightBit ? 0xFF : 0xFFFF);
  }
  QelFile* out = QelFileCreate(1 << 16, "/dev/null");
  HuffEncoder* e = HuffOpen(eightBit ? 1 : 0);
  HuffSetOutput(e, out);
  for (auto _ : state) {
    HuffInitStats(e);
    for (uint32_t v : values) HuffAddStat(e, v);
    HuffStartEncode(e);
    for (uint32_t v : values) HuffEncode(e, v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(values.size()) *
                          (eightBit ? 1 : 2));
  HuffClose(e);
  QelFileClose(out);
}
BENCHMARK(BM_HuffEncode)->ArgName("bits")->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
