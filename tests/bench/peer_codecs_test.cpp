// Each peer codec through the same driver interface the comparison uses:
// a small clip whose size is not a whole number of macroblocks (so padding
// and picture offsets are exercised) must come back complete, at the right
// size, near the target rate and close to the source.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "bench/peers/peer_codec.h"
#include "bench/peers/psnr.h"

namespace zelk::bench {
namespace {

struct CodecCase {
  const char* codec;
  int threads;
};

class PeerCodecTest : public testing::TestWithParam<CodecCase> {};

// A soft diagonal gradient moving two pixels right each frame, with a
// block of hard edges, in colour.
Frame420 MakeFrame(const ClipFormat& format, int index) {
  Frame420 frame;
  frame.Allocate(format);
  for (int y = 0; y < format.height; ++y) {
    for (int x = 0; x < format.width; ++x) {
      int v = 40 + ((x + y - 2 * index) * 3) % 160;
      if (x > 20 && x < 40 && y > 10 && y < 30) v = ((x / 4 + y / 4) % 2) ? 220 : 30;
      frame.Plane(0)[y * format.width + x] = static_cast<uint8_t>(v);
    }
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < format.ChromaHeight(); ++y) {
      for (int x = 0; x < format.ChromaWidth(); ++x) {
        frame.Plane(p)[y * format.ChromaWidth() + x] = static_cast<uint8_t>(p == 1 ? 100 + x : 150 - y);
      }
    }
  }
  return frame;
}

TEST_P(PeerCodecTest, EncodesAndDecodesWholeClipNearTargetRate) {
  const CodecCase c = GetParam();
  const PeerCodec* codec = FindPeerCodec(c.codec);
  ASSERT_NE(codec, nullptr);
  const ClipFormat format{100, 58, 30, 1};
  constexpr int kFrames = 15;
  constexpr int kKbps = 800;

  EncoderSettings settings;
  settings.format = format;
  settings.kbps = kKbps;
  settings.threads = c.threads;
  if (codec->wantsCalibration) {
    for (int i = 0; i < kFrames; i += 3) settings.calibrationFrames.push_back(MakeFrame(format, i));
  }
  std::string error;
  std::unique_ptr<PeerEncoder> encoder = codec->createEncoder(settings, error);
  ASSERT_NE(encoder, nullptr) << error;
  PacketClip clip;
  std::vector<Frame420> sources;
  for (int i = 0; i < kFrames; ++i) {
    sources.push_back(MakeFrame(format, i));
    ASSERT_TRUE(encoder->Encode(&sources.back(), clip.packets)) << encoder->error;
  }
  ASSERT_TRUE(encoder->Encode(nullptr, clip.packets)) << encoder->error;

  std::unique_ptr<PeerDecoder> decoder = codec->createDecoder(format, c.threads, error);
  ASSERT_NE(decoder, nullptr) << error;
  PsnrMeter meter;
  int frames = 0;
  for (const EncodedPacket& packet : clip.packets) {
    FrameView picture;
    bool gotFrame = false;
    ASSERT_TRUE(decoder->Decode(packet, picture, gotFrame)) << decoder->error;
    if (!gotFrame) continue;
    ASSERT_LT(frames, kFrames);
    EXPECT_EQ(picture.plane[0].width, 100);
    EXPECT_EQ(picture.plane[0].height, 58);
    EXPECT_EQ(picture.plane[1].width, 50);
    EXPECT_EQ(picture.plane[2].height, 29);
    meter.Add(sources[static_cast<size_t>(frames)].View(), picture);
    ++frames;
  }
  EXPECT_EQ(frames, kFrames);
  EXPECT_GT(meter.PlanePsnr(0), 40.0);
  EXPECT_GT(meter.PlanePsnr(1), 40.0);
  EXPECT_GT(meter.PlanePsnr(2), 40.0);
  const double kbps = clip.TotalBytes() * 8.0 / (kFrames / 30.0) / 1000.0;
  EXPECT_LT(kbps, kKbps * 2.0) << "far above the target rate";
  EXPECT_TRUE(clip.packets.front().flags & (kPacketKey | kPacketSetup));
}

INSTANTIATE_TEST_SUITE_P(Codecs, PeerCodecTest,
                         testing::Values(CodecCase{"vp8", 1}, CodecCase{"vp8", 2}, CodecCase{"theora", 1},
                                         CodecCase{"mjpeg", 1}),
                         [](const testing::TestParamInfo<CodecCase>& param) {
                           return std::string(param.param.codec) + "_" + std::to_string(param.param.threads) + "t";
                         });

TEST(PeerCodecs, DamagedPacketsAreRefusedNotFatal) {
  const ClipFormat format{64, 48, 30, 1};
  for (const PeerCodec* codec : PeerCodecs()) {
    SCOPED_TRACE(codec->name);
    std::string error;
    std::unique_ptr<PeerDecoder> decoder = codec->createDecoder(format, 1, error);
    ASSERT_NE(decoder, nullptr) << error;
    EncodedPacket junk;
    junk.data.assign(200, 0xA5);
    FrameView picture;
    bool gotFrame = false;
    // Theora takes the first packet as a header; all must fail cleanly.
    EXPECT_FALSE(decoder->Decode(junk, picture, gotFrame));
    EXPECT_FALSE(decoder->error.empty());
  }
}

}  // namespace
}  // namespace zelk::bench
