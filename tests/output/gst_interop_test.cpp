// What we write, GStreamer reads: AVI files through avidemux and FLC files
// through flxdec give back the size, rate, frame count, frames and sound we
// meant (exactly for uncompressed AVI and for FLC).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "output/gst_decode.h"
#include "qelfile/qelfile_script.h"
#include "qelutil/output/ogfile_record.h"
#include "zelk/qelutil.h"

namespace {

using zelk::output_test::DecodedMedia;
using zelk::output_test::DecodeWithGstreamer;
using zelk::qelfile_test::TempDir;

// Collects messages passed to Record at levels 2 and 4; tests clear it before each file they
// write.
std::vector<std::string> g_errors;
uint8_t Record(const char* text, int32_t level) {
  if (level == 2 || level == 4) g_errors.emplace_back(text);
  return 0;
}

// Returns an empty vector when the file cannot be opened.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
  }
  return bytes;
}

// Little-endian; the top byte is widened first so the shift by 24 stays unsigned.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

// The video stream's handler and its format's image size.
struct VideoHeader {
  std::string handler;
  uint32_t image_size = 0;
  uint16_t bits = 0;
};

// Scans the first 64 KiB for an "strh" chunk of type "vids" and reads its handler at offset 12.
// The "strf" chunk after it starts at i + 8 plus the strh size; in its bitmap header the bit count
// is at offset 14 and the image size at 20. Only the first video header found is read; with none,
// the handler stays empty.
VideoHeader ReadVideoHeader(const std::vector<uint8_t>& file) {
  VideoHeader h;
  for (size_t i = 0; i + 64 < file.size() && i < 65536; ++i) {
    if (std::memcmp(&file[i], "strh", 4) != 0 || std::memcmp(&file[i + 8], "vids", 4) != 0) continue;
    const uint32_t handler = Get32(file, i + 12);
    // A zero handler is reported as "0" so the expected strings can name it.
    h.handler = handler == 0 ? std::string("0") : std::string(reinterpret_cast<const char*>(&file[i + 12]), 4);
    const size_t strf = i + 8 + Get32(file, i + 4);
    if (strf + 8 + 40 <= file.size() && std::memcmp(&file[strf], "strf", 4) == 0) {
      h.bits = static_cast<uint16_t>(file[strf + 8 + 14] | (file[strf + 8 + 15] << 8));
      h.image_size = Get32(file, strf + 8 + 20);
    }
    break;
  }
  return h;
}

// Frames of moving colour bars; 8-bit frames index a palette that may
// change from frame to frame.
struct Clip {
  uint32_t width, height;
  bool eight_bit;
  // Bytes beyond `width` in each row are filled with 0x77, so a writer that ignores the pitch
  // produces wrong pictures.
  std::vector<std::vector<uint8_t>> pixels;    // source frames, pitch = width + 5 pixels
  std::vector<std::vector<uint8_t>> palettes;  // R, G, B
  std::vector<std::vector<uint8_t>> rgb;       // what each frame means, packed R, G, B
  uint32_t pitch() const { return width + 5; }
};

// From frame palette_change_at on, red is shifted by 90; with -1 the palette never changes.
Clip MakeClip(uint32_t width, uint32_t height, bool eight_bit, int frames, int palette_change_at = -1) {
  Clip c{width, height, eight_bit, {}, {}, {}};
  for (int f = 0; f < frames; ++f) {
    std::vector<uint8_t> palette(768);
    for (int i = 0; i < 256; ++i) {
      const int shift = f >= palette_change_at && palette_change_at >= 0 ? 90 : 0;
      palette[i * 3] = static_cast<uint8_t>(i + shift);
      palette[i * 3 + 1] = static_cast<uint8_t>(i * 3);
      palette[i * 3 + 2] = static_cast<uint8_t>(255 - i);
    }
    std::vector<uint8_t> px(size_t{c.pitch()} * height * (eight_bit ? 1 : 4), 0x77);
    std::vector<uint8_t> rgb;
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        // Changes every 4 columns, down the rows and from frame to frame: x 5, y 2, f 1 gives 16 +
        // 6 + 5 = 27.
        const uint8_t v = static_cast<uint8_t>((x / 4) * 16 + y * 3 + f * 5);
        if (eight_bit) {
          px[size_t{y} * c.pitch() + x] = v;
          rgb.insert(rgb.end(), {palette[v * 3], palette[v * 3 + 1], palette[v * 3 + 2]});
        } else {
          // 32-bit source pixels are B, G, R and an unused fourth byte.
          uint8_t* p = &px[(size_t{y} * c.pitch() + x) * 4];
          p[0] = v;                                      // B
          p[1] = static_cast<uint8_t>(x * 7 + f);        // G
          p[2] = static_cast<uint8_t>(y * 11 + 3 * f);   // R
          rgb.insert(rgb.end(), {p[2], p[1], p[0]});
        }
      }
    }
    c.pixels.push_back(std::move(px));
    c.palettes.push_back(std::move(palette));
    c.rgb.push_back(std::move(rgb));
  }
  return c;
}

// Zero for unequal sizes or empty input, 99 for identical data; otherwise 10 log10 of 255 squared
// over the mean squared error.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}

struct AviCase {
  const char* name;
  const char* codec;
  bool eight_bit;
  uint32_t width, height;
  int frames;
  uint32_t rate_num, rate_den;
  // The sound fields are ignored when sound_rate is 0.
  uint32_t sound_rate, sound_bits, sound_channels;  // rate 0: no sound
  const zelk::output::AviWriterOps* writer;  // null: the one output files choose
  const char* handler;  // "0" or a four-character code
  double min_psnr;      // 99: exact
  int palette_change_at = -1;
};

class AviInterop : public ::testing::TestWithParam<AviCase> {
 protected:
  // Restores the default writer and codec so later tests do not inherit this case's choices.
  void TearDown() override {
    zelk::output::SetTestAviWriter(nullptr);
    OGFileChooseCodec(nullptr);
  }
  TempDir dir_;
};

TEST_P(AviInterop, GstreamerReadsWhatWeMeant) {
  const AviCase& c = GetParam();
  // Skipped rather than failed when the codec is unavailable in this build.
  if (!OGFileChooseCodec(c.codec)) GTEST_SKIP() << c.codec << " is not offered here";
  if (c.writer != nullptr) zelk::output::SetTestAviWriter(c.writer);
  g_errors.clear();
  const Clip clip = MakeClip(c.width, c.height, c.eight_bit, c.frames, c.palette_change_at);
  const std::string path = dir_.File("out.avi");
  OGFile* f = OGFileCreate(nullptr, path.c_str(), c.frames, c.rate_num, c.rate_den, c.width, c.height, clip.pitch(),
                           Record, OGFILE_NEVER_ASK, c.eight_bit ? 1 : 0);
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> sound_sent;
  for (int i = 0; i < c.frames; ++i) {
    if (c.sound_rate != 0) {
      const uint32_t amount = OGFilePutSoundAmount(f, c.sound_rate, c.sound_bits, c.sound_channels);
      std::vector<uint8_t> pcm(amount);
      // The byte pattern continues from where the previous frame's sound ended, so a lost,
      // repeated or reordered block changes the comparison.
      for (uint32_t k = 0; k < amount; ++k) pcm[k] = static_cast<uint8_t>((sound_sent.size() + k) * 7 / 3);
      ASSERT_EQ(OGFilePutSound(f, pcm.data(), amount), amount);
      sound_sent.insert(sound_sent.end(), pcm.begin(), pcm.end());
    }
    OGFilePut(f, clip.pixels[i].data(), clip.palettes[i].data());
  }
  const uint64_t bytes = OGFileClose(f);
  // The message after << is only evaluated on failure, when the vector has an entry.
  EXPECT_TRUE(g_errors.empty()) << g_errors.front();
  const std::vector<uint8_t> file = ReadFile(path);
  EXPECT_EQ(bytes, file.size());

  const VideoHeader header = ReadVideoHeader(file);
  if (std::string(c.handler) == "0") {
    EXPECT_TRUE(header.handler == "0" || header.handler == "DIB ") << header.handler;
    const uint32_t bits = c.eight_bit ? 8 : 24;
    EXPECT_EQ(header.bits, bits);
    // Rows are padded to 4 bytes: 66 pixels at 24 bits are 198 bytes, padded to 200, times 20 rows
    // gives 4000.
    EXPECT_EQ(header.image_size, (bits * c.width + 31) / 32 * 4 * c.height);
  } else {
    EXPECT_EQ(header.handler, c.handler);
  }

  const DecodedMedia media = DecodeWithGstreamer(path);
  ASSERT_TRUE(media.ok) << media.error;
  EXPECT_EQ(media.width, int(c.width));
  EXPECT_EQ(media.height, int(c.height));
  // Cross-multiplied, so any equal fraction for 30000/1001 passes.
  EXPECT_EQ(media.rate_num * int(c.rate_den), media.rate_den * int(c.rate_num));
  // Within 1 ms of frames / rate: 12 frames at 30000/1001 give 400,400,000 ns.
  EXPECT_NEAR(double(media.duration), 1e9 * c.frames * c.rate_den / c.rate_num, 1e6);
  ASSERT_EQ(media.frames.size(), size_t(c.frames));
  for (int i = 0; i < c.frames; ++i) {
    // GStreamer keeps the stream format's palette: after a change only the
    // frame count is checked.
    if (c.palette_change_at >= 0 && i >= c.palette_change_at) break;
    if (c.min_psnr >= 99) {
      ASSERT_EQ(media.frames[i], clip.rgb[i]) << "frame " << i;
    } else {
      EXPECT_GE(Psnr(media.frames[i], clip.rgb[i]), c.min_psnr) << "frame " << i;
    }
  }
  if (c.sound_rate != 0) {
    EXPECT_EQ(media.sound_rate, int(c.sound_rate));
    EXPECT_EQ(media.sound_channels, int(c.sound_channels));
    EXPECT_EQ(media.sound_format, c.sound_bits == 8 ? "U8" : "S16LE");
    EXPECT_EQ(media.sound, sound_sent);
    EXPECT_FALSE(sound_sent.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, AviInterop,
    ::testing::Values(
        AviCase{"Raw24ThroughTheMuxer", "uncompressed", false, 64, 48, 12, 25, 1, 22050, 16, 1,
                &zelk::output::kGstAviWriter, "0", 99},
        AviCase{"Raw24OwnWriterNtscStereo", "uncompressed", false, 66, 20, 12, 30000, 1001, 44100, 16, 2, nullptr, "0",
                99},
        AviCase{"Raw24TooSmallForTheMuxer", "uncompressed", false, 10, 6, 5, 15, 1, 0, 0, 0, nullptr, "0", 99},
        AviCase{"Raw8WithPalette", "uncompressed", true, 62, 30, 8, 10, 1, 11025, 8, 1, nullptr, "0", 99},
        AviCase{"Raw8PaletteChange", "uncompressed", true, 32, 16, 6, 10, 1, 0, 0, 0, nullptr, "0", 99, 3},
        AviCase{"Jpeg", "jpeg", false, 64, 48, 6, 25, 1, 22050, 16, 2, nullptr, "MJPG", 30},
        AviCase{"Jpeg8BitFrames", "jpeg", true, 64, 48, 4, 25, 1, 0, 0, 0, nullptr, "MJPG", 30},
        AviCase{"Vp8", "vp8", false, 64, 48, 6, 24, 1, 0, 0, 0, nullptr, "VP80", 20}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A sound track that runs dry early must not hold the pictures back: the
// muxer waits for every stream, so the writer ends the track there; our
// own writer just writes the pictures on.
TEST(AviSound, TrackThatRunsDryEndsAndPicturesGoOn) {
  // Runs once per writer: the muxer writer and the file's own writer.
  for (const zelk::output::AviWriterOps* writer : {&zelk::output::kGstAviWriter, &zelk::output::kRiffAviWriter}) {
    SCOPED_TRACE(writer->name);
    zelk::output::SetTestAviWriter(writer);
    TempDir dir;
    g_errors.clear();
    const int frames = 60;
    const Clip clip = MakeClip(64, 48, false, frames);
    const std::string path = dir.File("dry.avi");
    OGFile* f = OGFileCreate(nullptr, path.c_str(), frames, 25, 1, 64, 48, clip.pitch(), Record, OGFILE_NEVER_ASK, 0);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> sent;
    for (int i = 0; i < frames; ++i) {
      const uint32_t amount = OGFilePutSoundAmount(f, 22050, 16, 1);
      // Only the first two frames get sound; the rest of the 60 go out without any.
      if (i < 2) {
        std::vector<uint8_t> pcm(amount, static_cast<uint8_t>(i + 1));
        OGFilePutSound(f, pcm.data(), amount);
        sent.insert(sent.end(), pcm.begin(), pcm.end());
      }
      OGFilePut(f, clip.pixels[i].data(), nullptr);
    }
    OGFileClose(f);
    // Reset before any ASSERT can return early, so a failure here leaves no writer set for later
    // tests.
    zelk::output::SetTestAviWriter(nullptr);
    EXPECT_TRUE(g_errors.empty());
    const DecodedMedia media = DecodeWithGstreamer(path);
    ASSERT_TRUE(media.ok) << media.error;
    ASSERT_EQ(media.frames.size(), size_t(frames));
    EXPECT_EQ(media.frames.back(), clip.rgb.back());
    // The decoded sound must be exactly the two frames' worth that was sent.
    EXPECT_EQ(media.sound, sent);
  }
}

TEST(AviEdges, EmptyFileAndUnwritablePath) {
  TempDir dir;
  for (const char* codec : {"uncompressed", "jpeg"}) {
    if (!OGFileChooseCodec(codec)) continue;
    g_errors.clear();
    const std::string path = dir.File("empty.avi");
    // Zero frames: closing must still give a nonempty file whose size matches the returned count.
    OGFile* f = OGFileCreate(nullptr, path.c_str(), 0, 25, 1, 64, 48, 64, Record, OGFILE_NEVER_ASK, 0);
    ASSERT_NE(f, nullptr) << codec;
    const uint64_t bytes = OGFileClose(f);
    EXPECT_GT(bytes, 0u) << codec;
    EXPECT_EQ(bytes, ReadFile(path).size()) << codec;
    EXPECT_TRUE(g_errors.empty()) << codec;
    g_errors.clear();
    // The directory does not exist, so creation fails with exactly one error message.
    EXPECT_EQ(OGFileCreate(nullptr, dir.File("missing/x.avi").c_str(), 1, 25, 1, 64, 48, 64, Record,
                           OGFILE_NEVER_ASK, 0),
              nullptr);
    EXPECT_EQ(g_errors, std::vector<std::string>{"Error creating the output AVI file."}) << codec;
  }
  OGFileChooseCodec(nullptr);
}

struct FlcCase {
  const char* name;
  uint32_t width, height;
  int frames;
  int palette_change_at;
};

class FlcInterop : public ::testing::TestWithParam<FlcCase> {
 protected:
  TempDir dir_;
};

TEST_P(FlcInterop, FlxdecDecodesOurFrames) {
  const FlcCase& c = GetParam();
  const Clip clip = MakeClip(c.width, c.height, true, c.frames, c.palette_change_at);
  const std::string path = dir_.File("out.flc");
  OGFile* f = OGFileCreate(nullptr, path.c_str(), c.frames, 20, 1, c.width, c.height, clip.pitch(), Record,
                           OGFILE_NEVER_ASK, 1);
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < c.frames; ++i) OGFilePut(f, clip.pixels[i].data(), clip.palettes[i].data());
  const uint64_t bytes = OGFileClose(f);
  EXPECT_EQ(bytes, ReadFile(path).size());

  const DecodedMedia media = DecodeWithGstreamer(path);
  ASSERT_TRUE(media.ok) << media.error;
  // Width rounded up to a multiple of 4: 62 becomes 64.
  const uint32_t width4 = (c.width + 3) & ~3u;
  EXPECT_EQ(media.width, int(width4));
  EXPECT_EQ(media.height, int(c.height));
  EXPECT_EQ(media.rate_num * 1, media.rate_den * 20);
  // The header's frame count gives the length; flxdec also shows the closing
  // ring frame, which leads back to the first.
  EXPECT_EQ(media.duration, int64_t(c.frames) * 50000000);
  ASSERT_EQ(media.frames.size(), size_t(c.frames) + 1);
  EXPECT_EQ(media.frames.back(), media.frames.front());
  for (int i = 0; i < c.frames; ++i) {
    // Columns added to reach a multiple of 4 are palette index 0.
    std::vector<uint8_t> expected;
    for (uint32_t y = 0; y < c.height; ++y) {
      expected.insert(expected.end(), clip.rgb[i].begin() + y * c.width * 3, clip.rgb[i].begin() + (y + 1) * c.width * 3);
      // Each padding column takes the colour of entry 0 of that frame's palette.
      for (uint32_t x = c.width; x < width4; ++x) {
        expected.insert(expected.end(), clip.palettes[i].begin(), clip.palettes[i].begin() + 3);
      }
    }
    ASSERT_EQ(media.frames[i], expected) << "frame " << i;
  }
}

// The first and last cases change the palette at frames 3 and 2; the middle one keeps it.
INSTANTIATE_TEST_SUITE_P(Sizes, FlcInterop,
                         ::testing::Values(FlcCase{"ByteDeltas320x200", 320, 200, 6, 3},
                                           FlcCase{"WordDeltas640x480", 640, 480, 4, -1},
                                           FlcCase{"WidthPaddedToFour", 62, 30, 7, 2}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
