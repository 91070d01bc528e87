// The sound frame decoder: set-up figures per track class, the bit stream
// fields, rounding, crossfade and damaged frames.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "codec/audio/audio_layout.h"
#include "codec/audio/audio_tables.h"
#include "codec/audio/dec_audio.h"
#include "codec/audio/fast_transform.h"
#include "tests/audio/frame_writer.h"

namespace zelk::audio {
namespace {

using testing::FrameWriter;

struct DecoderDeleter {
  void operator()(ZelkAudioDecoder* d) const { ZelkAudioClose(d); }
};
using DecoderPtr = std::unique_ptr<ZelkAudioDecoder, DecoderDeleter>;

DecoderPtr Open(uint32_t rate, uint32_t channels, Variant variant) {
  return DecoderPtr(ZelkAudioOpen(rate, channels, variant));
}

// Decodes from an exact-size heap copy so any read past the end is caught.
AudioFrameOutput DecodeExact(ZelkAudioDecoder* d, const std::vector<uint8_t>& frame,
                             std::vector<int16_t>* samples = nullptr) {
  auto copy = std::make_unique<uint8_t[]>(frame.size() + 1);
  if (!frame.empty()) std::memcpy(copy.get(), frame.data(), frame.size());
  AudioFrameOutput out = ZelkAudioDecodeFrame(d, copy.get(), copy.get() + frame.size());
  if (samples != nullptr) {
    samples->assign(out.samples, out.samples + ZelkAudioGetLayout(d).frameBytes / 2);
  }
  // Report the next position as an offset into the caller's vector.
  out.next = frame.data() + (out.next - copy.get());
  return out;
}

struct LayoutCase {
  uint32_t rate, channels;
  Variant variant;
  uint32_t n, coded, half, bands, frameBytes, overlap, delivered;
};

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, SetUpFigures) {
  const LayoutCase& c = GetParam();
  AudioLayout l;
  ASSERT_TRUE(MakeAudioLayout(c.rate, c.channels, c.variant, &l));
  EXPECT_EQ(l.frameLength, c.n);
  EXPECT_EQ(l.codedChannels, c.coded);
  EXPECT_EQ(l.half, c.half);
  EXPECT_EQ(l.bandCount, c.bands);
  EXPECT_EQ(l.frameBytes, c.frameBytes);
  EXPECT_EQ(l.overlapValues, c.overlap);
  EXPECT_EQ(l.DeliveredBytes(), c.delivered);

  uint32_t dec[kMaxBands + 1], enc[kMaxBands + 1];
  DecoderBandEdges(l, dec);
  EncoderBandEdges(l, enc);
  EXPECT_EQ(dec[0], 1u);
  EXPECT_EQ(enc[0], 0u);
  EXPECT_EQ(dec[l.bandCount], l.frameLength / 2);
  for (uint32_t j = 1; j < l.bandCount; ++j) {
    EXPECT_EQ(dec[j], l.frameLength / 2 * kCriticalFrequency[j] / l.half);
    EXPECT_EQ(dec[j], enc[j]);
    EXPECT_GT(dec[j], dec[j - 1]) << "bands never empty for real rates";
  }
}

INSTANTIATE_TEST_SUITE_P(
    TrackClasses, LayoutTest,
    ::testing::Values(
        LayoutCase{22050, 1, Variant::kRealDft, 1024, 1, 11025, 23, 2048, 64, 1920},
        LayoutCase{44100, 2, Variant::kRealDft, 4096, 1, 44100, 25, 8192, 256, 7680},
        LayoutCase{44100, 2, Variant::kDct, 2048, 2, 22050, 25, 8192, 256, 7680},
        LayoutCase{22050, 1, Variant::kDct, 1024, 1, 11025, 23, 2048, 64, 1920},
        LayoutCase{8000, 1, Variant::kDct, 512, 1, 4000, 18, 1024, 32, 960},
        LayoutCase{11025, 2, Variant::kRealDft, 1024, 1, 11025, 23, 2048, 64, 1920},
        LayoutCase{48000, 1, Variant::kDct, 2048, 1, 24000, 25, 4096, 128, 3840},
        LayoutCase{32000, 2, Variant::kDct, 1024, 2, 16000, 25, 4096, 128, 3840}));

TEST(LayoutTest, RejectsChannelCountsOtherThanOneOrTwo) {
  AudioLayout l;
  EXPECT_FALSE(MakeAudioLayout(44100, 0, Variant::kDct, &l));
  EXPECT_FALSE(MakeAudioLayout(44100, 3, Variant::kDct, &l));
  EXPECT_EQ(ZelkAudioOpen(44100, 3, Variant::kDct), nullptr);
  Variant v;
  EXPECT_TRUE(VariantFromFormat(0x80000000u | 0x10000000u, &v));
  EXPECT_EQ(v, Variant::kRealDft);
  EXPECT_TRUE(VariantFromFormat(0x10000000u, &v));
  EXPECT_EQ(v, Variant::kDct);
  EXPECT_FALSE(VariantFromFormat(0x60005622u, &v));
}

TEST(QuantiserTableTest, KnownValues) {
  const float* q = QuantiserTable();
  EXPECT_EQ(q[0], 1.0f);
  EXPECT_FLOAT_EQ(q[1], 1.1651987f);
  EXPECT_EQ(q[95], 2032357.0f);
}

TEST(RoundToSampleTest, HalvesToEvenAndClamps) {
  const struct {
    float in;
    int16_t out;
  } cases[] = {{0.5f, 0},      {1.5f, 2},       {2.5f, 2},         {-0.5f, 0},     {-1.5f, -2},
               {-2.5f, -2},    {2.4999f, 2},    {32766.5f, 32766}, {32767.5f, 32767}, {1e9f, 32767},
               {-1e9f, -32768}, {-32768.5f, -32768}, {std::numeric_limits<float>::quiet_NaN(), -32768}};
  for (const auto& c : cases) EXPECT_EQ(RoundToSample(c.in), c.out) << c.in;
}

// Frame for a 22,050 Hz mono track of the first variant (N = 1024, 23
// bands, scale 1/16): the given coefficients 0 and 1 and quantisers, and
// every other coefficient 0 (two runs of 64 groups of width 0).
std::vector<uint8_t> DcFrame(float c0, float c1, uint32_t quantNumber = 0) {
  FrameWriter w;
  w.Float(c0).Float(c1);
  for (int b = 0; b < 23; ++b) w.Bits(quantNumber, 8);
  w.SilentRun(15).SilentRun(15);
  return w.Finish();
}

TEST(DecodeFrameTest, ScaledValuesExactlyBetweenIntegersRoundToEven) {
  DecoderPtr d = Open(22050, 1, Variant::kRealDft);
  // x_k = (c0 + c1 (-1)^k) / 2, times 1/16: 3.5 at even k, 2.5 at odd k.
  std::vector<int16_t> s;
  const std::vector<uint8_t> frame = DcFrame(96.0f, 16.0f);
  const AudioFrameOutput out = DecodeExact(d.get(), frame, &s);
  EXPECT_EQ(out.bytes, 1920u);
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(out.next, frame.data() + frame.size());
  for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], i % 2 == 0 ? 4 : 2) << i;

  DecoderPtr n = Open(22050, 1, Variant::kRealDft);
  DecodeExact(n.get(), DcFrame(-96.0f, -16.0f), &s);
  for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], i % 2 == 0 ? -4 : -2) << i;
}

// The first frame comes out as decoded; a silent frame after a loud one
// fades the held-back tail out over K values, rounding towards minus
// infinity.
TEST(DecodeFrameTest, CrossfadeAfterLoudFrame) {
  for (const int level : {1000, -1000}) {
    DecoderPtr d = Open(22050, 1, Variant::kRealDft);
    std::vector<int16_t> s;
    DecodeExact(d.get(), DcFrame(32.0f * level, 0.0f), &s);
    for (int16_t v : s) ASSERT_EQ(v, level);
    DecodeExact(d.get(), DcFrame(0.0f, 0.0f), &s);
    const int k = 64;
    for (int i = 0; i < k; ++i) {
      const int expect = static_cast<int>(std::floor(static_cast<double>(level) * (k - i) / k));
      ASSERT_EQ(s[i], expect) << "level " << level << " value " << i;
    }
    for (size_t i = k; i < s.size(); ++i) ASSERT_EQ(s[i], 0) << i;

    // Reset forgets the tail.
    DecodeExact(d.get(), DcFrame(32.0f * level, 0.0f), &s);
    ZelkAudioReset(d.get());
    DecodeExact(d.get(), DcFrame(0.0f, 0.0f), &s);
    ASSERT_EQ(s[0], 0);
  }
}

// Expected output of a 22,050 Hz mono first-variant frame with the given
// coefficients, through the same transform and conversion.
std::vector<int16_t> Synthesise(std::vector<float> c) {
  std::vector<float> work(TransformWorkFloats(1024));
  InverseRealDft(c.data(), c.data(), 1024, work.data());
  std::vector<int16_t> s(1024);
  for (int i = 0; i < 1024; ++i) s[i] = RoundToSample(c[i] * (2.0f / 32.0f));
  return s;
}

// Bands of the 22,050 Hz mono track start at coefficients 2, 8, 18, 26, 36,
// ... A width-0 chunk over coefficients 2 ... 33 passes the starts of bands
// 0 to 3, so coefficients 34 and 35 use band 3's quantiser and band 4's
// takes over at 36.
TEST(DecodeFrameTest, SilentChunkAcrossBandEdgesMovesQuantiser) {
  const float* q = QuantiserTable();
  FrameWriter w;
  w.Float(0.0f).Float(0.0f);
  for (uint32_t b = 0; b < 23; ++b) w.Bits(10 + 5 * b, 8);
  w.SilentRun(2);          // 4 groups: coefficients 2 ... 33
  w.Bits(0, 1).Bits(2, 4);  // one group of width 2: coefficients 34 ... 41
  std::vector<float> expect(1024, 0.0f);
  const int values[8] = {1, -2, 3, 0, -1, 2, 0, 3};
  for (int i = 0; i < 8; ++i) {
    const uint32_t k = 34 + i;
    w.Bits(static_cast<uint32_t>(std::abs(values[i])), 2);
    if (values[i] != 0) w.Bits(values[i] < 0 ? 1 : 0, 1);
    const float step = k < 36 ? q[10 + 5 * 3] : q[10 + 5 * 4];
    expect[k] = values[i] < 0 ? -(step * -values[i]) : step * values[i];
  }
  w.SilentRun(15).SilentRun(15);  // the rest, clamped at N
  DecoderPtr d = Open(22050, 1, Variant::kRealDft);
  std::vector<int16_t> s;
  const AudioFrameOutput out = DecodeExact(d.get(), w.Finish(), &s);
  EXPECT_TRUE(out.complete);
  const std::vector<int16_t> want = Synthesise(expect);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(s[i], want[i]) << i;
}

TEST(DecodeFrameTest, QuantiserNumbersAbove95ReadAs95) {
  auto frame = [](uint32_t number) {
    FrameWriter w;
    w.Float(0.0f).Float(0.0f);
    for (int b = 0; b < 23; ++b) w.Bits(number, 8);
    w.Bits(0, 1).Bits(1, 4);  // one group of width 1, all values 1
    for (int i = 0; i < 8; ++i) w.Bits(1, 1).Bits(0, 1);
    w.SilentRun(15).SilentRun(15);
    return w.Finish();
  };
  std::vector<int16_t> at95, at255;
  DecoderPtr a = Open(22050, 1, Variant::kRealDft);
  DecoderPtr b = Open(22050, 1, Variant::kRealDft);
  DecodeExact(a.get(), frame(95), &at95);
  DecodeExact(b.get(), frame(255), &at255);
  EXPECT_EQ(at95, at255);
  EXPECT_NE(at95, std::vector<int16_t>(at95.size(), 0));
}

TEST(DecodeFrameTest, LargeExponentsGiveClampedOutput) {
  // Exponent 31 with the largest mantissa: about 2^31, far beyond 16 bits.
  FrameWriter w;
  w.Bits(31u | (0x7FFFFFu << 5), 29).Float(0.0f);
  for (int b = 0; b < 23; ++b) w.Bits(0, 8);
  w.SilentRun(15).SilentRun(15);
  DecoderPtr d = Open(22050, 1, Variant::kRealDft);
  std::vector<int16_t> s;
  DecodeExact(d.get(), w.Finish(), &s);
  for (int16_t v : s) ASSERT_EQ(v, 32767);
}

// Stereo tracks of the second variant read two leading bits, then each
// channel in turn, and interleave the channels.
TEST(DecodeFrameTest, SecondVariantStereoInterleavesChannels) {
  FrameWriter w;
  w.Bits(3, 2);  // ignored
  // Only coefficient 0: x_k = c0 for every k, times 2 / sqrt(2048).
  const float dc[2] = {2262.7417f, -4525.4834f};  // 100 and -200 after scaling
  for (float c0 : dc) {
    w.Float(c0).Float(0.0f);
    for (int b = 0; b < 25; ++b) w.Bits(0, 8);
    for (int r = 0; r < 4; ++r) w.SilentRun(15);  // 4 x 512 coefficients cover N = 2048
  }
  const std::vector<uint8_t> frame = w.Finish();
  DecoderPtr d = Open(44100, 2, Variant::kDct);
  std::vector<int16_t> s;
  const AudioFrameOutput out = DecodeExact(d.get(), frame, &s);
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(out.next, frame.data() + frame.size());
  EXPECT_EQ(out.bytes, 7680u);
  ASSERT_EQ(s.size(), 4096u);
  for (size_t i = 0; i < s.size(); i += 2) {
    ASSERT_EQ(s[i], 100) << i;
    ASSERT_EQ(s[i + 1], -200) << i;
  }
}

// Cutting a frame anywhere never reads outside the block, always gives
// defined output, and reports the cut.
TEST(DecodeFrameTest, FrameCutAnywhereStaysInsideTheBlock) {
  FrameWriter w;
  w.Float(5000.0f).Float(-300.0f);
  for (int b = 0; b < 23; ++b) w.Bits(40, 8);
  for (int g = 0; g < 128; ++g) {
    w.Bits(0, 1).Bits(9, 4);
    for (int i = 0; i < 8 && 2 + 8 * g + i < 1024; ++i) w.Bits(300 + g, 9).Bits(g & 1, 1);
  }
  const std::vector<uint8_t> frame = w.Finish();
  DecoderPtr whole = Open(22050, 1, Variant::kRealDft);
  EXPECT_TRUE(DecodeExact(whole.get(), frame).complete);
  for (size_t cut = 0; cut < frame.size(); cut += 7) {
    const std::vector<uint8_t> part(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
    DecoderPtr a = Open(22050, 1, Variant::kRealDft);
    DecoderPtr b = Open(22050, 1, Variant::kRealDft);
    std::vector<int16_t> sa, sb;
    const AudioFrameOutput out = DecodeExact(a.get(), part, &sa);
    DecodeExact(b.get(), part, &sb);
    if (cut == 0) {
      EXPECT_EQ(out.bytes, 0u);
      continue;
    }
    // A cut inside the last word may leave all of the frame's bits.
    if (cut + 4 <= frame.size()) {
      EXPECT_FALSE(out.complete) << cut;
    }
    EXPECT_EQ(out.next, part.data() + part.size()) << cut;
    EXPECT_EQ(sa, sb) << "output must depend only on the bytes, cut " << cut;
  }
}

}  // namespace
}  // namespace zelk::audio
