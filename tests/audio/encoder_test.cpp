// The sound encoder: round trips through the decoder at each compression
// class, silence, the carried overlap and the decoded-byte accounting.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "codec/audio/audio_bits.h"
#include "codec/audio/audio_tables.h"
#include "codec/audio/dec_audio.h"
#include "codec/audio/enc_audio.h"
#include "tests/audio/codec_harness.h"

namespace zelk::audio {
namespace {

using testing::RoundTrip;
using testing::SnrDb;
using testing::TonesAndNoise;

// Bounds measured on one second of TonesAndNoise, with a margin of about
// 2 dB (under 1 dB where little is left); the byte ceilings are 20 percent
// above the measured sizes, so a model that stops compressing fails too.
// Levels of 10 and above drop most coefficients of bands 8 and up (the
// floor rises by 10 dB per level there), hence the low figures.
struct RoundTripCase {
  uint32_t rate, channels, compression;
  double minSnrDb;
  uint64_t maxCodedBytes;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, DecodedSoundKeepsItsSnr) {
  const RoundTripCase& c = GetParam();
  const std::vector<int16_t> pcm = TonesAndNoise(c.rate, c.channels, 1.0);
  const testing::RoundTripResult r = RoundTrip(pcm, c.rate, c.channels, c.compression);
  ASSERT_EQ(r.decoded.size(), pcm.size()) << "every input byte is announced exactly once";
  EXPECT_TRUE(r.framesWhole);
  const double snr = SnrDb(pcm, r.decoded);
  EXPECT_GE(snr, c.minSnrDb);
  EXPECT_LE(r.codedBytes, c.maxCodedBytes);
}

INSTANTIATE_TEST_SUITE_P(
    CompressionClasses, RoundTripTest,
    ::testing::ValuesIn(std::vector<RoundTripCase>{
        {22050, 1, 0, 23.5, 17800},
        {22050, 1, 4, 16.0, 11500},
        {22050, 1, 10, 4.5, 1900},
        {22050, 1, 20, 3.0, 1500},
        {22050, 1, 100, 24.0, 17600},
        {22050, 1, 104, 16.5, 11600},
        {22050, 1, 120, 2.5, 1500},
        {44100, 2, 0, 22.0, 44800},
        {44100, 2, 4, 15.5, 22900},
        {44100, 2, 10, 4.5, 3800},
        {44100, 2, 20, 3.0, 3100},
        {44100, 2, 100, 25.5, 60700},
        {44100, 2, 104, 23.0, 34100},
        {44100, 2, 120, 4.5, 2150},
        {8000, 2, 0, 22.0, 13200},
        {8000, 2, 4, 16.0, 9500},
        {8000, 2, 10, 4.5, 2800},
        {8000, 2, 20, 2.0, 2000},
        {8000, 2, 100, 26.5, 17300},
        {8000, 2, 104, 24.5, 13300},
        {8000, 2, 120, 4.5, 1600}}));

// Different tones left and right. In the first variant the channels share
// one interleaved transform whose upper half carries their difference; it
// must be thresholded at the frequencies heard, or the stereo image of a
// 44.1 kHz track is dropped and both channels decode to their mean (a side
// SNR near 0 dB). Bounds are about 2 dB under the measured figures.
TEST(StereoTest, ChannelsStayApart) {
  const struct {
    uint32_t rate, compression;
    double minSideSnrDb;
  } cases[] = {{44100, 0, 26.0}, {44100, 100, 33.0}, {44100, 104, 27.5}, {22050, 104, 27.0}, {8000, 104, 25.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, compression " << c.compression);
    const auto frames = static_cast<size_t>(c.rate);
    std::vector<int16_t> pcm(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
      const double t = 2 * std::numbers::pi * static_cast<double>(i) / c.rate;
      pcm[2 * i] = static_cast<int16_t>(6000 * std::sin(440 * t) + 1500 * std::sin(1900 * t));
      pcm[2 * i + 1] = static_cast<int16_t>(6000 * std::sin(660 * t) + 1500 * std::sin(2900 * t));
    }
    const testing::RoundTripResult r = RoundTrip(pcm, c.rate, 2, c.compression);
    ASSERT_EQ(r.decoded.size(), pcm.size());
    auto side = [](const std::vector<int16_t>& s) {
      std::vector<int16_t> d(s.size() / 2);
      for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<int16_t>((s[2 * i] - s[2 * i + 1]) / 2);
      return d;
    };
    EXPECT_GE(SnrDb(side(pcm), side(r.decoded)), c.minSideSnrDb);
  }
}


struct EncoderDeleter {
  void operator()(ZelkAudioEncoder* e) const { ZelkAudioEncoderClose(e); }
};
using EncoderPtr = std::unique_ptr<ZelkAudioEncoder, EncoderDeleter>;

// Silence codes as zero floats and runs of width-0 groups only, and decodes
// to silence.
TEST(EncodeFrameTest, SilenceCodesToEmptyGroups) {
  for (const uint32_t compression : {0u, 104u}) {
    const AudioCompression cc = CompressionFromValue(compression);
    EncoderPtr enc(ZelkAudioEncoderOpen(44100, 2, cc.variant == Variant::kDct));
    const AudioLayout& l = ZelkAudioEncoderGetLayout(enc.get());
    uint32_t capacity = 0;
    std::memset(ZelkAudioEncoderInput(enc.get(), &capacity), 0, l.frameBytes);
    const EncodedAudioFrame frame = ZelkAudioEncodeFrame(enc.get(), capacity, cc.level);
    ASSERT_EQ(frame.bytes % 4, 0u);
    AudioBitReader r(frame.data, frame.data + frame.bytes);
    if (l.variant == Variant::kDct) r.Read(2);
    for (uint32_t ch = 0; ch < l.codedChannels; ++ch) {
      EXPECT_EQ(r.Read(29), 0u);
      EXPECT_EQ(r.Read(29), 0u);
      for (uint32_t b = 0; b < l.bandCount; ++b) r.Read(8);
      uint32_t j = 2, runs = 0;
      while (j < l.frameLength) {
        ASSERT_EQ(r.ReadBit(), 1u) << "silence comes in runs of several groups";
        j += 8 * kRunGroups[r.Read(4)];
        ASSERT_EQ(r.Read(4), 0u) << "width";
        ++runs;
      }
      EXPECT_EQ(runs, (l.frameLength - 2 + 511) / 512) << "runs of 64 groups";
    }
    EXPECT_FALSE(r.spent());
    EXPECT_EQ(r.Position(), frame.data + frame.bytes) << "no more than one padded word";

    ZelkAudioDecoder* dec = ZelkAudioOpen(44100, 2, cc.variant);
    const AudioFrameOutput out = ZelkAudioDecodeFrame(dec, frame.data, frame.data + frame.bytes);
    EXPECT_EQ(std::vector<int16_t>(out.samples, out.samples + l.frameBytes / 2),
              std::vector<int16_t>(l.frameBytes / 2, 0));
    ZelkAudioClose(dec);
  }
}

// The first frame takes F fresh bytes; every later one starts with the last
// F / 16 bytes of the previous frame's input.
TEST(EncodeFrameTest, SecondFrameStartsWithCarriedBytes) {
  EncoderPtr enc(ZelkAudioEncoderOpen(22050, 1, true));
  const AudioLayout& l = ZelkAudioEncoderGetLayout(enc.get());
  uint32_t capacity = 0;
  uint8_t* base = ZelkAudioEncoderInput(enc.get(), &capacity);
  ASSERT_EQ(capacity, l.frameBytes);
  std::vector<uint8_t> first(l.frameBytes);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7 + 3);
  std::memcpy(base, first.data(), first.size());
  ZelkAudioEncodeFrame(enc.get(), capacity, 0);
  uint8_t* next = ZelkAudioEncoderInput(enc.get(), &capacity);
  EXPECT_EQ(next, base + l.frameBytes / 16);
  EXPECT_EQ(capacity, l.frameBytes - l.frameBytes / 16);
  EXPECT_EQ(std::memcmp(base, first.data() + l.frameBytes - l.frameBytes / 16, l.frameBytes / 16), 0);
}

// However the input ends, the frames announce exactly the bytes delivered:
// a full frame's worth at most each, the rest in later frames.
TEST(EncodeFrameTest, ShortFinalInputAnnouncesOnlyRealBytes) {
  const uint32_t f = 8192, delivered = f - f / 16;  // 44,100 Hz stereo
  const struct {
    uint32_t total;
    std::vector<uint32_t> announced;
  } cases[] = {
      {100, {100}},
      {f, {delivered, f / 16}},
      {f + 1000, {delivered, f / 16 + 1000}},
      {f + delivered - 4, {delivered, delivered, f / 16 - 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    EncoderPtr enc(ZelkAudioEncoderOpen(44100, 2, true));
    std::vector<uint32_t> announced;
    uint32_t left = c.total;
    do {
      uint32_t capacity = 0;
      uint8_t* space = ZelkAudioEncoderInput(enc.get(), &capacity);
      const uint32_t n = std::min(capacity, left);
      std::memset(space, 0x11, n);
      left -= n;
      announced.push_back(ZelkAudioEncodeFrame(enc.get(), n, 0).decodedBytes);
    } while (left > 0 || ZelkAudioEncoderPendingBytes(enc.get()) > 0);
    EXPECT_EQ(announced, c.announced);
  }
}

TEST(Float29Test, RoundTripsWithinHalfAMantissaStep) {
  const float values[] = {0.0f,        0.25f,      0.9999999f, 1.0f,      1.5f,     -3.75f,   2047.9999f,
                          4095.99999f, -65535.7f,  123456.78f, 8388607.0f, 1e-9f,   -0.3f,    4194303.9f};
  for (const float x : values) {
    uint8_t bytes[8] = {};
    AudioBitWriter w(bytes, sizeof bytes);
    WriteFloat29(w, x);
    w.Finish();
    const uint32_t exponent = Float29Bits(x) & 31u;
    EXPECT_LE(exponent, 23u) << x;
    AudioBitReader r(bytes, bytes + sizeof bytes);
    const float back = ReadFloat29(r);
    const double step = std::ldexp(1.0, std::max(0, static_cast<int>(exponent)) - 23);
    EXPECT_LE(std::abs(static_cast<double>(back) - x), step / 2 + 1e-12) << x;
  }
}

}  // namespace
}  // namespace zelk::audio
