// Sound codec speed for a 44,100 Hz stereo track, single thread. The
// "x_realtime" counter is seconds of sound handled per second of work.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "codec/audio/dec_audio.h"
#include "codec/audio/enc_audio.h"
#include "codec/audio/fast_transform.h"

namespace {

using namespace zelk::audio;

constexpr uint32_t kRate = 44100;
constexpr uint32_t kChannels = 2;
// Two seconds of sound: 88,200 sample frames, or 176,400 interleaved values. The x_realtime
// counters are based on this duration.
constexpr double kSeconds = 2.0;

// Music-like test sound: a few tones with vibrato over soft noise, with the
// channels partly apart.
std::vector<int16_t> TestSound() {
  const auto frames = static_cast<size_t>(kRate * kSeconds);
  std::vector<int16_t> pcm(frames * kChannels);
  // The fixed seed makes every run code the same sound.
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 400.0);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    for (uint32_t c = 0; c < kChannels; ++c) {
      // A 330 Hz tone whose pitch swings by up to 3 Hz, a second tone at 990 Hz in channel 0 and
      // 1210 Hz in channel 1 (which sets the channels apart), a 2600 Hz tone and Gaussian noise.
      // The tones peak at 13,000 together.
      const double v = 7000 * std::sin(2 * std::numbers::pi * (330 + 3 * std::sin(5 * t)) * t) +
                       4000 * std::sin(2 * std::numbers::pi * (990 + 220 * c) * t) +
                       2000 * std::sin(2 * std::numbers::pi * 2600 * t) + noise(rng);
      // Clamping before the cast keeps rare noise peaks inside the int16_t range.
      pcm[i * kChannels + c] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
  }
  return pcm;
}

// Owns a copy of one coded frame's bytes, so the frames stay usable after the decode benchmark
// closes its encoder.
struct CodedFrame {
  std::vector<uint8_t> bytes;
};

// Codes the whole test sound; returns the frames.
std::vector<CodedFrame> Encode(ZelkAudioEncoder* enc, const std::vector<int16_t>& pcm, uint32_t level) {
  std::vector<CodedFrame> frames;
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total = pcm.size() * 2;
  size_t pos = 0;
  do {
    uint32_t capacity = 0;
    uint8_t* space = ZelkAudioEncoderInput(enc, &capacity);
    const auto n = static_cast<uint32_t>(std::min<size_t>(capacity, total - pos));
    std::memcpy(space, bytes + pos, n);
    pos += n;
    const EncodedAudioFrame f = ZelkAudioEncodeFrame(enc, n, level);
    frames.push_back({std::vector<uint8_t>(f.data, f.data + f.bytes)});
  } while (pos < total || ZelkAudioEncoderPendingBytes(enc) > 0);
  return frames;
}

void BM_AudioEncode(benchmark::State& state) {
  // The benchmark argument is a compression value, split into variant and level the same way the
  // quality tool does.
  const AudioCompression cc = CompressionFromValue(static_cast<uint32_t>(state.range(0)));
  const std::vector<int16_t> pcm = TestSound();
  // Opening and closing the encoder fall inside the timed loop, so every iteration starts from a
  // fresh encoder.
  for (auto _ : state) {
    ZelkAudioEncoder* enc = ZelkAudioEncoderOpen(kRate, kChannels, cc.variant == Variant::kDct);
    benchmark::DoNotOptimize(Encode(enc, pcm, cc.level));
    ZelkAudioEncoderClose(enc);
  }
  // With kIsIterationInvariantRate, the 2 seconds are multiplied by the iteration count and
  // divided by elapsed time. At 10 ms per iteration this gives 200.
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AudioEncode)->Arg(0)->Arg(4)->Arg(100)->Arg(104)->Unit(benchmark::kMillisecond);

void BM_AudioDecode(benchmark::State& state) {
  const AudioCompression cc = CompressionFromValue(static_cast<uint32_t>(state.range(0)));
  ZelkAudioEncoder* enc = ZelkAudioEncoderOpen(kRate, kChannels, cc.variant == Variant::kDct);
  // The sound is coded once, before timing, and only decoding is measured.
  const std::vector<CodedFrame> frames = Encode(enc, TestSound(), cc.level);
  ZelkAudioEncoderClose(enc);
  // One decoder serves every iteration, so its state carries from one pass over the frames into
  // the next.
  ZelkAudioDecoder* dec = ZelkAudioOpen(kRate, kChannels, cc.variant);
  for (auto _ : state) {
    for (const CodedFrame& f : frames) {
      const AudioFrameOutput out = ZelkAudioDecodeFrame(dec, f.bytes.data(), f.bytes.data() + f.bytes.size());
      // Reading the first output sample keeps the decode from being optimised away.
      benchmark::DoNotOptimize(out.samples[0]);
    }
  }
  ZelkAudioClose(dec);
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AudioDecode)->Arg(0)->Arg(4)->Arg(100)->Arg(104)->Unit(benchmark::kMillisecond);

void BM_AudioInverseTransform(benchmark::State& state) {
  // Arguments: the transform length, then 0 for the inverse real DFT or 1 for the inverse DCT. The
  // work buffer is sized by TransformWorkFloats for that length.
  const auto n = static_cast<uint32_t>(state.range(0));
  const bool dct = state.range(1) != 0;
  std::vector<float> c(n), out(n), work(TransformWorkFloats(n));
  std::mt19937 rng(1);
  // Coefficients are whole numbers from -1000 to 999, from a fixed seed.
  for (float& v : c) v = static_cast<float>(rng() % 2000) - 1000.0f;
  for (auto _ : state) {
    if (dct) {
      InverseDct(c.data(), out.data(), n, work.data());
    } else {
      InverseRealDft(c.data(), out.data(), n, work.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AudioInverseTransform)->Args({4096, 0})->Args({2048, 1})->Args({1024, 0});

}  // namespace
