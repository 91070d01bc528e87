// Writing tracks' sound as WAV files for `qelvideo decode --track`.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/audio/sound_block.h"
#include "support/zelk_file_builder.h"
#include "tests/audio/codec_harness.h"
#include "tools/qelvideo/decode_audio.h"

namespace zelk::audio {
namespace {

using test::ZelkFileBuilder;

// Returns an empty vector when the file cannot be opened.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class DecodeTracksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelk-audio-cli-XXXXXX";
    // mkdtemp replaces the X's in pattern itself, which is why dir_ is taken from pattern
    // afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Track 0: identifier 7, 22,050 Hz mono 16-bit DCT; track 1: identifier
    // 3, 11,025 Hz stereo 8-bit real DFT; track 2: identifier 9, no sound.
    const struct {
      uint32_t rate, channels, compression, format, id;
    } tracks[] = {{22050, 1, 2, 22050 | test::kSecondVariant | test::kSixteenBit, 7},
                  {11025, 2, 102, 11025 | test::kFirstVariant | test::kStereo, 3}};
    std::vector<std::vector<uint8_t>> blocks[2];
    for (int t = 0; t < 2; ++t) {
      const auto& c = tracks[t];
      const std::vector<int16_t> pcm = testing::TonesAndNoise(c.rate, c.channels, 0.3, t + 1);
      const AudioCompression cc = CompressionFromValue(c.compression);
      ZelkAudioEncoder* enc = ZelkAudioEncoderOpen(c.rate, c.channels, cc.variant == Variant::kDct);
      ZelkAudioDecoder* dec = ZelkAudioOpen(c.rate, c.channels, cc.variant);
      const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
      size_t pos = 0;
      uint32_t largest = 0;
      for (int f = 0; f < 4; ++f) {
        // Each block starts with four bytes of room for its decoded byte count, filled in once its
        // frames are known.
        std::vector<uint8_t> block(4);
        uint32_t count = 0;
        while (pos < pcm.size() * 2 || ZelkAudioEncoderPendingBytes(enc) > 0) {
          uint32_t capacity = 0;
          uint8_t* space = ZelkAudioEncoderInput(enc, &capacity);
          const auto n = static_cast<uint32_t>(std::min<size_t>(capacity, pcm.size() * 2 - pos));
          std::memcpy(space, bytes + pos, n);
          pos += n;
          const EncodedAudioFrame e = ZelkAudioEncodeFrame(enc, n, cc.level);
          block.insert(block.end(), e.data, e.data + e.bytes);
          count += e.decodedBytes;
          if (f < 3) break;  // one frame per packet, the rest in the last
        }
        // The count is copied in native byte order; largest then goes to the track header as the
        // biggest count of any block.
        std::memcpy(block.data(), &count, 4);
        largest = std::max(largest, count);
        std::vector<uint8_t> sound16;
        // The expected WAV bytes come from a fresh decoder of the same kind rather than from the
        // input PCM, so the tests check the WAV writing, not codec accuracy.
        DecodeSoundBlock(
            dec, block.data(), static_cast<uint32_t>(block.size()),
            [](void* ctx, const uint8_t* b, uint32_t n) {
              static_cast<std::vector<uint8_t>*>(ctx)->insert(static_cast<std::vector<uint8_t>*>(ctx)->end(), b, b + n);
            },
            &sound16);
        if (c.format & test::kSixteenBit) {
          expected_[t].insert(expected_[t].end(), sound16.begin(), sound16.end());
        } else {
          // 8-bit tracks keep the high byte of each little-endian 16-bit sample with its top bit
          // flipped, so a silent sample 0x0000 becomes 0x80.
          for (size_t i = 0; i + 1 < sound16.size(); i += 2) expected_[t].push_back(static_cast<uint8_t>(sound16[i + 1] ^ 0x80));
        }
        blocks[t].push_back(block);
      }
      builder_.AddTrack({largest, c.format, c.id});
      ZelkAudioEncoderClose(enc);
      ZelkAudioClose(dec);
    }
    // Track 9 gets no block in any frame, which the error tests rely on.
    builder_.AddTrack({4096, 22050, 9});
    // Each of the four frames carries block f of track 7 and block f of track 3.
    for (int f = 0; f < 4; ++f) builder_.AddFrame(true, {1, 2, 3, 4}, {blocks[0][f], blocks[1][f]});
    file_ = dir_ + "/in.zlk";
    ASSERT_TRUE(test::WriteFile(file_, builder_.Build()));
  }
  // Removes the whole temporary folder, written files included.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Checks a written WAV file: header fields and the sound bytes.
  void ExpectWav(const std::string& path, uint32_t rate, uint16_t channels, uint16_t bits,
                 const std::vector<uint8_t>& sound) {
    const std::vector<uint8_t> wav = ReadAll(path);
    ASSERT_GE(wav.size(), 44u) << path;
    EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
    // The RIFF size counts everything after the first eight bytes; channels, rate and bits sit at
    // the standard offsets of a 44-byte WAV header, and the data size at 40.
    EXPECT_EQ(test::Get32(wav, 4), wav.size() - 8);
    EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(wav[22] | (wav[23] << 8), channels);
    EXPECT_EQ(test::Get32(wav, 24), rate);
    EXPECT_EQ(wav[34] | (wav[35] << 8), bits);
    EXPECT_EQ(test::Get32(wav, 40), sound.size());
    EXPECT_TRUE(std::equal(sound.begin(), sound.end(), wav.begin() + 44)) << path;
  }

  std::string dir_, file_;
  ZelkFileBuilder builder_;
  std::vector<uint8_t> expected_[2];
};

// The pointers point into the strings of words, which must outlive the returned vector.
std::vector<char*> Args(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return argv;
}

// Status 1 means every word was taken; any other result of ParseSoundOption stops the loop and
// becomes the status, and i is advanced through the pointer past values it consumes.
qelvideo::SoundDecodeOptions Parse(std::vector<std::string> words, int* status) {
  std::vector<char*> argv = Args(words);
  qelvideo::SoundDecodeOptions options;
  *status = 1;
  for (int i = 0; i < static_cast<int>(argv.size()); ++i) {
    const int r = qelvideo::ParseSoundOption(static_cast<int>(argv.size()), argv.data(), &i, &options);
    if (r != 1) {
      *status = r;
      break;
    }
  }
  return options;
}

TEST_F(DecodeTracksTest, WritesRequestedTracks) {
  int status = 0;
  const qelvideo::SoundDecodeOptions options =
      Parse({"--track", "7", "-o", dir_ + "/a.wav", "--track=3", "--output", dir_ + "/b.wav"}, &status);
  ASSERT_EQ(status, 1);
  ASSERT_EQ(options.tracks.size(), 2u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qelvideo::DecodeSoundTracks(file_.c_str(), options), 0);
  ::testing::internal::GetCapturedStderr();
  ExpectWav(dir_ + "/a.wav", 22050, 1, 16, expected_[0]);
  ExpectWav(dir_ + "/b.wav", 11025, 2, 8, expected_[1]);
  // No .part file is left behind after a successful decode.
  EXPECT_FALSE(Exists(dir_ + "/a.wav.part"));
}

TEST_F(DecodeTracksTest, AllTracksIntoNewFolder) {
  qelvideo::SoundDecodeOptions options;
  // The folder does not exist yet; each sound track is written inside it as track_<id>.wav.
  options.allTracksDir = dir_ + "/out";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qelvideo::DecodeSoundTracks(file_.c_str(), options), 0);
  ::testing::internal::GetCapturedStderr();
  ExpectWav(dir_ + "/out/track_7.wav", 22050, 1, 16, expected_[0]);
  ExpectWav(dir_ + "/out/track_3.wav", 11025, 2, 8, expected_[1]);
  EXPECT_FALSE(Exists(dir_ + "/out/track_9.wav")) << "track without sound";
}

TEST_F(DecodeTracksTest, Errors) {
  const struct {
    std::vector<std::string> words;
    int parseStatus;
    const char* message;  // part of the decode error, when parsing succeeds
  } cases[] = {
      {{"--track", "5", "-o", "x.wav"}, 1, "no such track 5 (the file has tracks 7, 3, 9)"},
      {{"--track", "9", "-o", "x.wav"}, 1, "track 9 carries no sound"},
      {{"--track", "7"}, -1, nullptr},
      {{"--track", "seven", "-o", "x.wav"}, -1, nullptr},
      {{"--track", "7", "-o", "x.wav", "--track", "3", "-o", "x.wav"}, -1, nullptr},
      {{"--all-tracks"}, -1, nullptr},
  };
  // Cases with -1 fail in parsing and must print something: a missing output, a non-numeric track,
  // one output named twice, and --all-tracks without a folder. Cases with 1 parse but then fail in
  // DecodeSoundTracks with the given message.
  for (const auto& c : cases) {
    std::vector<std::string> words = c.words;
    for (std::string& w : words) {
      // x.wav is moved into the temporary folder so the check that it was not created looks where
      // it would have been written.
      if (w == "x.wav") w = dir_ + "/x.wav";
    }
    int status = 0;
    ::testing::internal::CaptureStderr();
    const qelvideo::SoundDecodeOptions options = Parse(words, &status);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, c.parseStatus) << words[0] << " " << words[1];
    if (c.message == nullptr) {
      EXPECT_NE(err, "");
      continue;
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qelvideo::DecodeSoundTracks(file_.c_str(), options), 1);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // A failed decode must not leave the output file behind.
    EXPECT_FALSE(Exists(dir_ + "/x.wav"));
  }
  qelvideo::SoundDecodeOptions options;
  options.tracks.push_back({7, dir_ + "/y.wav"});
  ::testing::internal::CaptureStderr();
  // A missing input file fails with its name as the prefix of the error.
  EXPECT_EQ(qelvideo::DecodeSoundTracks((dir_ + "/missing.zlk").c_str(), options), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("missing.zlk: "), std::string::npos);
}

}  // namespace
}  // namespace zelk::audio
