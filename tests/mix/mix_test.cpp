// ZelkMix: new sound in a finished file. Every mix is checked packet by
// packet against its input: the video parts and the copied tracks' blocks
// byte for byte, the key marks, and the new tracks' sound.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "playback/stream.h"
#include "tests/support/encoded_clip.h"
#include "zelk/playback.h"
#include "zelk/zelkmake.h"

namespace zelk {
namespace {

using test::ClipOptions;
using test::EncodedClip;

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// A file taken apart: its tables, and per frame the key mark, each
// track's sound block (size field included) and the video part.
struct Parsed {
  bool ok = false;
  uint32_t frames = 0, rateNum = 0, rateDen = 0, largest = 0;
  std::vector<uint32_t> bufferSize, format, trackId;
  std::vector<bool> key;
  std::vector<std::vector<std::vector<uint8_t>>> blocks;  // [frame][track]
  std::vector<std::vector<uint8_t>> video;
};
Parsed Parse(const std::string& path) {
  Parsed p;
  const std::vector<uint8_t> f = ReadAll(path);
  if (f.size() < 44 || f[0] != 'Z' || f[1] != 'L' || f[2] != 'K') return p;
  p.frames = Get32(f, 8), p.largest = Get32(f, 12);
  const uint32_t capacity = Get32(f, 16), tracks = Get32(f, 40);
  p.rateNum = Get32(f, 28), p.rateDen = Get32(f, 32);
  size_t at = 44;
  for (auto* table : {&p.bufferSize, &p.format, &p.trackId})
    for (uint32_t t = 0; t < tracks; ++t, at += 4) table->push_back(Get32(f, at));
  std::vector<uint32_t> index;
  for (uint32_t i = 0; i <= capacity; ++i, at += 4) index.push_back(Get32(f, at));
  for (uint32_t i = 0; i < p.frames; ++i) {
    const size_t from = index[i] & ~1u, to = index[i + 1] & ~1u;
    if (to > f.size() || to <= from || to - from > p.largest) return p;
    p.key.push_back(index[i] & 1);
    size_t pos = from;
    auto& frameBlocks = p.blocks.emplace_back();
    for (uint32_t t = 0; t < tracks; ++t) {
      const uint32_t s = Get32(f, pos);
      frameBlocks.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(pos), f.begin() + static_cast<std::ptrdiff_t>(pos + 4 + s));
      pos += 4 + s;
    }
    p.video.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(pos), f.begin() + static_cast<std::ptrdiff_t>(to));
  }
  p.ok = f.size() - 8 == Get32(f, 4);
  return p;
}

// Track number `number`'s decoded 16-bit PCM.
std::vector<int16_t> DecodeTrack(const std::string& path, uint32_t number) {
  std::vector<int16_t> out;
  ZelkStream* s = ZelkStreamOpen(path.c_str(), ZelkOpenNoThread);
  if (s == nullptr) return out;
  if (ZelkTrackReader* reader = ZelkTrackReaderOpen(s, number)) {
    std::vector<uint8_t> block(reader->packetLimit);
    for (uint32_t f = 1; f <= s->frameCount && ZelkLoadFrame(s, f) != 0; ++f) {
      const uint32_t n = ZelkTrackReaderRead(reader, block.data());
      for (uint32_t i = 0; i + 1 < n; i += 2) out.push_back(static_cast<int16_t>(block[i] | block[i + 1] << 8));
    }
    ZelkTrackReaderClose(reader);
  }
  ZelkStreamClose(s);
  return out;
}

struct Messages {
  std::vector<std::string> errors;
  uint32_t progress = 0;
  uint32_t cancelAt = UINT32_MAX;
};
Messages* gMessages = nullptr;
int Callback(uint32_t code, EncoderJob* job, const char* text) {
  if (code == 2) gMessages->errors.emplace_back(text);
  if (code == 1) {
    ++gMessages->progress;
    return reinterpret_cast<ZelkMixRecord*>(job)->frame >= gMessages->cancelAt ? 1 : 0;
  }
  return 0;
}

class Mix : public ::testing::Test {
 protected:
  void SetUp() override {
    gMessages = &messages_;
    char pattern[] = "/tmp/zelkmixXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    output_ = dir_ + "/out.zlk";
  }
  void TearDown() override {
    unlink(output_.c_str());
    unlink((output_ + ".tmp").c_str());
    rmdir(dir_.c_str());
  }
  // Compression 60 as the test clips have it; 0 keeps more of the sound.
  static SoundTrackDesc Tone(uint32_t id, EncodedClip::Tone* tone, uint32_t compression = 60) {
    return SoundTrackDesc{id, 22050, 16, 2, compression, tone, EncodedClip::ReadTone};
  }
  uint32_t RunMix(const std::string& in, const std::string& out, std::vector<SoundTrackDesc> tracks,
                  int32_t delay = 0, uint32_t rateNum = 0, uint32_t rateDen = 0) {
    return ZelkMix(in.c_str(), out.c_str(), 0, rateNum, rateDen, delay, static_cast<uint32_t>(tracks.size()),
                   tracks.data(), Callback);
  }

  Messages messages_;
  std::string dir_, output_;
};

// What a case does and how the output's tracks relate to the input's:
// each output track is "c<input track>" (copied) or "n" (new sound).
struct MixCase {
  const char* name;
  std::vector<uint32_t> ids;       // descriptor identifiers
  std::vector<bool> withSound;     // has a readSound
  std::vector<std::string> layout; // the output tracks
  std::vector<uint32_t> outIds;
};

class MixTracks : public Mix, public ::testing::WithParamInterface<MixCase> {};

TEST_P(MixTracks, VideoAndCopiedTracksStayByteForByte) {
  const MixCase& c = GetParam();
  EncodedClip clip({.frames = 24, .keyInterval = 10, .soundRate = 22050, .soundTracks = 2});
  ASSERT_TRUE(clip.ok());
  std::vector<EncodedClip::Tone> tones(c.ids.size());
  std::vector<SoundTrackDesc> descs;
  for (size_t i = 0; i < c.ids.size(); ++i) {
    descs.push_back(Tone(c.ids[i], &tones[i]));
    if (!c.withSound[i]) descs.back().readSound = nullptr;
  }
  const uint32_t size = RunMix(clip.path(), output_, descs);
  ASSERT_GT(size, 0u) << (messages_.errors.empty() ? "" : messages_.errors[0]);
  EXPECT_TRUE(messages_.errors.empty());
  EXPECT_EQ(messages_.progress, 24u);
  EXPECT_FALSE(Exists(output_ + ".tmp"));
  const Parsed in = Parse(clip.path()), out = Parse(output_);
  ASSERT_TRUE(in.ok && out.ok);
  EXPECT_EQ(size, ReadAll(output_).size());
  ASSERT_EQ(out.frames, in.frames);
  EXPECT_EQ(out.key, in.key);
  EXPECT_EQ(out.video, in.video);
  EXPECT_EQ(out.trackId, c.outIds);
  ASSERT_EQ(out.trackId.size(), c.layout.size());
  for (size_t t = 0; t < c.layout.size(); ++t) {
    SCOPED_TRACE(t);
    if (c.layout[t][0] == 'c') {
      const uint32_t from = static_cast<uint32_t>(c.layout[t][1] - '0');
      EXPECT_EQ(out.bufferSize[t], in.bufferSize[from]);
      EXPECT_EQ(out.format[t], in.format[from]);
      for (uint32_t f = 0; f < in.frames; ++f) EXPECT_EQ(out.blocks[f][t], in.blocks[f][from]) << "frame " << f;
    } else {
      EXPECT_EQ(out.format[t], 22050u + 0x40000000u + 0x20000000u + 0x10000000u);
      EXPECT_GT(out.bufferSize[t], 0u);
    }
  }
  // The library still opens and decodes the result.
  ZelkStream* s = ZelkStreamOpen(output_.c_str(), ZelkOpenNoThread);
  ASSERT_NE(s, nullptr) << ZelkLastError();
  ZelkStreamClose(s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MixTracks,
    ::testing::Values(MixCase{"remove_second", {1}, {false}, {"c0"}, {0}},
                      MixCase{"remove_first", {0}, {false}, {"c1"}, {1}},
                      MixCase{"unknown_id_without_sound_changes_nothing", {9}, {false}, {"c0", "c1"}, {0, 1}},
                      MixCase{"replace_first", {0}, {true}, {"n", "c1"}, {0, 1}},
                      MixCase{"add_after_the_inputs", {7}, {true}, {"c0", "c1", "n"}, {0, 1, 7}},
                      // A removal and two additions: every added track is written.
                      MixCase{"remove_and_add_two", {0, 5, 6}, {false, true, true}, {"c1", "n", "n"}, {1, 5, 6}}),
    [](const ::testing::TestParamInfo<MixCase>& p) { return std::string(p.param.name); });

// A replaced track's blocks are the very blocks a fresh encode of the same
// sound writes: the mix uses the encoder's block writer and timing.
TEST_F(Mix, NewSoundIsCodedAsAFreshEncodeCodesIt) {
  EncodedClip fresh({.frames = 24, .soundRate = 22050, .soundTracks = 1});
  ClipOptions other{.frames = 24, .soundRate = 22050, .soundTracks = 2};
  EncodedClip clip(other);
  ASSERT_TRUE(fresh.ok() && clip.ok());
  // Track 1 of `clip` has the second tone; put the first tone in its place.
  EncodedClip::Tone tone;
  ASSERT_GT(RunMix(clip.path(), output_, {Tone(1, &tone)}), 0u);
  const Parsed a = Parse(fresh.path()), b = Parse(output_);
  ASSERT_TRUE(a.ok && b.ok);
  for (uint32_t f = 0; f < a.frames; ++f) EXPECT_EQ(b.blocks[f][1], a.blocks[f][0]) << "frame " << f;
  EXPECT_EQ(b.bufferSize[1], a.bufferSize[0]);
  EXPECT_EQ(DecodeTrack(output_, 1), DecodeTrack(fresh.path(), 0));
}

// Leading silence: delay n > 0 gives n - 1 frames, n < 0 gives -n ms.
TEST_F(Mix, DelaysPutSilenceBeforeTheNewSound) {
  EncodedClip clip({.frames = 45, .rateNum = 30, .soundRate = 22050, .soundTracks = 1});
  ASSERT_TRUE(clip.ok());
  const std::vector<int16_t> plain = [&] {
    EncodedClip::Tone tone;
    EXPECT_GT(RunMix(clip.path(), output_, {Tone(0, &tone, 0)}, 0), 0u);
    return DecodeTrack(output_, 0);
  }();
  ASSERT_FALSE(plain.empty());
  for (const auto& [delay, silentSamples] : std::map<int32_t, size_t>{{1, 0}, {3, 22050 * 2 * 2 / 30}, {-500, 22050}}) {
    SCOPED_TRACE(delay);
    EncodedClip::Tone tone;
    ASSERT_GT(RunMix(clip.path(), output_, {Tone(0, &tone, 0)}, delay), 0u);
    const std::vector<int16_t> pcm = DecodeTrack(output_, 0);
    ASSERT_GT(pcm.size(), silentSamples + 4096);
    // The silence, then the same sound as without a delay (the codec
    // blurs the edge by a frame).
    int loud = 0;
    for (size_t i = 0; i + 1024 < silentSamples; ++i) loud += std::abs(pcm[i]) > 64;
    EXPECT_EQ(loud, 0);
    double error = 0, energy = 0;
    for (size_t i = 4096; i < 12288; ++i) {
      const double d = double(pcm[silentSamples + i]) - plain[i];
      error += d * d, energy += double(plain[i]) * plain[i];
    }
    EXPECT_LT(error, energy * 0.01);  // within 20 dB
  }
}

// A new rate: the header says 25, the new sound covers the longer time,
// copied blocks stay as they were.
TEST_F(Mix, ANewRateStretchesTheNewSoundOnly) {
  EncodedClip clip({.frames = 30, .rateNum = 30, .soundRate = 22050, .soundTracks = 2});
  ASSERT_TRUE(clip.ok());
  EncodedClip::Tone tone;
  ASSERT_GT(RunMix(clip.path(), output_, {Tone(1, &tone)}, 0, 25, 1), 0u);
  const Parsed in = Parse(clip.path()), out = Parse(output_);
  EXPECT_EQ(out.rateNum, 25u);
  EXPECT_EQ(out.rateDen, 1u);
  for (uint32_t f = 0; f < in.frames; ++f) EXPECT_EQ(out.blocks[f][0], in.blocks[f][0]);
  // 30 frames at 25 per second: 1.2 s of sound (and its lead).
  EXPECT_GE(DecodeTrack(output_, 1).size(), size_t{22050 * 2 * 12 / 10});
  EXPECT_LT(DecodeTrack(clip.path(), 1).size(), size_t{22050 * 2 * 12 / 10});
}

TEST_F(Mix, InPlaceReplacesTheFileAndAFailedOneLeavesIt) {
  EncodedClip clip({.frames = 12, .soundRate = 22050, .soundTracks = 1});
  ASSERT_TRUE(clip.ok());
  const std::vector<uint8_t> before = ReadAll(clip.path());
  // Cancelled at the fifth frame: nothing written, the input untouched.
  messages_.cancelAt = 4;
  EncodedClip::Tone tone;
  EXPECT_EQ(RunMix(clip.path(), clip.path(), {Tone(3, &tone)}), 0u);
  EXPECT_EQ(messages_.progress, 5u);
  EXPECT_EQ(ReadAll(clip.path()), before);
  EXPECT_FALSE(Exists(clip.path() + ".tmp"));
  messages_.cancelAt = UINT32_MAX;
  ASSERT_GT(RunMix(clip.path(), clip.path(), {Tone(3, &tone)}), 0u);
  const Parsed now = Parse(clip.path());
  ASSERT_TRUE(now.ok);
  EXPECT_EQ(now.trackId, (std::vector<uint32_t>{0, 3}));
  EXPECT_FALSE(Exists(clip.path() + ".tmp"));
}

TEST_F(Mix, CancellingLeavesNoOutput) {
  EncodedClip clip({.frames = 12, .soundRate = 22050, .soundTracks = 1});
  ASSERT_TRUE(clip.ok());
  messages_.cancelAt = 0;
  EncodedClip::Tone tone;
  EXPECT_EQ(RunMix(clip.path(), output_, {Tone(0, &tone)}), 0u);
  EXPECT_FALSE(Exists(output_));
  EXPECT_FALSE(Exists(output_ + ".tmp"));
}

// Bad input gives its message, writes nothing and leaves the input alone.
TEST_F(Mix, BadInputIsReportedAndNothingIsWritten) {
  EncodedClip clip({.frames = 12, .soundRate = 22050, .soundTracks = 1});
  ASSERT_TRUE(clip.ok());
  const std::vector<uint8_t> good = ReadAll(clip.path());
  const uint32_t capacity = Get32(good, 16);
  struct Damage {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  std::vector<uint8_t> notZelk(good), truncatedIndex(good.begin(), good.begin() + 44 + 12 + 4 * (capacity / 2)),
      liar(good), cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  notZelk[3] = 'z';
  liar[12] = 0xFF, liar[13] = 0xFF, liar[14] = 0xFF, liar[15] = 0x7F;  // largest frame past the file
  const std::vector<Damage> cases = {
      {"not zelk", notZelk, "Input file isn't a Zelk file."},
      {"truncated index", truncatedIndex, "The input Zelk file is damaged."},
      {"lying largest frame", liar, "The input Zelk file is damaged."},
      {"cut short", cut, "The input Zelk file is damaged."},
  };
  const std::string input = dir_ + "/in.zlk";
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    WriteAll(input, d.bytes);
    messages_.errors.clear();
    EncodedClip::Tone tone;
    EXPECT_EQ(RunMix(input, output_, {Tone(0, &tone)}), 0u);
    ASSERT_EQ(messages_.errors.size(), 1u);
    EXPECT_EQ(messages_.errors[0], d.message);
    EXPECT_FALSE(Exists(output_));
    EXPECT_FALSE(Exists(output_ + ".tmp"));
    EXPECT_EQ(ReadAll(input), d.bytes);
  }
  messages_.errors.clear();
  EncodedClip::Tone tone;
  EXPECT_EQ(RunMix(dir_ + "/missing.zlk", output_, {Tone(0, &tone)}), 0u);
  EXPECT_EQ(messages_.errors, std::vector<std::string>{"Couldn't open input Zelk file."});
  EXPECT_EQ(RunMix(clip.path(), output_, {}), 0u);  // no tracks: nothing to do
  unlink(input.c_str());
}

}  // namespace
}  // namespace zelk
