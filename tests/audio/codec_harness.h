/*
 * Round-trip helpers for the sound codec tests. RoundTrip opens an encoder and a decoder for one
 * format. On each pass it hands the encoder as many PCM bytes as its input buffer offers, encodes
 * one frame, decodes that frame at once and collects the decoded bytes. After the input runs out
 * it keeps going until the encoder holds no pending bytes. SnrDb then scores the decoded samples
 * against the input, and TonesAndNoise makes repeatable input from a seed.
 */
#pragma once
// Runs PCM through the sound encoder and decoder frame by frame, as a writer
// and a player would, for round-trip tests.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "codec/audio/dec_audio.h"
#include "codec/audio/enc_audio.h"

namespace zelk::audio::testing {

struct RoundTripResult {
  std::vector<int16_t> decoded;
  uint64_t codedBytes = 0;
  uint32_t frames = 0;
  bool framesWhole = true;  // every frame decoded completely and ended where it was cut
};

inline RoundTripResult RoundTrip(const std::vector<int16_t>& pcm, uint32_t rate, uint32_t channels, uint32_t compression) {
  const AudioCompression cc = CompressionFromValue(compression);
  ZelkAudioEncoder* enc = ZelkAudioEncoderOpen(rate, channels, cc.variant == Variant::kDct);
  ZelkAudioDecoder* dec = ZelkAudioOpen(rate, channels, cc.variant);
  RoundTripResult r;
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total = pcm.size() * 2;
  size_t pos = 0;
  std::vector<uint8_t> decoded;
  for (;;) {
    uint32_t capacity = 0;
    uint8_t* space = ZelkAudioEncoderInput(enc, &capacity);
    // Once the input is used up n is 0, and the remaining frames only drain what the encoder still
    // holds.
    const auto n = static_cast<uint32_t>(std::min<size_t>(capacity, total - pos));
    if (n > 0) std::memcpy(space, bytes + pos, n);
    pos += n;
    const EncodedAudioFrame frame = ZelkAudioEncodeFrame(enc, n, cc.level);
    // Decode from an exact copy so reading past the frame would be caught.
    std::vector<uint8_t> coded(frame.data, frame.data + frame.bytes);
    const AudioFrameOutput out = ZelkAudioDecodeFrame(dec, coded.data(), coded.data() + coded.size());
    r.framesWhole = r.framesWhole && out.complete && out.next == coded.data() + coded.size();
    const auto* samples = reinterpret_cast<const uint8_t*>(out.samples);
    // Decoded bytes beyond what the encoder reports for this frame are dropped.
    decoded.insert(decoded.end(), samples, samples + std::min(out.bytes, frame.decodedBytes));
    r.codedBytes += frame.bytes;
    ++r.frames;
    if (pos == total && ZelkAudioEncoderPendingBytes(enc) == 0) break;
  }
  // An odd trailing byte is dropped.
  r.decoded.resize(decoded.size() / 2);
  std::memcpy(r.decoded.data(), decoded.data(), r.decoded.size() * 2);
  ZelkAudioEncoderClose(enc);
  ZelkAudioClose(dec);
  return r;
}

inline double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded) {
  double signal = 0, noise = 0;
  const size_t n = std::min(reference.size(), decoded.size());
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(reference[i]) - decoded[i];
    signal += static_cast<double>(reference[i]) * reference[i];
    noise += d * d;
  }
  // Identical signals, or empty ones, score a fixed 200 dB instead of dividing by zero.
  if (noise == 0) return 200.0;
  return 10.0 * std::log10(signal / noise);
}

// A few steady tones over quiet noise; the channels share most of them.
inline std::vector<int16_t> TonesAndNoise(uint32_t rate, uint32_t channels, double seconds, uint32_t seed = 1) {
  // Truncated: 22050 Hz for 0.3 s gives 6615 frames.
  const auto frames = static_cast<size_t>(rate * seconds);
  std::vector<int16_t> pcm(frames * channels);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 300.0);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (uint32_t c = 0; c < channels; ++c) {
      double v = 6000 * std::sin(2 * std::numbers::pi * 440.0 * t) + 3000 * std::sin(2 * std::numbers::pi * 1250.0 * t) +
                 1500 * std::sin(2 * std::numbers::pi * 3100.0 * t) +
                 800 * std::sin(2 * std::numbers::pi * (200.0 + 130.0 * c) * t) + noise(rng);
      // Together the tones peak at 11300, so only the noise could reach the clamp.
      pcm[i * channels + c] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
  }
  return pcm;
}

}  // namespace zelk::audio::testing
