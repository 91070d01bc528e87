// Sound blocks: the announced count against the frames, and appending to a
// track's ring.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec/audio/sound_block.h"
#include "tests/audio/codec_harness.h"

namespace zelk::audio {
namespace {

struct Block {
  std::vector<uint8_t> bytes;  // count, then frames
  std::vector<uint8_t> sound;  // what the frames deliver, in full
};

// Three frames of a 22,050 Hz mono track, with `count` as the announced
// decoded bytes (the frames themselves deliver 3 x 1920).
Block MakeBlock(uint32_t count) {
  const std::vector<int16_t> pcm = testing::TonesAndNoise(22050, 1, 0.2);
  ZelkAudioEncoder* enc = ZelkAudioEncoderOpen(22050, 1, true);
  ZelkAudioDecoder* dec = ZelkAudioOpen(22050, 1, Variant::kDct);
  Block b;
  b.bytes.resize(4);
  std::memcpy(b.bytes.data(), &count, 4);
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    uint32_t capacity = 0;
    uint8_t* space = ZelkAudioEncoderInput(enc, &capacity);
    std::memcpy(space, reinterpret_cast<const uint8_t*>(pcm.data()) + pos, capacity);
    pos += capacity;
    const EncodedAudioFrame f = ZelkAudioEncodeFrame(enc, capacity, 0);
    b.bytes.insert(b.bytes.end(), f.data, f.data + f.bytes);
    const AudioFrameOutput out = ZelkAudioDecodeFrame(dec, f.data, f.data + f.bytes);
    const auto* s = reinterpret_cast<const uint8_t*>(out.samples);
    b.sound.insert(b.sound.end(), s, s + out.bytes);
  }
  ZelkAudioEncoderClose(enc);
  ZelkAudioClose(dec);
  return b;
}

void Collect(void* context, const uint8_t* bytes, uint32_t count) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), bytes, bytes + count);
}

// The count decides: a smaller one cuts the last frame's sound, a larger one
// than the frames hold gives what they hold. A frame cut short by the block
// end still delivers its (defined) sound, and decoding stops there.
TEST(SoundBlockTest, CountAgainstFrames) {
  const struct {
    uint32_t count;
    size_t cutBytes;
    size_t expect;
  } cases[] = {{5760, 0, 5760}, {3000, 0, 3000}, {100000, 0, 5760}, {0, 0, 0}, {5760, 500, 5760}, {100000, 500, 5760}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    Block b = MakeBlock(c.count);
    const size_t size = b.bytes.size() - c.cutBytes;
    auto exact = std::make_unique<uint8_t[]>(size);
    std::memcpy(exact.get(), b.bytes.data(), size);
    ZelkAudioDecoder* dec = ZelkAudioOpen(22050, 1, Variant::kDct);
    std::vector<uint8_t> got;
    const uint32_t total = DecodeSoundBlock(dec, exact.get(), static_cast<uint32_t>(size), Collect, &got);
    ZelkAudioClose(dec);
    EXPECT_EQ(total, got.size());
    EXPECT_EQ(got.size(), c.expect);
    if (c.cutBytes == 0 && got.size() == c.expect) {
      EXPECT_TRUE(std::equal(got.begin(), got.end(), b.sound.begin()));
    }
  }
  ZelkAudioDecoder* dec = ZelkAudioOpen(22050, 1, Variant::kDct);
  const uint8_t tiny[3] = {1, 2, 3};
  std::vector<uint8_t> got;
  EXPECT_EQ(DecodeSoundBlock(dec, tiny, 3, Collect, &got), 0u);
  ZelkAudioClose(dec);
}

// Appending takes the free space rounded down to 16, less 16, wraps around
// the ring's end and never fills the ring completely.
TEST(SoundBlockTest, AppendToRing) {
  Block b = MakeBlock(5760);
  // The room is worked out again for every decoded frame.
  const struct {
    uint32_t size, read, write;
    uint32_t expectAppended, firstFrameBytes;
  } cases[] = {
      {8192, 0, 0, 5760, 1920},        // plenty of room
      {4096, 0, 0, 4080, 1920},        // 1920 + 1920 + (256 -> 240)
      {4096, 100, 0, 96, 80},          // free 100 -> 96 -> 80, then free 20 -> 16
      {4096, 16, 0, 0, 0},             // free 16: would fill the ring exactly
      {4096, 40, 0, 32, 16},           // free 40 -> 32 -> 16, then 24 -> 16, then 8 -> 0
      {8192, 7000, 7000, 5760, 1920},  // wraps around the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " " << c.read << " " << c.write);
    std::vector<uint8_t> store(c.size, 0xEE);
    SoundRing ring{store.data(), c.size, c.read, c.write};
    ZelkAudioDecoder* dec = ZelkAudioOpen(22050, 1, Variant::kDct);
    const uint32_t appended = AppendDecodedSound(dec, b.bytes.data(), static_cast<uint32_t>(b.bytes.size()), &ring);
    ZelkAudioClose(dec);
    if (c.read == c.write) {
      EXPECT_LE(appended, c.size - 16) << "room for 16 more bytes stays free";
    }
    EXPECT_EQ(appended, c.expectAppended);
    EXPECT_EQ(ring.write, (c.write + appended) % c.size);
    if (appended > 0) {
      EXPECT_NE(ring.write, ring.read);
    }
    // The first frame's sound lands first, in order, across the end.
    for (uint32_t i = 0; i < c.firstFrameBytes; ++i) ASSERT_EQ(store[(c.write + i) % c.size], b.sound[i]) << i;
  }
}

}  // namespace
}  // namespace zelk::audio
