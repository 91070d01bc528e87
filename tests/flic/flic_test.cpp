/*
 * Checks the FLIC writer (QelOFlic*) and reader (QelFlic*) against each other and against
 * hand-built files. Round trips write generated animations, inspect header fields and the chunk
 * types of every frame record, then read each frame back. They compare pixels, palette and the
 * black padding, and also check wrap-around and seeking. Files made with BuildFlic pin down how
 * the reader derives frame timing, resolves a name without an extension and decodes each chunk
 * type. They also cover damaged headers, sizes and counts. DecodeNext reports each call's status
 * and whether the padding stayed black.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flic/flic_builder.h"
#include "qelfile/qelfile_script.h"
#include "qelutil/flic/flic_reader.h"
#include "zelk/qelutil.h"

namespace {

using zelk::flic_test::BuildFlic;
using zelk::flic_test::Chunk;
using zelk::flic_test::FlicRecipe;
using zelk::flic_test::Frame;
using zelk::qelfile_test::TempDir;

// Returns an empty vector when the file cannot be opened, which the callers' size checks then
// catch.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return bytes;
}

// The ASSERT returns from this function only, not from the calling test.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Reads a little-endian 32-bit value; the top byte is widened to uint32_t before its 24-bit shift.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

// The chunk types of each frame record in a written file, ring frame included.
std::vector<std::vector<uint16_t>> ChunkTypes(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint16_t>> frames;
  size_t at = 128;
  // Walks frame records from offset 128. Each record has its chunk count at +6 and its chunks from
  // +16. A chunk's type sits 4 bytes in, and each chunk is stepped over by its own size field. The
  // next record starts `size` bytes after this one.
  while (at + 16 <= file.size()) {
    const uint32_t size = Get32(file, at);
    std::vector<uint16_t> types;
    size_t c = at + 16;
    for (uint16_t i = 0; i < Get16(file, at + 6); ++i) {
      types.push_back(Get16(file, c + 4));
      c += Get32(file, c);
    }
    frames.push_back(types);
    at += size;
  }
  return frames;
}

// A reader's decoded frames: the visible pixels, and whether the padding
// around them stayed black.
struct Decoded {
  std::vector<uint8_t> image;  // width x height
  std::vector<uint8_t> palette;
  uint8_t status;
  bool padding_black;
};

// The buffer is pitch x rows. Bytes inside width x height go row by row into image, and any
// nonzero byte outside marks the padding as not black. For width 62 and pitch 64, columns 62 and
// 63 must read 0. The palette is copied as 768 bytes, three per entry for 256 entries.
Decoded DecodeNext(QelFlic* flic, std::vector<uint8_t>& buffer) {
  Decoded d;
  d.status = QelFlicGetNext(flic, buffer.data());
  d.padding_black = true;
  for (uint32_t y = 0; y < flic->rows; ++y) {
    for (uint32_t x = 0; x < flic->pitch; ++x) {
      const uint8_t v = buffer[size_t{y} * flic->pitch + x];
      if (y < flic->height && x < flic->width) {
        d.image.push_back(v);
      } else if (v != 0) {
        d.padding_black = false;
      }
    }
  }
  d.palette.assign(QelFlicGetPalette(flic), QelFlicGetPalette(flic) + 768);
  return d;
}

// Animation frames that exercise every coding path: moving blocks, runs,
// noise, unchanged frames and palette changes.
struct Animation {
  uint32_t width, height;
  std::vector<std::vector<uint8_t>> images;
  std::vector<std::vector<uint8_t>> palettes;  // empty: keep the previous one
};

// Changes accumulate on one image, chosen by f % 4. Palettes change at frame 0 and wherever f % 3
// == 2, that is frames 0, 2, 5 and 8. Every other frame gets an empty entry, which the writer
// receives as nullptr.
Animation MakeAnimation(uint32_t width, uint32_t height, int frames, uint32_t seed) {
  std::mt19937 rng(seed);
  Animation a{width, height, {}, {}};
  std::vector<uint8_t> image(size_t{width} * height);
  // Starting picture: each row counts up by one and every 8 columns add one more, so there are
  // both runs and steps.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i % width) / 8 + i / width);
  std::vector<uint8_t> palette(768);
  for (size_t i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i * 7);
  for (int f = 0; f < frames; ++f) {
    if (f > 0) {
      switch (f % 4) {
        case 1:  // a moving solid block
          for (uint32_t y = height / 4; y < height / 2; ++y) {
            for (uint32_t x = (f * 3) % width; x < width && x < (f * 3) % width + 40; ++x) {
              image[size_t{y} * width + x] = static_cast<uint8_t>(f * 11);
            }
          }
          break;
        case 2:  // scattered single changes
          for (int k = 0; k < 50; ++k) image[rng() % image.size()] = static_cast<uint8_t>(rng());
          break;
        case 3:  // noise over everything: the delta is no smaller than a key frame
          // Only frame 3 is filled with noise. Later frames with f % 4 == 3 leave the image
          // unchanged.
          if (f == 3) for (auto& v : image) v = static_cast<uint8_t>(rng());
          break;
        default:  // unchanged
          break;
      }
    }
    a.images.push_back(image);
    if (f == 0 || f % 3 == 2) {
      // Two bytes are flipped on each change so that the new palette always differs from the last.
      // Frame 2, for example, flips bytes 10 and 765.
      palette[(f * 5) % 768] ^= 0x55;
      palette[767 - f] ^= 0x0F;
      a.palettes.push_back(palette);
    } else {
      a.palettes.emplace_back();
    }
  }
  return a;
}

class FlicTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) { return dir_.File(name); }
  TempDir dir_;
};

struct RoundTripCase {
  uint32_t width, height;
  int frames;
  uint16_t delta_type;
};

class FlicRoundTrip : public FlicTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(FlicRoundTrip, ReaderGivesBackEveryFrameAndPalette) {
  const RoundTripCase c = GetParam();
  // The seed is derived from the size, so each case gets its own scattered changes.
  const Animation a = MakeAnimation(c.width, c.height, c.frames, c.width * 31 + c.height);
  const std::string path = Path("anim.flc");
  // The checks below expect frame time -3333 to appear as speed 33 at offset 16 and to be kept
  // unchanged at offset 26.
  QelOFlic* w = QelOFlicCreate(path.c_str(), c.width, c.height, -3333);
  ASSERT_NE(w, nullptr);
  for (int f = 0; f < c.frames; ++f) {
    ASSERT_TRUE(QelOFlicPutNext(w, a.images[f].data(), a.palettes[f].empty() ? nullptr : a.palettes[f].data()));
  }
  // Close returns the file's size, which must equal both the bytes on disk and the header field at
  // 0.
  const uint32_t size = QelOFlicClose(w);
  const std::vector<uint8_t> file = ReadFile(path);
  ASSERT_EQ(size, file.size());
  EXPECT_EQ(Get32(file, 0), file.size());
  EXPECT_EQ(Get32(file, 16), 33u);  // speed in milliseconds
  EXPECT_EQ(static_cast<int32_t>(Get32(file, 26)), -3333);
  EXPECT_EQ(Get16(file, 38), c.width == 320 && c.height == 200 ? 6 : 1);
  const auto types = ChunkTypes(file);
  // One record more than the frames put, because the writer appends a ring frame that leads from
  // the last frame back to the first.
  ASSERT_EQ(types.size(), size_t(c.frames) + 1);  // plus the ring frame
  // The field at 84 must point just past the first frame record: 128 plus that record's own size,
  // read at 128.
  EXPECT_EQ(Get32(file, 84), 128 + Get32(file, 128));
  // The key frame carries the full palette (type 4) and then the image as type 15. When the width
  // is under 16, as in the 2 x 1 case, the image is type 16 instead.
  EXPECT_EQ(types[0], (std::vector<uint16_t>{4, uint16_t(c.width >= 16 ? 15 : 16)}));  // key frame
  bool delta_used = false;
  for (const auto& t : types) {
    for (uint16_t type : t) {
      delta_used |= type == c.delta_type;
      // Every chunk must be the palette, a key-frame image type or the case's delta type. That
      // delta type is 12 for 320 x 200, 16 for 2 x 1 and 7 for the other sizes.
      EXPECT_TRUE(type == 4 || type == 15 || type == 16 || type == c.delta_type) << type;
    }
  }
  EXPECT_TRUE(delta_used);

  QelFlic* flic = QelFlicOpen(path.c_str());
  ASSERT_NE(flic, nullptr);
  EXPECT_EQ(flic->frame_count, uint32_t(c.frames));
  EXPECT_EQ(flic->frame_time, -3333);
  EXPECT_EQ(flic->pitch, (c.width + 3) & ~3u);
  // Filled with 0xEE so that padding_black holds only if the reader itself zeroes the bytes
  // outside the image.
  std::vector<uint8_t> buffer(size_t{flic->pitch} * flic->rows, 0xEE);
  std::vector<uint8_t> palette;
  for (int f = 0; f < c.frames; ++f) {
    const Decoded d = DecodeNext(flic, buffer);
    if (!a.palettes[f].empty()) palette = a.palettes[f];
    // Status 2 on frames that carry a new palette and 1 otherwise. `palette` follows the last one
    // given, since unchanged frames keep it.
    ASSERT_EQ(d.status, a.palettes[f].empty() ? 1 : 2) << "frame " << f;
    ASSERT_EQ(d.image, a.images[f]) << "frame " << f;
    ASSERT_EQ(d.palette, palette) << "frame " << f;
    ASSERT_TRUE(d.padding_black) << "frame " << f;
  }
  // Past the last frame the reader starts again at the first.
  const Decoded again = DecodeNext(flic, buffer);
  EXPECT_EQ(again.image, a.images[0]);
  EXPECT_EQ(again.palette, a.palettes[0]);
  // Seeking: backwards rewinds, forwards decodes on.
  for (uint32_t target : {3u, 1u, 5u, 0u}) {
    if (target >= uint32_t(c.frames)) continue;
    // Goto must succeed and leave the reader so that the next DecodeNext yields the target frame.
    // Targets beyond the clip are skipped, such as 5 in the five-frame cases.
    ASSERT_NE(QelFlicGoto(flic, target, buffer.data()), 0);
    EXPECT_EQ(DecodeNext(flic, buffer).image, a.images[target]) << "goto " << target;
  }
  QelFlicClose(flic);
}

// Sizes cover both delta types: byte delta 12 only at 320 x 200 and word delta 7 elsewhere. They
// include a 2 x 1 clip that uses plain copies and a 1000 x 3 clip of long, short lines.
INSTANTIATE_TEST_SUITE_P(Sizes, FlicRoundTrip,
                         ::testing::Values(RoundTripCase{320, 200, 9, 12}, RoundTripCase{640, 480, 6, 7},
                                           RoundTripCase{62, 30, 10, 7}, RoundTripCase{2, 1, 5, 16},
                                           RoundTripCase{1000, 3, 5, 7}));

TEST_F(FlicTest, IdenticalFramesCarryNoImageChunk) {
  const std::vector<uint8_t> image(64 * 8, 9);
  std::vector<uint8_t> palette(768, 1);
  const std::string path = Path("same");  // ".flc" is appended
  QelOFlic* w = QelOFlicCreate(path.c_str(), 64, 8, 5);
  ASSERT_NE(w, nullptr);
  // The same image and palette are passed every time. The records checked below show that only
  // changes are written.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(QelOFlicPutNext(w, image.data(), palette.data()));
  QelOFlicClose(w);
  const std::vector<uint8_t> file = ReadFile(path + ".flc");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(Get32(file, 16), 5u);  // a positive frame time is the speed itself
  EXPECT_EQ(Get32(file, 26), 0u);
  const auto types = ChunkTypes(file);
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types[0], (std::vector<uint16_t>{4, 15}));
  EXPECT_TRUE(types[1].empty());
  EXPECT_TRUE(types[2].empty());
  EXPECT_TRUE(types[3].empty());  // the ring frame back to an identical first frame
  // The header's frame count, 3, leaves out the ring frame.
  EXPECT_EQ(Get16(file, 6), 3);
}

TEST_F(FlicTest, WriterRefusesOddWidths) {
  // Width 33 is refused for being odd, and the next call is refused because the directory does not
  // exist.
  EXPECT_EQ(QelOFlicCreate(Path("odd.flc").c_str(), 33, 10, -4000), nullptr);
  EXPECT_EQ(QelOFlicCreate((Path("no-such-dir") + "/x.flc").c_str(), 32, 10, -4000), nullptr);
}

struct TimingCase {
  const char* name;
  uint16_t magic;
  uint32_t speed;
  int32_t private_time;
  int32_t expected;
};

class FlicTiming : public FlicTest, public ::testing::WithParamInterface<TimingCase> {};

// A header plus one empty frame, so only speed, magic and the field at 26 decide frame_time. The
// cases show a negative frame time counting hundredths of a millisecond: speed 40 gives -4000 and
// the 200 ms default gives -20000. The FLI speed 5 in seventieths becomes -7142. The value at 26
// is taken only when it agrees with the speed, so -3333 fits 33 but not 40.
TEST_P(FlicTiming, FrameTimeFromHeader) {
  const TimingCase c = GetParam();
  FlicRecipe recipe;
  recipe.magic = c.magic;
  recipe.speed = c.speed;
  recipe.frame_time = c.private_time;
  recipe.frames.push_back(Frame{});
  const std::string path = Path("t.flc");
  WriteFile(path, BuildFlic(recipe));
  QelFlic* flic = QelFlicOpen(path.c_str());
  ASSERT_NE(flic, nullptr);
  EXPECT_EQ(flic->frame_time, c.expected);
  QelFlicClose(flic);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, FlicTiming,
    ::testing::Values(TimingCase{"SpeedZeroIs200ms", 0xAF12, 0, 0, -20000},
                      TimingCase{"SpeedAbove30000Is200ms", 0xAF12, 30001, 0, -20000},
                      TimingCase{"FlcMilliseconds", 0xAF12, 40, 0, -4000},
                      TimingCase{"ExactTimeMatchingSpeed", 0xAF12, 33, -3333, -3333},
                      TimingCase{"ExactTimeNotMatchingSpeedIgnored", 0xAF12, 40, -3333, -4000},
                      TimingCase{"FliSeventiethsOfASecond", 0xAF11, 5, 0, -7142}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(FlicTest, NameWithoutExtensionTriesFlcThenFli) {
  FlicRecipe recipe;
  recipe.magic = 0xAF11;
  recipe.frames.push_back(Frame{});
  WriteFile(Path("movie.fli"), BuildFlic(recipe));
  QelFlic* flic = QelFlicOpen(Path("movie").c_str());
  ASSERT_NE(flic, nullptr);
  EXPECT_EQ(std::string(QelFlicGetName(flic, nullptr)), Path("movie.fli"));
  QelFlicClose(flic);
}

// Hand-made frames for each chunk type, decoded into an 8 x 4 image (5 x 3
// for the word delta's last-pixel word).
struct ChunkCase {
  const char* name;
  uint16_t width, height;
  std::vector<Frame> frames;
  std::vector<uint8_t> expected;  // the last frame, visible pixels
  uint8_t last_status;
  std::vector<uint8_t> palette_head;  // expected first palette bytes
};

// Values wrap past 255, so Seq(10, 768) cycles through all byte values.
std::vector<uint8_t> Seq(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// A type 16 chunk carries raw pixels; n bytes starting at `first`.
Chunk CopyChunk(uint8_t first, size_t n) { return Chunk{16, Seq(first, n)}; }

class FlicChunks : public FlicTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(FlicChunks, DecodesChunk) {
  const ChunkCase& c = GetParam();
  FlicRecipe recipe;
  recipe.width = c.width;
  recipe.height = c.height;
  recipe.frames = c.frames;
  const std::string path = Path("c.flc");
  WriteFile(path, BuildFlic(recipe));
  QelFlic* flic = QelFlicOpen(path.c_str());
  ASSERT_NE(flic, nullptr);
  std::vector<uint8_t> buffer(size_t{flic->pitch} * flic->rows);
  Decoded d{};
  // Frames are decoded in turn and only the last result is kept, so each delta applies on top of
  // the preceding copy frame.
  for (size_t f = 0; f < c.frames.size(); ++f) d = DecodeNext(flic, buffer);
  EXPECT_EQ(d.status, c.last_status);
  EXPECT_EQ(d.image, c.expected);
  EXPECT_TRUE(d.padding_black);
  if (!c.palette_head.empty()) {
    EXPECT_EQ(std::vector<uint8_t>(d.palette.begin(), d.palette.begin() + c.palette_head.size()), c.palette_head);
  }
  QelFlicClose(flic);
}

// Returns a copy of image with row y replaced. It states the expected result of a delta that
// touches one line.
std::vector<uint8_t> WithRow(std::vector<uint8_t> image, uint32_t width, uint32_t y, std::vector<uint8_t> row) {
  std::copy(row.begin(), row.end(), image.begin() + y * width);
  return image;
}

// Palette chunks give status 2. In the 64-level case, 63 becomes 255 and 32 becomes 130. Type 13
// turns the copied image black. The type 99 chunk is stepped over and the copy after it still
// applies.
INSTANTIATE_TEST_SUITE_P(
    Types, FlicChunks,
    ::testing::Values(
        ChunkCase{"Copy16", 8, 4, {Frame{{CopyChunk(1, 32)}}}, Seq(1, 32), 1, {}},
        ChunkCase{"BlackAfterCopy13", 8, 4, {Frame{{CopyChunk(1, 32)}}, Frame{{Chunk{13, {}}}}}, std::vector<uint8_t>(32), 1, {}},
        // Per line: ignored byte; 3 x 7; literal 9 8 7 6 5 (count -5).
        ChunkCase{"ByteRun15",
                  8,
                  4,
                  {Frame{{Chunk{15, {0, 3, 7, 0xFB, 9, 8, 7, 6, 5, 0, 8, 1, 0, 8, 2, 0, 0xF8, 1, 2, 3, 4, 5, 6, 7, 8}}}}},
                  {7, 7, 7, 9, 8, 7, 6, 5, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 1, 2, 3, 4, 5, 6, 7, 8},
                  1,
                  {}},
        // First line 2, one line, 2 packets: skip 1 copy 2 bytes; skip 1 fill 3 x 0x44.
        ChunkCase{"ByteDelta12",
                  8,
                  4,
                  {Frame{{CopyChunk(0, 32)}}, Frame{{Chunk{12, {2, 0, 1, 0, 2, 1, 2, 0xAA, 0xBB, 1, 0xFD, 0x44}}}}},
                  WithRow(Seq(0, 32), 8, 2, {16, 0xAA, 0xBB, 19, 0x44, 0x44, 0x44, 23}),
                  1,
                  {}},
        // Two lines: skip 1 line (0xFFFF), last pixel 0x55 (0x8055), 1 packet
        // skip 0 copy 1 word; then 1 packet skip 2 repeat 0x0201 once.
        ChunkCase{"WordDelta7",
                  5,
                  3,
                  {Frame{{CopyChunk(0, 15)}},
                   Frame{{Chunk{7, {2, 0, 0xFF, 0xFF, 0x55, 0x80, 1, 0, 0, 1, 0xA1, 0xA2, 1, 0, 2, 0xFF, 1, 2}}}}},
                  {0, 1, 2, 3, 4, 0xA1, 0xA2, 7, 8, 0x55, 10, 11, 1, 2, 14},
                  1,
                  {}},
        // Skip 1 entry, set entry 1 to 63, 32, 0 in 64 levels.
        ChunkCase{"Color64_11", 8, 4, {Frame{{Chunk{11, {1, 0, 1, 1, 63, 32, 0}}}}}, std::vector<uint8_t>(32), 2,
                  {0, 0, 0, 255, 130, 0}},
        ChunkCase{"Color256_4", 8, 4, {Frame{{Chunk{4, [] {
                                                         // One packet: skip 0 and count 0, then 768 bytes.
                                                         // The expected head 10, 11, 12, 13 shows that count
                                                         // 0 set all 256 entries.
                                                         std::vector<uint8_t> d{1, 0, 0, 0};
                                                         auto s = Seq(10, 768);
                                                         d.insert(d.end(), s.begin(), s.end());
                                                         return d;
                                                       }()}}}},
                  std::vector<uint8_t>(32), 2, {10, 11, 12, 13}},
        ChunkCase{"UnknownTypeSkipped", 8, 4, {Frame{{Chunk{99, {1, 2, 3}}, CopyChunk(5, 32)}}}, Seq(5, 32), 1, {}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Damaged files: the open fails, or frames report failure or decode what
// they can; nothing reads or writes outside its buffers (the asan build
// checks) and the padding stays black.
struct DamageCase {
  const char* name;
  FlicRecipe recipe;
  size_t cut_to;  // file truncated to this many bytes (0: whole)
  bool opens;
  std::vector<uint8_t> statuses;  // of successive QelFlicGetNext calls
};

// A recipe with the default 8 x 4 header and one frame whose size and count overrides are passed
// through.
FlicRecipe OneFrame(std::vector<Chunk> chunks, int64_t size_override = -1, int64_t count_override = -1) {
  FlicRecipe s;
  s.frames.push_back(Frame{std::move(chunks), size_override, count_override});
  return s;
}

// Keeps one valid 32-byte copy frame, so only the header fields decide whether the open fails.
FlicRecipe WithHeader(uint16_t magic, uint16_t width, uint16_t height, uint16_t depth) {
  FlicRecipe s = OneFrame({CopyChunk(0, 32)});
  s.magic = magic;
  s.width = width;
  s.height = height;
  s.depth = depth;
  return s;
}

class FlicDamage : public FlicTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(FlicDamage, FailsCleanly) {
  const DamageCase& c = GetParam();
  std::vector<uint8_t> bytes = BuildFlic(c.recipe);
  // Truncation leaves the header's size field stating the full length.
  if (c.cut_to != 0) bytes.resize(c.cut_to);
  const std::string path = Path("bad.flc");
  WriteFile(path, bytes);
  QelFlic* flic = QelFlicOpen(path.c_str());
  ASSERT_EQ(flic != nullptr, c.opens);
  if (flic == nullptr) return;
  // The buffer starts zeroed, so padding_black also shows that nothing was written outside the
  // image.
  std::vector<uint8_t> buffer(size_t{flic->pitch} * flic->rows);
  for (size_t i = 0; i < c.statuses.size(); ++i) {
    const Decoded d = DecodeNext(flic, buffer);
    EXPECT_EQ(d.status, c.statuses[i]) << "call " << i;
    EXPECT_TRUE(d.padding_black);
  }
  QelFlicClose(flic);
}

FlicRecipe Lying(FlicRecipe s, int64_t frames) {
  s.frames_override = frames;
  return s;
}

// Statuses are 0 for a failed frame, 1 for a decoded image and 2 when a palette chunk was read.
// ShortHeader keeps 60 of the 128 header bytes. FileCutInFrame keeps 150 bytes: the 144 header
// bytes plus 6 of the 38-byte chunk. FrameCountLies claims 40 frames when there is one, so the
// first call decodes and the next two fail.
INSTANTIATE_TEST_SUITE_P(
    Files, FlicDamage,
    ::testing::Values(
        DamageCase{"ShortHeader", OneFrame({}), 60, false, {}},
        DamageCase{"UnknownMagic", WithHeader(0x1234, 8, 4, 8), 0, false, {}},
        DamageCase{"FlcTooWide", WithHeader(0xAF12, 8193, 4, 8), 0, false, {}},
        DamageCase{"FliTooTall", WithHeader(0xAF11, 8, 9000, 8), 0, false, {}},
        DamageCase{"ZeroWidth", WithHeader(0xAF12, 0, 4, 8), 0, false, {}},
        DamageCase{"Depth16", WithHeader(0xAF12, 8, 4, 16), 0, false, {}},
        DamageCase{"FrameSizeBeyondFile", OneFrame({CopyChunk(0, 32)}, 0x7FFFFFF0), 0, true, {0}},
        DamageCase{"FrameSizeBelowHeader", OneFrame({CopyChunk(0, 32)}, 5), 0, true, {0}},
        DamageCase{"FileCutInFrame", OneFrame({CopyChunk(0, 32)}), 150, true, {0, 0}},
        DamageCase{"ChunkSizeHuge", OneFrame({Chunk{16, Seq(0, 32), 0xFFFFFFF0}, CopyChunk(1, 32)}), 0, true, {1, 1}},
        DamageCase{"ChunkSizeBelowHeader", OneFrame({Chunk{16, Seq(0, 32), 3}}), 0, true, {1}},
        DamageCase{"ChunkCountLies", OneFrame({CopyChunk(0, 32)}, -1, 60000), 0, true, {1}},
        DamageCase{"FrameCountLies", Lying(OneFrame({CopyChunk(0, 32)}), 40), 0, true, {1, 0, 0}},
        DamageCase{"CopyShort", OneFrame({CopyChunk(0, 7)}), 0, true, {1}},
        DamageCase{"ByteRunCountsPastLine", OneFrame({Chunk{15, {0, 127, 1, 0x81, 1, 2}}}), 0, true, {1}},
        DamageCase{"ByteDeltaLinesPastImage", OneFrame({Chunk{12, {0xF0, 0xFF, 0xFF, 0xFF, 3, 200, 127, 1}}}), 0,
                   true, {1}},
        DamageCase{"ByteDeltaSkipPastLine", OneFrame({Chunk{12, {1, 0, 1, 0, 2, 255, 127, 1, 255, 0x81, 9}}}), 0,
                   true, {1}},
        DamageCase{"WordDeltaHugeSkips", OneFrame({Chunk{7, {3, 0, 0x00, 0xC0, 1, 0, 0, 1, 1, 2}}}), 0, true, {1}},
        DamageCase{"WordDeltaPacketsPastData", OneFrame({Chunk{7, {1, 0, 0xFF, 0x3F, 200, 127, 1, 2}}}), 0, true,
                   {1}},
        DamageCase{"WordDeltaRepeatPastLine", OneFrame({Chunk{7, {1, 0, 2, 0, 6, 0x81, 1, 2, 0, 0x7F}}}), 0, true,
                   {1}},
        DamageCase{"PaletteCountsPastData", OneFrame({Chunk{4, {0xFF, 0xFF, 250, 0, 1, 2, 3}}}), 0, true, {2}},
        DamageCase{"PaletteSkipsPastEnd", OneFrame({Chunk{4, {2, 0, 255, 10, 1, 2, 3, 255, 10}}}), 0, true, {2}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
