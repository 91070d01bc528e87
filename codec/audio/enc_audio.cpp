#include "codec/audio/enc_audio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "codec/audio/audio_bits.h"
#include "codec/audio/audio_tables.h"
#include "codec/audio/fast_transform.h"
#include "platform/allocator.h"
#include "platform/memory_plan.h"

namespace zelk::audio {

namespace {

constexpr uint32_t kNoLevel = 0xFFFFFFFFu;
constexpr uint32_t kLargestLevel = 99;
constexpr uint32_t kLargestValue = 32767;

// Magnitude and phase of one coded channel's two previous analysis spectra.
struct SpectrumHistory {
  float* magnitude1;
  float* magnitude2;
  float* phase1;
  float* phase2;
};

}  // namespace

struct ZelkAudioEncoder {
  AudioLayout layout;
  float scale = 0;        // 1 / sqrt(N)
  double snrBase = 0;     // 12, or 12 x Ch for the first variant
  // First variant with two channels: the interleaved transform holds the
  // channels' sum at frequency f and their difference mirrored at R - f.
  bool mirroredStereo = false;
  uint32_t bandEdges[kMaxBands + 1] = {};  // E[j]; band 0 starts at coefficient 0
  float bandThreshold[kMaxBands] = {};     // dB
  uint32_t groupCount = 0;                 // 8-coefficient groups from coefficient 2
  bool first = true;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  uint32_t floorLevel = kNoLevel;  // level the floorPower table was built for

  int16_t* input = nullptr;             // F bytes
  uint8_t* output = nullptr;            // F x 3 / 2 bytes
  float* coefficientThreshold = nullptr;  // N, dB; +inf where the frequency is 0
  double* floorPower = nullptr;         // N: largest c^2 coded as 0 at floorLevel
  uint8_t* coefficientBand = nullptr;   // N: band of each coefficient
  float* historyStore = nullptr;        // C x 4 x N/2
  float* analysis = nullptr;            // N
  float* coding = nullptr;              // N
  float* work = nullptr;                // transform scratch
  float* power = nullptr;               // N/2
  float* phase = nullptr;               // N/2
  int32_t* values = nullptr;            // N quantised coefficients
  uint8_t* widths = nullptr;            // groupCount

  SpectrumHistory History(uint32_t channel) const {
    const size_t bins = layout.frameLength / 2;
    float* base = historyStore + size_t{channel} * 4 * bins;
    return {base, base + bins, base + 2 * bins, base + 3 * bins};
  }
};

namespace {

// Hearing threshold in dB at coefficient index k (f in kHz), taken at the
// frequency the listener hears. For a stereo track of the first variant the
// interleaved spectrum runs to R (= half): below R / 2 it holds the
// channels' sum, above it their difference mirrored, heard at R - hz.
// (Scaling hz by 1 / Ch instead would put the difference's threshold near
// R / 2 and drop the stereo image below about 10 kHz at 44.1 kHz.)
double HearingThreshold(const ZelkAudioEncoder& e, uint32_t k) {
  uint64_t hz = uint64_t{k} * e.layout.half / e.layout.frameLength;
  if (e.mirroredStereo) hz = std::min<uint64_t>(hz, e.layout.half - hz);
  const double f = static_cast<double>(hz) / 1000.0;
  if (f <= 0.0) return std::numeric_limits<double>::infinity();
  return 3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) + 0.001 * f * f * f * f;
}

void BuildFloorPower(ZelkAudioEncoder& e, uint32_t level) {
  const uint32_t n = e.layout.frameLength;
  for (uint32_t k = 0; k < n; ++k) {
    double db = e.coefficientThreshold[k];
    if (e.coefficientBand[k] >= 8) db += 10.0 * level;
    e.floorPower[k] = std::pow(10.0, db / 10.0);  // +inf stays +inf
  }
  e.floorLevel = level;
}

// Values of one channel as floats: up to N from `input` with the given
// stride, the last one repeated (or 0 when there is none) to fill N.
void TakeChannel(const int16_t* input, uint32_t stride, uint32_t available, uint32_t n, float* out) {
  const uint32_t count = std::min(available, n);
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<float>(input[size_t{i} * stride]);
  const float last = count > 0 ? out[count - 1] : 0.0f;
  std::fill(out + count, out + n, last);
}

// Per-band required signal-to-noise ratio in dB from the analysis spectrum
// `s` (packed real DFT, already scaled). Updates the channel's history.
void PsychoacousticModel(ZelkAudioEncoder& e, const float* s, SpectrumHistory h, uint32_t level,
                         double snr[kMaxBands]) {
  const uint32_t bins = e.layout.frameLength / 2;
  const uint32_t bands = e.layout.bandCount;
  float* power = e.power;
  float* phase = e.phase;
  power[0] = 1.0f;
  phase[0] = 0.0f;
  for (uint32_t k = 1; k < bins; ++k) {
    const float re = s[2 * k], im = s[2 * k + 1];
    const float p = re * re + im * im;
    if (p <= 0.0005f) {
      power[k] = 0.0005f;
      phase[k] = 0.0f;
    } else {
      power[k] = p;
      phase[k] = std::atan2(-im, re);
    }
  }

  double energy[kMaxBands], tonal[kMaxBands];
  for (uint32_t j = 0; j < bands; ++j) {
    const uint32_t from = e.bandEdges[j], to = e.bandEdges[j + 1];
    double en = 0, sumM = 0, sumWeighted = 0;
    for (uint32_t k = from; k < to; ++k) {
      en += power[k];
      const float m = std::sqrt(power[k]);
      const float predicted = 2.0f * h.magnitude1[k] - h.magnitude2[k];
      const float denominator = m + std::abs(predicted);
      float u = 0.5f;
      if (denominator >= 2.5f) {
        const float dPhase = 2.0f * h.phase1[k] - h.phase2[k] - phase[k];
        const float dMag = predicted - m;
        u = std::sqrt(dPhase * dPhase + dMag * dMag) / denominator;
        if (u > 0.5f || u < 0.05f) u = 0.5f;
      }
      sumM += m;
      sumWeighted += m * (-0.43 * std::log(static_cast<double>(u)) - 0.29);
      h.magnitude2[k] = h.magnitude1[k];
      h.magnitude1[k] = m;
      h.phase2[k] = h.phase1[k];
      h.phase1[k] = phase[k];
    }
    const uint32_t count = to - from;
    const double tonality = (count == 0 || sumM < 2.5 * count) ? 0.0 : sumWeighted / sumM;
    energy[j] = en;
    tonal[j] = tonality * en;
  }

  for (uint32_t j = 0; j < bands; ++j) {
    double spreadEnergy = 0, spreadTonal = 0;
    for (uint32_t i = 0; i < bands; ++i) {
      const int d = static_cast<int>(j) - static_cast<int>(i);
      if (d < kSpreadLow || d > kSpreadHigh) continue;
      const double weight = kSpreading[d - kSpreadLow];
      spreadEnergy += energy[i] * weight;
      spreadTonal += tonal[i] * weight;
    }
    double t = 0.0;
    if (spreadEnergy > 0.0005) t = std::clamp(spreadTonal / spreadEnergy, 0.0, 1.0);
    const double required = e.snrBase * (j < 8 ? 2.0 : 1.0) + t * (j + 15.0) + (1.0 - t) * 6.0 - 2.0 * level;
    snr[j] = required < 0.0 ? 0.0 : required;
  }
}

// Noise of quantising c[from, to) with step q.
double QuantisationNoise(const float* c, uint32_t from, uint32_t to, float q) {
  double noise = 0;
  for (uint32_t k = from; k < to; ++k) {
    const float a = std::abs(c[k]);
    const float r = std::min(std::floor(a / q + 0.5f), static_cast<float>(kLargestValue));
    const float diff = q * r - a;
    noise += static_cast<double>(diff) * diff;
  }
  return noise;
}

// The coarsest quantiser number whose noise stays within the allowed level,
// found by bisection.
uint32_t ChooseQuantiser(const float* c, uint32_t from, uint32_t to, double snrDb) {
  const float* table = QuantiserTable();
  double energy = 0;
  float peak = 0;
  for (uint32_t k = from; k < to; ++k) {
    energy += static_cast<double>(c[k]) * c[k];
    peak = std::max(peak, std::abs(c[k]));
  }
  const double allowed = energy / std::pow(10.0, snrDb / 10.0) * (1.0 + 1e-7);
  uint32_t h = 0;
  for (uint32_t i = kLargestQuantiser - 1; i > 0; --i) {
    if (peak >= table[i]) {
      h = i;
      break;
    }
  }
  uint32_t hi = h + 2, lo = 0, chosen = 0;
  double largestAccepted = 0;
  uint32_t q = (hi + lo) / 2;
  for (;;) {
    const double noise = QuantisationNoise(c, from, to, table[q]);
    if (noise <= allowed) {
      lo = q;
      if (noise >= largestAccepted) {
        chosen = q;
        largestAccepted = noise;
      }
    } else {
      hi = q;
    }
    const uint32_t next = (hi + lo) / 2;
    if (next == q) break;
    q = next;
  }
  return chosen;
}

void WriteCoefficients(ZelkAudioEncoder& e, AudioBitWriter& w) {
  const uint32_t n = e.layout.frameLength;
  const int32_t* v = e.values;
  const uint32_t groups = e.groupCount;
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t from = 2 + 8 * g, to = std::min(from + 8, n);
    uint32_t largest = 0;
    for (uint32_t k = from; k < to; ++k) largest = std::max(largest, static_cast<uint32_t>(std::abs(v[k])));
    e.widths[g] = static_cast<uint8_t>(std::bit_width(largest));
  }
  uint32_t g = 0;
  while (g < groups) {
    const uint32_t width = e.widths[g];
    uint32_t same = 1;  // groups from g with this width
    while (g + same < groups && e.widths[g + same] == width && same < 64) ++same;
    const uint32_t remaining = groups - g;
    // Longest run table entry whose groups (as far as they exist) all share
    // the width; a run may reach past the last group, the reader stops at N.
    int entry = -1;
    for (int i = 0; i < 16; ++i) {
      if (std::min(kRunGroups[i], remaining) > same) break;
      entry = i;
    }
    uint32_t runGroups = 1;
    if (entry < 0) {
      w.Write(0, 1);
    } else {
      w.Write(1, 1);
      w.Write(static_cast<uint32_t>(entry), 4);
      runGroups = kRunGroups[entry];
    }
    w.Write(width, 4);
    if (width != 0) {
      const uint32_t from = 2 + 8 * g;
      const uint32_t to = std::min<uint32_t>(2 + 8 * std::min(g + runGroups, groups), n);
      for (uint32_t k = from; k < to; ++k) {
        const int32_t value = v[k];
        w.Write(static_cast<uint32_t>(std::abs(value)), width);
        if (value != 0) w.Write(value < 0 ? 1u : 0u, 1);
      }
    }
    g += std::min(runGroups, remaining);
  }
}

void CodeChannel(ZelkAudioEncoder& e, AudioBitWriter& w, uint32_t channel, uint32_t available, uint32_t level) {
  const AudioLayout& l = e.layout;
  const uint32_t n = l.frameLength;
  const uint32_t stride = l.codedChannels;
  const uint32_t bands = l.bandCount;
  const int16_t* input = e.input + channel;

  // Analysis copy: faded in and out over N/32 values each, so the analysis
  // spectrum is not smeared by the frame's edges.
  float* a = e.analysis;
  TakeChannel(input, stride, available, n, a);
  const uint32_t fade = n / 32;
  for (uint32_t i = 0; i < fade; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(fade);
    a[i] *= t * t * (3.0f - 2.0f * t);
    const float t2 = static_cast<float>(fade - i) / static_cast<float>(fade);
    a[n - fade + i] *= t2 * t2 * (3.0f - 2.0f * t2);
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (std::abs(a[i]) < 0.001f) a[i] = 0.0f;
  }
  ForwardRealDft(a, a, n, e.work);
  for (uint32_t i = 0; i < n; ++i) a[i] *= e.scale;
  a[0] = 1.0f;
  a[1] = 0.0f;
  double snr[kMaxBands];
  PsychoacousticModel(e, a, e.History(channel), level, snr);

  float* c = e.coding;
  TakeChannel(input, stride, available, n, c);
  if (l.variant == Variant::kDct) {
    ForwardDct(c, c, n, e.work);
    c[0] *= 0.5f;
  } else {
    ForwardRealDft(c, c, n, e.work);
  }
  for (uint32_t i = 0; i < n; ++i) c[i] *= e.scale;

  uint32_t quantiser[kMaxBands];
  for (uint32_t j = 0; j < bands; ++j) {
    quantiser[j] = ChooseQuantiser(c, 2 * e.bandEdges[j], 2 * e.bandEdges[j + 1], snr[j]);
    // Threshold floor: no finer steps than the hearing threshold (plus the
    // level) calls for; 0.664 dB per quantiser step.
    const double floorDb = level + static_cast<double>(e.bandThreshold[j]);
    if (quantiser[j] < 255 && 0.664 * quantiser[j] < floorDb) {
      const long raised = std::lround((floorDb + 0.3319) * 1.5060241);
      quantiser[j] = static_cast<uint32_t>(std::min(raised, 255L));
    }
  }

  WriteFloat29(w, c[0]);
  WriteFloat29(w, c[1]);
  for (uint32_t j = 0; j < bands; ++j) w.Write(quantiser[j], 8);

  const float* table = QuantiserTable();
  int32_t* v = e.values;
  for (uint32_t k = 2; k < n; ++k) {
    const double square = static_cast<double>(c[k]) * c[k];
    if (square <= e.floorPower[k]) {
      v[k] = 0;
      continue;
    }
    const float q = table[std::min(quantiser[e.coefficientBand[k]], kLargestQuantiser)];
    const float r = std::min(std::floor(std::abs(c[k]) / q + 0.5f), static_cast<float>(kLargestValue));
    const auto magnitude = static_cast<int32_t>(r);
    v[k] = c[k] < 0.0f ? -magnitude : magnitude;
  }
  WriteCoefficients(e, w);
}

}  // namespace

AudioCompression CompressionFromValue(uint32_t value) {
  AudioCompression result;
  if (value < 100) {
    result.variant = Variant::kDct;
    result.level = value;
  } else {
    result.variant = Variant::kRealDft;
    result.level = value % 100;
  }
  return result;
}

uint32_t SoundFormatWord(uint32_t sampleRate, uint32_t channels, uint32_t bitsPerSample, Variant variant) {
  uint32_t format = sampleRate & kFormatRateMask;
  format |= variant == Variant::kDct ? kFormatDct : kFormatRealDft;
  if (channels == 2) format |= kFormatStereo;
  if (bitsPerSample == 16) format |= kFormat16Bit;
  return format;
}

ZelkAudioEncoder* ZelkAudioEncoderOpen(uint32_t sampleRate, uint32_t channels, bool secondVariant) {
  AudioLayout layout;
  if (!MakeAudioLayout(sampleRate, channels, secondVariant ? Variant::kDct : Variant::kRealDft, &layout)) {
    return nullptr;
  }
  const uint32_t n = layout.frameLength;
  const uint32_t bins = n / 2;
  const uint32_t groups = (n - 2 + 7) / 8;
  mem::MemoryPlan plan;
  const size_t inputAt = plan.Add(layout.frameBytes);
  const size_t outputAt = plan.Add(layout.frameBytes * 3 / 2);
  const size_t thresholdAt = plan.Add(n * sizeof(float));
  const size_t floorAt = plan.Add(n * sizeof(double));
  const size_t bandAt = plan.Add(n);
  const size_t historyAt = plan.Add(size_t{layout.codedChannels} * 4 * bins * sizeof(float));
  const size_t analysisAt = plan.Add(n * sizeof(float));
  const size_t codingAt = plan.Add(n * sizeof(float));
  const size_t workAt = plan.Add(TransformWorkFloats(n) * sizeof(float));
  const size_t powerAt = plan.Add(bins * sizeof(float));
  const size_t phaseAt = plan.Add(bins * sizeof(float));
  const size_t valuesAt = plan.Add(n * sizeof(int32_t));
  const size_t widthsAt = plan.Add(groups);
  void* block = mem::AllocateZeroed(plan.AllocationSize(sizeof(ZelkAudioEncoder)));
  if (block == nullptr) return nullptr;
  auto* e = new (block) ZelkAudioEncoder;
  auto piece = [block](size_t at) { return mem::MemoryPlan::Piece(block, sizeof(ZelkAudioEncoder), at); };
  e->input = reinterpret_cast<int16_t*>(piece(inputAt));
  e->output = piece(outputAt);
  e->coefficientThreshold = reinterpret_cast<float*>(piece(thresholdAt));
  e->floorPower = reinterpret_cast<double*>(piece(floorAt));
  e->coefficientBand = piece(bandAt);
  e->historyStore = reinterpret_cast<float*>(piece(historyAt));
  e->analysis = reinterpret_cast<float*>(piece(analysisAt));
  e->coding = reinterpret_cast<float*>(piece(codingAt));
  e->work = reinterpret_cast<float*>(piece(workAt));
  e->power = reinterpret_cast<float*>(piece(powerAt));
  e->phase = reinterpret_cast<float*>(piece(phaseAt));
  e->values = reinterpret_cast<int32_t*>(piece(valuesAt));
  e->widths = piece(widthsAt);

  e->layout = layout;
  e->groupCount = groups;
  e->scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(n)));
  const bool realDft = layout.variant == Variant::kRealDft;
  e->snrBase = realDft ? 12.0 * channels : 12.0;
  e->mirroredStereo = realDft && channels == 2;
  EncoderBandEdges(layout, e->bandEdges);
  for (uint32_t k = 0; k < n; ++k) {
    e->coefficientThreshold[k] = static_cast<float>(HearingThreshold(*e, k));
  }
  uint32_t band = 0;
  for (uint32_t k = 0; k < n; ++k) {
    while (band + 1 < layout.bandCount && k >= 2 * e->bandEdges[band + 1]) ++band;
    e->coefficientBand[k] = static_cast<uint8_t>(band);
  }
  for (uint32_t j = 0; j < layout.bandCount; ++j) {
    float lowest = 1000.0f;
    for (uint32_t k = 2 * e->bandEdges[j]; k < 2 * e->bandEdges[j + 1]; ++k) {
      lowest = std::min(lowest, e->coefficientThreshold[k]);
    }
    e->bandThreshold[j] = lowest;
  }
  QuantiserTable();
  return e;
}

void ZelkAudioEncoderClose(ZelkAudioEncoder* encoder) {
  if (encoder == nullptr) return;
  encoder->~ZelkAudioEncoder();
  mem::Free(encoder);
}

const AudioLayout& ZelkAudioEncoderGetLayout(const ZelkAudioEncoder* encoder) { return encoder->layout; }

uint8_t* ZelkAudioEncoderInput(ZelkAudioEncoder* encoder, uint32_t* capacity) {
  const AudioLayout& l = encoder->layout;
  auto* bytes = reinterpret_cast<uint8_t*>(encoder->input);
  if (encoder->first) {
    *capacity = l.frameBytes;
    return bytes;
  }
  *capacity = l.DeliveredBytes();
  return bytes + l.OverlapBytes();
}

uint64_t ZelkAudioEncoderPendingBytes(const ZelkAudioEncoder* encoder) {
  return encoder->bytesIn - encoder->bytesOut;
}

uint32_t ZelkAudioEncoderMaxFrameBytes(const ZelkAudioEncoder* encoder) {
  return encoder->layout.frameBytes * 3 / 2;
}

EncodedAudioFrame ZelkAudioEncodeFrame(ZelkAudioEncoder* encoder, uint32_t newBytes, uint32_t level) {
  ZelkAudioEncoder& e = *encoder;
  const AudioLayout& l = e.layout;
  level = std::min(level, kLargestLevel);
  if (e.floorLevel != level) BuildFloorPower(e, level);

  uint32_t capacity = 0;
  uint8_t* space = ZelkAudioEncoderInput(&e, &capacity);
  newBytes = std::min(newBytes, capacity);
  std::memset(space + newBytes, 0, capacity - newBytes);  // missing input is silence
  e.bytesIn += newBytes;
  uint32_t available = newBytes;
  if (e.first) {
    e.first = false;
  } else {
    available += l.OverlapBytes();
  }
  const uint32_t perChannel = (available / 2) / l.codedChannels;

  AudioBitWriter w(e.output, ZelkAudioEncoderMaxFrameBytes(&e));
  if (l.variant == Variant::kDct) w.Write(0, 2);
  for (uint32_t ch = 0; ch < l.codedChannels; ++ch) CodeChannel(e, w, ch, perChannel, level);

  EncodedAudioFrame frame;
  frame.data = e.output;
  frame.bytes = w.Finish();

  // Carry the overlap: the next frame starts with this frame's last F / 16 bytes.
  auto* bytes = reinterpret_cast<uint8_t*>(e.input);
  std::memmove(bytes, bytes + (l.frameBytes - l.OverlapBytes()), l.OverlapBytes());

  const uint64_t pending = e.bytesIn - e.bytesOut;
  frame.decodedBytes = static_cast<uint32_t>(std::min<uint64_t>(l.DeliveredBytes(), pending));
  e.bytesOut += frame.decodedBytes;
  return frame;
}

}  // namespace zelk::audio
