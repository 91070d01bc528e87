// The track sound reader over whole files: the sound it gives per packet,
// 8-bit tracks, tracks without sound and damaged packets.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec/audio/sound_block.h"
#include "playback/stream.h"
#include "support/zelk_file_builder.h"
#include "tests/audio/codec_harness.h"
#include "zelk/playback.h"

namespace zelk::audio {
namespace {

using test::ZelkFileBuilder;

// Both tests open every stream with these flags.
constexpr uint32_t kOpenFlags = ZelkOpenNoThread | ZelkOpenNoFrameBuffers;

// Sound blocks of `frames` packets for one track: the encoder's frames for
// each packet's share of the sound, with the packet's decoded byte count.
std::vector<std::vector<uint8_t>> TrackBlocks(uint32_t rate, uint32_t channels, uint32_t compression,
                                              uint32_t frames, uint32_t* largestCount) {
  // The sound is int16_t samples, so `total` below is twice the sample count.
  const std::vector<int16_t> pcm = testing::TonesAndNoise(rate, channels, 0.5, rate);
  const AudioCompression cc = CompressionFromValue(compression);
  ZelkAudioEncoder* enc = ZelkAudioEncoderOpen(rate, channels, cc.variant == Variant::kDct);
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total = pcm.size() * 2;
  size_t pos = 0;
  std::vector<std::vector<uint8_t>> blocks;
  *largestCount = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    // The first 4 bytes are held back for the block's decoded byte count, which is only known
    // after both encoder frames are in.
    std::vector<uint8_t> block(4);
    uint32_t count = 0;
    // A block takes at most two encoder frames. The loop keeps going after the input runs out
    // while the encoder still holds pending bytes, so its tail is flushed. With pos == total, n is
    // 0 and the encoder is only drained.
    for (int i = 0; i < 2 && (pos < total || ZelkAudioEncoderPendingBytes(enc) > 0); ++i) {
      uint32_t capacity = 0;
      uint8_t* space = ZelkAudioEncoderInput(enc, &capacity);
      // The copy is limited both by the encoder's free input space and by what remains of the
      // sound.
      const auto n = static_cast<uint32_t>(std::min<size_t>(capacity, total - pos));
      std::memcpy(space, bytes + pos, n);
      pos += n;
      const EncodedAudioFrame e = ZelkAudioEncodeFrame(enc, n, cc.level);
      block.insert(block.end(), e.data, e.data + e.bytes);
      count += e.decodedBytes;
    }
    // The count goes into the reserved prefix in host byte order.
    std::memcpy(block.data(), &count, 4);
    *largestCount = std::max(*largestCount, count);
    // A packet that decodes to nothing is stored as an empty block. The test then expects a read
    // of 0 bytes for it.
    blocks.push_back(count > 0 ? block : std::vector<uint8_t>{});
  }
  ZelkAudioEncoderClose(enc);
  return blocks;
}

// The blocks are kept next to the builder so the tests can decode reference sound and find byte
// offsets inside packets.
struct TwoTrackFile {
  ZelkFileBuilder builder;
  std::vector<std::vector<uint8_t>> blocks[2];
};

// Track 0: identifier 7, 44,100 Hz stereo 16-bit, DCT. Track 1: identifier
// 0, 22,050 Hz mono 8-bit, real DFT. Track 2 carries no sound.
TwoTrackFile MakeFile() {
  TwoTrackFile f;
  uint32_t largest[2];
  f.blocks[0] = TrackBlocks(44100, 2, 4, 5, &largest[0]);
  f.blocks[1] = TrackBlocks(22050, 1, 110, 5, &largest[1]);
  f.builder.AddTrack({largest[0], 44100 | test::kSecondVariant | test::kStereo | test::kSixteenBit, 7});
  f.builder.AddTrack({largest[1], 22050 | test::kFirstVariant, 0});
  // This track's rate word has no variant flag, and its 6 bytes of 9s are never decoded. Opening a
  // reader on it fails, as checked near the end of the first test.
  f.builder.AddTrack({4096, 22050 | test::kSixteenBit, 3});
  for (size_t i = 0; i < 5; ++i) {
    // Each frame's packet carries the same 4 picture bytes, then one block per track in track
    // order.
    f.builder.AddFrame(true, {1, 2, 3, 4}, {f.blocks[0][i], f.blocks[1][i], {9, 9, 9, 9, 9, 9}});
  }
  return f;
}

// The DecodeSoundBlock callback appends each decoded run to the vector given as context.
void Collect(void* context, const uint8_t* bytes, uint32_t count) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), bytes, bytes + count);
}

TEST(TrackReaderTest, GivesEachPacketsDecodedSound) {
  const TwoTrackFile file = MakeFile();
  const std::vector<uint8_t> image = file.builder.Build();
  ZelkStream* s = stream::OpenImage(image.data(), image.size(), kOpenFlags);
  ASSERT_NE(s, nullptr) << ZelkLastError();

  const struct {
    uint32_t track, rate, bits, channels;
    Variant variant;
  } tracks[] = {{0, 44100, 16, 2, Variant::kDct}, {1, 22050, 8, 1, Variant::kRealDft}};
  for (const auto& t : tracks) {
    SCOPED_TRACE(t.track);
    ZelkTrackReader* reader = ZelkTrackReaderOpen(s, t.track);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->sampleRate, t.rate);
    EXPECT_EQ(reader->bits, t.bits);
    EXPECT_EQ(reader->channels, t.channels);
    EXPECT_EQ(reader->trackNumber, t.track);
    const uint32_t buffer = s->trackBufferSizes[t.track];
    // packetLimit is the buffer size rounded up to a multiple of 4, and halved for 8-bit tracks.
    // For example, a buffer of 4094 gives 4096 at 16 bits and 2048 at 8 bits.
    EXPECT_EQ(reader->packetLimit, t.bits == 16 ? (buffer + 3) & ~3u : ((buffer + 3) & ~3u) / 2);

    // One reference decoder is kept for all five frames so its state advances in step with the
    // reader's.
    ZelkAudioDecoder* reference = ZelkAudioOpen(t.rate, t.channels, t.variant);
    for (uint32_t frame = 1; frame <= 5; ++frame) {
      ASSERT_EQ(ZelkLoadFrame(s, frame), 1);
      auto destination = std::make_unique<uint8_t[]>(reader->packetLimit);
      const uint32_t got = ZelkTrackReaderRead(reader, destination.get());
      const std::vector<uint8_t>& block = file.blocks[t.track][frame - 1];
      std::vector<uint8_t> expect16;
      if (!block.empty()) {
        DecodeSoundBlock(reference, block.data(), static_cast<uint32_t>(block.size()), Collect, &expect16);
      }
      std::vector<uint8_t> expect = expect16;
      if (t.bits == 8) {
        expect.clear();
        // An 8-bit sample is the second byte of each 16-bit pair with its top bit flipped. The
        // pair 00 01 gives 0x81, and 00 FF gives 0x7F.
        for (size_t i = 0; i + 1 < expect16.size(); i += 2) expect.push_back(static_cast<uint8_t>(expect16[i + 1] ^ 0x80));
      }
      ASSERT_EQ(got, expect.size()) << "frame " << frame;
      EXPECT_EQ(std::memcmp(destination.get(), expect.data(), got), 0) << "frame " << frame;
    }
    ZelkAudioClose(reference);
    ZelkTrackReaderClose(reader);
  }
  EXPECT_EQ(ZelkTrackReaderOpen(s, 2), nullptr) << "no transform variant: no sound";
  // Only tracks 0 to 2 exist.
  EXPECT_EQ(ZelkTrackReaderOpen(s, 3), nullptr) << "out of range";
  ZelkStreamClose(s);
}

// Damaged packets give 0 or at most packetLimit bytes, never a write past
// the destination or a read past the packet.
TEST(TrackReaderTest, DamagedPacketsStayInBounds) {
  const TwoTrackFile file = MakeFile();
  const size_t packetAt = file.builder.DataOffset();
  // A packet holds a 4-byte size and then track 0's block, so track 1's size field follows at this
  // offset.
  const size_t track1SizeAt = packetAt + 4 + file.blocks[0][0].size();
  // For each case, `at` is the offset to overwrite, `value` is what is written there, and `track`
  // is the reader's track.
  const struct {
    const char* name;
    size_t at;
    uint32_t value;
    uint32_t track;
    bool expectNothing;
  } cases[] = {
      {"track 0 size runs past the packet", packetAt, 0x7FFFFFF0u, 1, true},
      {"track 1 size runs past the packet", track1SizeAt, 0xFFFFFFFFu, 1, true},
      {"track 0 count far above the buffer size", packetAt + 4, 0x10000000u, 0, false},
      {"track 0 sound beyond its buffer size", test::kHeaderSize, 100, 0, false},
      {"track 1 block too short for its count", track1SizeAt, 2, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh image is built for each case, so exactly one field is damaged.
    std::vector<uint8_t> image = file.builder.Build();
    test::Put32(image, c.at, c.value);
    ZelkStream* s = stream::OpenImage(image.data(), image.size(), kOpenFlags);
    ASSERT_NE(s, nullptr) << ZelkLastError();
    ZelkTrackReader* reader = ZelkTrackReaderOpen(s, c.track);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(ZelkLoadFrame(s, 1), 1);
    auto destination = std::make_unique<uint8_t[]>(reader->packetLimit);
    const uint32_t got = ZelkTrackReaderRead(reader, destination.get());
    if (c.expectNothing) {
      EXPECT_EQ(got, 0u);
    } else {
      EXPECT_GT(got, 0u);
    }
    // Only the header case writes 100. It shrinks track 0's buffer size, so the 16-bit packetLimit
    // is 100, and the sound is cut to it.
    if (c.value == 100) {
      EXPECT_EQ(reader->packetLimit, 100u);
      EXPECT_EQ(got, 100u) << "cut at the limit";
    }
    // This bound holds in every case, whether the read returns sound or not.
    EXPECT_LE(got, reader->packetLimit);
    ZelkTrackReaderClose(reader);
    ZelkStreamClose(s);
  }
}

}  // namespace
}  // namespace zelk::audio
