// Sound input: wave parsing (odd chunks, lying sizes, other formats), raw
// PCM, ranges, rate, channel and bit conversion against hand-computed
// samples, Zelk tracks, lists.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/qelutil_input/input_fixture.h"
#include "tests/support/encoded_clip.h"
#include "zelk/playback.h"
#include "zelk/qelutil.h"

namespace zelk::test {
namespace {

// Describes one wave file for Wave() to build. The defaults are 8000 Hz, 16-bit, mono, format tag
// 1 (integer PCM), with nothing between the format chunk and the data chunk.
struct WaveLayout {
  uint32_t rate = 8000, bits = 16, channels = 1;
  uint16_t tag = 1;
  std::vector<uint8_t> before_data;  // extra chunk bytes before "data" (id, size, body)
  int64_t data_size_claim = -1;     // -1: the real size
};

// Builds a little-endian RIFF/WAVE image with a 16-byte format chunk, any extra chunk bytes, then
// the data chunk. The byte rate is rate * bits / 8 * channels and the block align is bits / 8 *
// channels, so the defaults give 16000 and 2.
std::vector<uint8_t> Wave(const WaveLayout& s, const std::vector<uint8_t>& pcm) {
  std::vector<uint8_t> v = {'R', 'I', 'F', 'F'};
  // The RIFF size is left at zero, and the tests below still expect these files to open as Wave.
  Put32(&v, 0);
  v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(&v, 16);
  Put16(&v, s.tag);
  Put16(&v, static_cast<uint16_t>(s.channels));
  Put32(&v, s.rate);
  Put32(&v, s.rate * s.bits / 8 * s.channels);
  Put16(&v, static_cast<uint16_t>(s.bits / 8 * s.channels));
  Put16(&v, static_cast<uint16_t>(s.bits));
  v.insert(v.end(), s.before_data.begin(), s.before_data.end());
  v.insert(v.end(), {'d', 'a', 't', 'a'});
  Put32(&v, s.data_size_claim >= 0 ? static_cast<uint32_t>(s.data_size_claim) : static_cast<uint32_t>(pcm.size()));
  v.insert(v.end(), pcm.begin(), pcm.end());
  return v;
}

// Each sample is stored as two bytes, low byte first, which matches the 16-bit data chunk layout.
std::vector<uint8_t> Pcm16(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> v;
  for (int16_t s : samples) Put16(&v, static_cast<uint16_t>(s));
  return v;
}

// Takes its arguments in raw, offset, track order but passes track before raw and offset to
// SFileOpen. RecordStatus collects every status message so that Reported() can check it later.
SFile* Open(const std::string& path, uint32_t rate = 0, uint32_t bits = 0, uint32_t channels = 0, int32_t start = 0,
            int32_t end = 0, uint32_t raw = 0, uint32_t offset = 0, uint32_t track = 0) {
  return SFileOpen(path.c_str(), rate, bits, channels, start, end, track, raw, offset, 0, RecordStatus);
}

// Keeps reading until a call returns fewer bytes than the whole output blocks that fit in the
// buffer. With block 6 and a 4-byte out_block the limit is 4, so a 6-byte buffer takes one stereo
// 16-bit frame at a time.
std::vector<uint8_t> ReadAll(SFile* s, uint32_t block = 6) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(block);
  for (;;) {
    const uint32_t n = SFileGet(s, buffer.data(), block);
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    if (n < block / s->out_block * s->out_block) break;
  }
  return out;
}

// Rebuilds little-endian 16-bit samples; an odd trailing byte is dropped.
std::vector<int16_t> As16(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> v;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) v.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
  return v;
}

class SoundInput : public InputFixture {};

TEST_F(SoundInput, RateConversionAgainstHandComputedSamples) {
  WaveLayout low;
  low.rate = 22050;
  Write("low.wav", Wave(low, Pcm16({0, 1000, 2000, 3000})));
  SFile* s = Open(Path("low.wav"), 44100);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->kind_name, "Wave");
  // Kind 1 goes with the "Wave" kind name; later tests use it to tell whether the wave reader took
  // a file.
  EXPECT_EQ(s->kind, 1u);
  // Twice the samples, the middles interpolated; the last one held.
  EXPECT_EQ(As16(ReadAll(s)), (std::vector<int16_t>{0, 500, 1000, 1500, 2000, 2500, 3000, 3000}));
  EXPECT_EQ(s->at_end, 1u);
  // After the reset the same eight samples must come back, this time read through 4-byte blocks.
  SFileReset(s);
  EXPECT_EQ(As16(ReadAll(s, 4)).size(), 8u);
  SFileClose(s);

  WaveLayout high;
  high.rate = 44100;
  // Halving the rate averages each pair with integer division: (0+100)/2=50, (200+300)/2=250,
  // (400+501)/2=450.
  Write("high.wav", Wave(high, Pcm16({0, 100, 200, 300, 400, 501})));
  s = Open(Path("high.wav"), 22050);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(As16(ReadAll(s)), (std::vector<int16_t>{50, 250, 450}));
  SFileClose(s);
}

TEST_F(SoundInput, ChannelAndBitConversion) {
  WaveLayout stereo;
  stereo.channels = 2;
  // Trace: (1000+3000)/2=2000, 2000/256=7, plus 128 gives 135; (-1000-3001)/2=-2000, -2000/256=-7,
  // plus 128 gives 121; 32767/256=127, plus 128 gives 255.
  Write("stereo.wav", Wave(stereo, Pcm16({1000, 3000, -1000, -3001, 32767, 32767})));
  SFile* s = Open(Path("stereo.wav"), 0, 8, 1);
  ASSERT_NE(s, nullptr);
  // 8-bit mono output makes each frame one byte.
  EXPECT_EQ(s->out_block, 1u);
  // (L + R) / 2, then / 256 (toward zero) + 128.
  EXPECT_EQ(ReadAll(s), (std::vector<uint8_t>{135, 121, 255}));
  SFileClose(s);

  WaveLayout mono8;
  mono8.bits = 8;
  Write("mono8.wav", Wave(mono8, {0, 128, 255}));
  s = Open(Path("mono8.wav"), 0, 16, 2);
  ASSERT_NE(s, nullptr);
  // Unsigned 8-bit x becomes (x-128)*256, and each value is written to both channels: 0→-32768,
  // 128→0, 255→32512.
  EXPECT_EQ(As16(ReadAll(s, 8)), (std::vector<int16_t>{-32768, -32768, 0, 0, 32512, 32512}));
  SFileClose(s);
}

TEST_F(SoundInput, RangesInMillisecondsAndFrames) {
  WaveLayout layout;
  layout.bits = 8;
  // 8000 one-byte samples at 8000 Hz are exactly one second, so 250..500 ms is 2000 bytes and 500
  // ms to the end is 4000. Each row checks both the reported total and the bytes actually read.
  Write("second.wav", Wave(layout, std::vector<uint8_t>(8000, 128)));
  struct Range {
    int32_t start, end;
    uint64_t bytes;
  } ranges[] = {{1000, 2000, 8000}, {500, 0, 4000}, {250, 500, 2000}, {0, 0, 8000}, {-3, 0, 7976}};
  for (const Range& r : ranges) {
    SFile* s = Open(Path("second.wav"), 0, 0, 0, r.start, r.end);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->total, r.bytes) << r.start << ".." << r.end;
    EXPECT_EQ(ReadAll(s, 1000).size(), r.bytes) << r.start << ".." << r.end;
    SFileClose(s);
  }
}

TEST_F(SoundInput, WaveChunksAndHeaderlessFiles) {
  // An odd-sized chunk before the data is walked with its pad byte.
  WaveLayout odd;
  // The chunk size is 3, but the body is padded to an even length, so the whole chunk is 12 bytes.
  // Skipping only 3 body bytes would land one byte before "data".
  odd.before_data = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  Write("odd.wav", Wave(odd, Pcm16({7, 8})));
  SFile* s = Open(Path("odd.wav"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(As16(ReadAll(s)), (std::vector<int16_t>{7, 8}));
  SFileClose(s);

  // A data chunk that claims more than the file holds gives what is there.
  WaveLayout lying;
  // The claimed data size is far beyond the six PCM bytes, and total must shrink to what the file
  // really holds.
  lying.data_size_claim = 1000000;
  Write("lying.wav", Wave(lying, Pcm16({1, 2, 3})));
  s = Open(Path("lying.wav"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->total, 6u);
  EXPECT_EQ(As16(ReadAll(s)), (std::vector<int16_t>{1, 2, 3}));
  SFileClose(s);

  // A chunk that jumps past the end, or a format other than PCM: no wave.
  WaveLayout jump;
  // This chunk's size field points about 2 GB ahead, well past the end of the file.
  jump.before_data = {'j', 'u', 'n', 'k', 0xFF, 0xFF, 0xFF, 0x7F};
  WaveLayout float_format;
  // Tag 3 is IEEE float in the WAVE format, which is not integer PCM.
  float_format.tag = 3;
  // Both fall through to the other probes, where GStreamer's decodebin may
  // read them; the wave reader never does.
  for (const WaveLayout* layout : {&jump, &float_format}) {
    Messages().clear();
    Write("bad.wav", Wave(*layout, Pcm16({1, 2})));
    SFile* other = Open(Path("bad.wav"));
    // Either outcome is accepted: if nothing opens, the generic open error must be reported; if
    // something opens, it must not be the wave kind.
    if (other == nullptr) {
      EXPECT_EQ(other, nullptr);
      EXPECT_TRUE(Reported("Error opening the audio input file.", 2));
    } else {
      EXPECT_NE(other->kind, 1u);
    }
    SFileClose(other);
  }

  // Headerless: 8000 Hz, stereo, 16-bit, from byte 4.
  Write("pcm.raw", {9, 9, 9, 9, 1, 0, 2, 0, 3, 0, 4, 0});
  // The rate sits above the low three bits of raw. Offset 4 skips the four 9 bytes, so the data
  // starts at the first sample.
  s = Open(Path("pcm.raw"), 0, 0, 0, 0, 0, 8000u << 3 | 3u, 4);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->src_channels, 2u);
  EXPECT_EQ(s->src_rate, 8000u);
  // Four 16-bit stereo samples are two 4-byte frames, and an 8-byte buffer takes both in one read.
  EXPECT_EQ(As16(ReadAll(s, 8)), (std::vector<int16_t>{1, 2, 3, 4}));
  SFileClose(s);
}

TEST_F(SoundInput, ListsAndPatterns) {
  WaveLayout layout;
  Write("part1.wav", Wave(layout, Pcm16({1, 2})));
  Write("part2.wav", Wave(layout, Pcm16({3})));
  // The pattern line yields part1.wav then part2.wav, the # line adds nothing, and part1.wav comes
  // again. That gives samples 1, 2, 3, 1, 2, and total is 10 bytes.
  WriteText("sound.lst", "part?.wav*1-2\n# done\npart1.wav\n");
  SFile* s = Open(Path("sound.lst"));
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->kind_name, "List");
  EXPECT_EQ(s->out_rate, 8000u);
  EXPECT_EQ(s->total, 10u);
  EXPECT_EQ(As16(ReadAll(s)), (std::vector<int16_t>{1, 2, 3, 1, 2}));
  SFileClose(s);

  // The list's only entry does not exist, so the list has no files and opening fails.
  WriteText("empty.lst", "none.wav\n");
  EXPECT_EQ(Open(Path("empty.lst")), nullptr);
  EXPECT_TRUE(Reported("No files in the list file.", 2));
}

TEST_F(SoundInput, ZelkTrackEqualsTheTrackReader) {
  ClipOptions options;
  options.frames = 8;
  options.soundRate = 22050;
  options.soundTracks = 2;
  EncodedClip clip(options);
  ASSERT_TRUE(clip.ok());

  ZelkStream* z = ZelkStreamOpen(clip.c_str(), ZelkOpenNoFrameBuffers | ZelkOpenNoThread);
  ASSERT_NE(z, nullptr);
  ZelkTrackReader* r = ZelkTrackReaderOpen(z, 1);
  ASSERT_NE(r, nullptr);
  // The packet buffer is sized to packetLimit, so any single read from the track reader fits.
  std::vector<uint8_t> want, packet(r->packetLimit);
  // The expected bytes are track 1's packets, gathered by loading each frame in order.
  for (uint32_t f = 1; f <= options.frames; ++f) {
    ASSERT_EQ(ZelkLoadFrame(z, f), 1);
    const uint32_t n = ZelkTrackReaderRead(r, packet.data());
    want.insert(want.end(), packet.begin(), packet.begin() + n);
  }
  ZelkTrackReaderClose(r);
  ZelkStreamClose(z);

  SFile* s = Open(clip.path(), 0, 0, 0, 0, 0, 0, 0, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kind, 6u);
  EXPECT_STREQ(s->kind_name, "");
  EXPECT_EQ(s->src_rate, 22050u);
  const std::vector<uint8_t> got = ReadAll(s, 4096);
  // The sound reader may stop early, so its output only has to match the start of the track
  // reader's output, and its length must equal total.
  ASSERT_LE(got.size(), want.size());
  EXPECT_EQ(got.size(), s->total);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  SFileClose(s);

  // A missing track gives its own message rather than the generic open error.
  EXPECT_EQ(Open(clip.path(), 0, 0, 0, 0, 0, 0, 0, 9), nullptr);
  EXPECT_TRUE(Reported("No sound found in the Zelk file.", 2));
  EXPECT_FALSE(Reported("Error opening the audio input file.", 2));
}

}  // namespace
}  // namespace zelk::test
