/*
 * Tests the output files made through OGFileCreate, OGFilePut and OGFileClose, reading the results
 * back with GraphicsMagick and the FLIC reader. Every test goes create, put, then close.
 * OGFileClose returns the number of bytes written. The messages that creation reports reach Record
 * and collect in g_messages. The parameter tables check several things: which kind and depth each
 * extension and bit depth choose, how still frames are numbered, how many bytes of AVI sound are
 * asked for, and which codecs are listed. SetUp clears g_messages and points XDG_CONFIG_HOME at
 * the temporary directory. TearDown removes any AVI writer a test installed, so no test sees
 * another's state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <Magick++.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qelfile/qelfile_script.h"
#include "qelutil/flic/flic_reader.h"
#include "qelutil/output/ogfile_record.h"
#include "zelk/qelutil.h"

namespace {

using zelk::qelfile_test::TempDir;

// Each message passed to Record, in order, with its level.
std::vector<std::pair<std::string, int>> g_messages;

// The callback given to OGFileCreate: it stores the text, using "(null)" in place of a null
// pointer, and always answers 0.
uint8_t Record(const char* text, int32_t level) {
  g_messages.emplace_back(text != nullptr ? text : "(null)", level);
  return 0;
}

// A 32-bit frame (B, G, R, unused) and an 8-bit frame with its palette of
// the same picture: distinct colours in every row and column.
struct TestFrame {
  // The pitch counts pixels, not bytes. It is width + 3, so every row ends with three pixels that
  // are not part of the picture.
  uint32_t width, height, pitch;
  std::vector<uint8_t> bgrx;
  std::vector<uint8_t> indices;
  std::vector<uint8_t> palette;
  // The colour meant at (x, y), R, G, B.
  void Expected(bool eight_bit, uint32_t x, uint32_t y, uint8_t rgb[3]) const {
    if (eight_bit) {
      // The index rows step by pitch bytes, and each palette entry takes three bytes (R, G, B).
      const uint8_t* c = palette.data() + indices[y * pitch + x] * 3;
      rgb[0] = c[0], rgb[1] = c[1], rgb[2] = c[2];
    } else {
      // Each pixel takes four bytes stored B, G, R, unused, so the first and third bytes swap
      // places to give R, G, B.
      const uint8_t* p = bgrx.data() + (y * pitch + x) * 4;
      rgb[0] = p[2], rgb[1] = p[1], rgb[2] = p[0];
    }
  }
};

TestFrame MakeFrame(uint32_t width, uint32_t height, uint32_t seed = 0) {
  // For example, a width of 37 gives a pitch of 40.
  TestFrame f{width, height, width + 3, {}, {}, {}};
  f.bgrx.assign(size_t{f.pitch} * height * 4, 0xCD);  // the pitch's tail must not show
  // The index buffer gets the same filler, so its unused tail also shows up if an 8-bit writer
  // reads past the width.
  f.indices.assign(size_t{f.pitch} * height, 0xCD);
  f.palette.resize(768);
  for (int i = 0; i < 256; ++i) {
    // The seed shifts the palette's red, the 32-bit blue and the indices, so frames made with
    // seeds 0 and 50 differ. Values wrap at 256: entry 100 gets red 300 & 0xFF = 44.
    f.palette[i * 3] = static_cast<uint8_t>(i * 3 + seed);
    f.palette[i * 3 + 1] = static_cast<uint8_t>(255 - i);
    f.palette[i * 3 + 2] = static_cast<uint8_t>(i * 7);
  }
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = f.bgrx.data() + (size_t{y} * f.pitch + x) * 4;
      p[0] = static_cast<uint8_t>(x * 9 + seed);
      p[1] = static_cast<uint8_t>(y * 13);
      p[2] = static_cast<uint8_t>(x * y + 40);
      // For example, x = 1, y = 1 with seed 0 gives index 5 + 17 = 22.
      f.indices[size_t{y} * f.pitch + x] = static_cast<uint8_t>((x * 5 + y * 17 + seed) & 0xFF);
    }
  }
  return f;
}

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_messages.clear();
    // The configuration folder lies inside the temporary directory and does not exist until a test
    // makes it, so the JPEG test controls the only profile read.
    setenv("XDG_CONFIG_HOME", dir_.File("config").c_str(), 1);
  }
  // The AVI writer override is global and outlives a test unless it is reset here.
  void TearDown() override { zelk::output::SetTestAviWriter(nullptr); }
  // The rate is passed as a numerator and a denominator. The default flags contain only
  // OGFILE_NEVER_ASK.
  OGFile* Create(const std::string& name, uint32_t frames, const TestFrame& frame, bool eight_bit,
                 uint32_t flags = OGFILE_NEVER_ASK, uint32_t rate_num = 25, uint32_t rate_den = 1) {
    return OGFileCreate(nullptr, dir_.File(name).c_str(), frames, rate_num, rate_den, frame.width, frame.height,
                        frame.pitch, Record, flags, eight_bit ? 1 : 0);
  }
  // An 8-bit frame goes out as indices with its palette; a 32-bit frame goes out with no palette.
  static void Put(OGFile* f, const TestFrame& frame, bool eight_bit) {
    if (eight_bit) {
      OGFilePut(f, frame.indices.data(), frame.palette.data());
    } else {
      OGFilePut(f, frame.bgrx.data(), nullptr);
    }
  }
  TempDir dir_;
};

// ---- Kinds and naming ------------------------------------------------------

struct KindCase {
  const char* name;
  const char* file;
  bool eight_bit;
  int kind;  // -1: unsupported
  uint32_t out_bits;
};

class OutputKind : public OutputTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(OutputKind, ChosenByExtensionAndDepth) {
  const KindCase& c = GetParam();
  const TestFrame frame = MakeFrame(20, 16);
  // kNullAviWriter is installed for the AVI rows; TearDown removes it.
  zelk::output::SetTestAviWriter(&zelk::output::kNullAviWriter);
  OGFile* f = Create(c.file, 1, frame, c.eight_bit);
  if (c.kind < 0) {
    EXPECT_EQ(f, nullptr);
    ASSERT_EQ(g_messages.size(), 1u);
    // An unsupported combination fails with a single message at level 2.
    EXPECT_EQ(g_messages[0], (std::pair<std::string, int>{"Unsupported output file type or color depth.", 2}));
    // Flags bit 0 keeps the message back.
    g_messages.clear();
    EXPECT_EQ(Create(c.file, 1, frame, c.eight_bit, OGFILE_NEVER_ASK | OGFILE_ASK_IN_BOX), nullptr);
    EXPECT_TRUE(g_messages.empty());
    return;
  }
  ASSERT_NE(f, nullptr);
  // The kind numbers come from the table below. out_bits may differ from the input depth: 8-bit
  // TGA is written with 24.
  EXPECT_EQ(f->kind, uint32_t(c.kind));
  EXPECT_EQ(f->out_bits, c.out_bits);
  EXPECT_TRUE(g_messages.empty());
  OGFileClose(f);
}

// Extensions match in any letter case (.BMP, .Tif, .AVI). PCX, GIF and FLC accept only 8-bit
// input, and a name with no extension is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputKind,
    ::testing::Values(KindCase{"Bmp24", "a.bmp", false, 1, 24}, KindCase{"Bmp8", "a.BMP", true, 1, 8},
                      KindCase{"Jpeg", "a.jpg", false, 2, 24}, KindCase{"Png8", "a.png", true, 7, 8},
                      KindCase{"Tga8IsWrittenAs24", "a.tga", true, 3, 24}, KindCase{"Tif24", "a.Tif", false, 4, 24},
                      KindCase{"Pcx8", "a.pcx", true, 5, 8}, KindCase{"Gif8", "a.gif", true, 6, 8},
                      KindCase{"Pcx24Unsupported", "a.pcx", false, -1, 0},
                      KindCase{"Gif24Unsupported", "a.gif", false, -1, 0}, KindCase{"Flc8", "a.flc", true, 0, 8},
                      KindCase{"Flc24Unsupported", "a.flc", false, -1, 0}, KindCase{"Avi24", "a.avi", false, 128, 24},
                      KindCase{"Avi8", "a.AVI", true, 128, 8}, KindCase{"UnknownUnsupported", "a.xyz", false, -1, 0},
                      KindCase{"NoExtensionUnsupported", "abc", true, -1, 0}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct NamingCase {
  const char* name;
  const char* file;
  uint32_t frames;
  // Pairs of a frame number and the file name expected for it, relative to the temporary
  // directory.
  std::vector<std::pair<uint32_t, const char*>> numbered;
};

class OutputNaming : public OutputTest, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(OutputNaming, NumberField) {
  const NamingCase& c = GetParam();
  // A folder named x.bmp lets one row check that the number goes before the file's own extension
  // and not the folder's.
  ASSERT_EQ(mkdir(dir_.File("x.bmp").c_str(), 0755), 0);
  const TestFrame frame = MakeFrame(4, 4);
  OGFile* f = Create(c.file, c.frames, frame, false);
  ASSERT_NE(f, nullptr);
  for (const auto& [number, expected] : c.numbered) {
    EXPECT_EQ(zelk::output::StillImageName(f, number), dir_.File(expected)) << number;
  }
  OGFileClose(f);
  rmdir(dir_.File("x.bmp").c_str());
}

// The digit count follows the total frame count: 2 frames give one digit, 10 give two, 150 three,
// 1000 four and 10000 five. A single frame keeps the name unchanged, and percent signs pass
// through as plain text.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputNaming,
    ::testing::Values(NamingCase{"OneFrameKeepsTheName", "pic.bmp", 1, {{0, "pic.bmp"}}},
                      NamingCase{"TwoFramesOneDigit", "pic.png", 2, {{0, "pic0.png"}, {1, "pic1.png"}}},
                      NamingCase{"TenFramesTwoDigits", "pic.bmp", 10, {{0, "pic00.bmp"}, {9, "pic09.bmp"}}},
                      NamingCase{"HundredFiftyThree", "pic.bmp", 150, {{0, "pic000.bmp"}, {1, "pic001.bmp"}}},
                      NamingCase{"ThousandFour", "pic.Bmp", 1000, {{7, "pic0007.Bmp"}}},
                      NamingCase{"TenThousandFive", "pic.bmp", 10000, {{12345, "pic12345.bmp"}}},
                      NamingCase{"FolderHoldsTheExtension", "x.bmp/pic.bmp", 10, {{3, "x.bmp/pic03.bmp"}}},
                      NamingCase{"PercentSignsAreText", "p%s%n.bmp", 10, {{3, "p%s%n03.bmp"}}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(OutputTest, ExistingFileIsKeptWithoutAnAnswer) {
  const TestFrame frame = MakeFrame(4, 4);
  FILE* old = std::fopen(dir_.File("pic.bmp").c_str(), "wb");
  ASSERT_NE(old, nullptr);
  std::fputs("keep", old);
  std::fclose(old);
  // overwrite is a global; when it is set, the question gets answered elsewhere and this test
  // cannot run.
  if (overwrite != nullptr) GTEST_SKIP() << "the overwrite question is answered by the utility functions";
  // With flags 0 the existing file is not replaced. Creation fails after one Record call with
  // empty text at level 3.
  EXPECT_EQ(Create("pic.bmp", 1, frame, false, 0), nullptr);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0], (std::pair<std::string, int>{"", 3}));
  // OGFILE_NEVER_ASK lets the same name be created over the existing file.
  OGFile* f = Create("pic.bmp", 1, frame, false, OGFILE_NEVER_ASK);
  ASSERT_NE(f, nullptr);
  OGFileClose(f);
}

// ---- Still images read back by GraphicsMagick ------------------------------

struct StillCase {
  const char* name;
  const char* ext;
  bool eight_bit;
  int tolerance;  // largest channel difference allowed (JPEG only)
};

class OutputStill : public OutputTest, public ::testing::WithParamInterface<StillCase> {};

TEST_P(OutputStill, GraphicsMagickReadsThePixelsWeMeant) {
  const StillCase& c = GetParam();
  Magick::InitializeMagick(nullptr);
  // Two frames with different seeds, so each numbered file is checked against its own frame.
  const TestFrame frames[2] = {MakeFrame(37, 11, 0), MakeFrame(37, 11, 50)};
  OGFile* f = Create(std::string("pic") + c.ext, 2, frames[0], c.eight_bit);
  ASSERT_NE(f, nullptr);
  Put(f, frames[0], c.eight_bit);
  Put(f, frames[1], c.eight_bit);
  // The byte count from close must equal the sizes of both files added together.
  const uint64_t bytes = OGFileClose(f);
  uint64_t on_disk = 0;
  for (int i = 0; i < 2; ++i) {
    // Two frames give one digit, so the files are pic0 and pic1.
    const std::string path = dir_.File((std::string("pic") + char('0' + i) + c.ext).c_str());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    on_disk += st.st_size;
    Magick::Image image;
    // ping reads only the header, which is enough to check the size before the full read.
    image.ping(path);
    EXPECT_EQ(image.columns(), 37u);
    EXPECT_EQ(image.rows(), 11u);
    image.read(path);
    // 8-bit output keeps its palette, except where the kind is 24-bit only.
    const bool palettized = c.eight_bit && std::string(c.ext) != ".tga" && std::string(c.ext) != ".jpg";
    EXPECT_EQ(image.classType() == Magick::PseudoClass, palettized) << path;
    int worst = 0;
    for (uint32_t y = 0; y < 11; ++y) {
      for (uint32_t x = 0; x < 37; ++x) {
        const Magick::ColorRGB got = image.pixelColor(x, y);
        uint8_t want[3];
        frames[i].Expected(c.eight_bit, x, y, want);
        // GraphicsMagick gives channels from 0 to 1; they are scaled to 0..255 and rounded to the
        // nearest value.
        const int channels[3] = {int(got.red() * 255 + 0.5), int(got.green() * 255 + 0.5), int(got.blue() * 255 + 0.5)};
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(channels[k] - want[k]));
      }
    }
    // The tolerance is 0 for the lossless formats, so every channel must match exactly.
    EXPECT_LE(worst, c.tolerance) << path;
  }
  EXPECT_EQ(bytes, on_disk);
}

// Only the JPEG rows allow a difference: 40 from 24-bit input and 60 from 8-bit input.
INSTANTIATE_TEST_SUITE_P(Formats, OutputStill,
                         ::testing::Values(StillCase{"Bmp24", ".bmp", false, 0}, StillCase{"Bmp8", ".bmp", true, 0},
                                           StillCase{"Png24", ".png", false, 0}, StillCase{"Png8", ".png", true, 0},
                                           StillCase{"Tga24", ".tga", false, 0}, StillCase{"Tga8", ".tga", true, 0},
                                           StillCase{"Tif24", ".tif", false, 0}, StillCase{"Tif8", ".tif", true, 0},
                                           StillCase{"Pcx8", ".pcx", true, 0}, StillCase{"Gif8", ".gif", true, 0},
                                           StillCase{"Jpeg24", ".jpg", false, 40}, StillCase{"Jpeg8", ".jpg", true, 60}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(OutputTest, JpegQualityComesFromTheProfile) {
  const TestFrame frame = MakeFrame(64, 64);
  // Writes one frame and returns the file size reported by close.
  auto write = [&](const char* name) {
    OGFile* f = Create(name, 1, frame, false);
    EXPECT_NE(f, nullptr);
    Put(f, frame, false);
    return OGFileClose(f);
  };
  // Written before any profile exists, so the default quality applies.
  const uint64_t best = write("best.jpg");
  mkdir(dir_.File("config").c_str(), 0755);
  mkdir(dir_.File("config/zelk").c_str(), 0755);
  FILE* ini = std::fopen(dir_.File("config/zelk/zelk.ini").c_str(), "w");
  ASSERT_NE(ini, nullptr);
  // Sets the JPEG level to 20 in the profile's Qel Video Tools section.
  std::fputs("[Qel Video Tools]\nJPEGLevel=20\n", ini);
  std::fclose(ini);
  const uint64_t low = write("low.jpg");
  EXPECT_GT(best, 0u);
  // The low-quality file must be under half the size of the default one.
  EXPECT_LT(low * 2, best);
}

// ---- FLIC output -------------------------------------------------------------

TEST_F(OutputTest, FlicOutputPadsWidthToFourWithBlack) {
  const TestFrame frame = MakeFrame(37, 11);
  // Three frames at 30000/1001 frames per second.
  OGFile* f = Create("anim.flc", 3, frame, true, OGFILE_NEVER_ASK, 30000, 1001);
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 3; ++i) Put(f, frame, true);
  const uint64_t bytes = OGFileClose(f);
  QelFlic* flic = QelFlicOpen(dir_.File("anim.flc").c_str());
  ASSERT_NE(flic, nullptr);
  // Width 37 is padded up to the next multiple of four, 40.
  EXPECT_EQ(flic->width, 40u);
  EXPECT_EQ(flic->frame_count, 3u);
  // 100000 × 1001 / 30000 is 3336 in integer division, and the header stores it negated: −3336.
  EXPECT_EQ(flic->frame_time, -(100000 * 1001 / 30000));
  EXPECT_EQ(flic->file_size, bytes);
  std::vector<uint8_t> image(size_t{flic->pitch} * flic->rows);
  ASSERT_EQ(QelFlicGetNext(flic, image.data()), 2);
  for (uint32_t y = 0; y < 11; ++y) {
    for (uint32_t x = 0; x < 40; ++x) {
      // Columns 37 to 39 are padding and must be index 0.
      EXPECT_EQ(image[y * flic->pitch + x], x < 37 ? frame.indices[y * frame.pitch + x] : 0) << x << "," << y;
    }
  }
  // The palette is stored whole: 256 entries of three bytes.
  EXPECT_EQ(std::vector<uint8_t>(QelFlicGetPalette(flic), QelFlicGetPalette(flic) + 768), frame.palette);
  QelFlicClose(flic);
}

// ---- Sound amounts -----------------------------------------------------------

struct SoundCase {
  const char* name;
  uint32_t rate, bits, channels;
  uint32_t frames, rate_num, rate_den;
  std::vector<uint32_t> amounts;  // successive answers, each amount then written
};

class OutputSound : public OutputTest, public ::testing::WithParamInterface<SoundCase> {};

// Each round asks how much sound is wanted, writes exactly that much from a zeroed 1 MiB buffer,
// then writes one frame.
TEST_P(OutputSound, AmountsRunThreeQuartersOfASecondAhead) {
  const SoundCase& c = GetParam();
  zelk::output::SetTestAviWriter(&zelk::output::kNullAviWriter);
  const TestFrame frame = MakeFrame(16, 16);
  OGFile* f = Create("a.avi", c.frames, frame, false, OGFILE_NEVER_ASK, c.rate_num, c.rate_den);
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> pcm(1 << 20);
  for (size_t i = 0; i < c.amounts.size(); ++i) {
    const uint32_t amount = OGFilePutSoundAmount(f, c.rate, c.bits, c.channels);
    EXPECT_EQ(amount, c.amounts[i]) << "call " << i;
    // The AVI file accepts the whole amount it asked for.
    EXPECT_EQ(OGFilePutSound(f, pcm.data(), amount), amount);
    Put(f, frame, false);
  }
  OGFileClose(f);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputSound,
    ::testing::Values(
        // 16540 samples of lead (16537.5 rounded up to a multiple of 4), then
        // one frame's worth (1764 bytes at 25 fps) per call.
        SoundCase{"Mono16At22050", 22050, 16, 1, 100, 25, 1, {33080, 1764, 1764, 1764}},
        // The track's total (10 frames at 15 fps: 29400 bytes) caps the first answer.
        SoundCase{"LimitedByTheTotal", 22050, 16, 1, 10, 15, 1, {29400, 0, 0}},
        // 44100 stereo at 29.97 fps: lead 33076 samples x 4; per frame 176400 x 1001 / 30000,
        // in whole sample frames (the rest carries to the next answer).
        SoundCase{"StereoNtsc", 44100, 16, 2, 1000, 30000, 1001, {132304, 5884, 5884, 5888}},
        // 8-bit mono 11025 Hz: lead 8268 samples; 441 bytes per frame.
        SoundCase{"Mono8", 11025, 8, 1, 50, 25, 1, {8268, 441, 441}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(OutputTest, SoundTrackRefusedForOddFormatsAndOtherKinds) {
  zelk::output::SetTestAviWriter(&zelk::output::kNullAviWriter);
  const TestFrame frame = MakeFrame(16, 16);
  OGFile* avi = Create("a.avi", 10, frame, false);
  ASSERT_NE(avi, nullptr);
  // A 12-bit format is refused with one message at level 2.
  EXPECT_EQ(OGFilePutSoundAmount(avi, 44100, 12, 2), 0u);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0], (std::pair<std::string, int>{"Error creating the output sound track.", 2}));
  EXPECT_EQ(OGFilePutSoundAmount(avi, 44100, 16, 2), 0u);  // the track stays refused
  OGFileClose(avi);
  OGFile* bmp = Create("a.bmp", 10, frame, false);
  ASSERT_NE(bmp, nullptr);
  // A still-image kind asks for no sound and accepts none.
  EXPECT_EQ(OGFilePutSoundAmount(bmp, 44100, 16, 2), 0u);
  uint8_t pcm[4] = {};
  EXPECT_EQ(OGFilePutSound(bmp, pcm, 4), 0u);
  OGFileClose(bmp);
}

TEST_F(OutputTest, CodecList) {
  const char* name = nullptr;
  const char* description = nullptr;
  // The list always starts with "uncompressed" at index 0 and is read until OGFileCodecInfo
  // returns false.
  ASSERT_TRUE(OGFileCodecInfo(0, &name, &description));
  EXPECT_STREQ(name, "uncompressed");
  uint32_t count = 1;
  while (OGFileCodecInfo(count, &name, &description)) {
    // Every listed name must be accepted by OGFileChooseCodec.
    EXPECT_TRUE(OGFileChooseCodec(name)) << name;
    ++count;
  }
  // A name not in the list is refused.
  EXPECT_FALSE(OGFileChooseCodec("cinepak"));
  // A null name is accepted.
  EXPECT_TRUE(OGFileChooseCodec(nullptr));
}

}  // namespace
