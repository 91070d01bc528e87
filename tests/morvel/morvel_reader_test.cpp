// The Morvel reader: hand-made streams that pin the block forms, whole
// files from the test writer over seeds and options, the play order with
// the ring frame, line modes and 16-bit destinations, sound tracks, and
// damaged files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "morvel/morv_stream.h"
#include "morvel/morvel_test_util.h"
#include "qelutil/sound_packets/csfile_source.h"

namespace zelk::morvel::test {
namespace {

// Appends x in little-endian order whatever the host, so 0x01020304 becomes the bytes 04 03 02 01.
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// A one-frame file from the values each tree should hold and a payload.
std::vector<uint8_t> HandMadeFile(uint32_t revision, uint32_t width, uint32_t height,
                                  const std::vector<uint32_t> (&treeValues)[4], const std::vector<uint8_t>& payload) {
  // Each tree's byte size as HuffStartEncode reports it, later written into the header so the
  // reader can split the tree block.
  int32_t sizes[4];
  // All four trees go one after another into one captured byte block, in the order pattern,
  // colour, pair, type; an empty value list still writes a tree, which the reader sees as absent.
  const std::vector<uint8_t> trees = Capture([&](QelFile* f) {
    for (int t = 0; t < 4; ++t) {
      HuffEncoder* e = HuffOpen(0);
      HuffSetOutput(e, f);
      HuffInitStats(e);
      for (uint32_t v : treeValues[t]) HuffAddStat(e, v);
      sizes[t] = HuffStartEncode(e);
      HuffClose(e);
    }
  });
  // The revision becomes the fourth magic byte, so revision 2 gives "MRV2" and 4 gives "MRV4".
  std::vector<uint8_t> b{'M', 'R', 'V', static_cast<uint8_t>('0' + revision)};
  // Width at offset 4, height at 8, a frame count of 1 at 12, then 40 and 0; the damage tests
  // below poke the same offsets.
  for (uint32_t v : {width, height, 1u, 40u, 0u}) Put32(b, v);
  for (int t = 0; t < 7; ++t) Put32(b, 0);
  // The tree-block byte count lands at offset 52 and the four tree sizes at 56 to 71, so offset 68
  // holds the type tree's size.
  Put32(b, static_cast<uint32_t>(trees.size()));
  for (int32_t s : sizes) Put32(b, static_cast<uint32_t>(s));
  for (int t = 0; t < 8; ++t) Put32(b, 0);
  // The packet is padded to a multiple of four and the padded length is recorded, so a one-byte
  // payload {0xAA} is stored as four bytes.
  std::vector<uint8_t> packet = payload;
  while (packet.size() % 4) packet.push_back(0);
  // This single frame size sits at offset 104, where the frame size table starts.
  Put32(b, static_cast<uint32_t>(packet.size()));
  // The frame's type byte; 0 here, while the damage test writes 0xFF into these bytes to claim
  // sound chunks for every track.
  b.push_back(0);
  b.insert(b.end(), trees.begin(), trees.end());
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}

// Decodes frame 0 of a memory image and returns width times height 8-bit pixels. On open failure
// it returns an empty vector, so the caller's comparison fails and the open reason is printed.
std::vector<uint8_t> DecodeOne(const std::vector<uint8_t>& file) {
  MorvSource src;
  src.image = file.data();
  src.imageBytes = file.size();
  std::string why;
  auto r = MorvReader::Open(src, kOpenImage, &why);
  EXPECT_NE(r, nullptr) << why;
  if (r == nullptr) return {};
  EXPECT_TRUE(r->DecodeFrame(0));
  // size_t keeps width times height from being computed in 32 bits.
  return {r->pixels8(), r->pixels8() + size_t{r->width()} * r->height()};
}

// Joins 4-byte rows top to bottom into the 16 bytes of one 4 x 4 block.
std::vector<uint8_t> Rows(std::initializer_list<std::array<uint8_t, 4>> rows) {
  std::vector<uint8_t> v;
  for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
  return v;
}

// Single-leaf trees cost no bits, so a block's form shows in the payload
// bits alone. Pixel-pair tree {0x0201, 0x0403}: 0x0201 is code 0, 0x0403
// code 1.
TEST(MorvBlocks, FormsPlacePixelsExactly) {
  struct Case {
    const char* name;
    uint32_t revision;
    // The type value packs the block type in its low 2 bits, a run index in bits 2 to 7 and a
    // colour in the high byte, as TypeValuesAndRunTable checks; 0x4503 is a solid block of colour
    // 0x45 with run index 0, one block.
    std::vector<uint32_t> trees[4];  // pattern, colour, pair, type
    std::vector<uint8_t> payload;
    std::vector<uint8_t> block;  // 4 x 4 pixels
  };
  // In the two-colour cases the colour value's high byte paints pixels whose mask bit is set and
  // its low byte the rest. Mask bits run four per row, so bit 4 is the first pixel of row 1.
  // Payload bits are read from bit 0 up: 0xAA gives 0,1,0,1,…, and each row takes pair code 0
  // (1,2) then code 1 (3,4), placed as 3,4,1,2.
  const Case cases[] = {
      {"two-colour mask bit 0 is pixel (0, 0)", 2, {{0x0001}, {0x2010}, {}, {0x0000}}, {},
       Rows({{0x20, 0x10, 0x10, 0x10}, {0x10, 0x10, 0x10, 0x10}, {0x10, 0x10, 0x10, 0x10}, {0x10, 0x10, 0x10, 0x10}})},
      {"two-colour mask bit 4 is pixel (1, 0)", 2, {{0x0010}, {0x2010}, {}, {0x0000}}, {},
       Rows({{0x10, 0x10, 0x10, 0x10}, {0x20, 0x10, 0x10, 0x10}, {0x10, 0x10, 0x10, 0x10}, {0x10, 0x10, 0x10, 0x10}})},
      {"solid", 2, {{}, {}, {}, {0x4503}}, {}, std::vector<uint8_t>(16, 0x45)},
      {"full row b.lo b.hi a.lo a.hi", 2, {{}, {}, {0x0201, 0x0403}, {0x0001}}, {0xAA},
       Rows({{3, 4, 1, 2}, {3, 4, 1, 2}, {3, 4, 1, 2}, {3, 4, 1, 2}})},
      {"MRV4 plain form", 4, {{}, {}, {0x0201, 0x0403}, {0x0001}}, {0xA8, 0x02},  // bits 0 0, then 0 1 x4
       Rows({{3, 4, 1, 2}, {3, 4, 1, 2}, {3, 4, 1, 2}, {3, 4, 1, 2}})},
      {"MRV4 one pair per two rows", 4, {{}, {}, {0x0201, 0x0403}, {0x0001}}, {0x05},  // bits 1, 0, 1
       Rows({{2, 1, 2, 1}, {2, 1, 2, 1}, {4, 3, 4, 3}, {4, 3, 4, 3}})},
      {"MRV4 one row per two rows", 4, {{}, {}, {0x0201, 0x0403}, {0x0001}}, {0x2A},  // bits 0 1, 0 1, 0 1
       Rows({{3, 4, 1, 2}, {3, 4, 1, 2}, {3, 4, 1, 2}, {3, 4, 1, 2}})},
  };
  // Every case is a 4 x 4 frame, one block, so the whole frame is that block.
  for (const Case& c : cases) {
    const std::vector<uint8_t> file = HandMadeFile(c.revision, 4, 4, c.trees, c.payload);
    EXPECT_EQ(DecodeOne(file), c.block) << c.name;
  }
}

// Worked split for 0x45F7: 0xF7 & 3 = 3 is the type, (0xF7 >> 2) & 63 = 61 is the run index, which
// maps to 512, and 0x45 is the colour.
TEST(MorvBlocks, TypeValuesAndRunTable) {
  struct Case {
    uint32_t t, type, run, colour;
  };
  const Case cases[] = {{0x45F7, 3, 512, 0x45}, {0x12F3, 3, 256, 0x12}, {0x0004, 0, 2, 0}, {0x00FC, 0, 2048, 0},
                        {0x00E8, 0, 59, 0},     {0x00EC, 0, 128, 0},    {0x0000, 0, 1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.t & 3, c.type);
    EXPECT_EQ(RunLength((c.t >> 2) & 63), c.run) << std::hex << c.t;
    EXPECT_EQ(c.t >> 8, c.colour);
  }
  // A solid run of 2048 over a 40-block frame ends with the frame.
  const std::vector<uint8_t> file = HandMadeFile(2, 32, 20, {{}, {}, {}, {0x77FF}}, {});
  EXPECT_EQ(DecodeOne(file), std::vector<uint8_t>(32 * 20, 0x77));
}

// The cases' expectations fit this reading. A byte of 0x80 or more skips (b & 0x7F) + 1 entries.
// 0x40 to 0x7F copies (b & 0x3F) + 1 entries from the old palette, starting at the entry named by
// the next byte. Below 0x40, three 6-bit values make a new entry. For example 0xFF then 0xFD skip
// 128 + 126 = 254 entries, and 0x41 0xFF fills entries 254 and 255 from old entries 255 and 0.
TEST(MorvPalette, ChunkForms) {
  struct Case {
    const char* name;
    std::vector<uint8_t> chunk;
    std::vector<std::pair<uint32_t, std::array<uint8_t, 3>>> expect;  // entry, RGB
  };
  const Case cases[] = {
      {"0xFF twice keeps all 256", {0xFF, 0xFF}, {{0, {0, 1, 2}}, {255, {253, 254, 255}}}},
      {"new entry widens 6 bits", {0x3F, 0x20, 0x01}, {{0, {0xFF, 0x82, 0x04}}, {1, {3, 4, 5}}}},
      {"keep then copy from the old palette", {0x80, 0x41, 0x00}, {{0, {0, 1, 2}}, {1, {0, 1, 2}}, {2, {3, 4, 5}}}},
      // The copy reads entry 0 as it was before the chunk rewrote it.
      {"copy sees the palette before the chunk", {0x01, 0x01, 0x01, 0x40, 0x00}, {{0, {4, 4, 4}}, {1, {0, 1, 2}}}},
      {"copy past entry 255 wraps", {0xFF, 0xFD, 0x41, 0xFF}, {{254, {253, 254, 255}}, {255, {0, 1, 2}}}},
      {"chunk ends early", {0x01, 0x01}, {{0, {0, 1, 2}}}},
  };
  for (const Case& c : cases) {
    uint8_t pal[768];
    // Entry n starts as (3n, 3n + 1, 3n + 2) mod 256, so every expected RGB shows which old entry
    // it came from.
    for (uint32_t i = 0; i < 768; ++i) pal[i] = static_cast<uint8_t>(i);
    ApplyPaletteChunk(c.chunk.data(), c.chunk.data() + c.chunk.size(), pal);
    for (const auto& [entry, rgb] : c.expect) {
      EXPECT_EQ(pal[3 * entry], rgb[0]) << c.name << " entry " << entry;
      EXPECT_EQ(pal[3 * entry + 1], rgb[1]) << c.name << " entry " << entry;
      EXPECT_EQ(pal[3 * entry + 2], rgb[2]) << c.name << " entry " << entry;
    }
  }
}

TEST(MorvOpen, BufferPlan) {
  struct Case {
    int32_t requested;
    uint64_t peak;
    bool hasRate;
    uint64_t total;
    uint32_t size;  // 0: the whole file is loaded
  };
  // Worked numbers for the defaults: 50000 / 4096 is about 12.2, which rounds up to 13 x 4096 =
  // 53248. A quarter of 1000000 is 250000, which rounds up to 62 x 4096 = 253952. 819200 is 81.92
  // % of the file, so it loads whole, while 798720 is 79.87 % and is kept as asked.
  const Case cases[] = {
      {-1, 14000, true, 15000, 0},            // a small file is loaded whole
      {-1, 50000, true, 1000000, 53248},      // the peak second, rounded up to 4096
      {-1, 900000, true, 1000000, 253952},    // capped at a quarter
      {-1, 100, true, 1000000, 12288},        // at least 12288
      {-1, 900000, false, 1000000, 12288},    // no rate: 12288
      {5000, 0, true, 1000000, 8192},         // at least 8192
      {819200, 0, true, 1000000, 0},          // 80 % of the file: load it all
      {798720, 0, true, 1000000, 798720},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlanReadBuffer(c.requested, c.peak, c.hasRate, c.total), c.size)
        << c.requested << " " << c.peak << " " << c.total;
  }
}

// One writer setup with a label for failure traces and the number of frames to write.
struct FileOptions {
  const char* name;
  WriterOptions writer;
  uint32_t frames;
};

std::vector<FileOptions> AllOptions() {
  std::vector<FileOptions> v;
  // Each setup starts at 64 x 32 with 6 frames, and only the change lambda sets it apart.
  auto add = [&](const char* name, auto change, uint32_t frames = 6) {
    FileOptions o{name, {}, frames};
    o.writer.width = 64;
    o.writer.height = 32;
    change(o.writer);
    v.push_back(o);
  };
  add("MRV2", [](WriterOptions&) {});
  add("MRV4", [](WriterOptions& w) { w.revision = 4; });
  add("ring frame", [](WriterOptions& w) { w.ringFrame = true; });
  add("runs past the frame", [](WriterOptions& w) { w.overlongLastRun = true; w.revision = 4; });
  add("palette every frame", [](WriterOptions& w) { w.paletteEveryFrame = true; });
  add("no unchanged blocks", [](WriterOptions& w) { w.noUnchanged = true; });
  add("42 x 22", [](WriterOptions& w) { w.width = 42; w.height = 22; w.revision = 4; });
  add("wide", [](WriterOptions& w) { w.width = 320; w.height = 8; }, 3);
  add("negative frame time", [](WriterOptions& w) { w.frameRate = -6667; });
  return v;
}

TEST(MorvFile, WholeFilesDecodeToTheIntendedFrames) {
  // Bit masks ORed over every setup and seed; the checks at the end require the writer to have
  // produced every block type, every "MRV4" full form and all three palette ops, so the decodes
  // above covered each.
  uint32_t types = 0, forms = 0, paletteOps = 0;
  for (const FileOptions& o : AllOptions()) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(o.name) + " seed " + std::to_string(seed));
      std::vector<Picture> frames = RandomFrames(seed, o.writer.width, o.writer.height, o.frames);
      const WrittenFile w = WriteMorvel(o.writer, frames);
      types |= w.blockTypesUsed;
      forms |= w.fullFormsUsed;
      paletteOps |= w.paletteOpsUsed;
      // From a memory image, a file name and an open descriptor.
      const std::string path = TempPath("morvel_file");
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(w.bytes.data()),
                                                  static_cast<std::streamsize>(w.bytes.size()));
      // One descriptor per seed serves the handle case of the loop below.
      const int fd = open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      // Way 0 is a memory image with kOpenImage, way 1 a path with no flags, way 2 the descriptor
      // with kOpenHandle.
      for (int how = 0; how < 3; ++how) {
        MorvSource src;
        uint32_t flags = 0;
        if (how == 0) {
          src.image = w.bytes.data();
          src.imageBytes = w.bytes.size();
          flags = kOpenImage;
        } else if (how == 1) {
          src.name = path.c_str();
        } else {
          src.handle = fd;
          flags = kOpenHandle;
          lseek(fd, 0, SEEK_SET);
        }
        std::string why;
        auto r = MorvReader::Open(src, flags, &why);
        ASSERT_NE(r, nullptr) << why;
        EXPECT_EQ(r->frameCount(), o.frames);
        EXPECT_EQ(r->revision(), o.writer.revision);
        // Forwards, then a rewind by asking for an earlier frame.
        for (uint32_t pass = 0; pass < 2; ++pass) {
          // Pass 1 starts at frame 1 right after frame N-1 was decoded, so the reader must go back
          // and still rebuild each frame exactly.
          for (uint32_t f = pass; f < o.frames; ++f) {
            ASSERT_TRUE(r->DecodeFrame(f));
            ASSERT_EQ(0, std::memcmp(r->pixels8(), frames[f].pixels.data(), frames[f].pixels.size()))
                << "frame " << f << " via " << how;
            // 768 bytes is 256 RGB entries; the palette must match the frame as well as the
            // pixels.
            ASSERT_EQ(0, std::memcmp(r->palette(), frames[f].palette.data(), 768)) << "frame " << f;
          }
        }
      }
      close(fd);
      std::remove(path.c_str());
    }
  }
  EXPECT_EQ(types, 0xFu);  // every block type
  EXPECT_EQ(forms, 0x7u);  // every full form of "MRV4"
  EXPECT_EQ(paletteOps, 0x7u);
}

// Play order: 0 .. N-1, the ring frame (which shows frame 0 again), then
// frame 1, never frame 0; without a ring frame, back to frame 0.
TEST(MorvFile, PlayOrderLoopsThroughTheRingFrame) {
  for (const bool ring : {true, false}) {
    WriterOptions o;
    o.width = 32;
    o.height = 16;
    o.ringFrame = ring;
    const uint32_t n = 4;
    std::vector<Picture> frames = RandomFrames(9, o.width, o.height, n);
    const WrittenFile w = WriteMorvel(o, frames);
    MorvSource src;
    src.image = w.bytes.data();
    src.imageBytes = w.bytes.size();
    MorvStream* s = MorvOpen(src, kOpenImage, -1);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> picture(o.width * o.height);
    // Pitch equals width and kind is 0, so the picture is 8-bit and top-down with no margin and
    // can be compared with a frame's pixels directly.
    ASSERT_TRUE(MorvSetDestination(s, 0, 0, static_cast<int32_t>(o.width), o.height, picture.data(), 0));
    std::vector<uint32_t> order;
    // Three rounds of n steps make the order after the first wrap visible.
    for (uint32_t step = 0; step < 3 * n; ++step) {
      order.push_back(MorvCurrentIndex(s));
      MorvDecodeFrame(s);
      // Index n is the ring frame, and its picture and palette must equal frame 0's.
      const uint32_t shown = MorvCurrentIndex(s) == n ? 0 : MorvCurrentIndex(s);
      ASSERT_EQ(picture, frames[shown].pixels) << "step " << step;
      if (ring) {
        ASSERT_EQ(0, std::memcmp(MorvPalette(s), frames[shown].palette.data(), 768)) << "step " << step;
      }
      MorvAdvance(s);
    }
    // With the ring frame the indices run 0 to 4, then repeat 1 to 4; without it they repeat 0 to
    // 3.
    const std::vector<uint32_t> expected = ring ? std::vector<uint32_t>{0, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3}
                                                : std::vector<uint32_t>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
    EXPECT_EQ(order, expected);
    MorvClose(s);
  }
}

TEST(MorvFile, LineModesAndDestinations) {
  WriterOptions o;
  o.width = 24;
  o.height = 12;
  const std::vector<Picture> frames = RandomFrames(4, o.width, o.height, 2);
  struct Case {
    const char* name;
    uint32_t headerFlags, openFlags, kind;
    LineMode mode;
  };
  // Header flag 2 selects alternate lines and 4 doubled lines; both bits together select neither.
  // Open flags override the header. Kind bit 0 selects bottom-up storage, and kKind565 or kKind555
  // select 16-bit pixels.
  const Case cases[] = {
      {"normal", 0, 0, 0, LineMode::kNormal},
      {"header alternate", 2, 0, 0, LineMode::kAlternate},
      {"header doubled", 4, 0, 0, LineMode::kDoubled},
      {"header both bits: neither", 6, 0, 0, LineMode::kNormal},
      {"open overrides to doubled", 2, kOpenDoubledLines, 0, LineMode::kDoubled},
      {"open clears both", 4, kOpenLineModeMask, 0, LineMode::kNormal},
      {"open alternate, 5-6-5 bottom-up", 0, kOpenAlternateLines, kKind565 | 1, LineMode::kAlternate},
      {"doubled 5-5-5", 4, 0, kKind555, LineMode::kDoubled},
      {"bottom-up 8-bit", 0, 0, 1, LineMode::kNormal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterOptions wo = o;
    wo.headerLineFlags = c.headerFlags;
    // Every block rewritten: kept 16-bit pixels would show the old palette.
    wo.noUnchanged = true;
    const WrittenFile w = WriteMorvel(wo, frames);
    MorvSource src;
    src.image = w.bytes.data();
    src.imageBytes = w.bytes.size();
    MorvStream* s = MorvOpen(src, kOpenImage | c.openFlags, -1);
    ASSERT_NE(s, nullptr);
    const uint32_t lines = MorvFrameHeight(s);
    // Alternate and doubled modes both take two output lines per frame row.
    EXPECT_EQ(lines, c.mode == LineMode::kNormal ? o.height : 2 * o.height);
    // Kind values at or above 0x40000000 are the 16-bit ones, two bytes per pixel.
    const uint32_t px = c.kind >= 0x40000000u ? 2 : 1;
    // The frame sits at (3, 2) inside a buffer with 8 spare pixels per line and 4 spare lines, all
    // filled with 0xEE, so any write outside the frame area changes the comparison.
    const uint32_t x0 = 3, y0 = 2, pitch = (o.width + 8) * px, height = lines + 4;
    std::vector<uint8_t> buf(size_t{pitch} * height, 0xEE);
    ASSERT_TRUE(MorvSetDestination(s, x0, y0, static_cast<int32_t>(pitch), height, buf.data(), c.kind));
    // Frame 0 is decoded, then frame 1 over it, and only frame 1 is checked; 16-bit output must
    // therefore reflect frame 1's palette.
    MorvDecodeFrame(s);
    MorvAdvance(s);
    MorvDecodeFrame(s);
    const Picture& pic = frames[1];
    std::vector<uint8_t> expected(buf.size(), 0xEE);
    for (uint32_t r = 0; r < o.height; ++r) {
      std::vector<uint32_t> targets;
      if (c.mode == LineMode::kNormal) targets = {r};
      // Alternate mode writes only the even lines, so the odd lines keep 0xEE.
      if (c.mode == LineMode::kAlternate) targets = {2 * r};
      if (c.mode == LineMode::kDoubled) targets = {2 * r, 2 * r + 1};
      for (uint32_t line : targets) {
        const uint32_t stored = (c.kind & 1) ? height - 1 - (y0 + line) : y0 + line;
        for (uint32_t x = 0; x < o.width; ++x) {
          const uint8_t v = pic.pixels[size_t{r} * o.width + x];
          uint8_t* at = expected.data() + size_t{stored} * pitch + (x0 + x) * px;
          if (px == 1) {
            *at = v;
          } else {
            const uint8_t* rgb = pic.palette.data() + 3 * v;
            // 5-6-5 keeps the top 5, 6 and 5 bits of R, G and B; 5-5-5 keeps 5 of each. RGB (255,
            // 128, 8) gives 0xF800 | 0x0400 | 0x0001 = 0xFC01 in 5-6-5.
            const uint16_t c16 = (c.kind & kKind565) == kKind565
                                     ? static_cast<uint16_t>((rgb[0] >> 3) << 11 | (rgb[1] >> 2) << 5 | rgb[2] >> 3)
                                     : static_cast<uint16_t>((rgb[0] >> 3) << 10 | (rgb[1] >> 3) << 5 | rgb[2] >> 3);
            // The 16-bit value is stored in host byte order, as the reader is expected to write
            // it.
            std::memcpy(at, &c16, 2);
          }
        }
      }
    }
    EXPECT_EQ(buf, expected);
    // A frame that does not fit the buffer is refused.
    EXPECT_FALSE(MorvSetDestination(s, x0, y0, static_cast<int32_t>(pitch), lines, buf.data(), c.kind));
    MorvClose(s);
  }
}

// Sound chunks made by the packet writer from memory PCM.
std::vector<std::vector<uint8_t>> Packets(const std::vector<uint8_t>& pcm, uint32_t rate, uint32_t bits,
                                          uint32_t channels, uint32_t level, uint32_t raw, uint32_t perFrame,
                                          uint32_t frames) {
  // One packet writer runs over the whole PCM, so its state carries from chunk to chunk. Each
  // CSFilePut is captured as a separate chunk, one per frame, and perFrame is given in bytes of
  // PCM here: 2000 for 8-bit data and 4000 for the 16-bit tracks.
  std::vector<std::vector<uint8_t>> chunks;
  CSFile* cs = csfile::OpenPacketWriter(csfile::MemorySoundSource(pcm, rate, bits, channels), level, 0, 0, 0, 0, raw);
  for (uint32_t f = 0; f < frames; ++f) {
    chunks.push_back(Capture([&](QelFile* out) {
      CSFileSetOutput(cs, out);
      CSFilePut(cs, perFrame);
    }));
  }
  CSFileClose(cs);
  return chunks;
}

TEST(MorvFile, SoundTracksOfEveryKind) {
  const uint32_t frames = 5, perFrame = 2000;
  std::mt19937 rng(3);
  std::vector<uint8_t> pcm(perFrame * frames);
  // Unsigned 8-bit samples around 128, a slow sine plus a little noise, so the deltas are neither
  // constant nor zero.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(128 + 40 * std::sin(i * 0.01) + rng() % 5);
  WriterOptions o;
  o.width = 16;
  o.height = 8;
  // Track 0: plain PCM; 2: delta-coded 8-bit mono; 3: delta-coded 16-bit
  // stereo; 5 and 6: transform-coded (both variants).
  for (uint32_t f = 0; f < frames; ++f) {
    std::vector<uint8_t> c;
    // The plain chunk's length field counts its own four bytes: 2000 + 4 = 2004.
    Put32(c, perFrame + 4);
    c.insert(c.end(), pcm.begin() + f * perFrame, pcm.begin() + (f + 1) * perFrame);
    o.tracks[0].chunks.push_back(c);
  }
  // A track's format ORs its flag bits with the sample rate.
  o.tracks[0].format = kTrackPresent | 11025;
  o.tracks[2].format = kTrackPresent | kTrackCompressed | 11025;
  o.tracks[2].chunks = Packets(pcm, 11025, 8, 1, 0, 0, perFrame, frames);
  o.tracks[3].format = kTrackPresent | kTrackCompressed | kTrack16Bit | kTrackStereo | 22050;
  o.tracks[3].chunks = Packets(pcm, 22050, 16, 2, 0, 0, perFrame, frames);
  std::vector<uint8_t> pcm16(perFrame * frames * 2);
  for (size_t i = 0; i < pcm16.size() / 2; ++i) {
    const auto v = static_cast<int16_t>(8000 * std::sin(i * 0.05));
    std::memcpy(&pcm16[2 * i], &v, 2);
  }
  o.tracks[5].format = kTrackCompressed | kTrackTransformSecond | kTrack16Bit | 22050;
  o.tracks[5].chunks = Packets(pcm16, 22050, 16, 1, 204, 0, perFrame * 2, frames);
  o.tracks[6].format = kTrackCompressed | kTrackTransformFirst | kTrack16Bit | 22050;
  o.tracks[6].chunks = Packets(pcm16, 22050, 16, 1, 104, 0, perFrame * 2, frames);
  // Track 4 names no present bit and no rate: it cannot be opened.
  o.tracks[4].format = kTrackCompressed | 22050;
  const WrittenFile w = WriteMorvel(o, RandomFrames(2, o.width, o.height, frames));
  MorvSource src;
  src.image = w.bytes.data();
  src.imageBytes = w.bytes.size();
  auto r = MorvReader::Open(src, kOpenImage, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->trackOpen(0) && r->trackOpen(2) && r->trackOpen(3) && r->trackOpen(5) && r->trackOpen(6));
  // Track 1 was never given a format or chunks.
  EXPECT_FALSE(r->trackOpen(1) || r->trackOpen(4));
  std::vector<uint8_t> got[7];
  for (uint32_t f = 0; f < frames; ++f) {
    ASSERT_TRUE(r->DecodeFrame(f));
    for (uint32_t t = 0; t < 7; ++t) {
      std::vector<uint8_t> part;
      // Each call returns the sound this track carried in the frame just decoded; appending
      // rebuilds the whole track.
      r->TrackSound(t, &part);
      got[t].insert(got[t].end(), part.begin(), part.end());
    }
  }
  EXPECT_EQ(got[0], pcm);
  EXPECT_EQ(got[2], pcm);  // level 0 is lossless
  EXPECT_EQ(got[3], pcm);
  // The transform codec is lossy and delays the sound by part of a frame;
  // the decoded sound follows the input's shape.
  for (const uint32_t t : {5u, 6u}) {
    // Despite the delay, more than half the input's bytes must come back.
    ASSERT_GT(got[t].size(), pcm16.size() / 2) << t;
    double err = 0, energy = 0;
    size_t matched = 0;
    // 16-bit samples are compared over the overlap of output and input only.
    for (size_t i = 0; 2 * i + 1 < got[t].size() && 2 * i + 1 < pcm16.size(); ++i) {
      int16_t a, b;
      std::memcpy(&a, &got[t][2 * i], 2);
      std::memcpy(&b, &pcm16[2 * i], 2);
      err += (a - b) * double(a - b);
      energy += b * double(b);
      ++matched;
    }
    // Error energy under a tenth of the signal energy, that is a signal-to-noise ratio above 10
    // dB.
    EXPECT_LT(err, energy * 0.1) << "track " << t << " over " << matched;
  }
}

TEST(MorvSound, DeltaEdgeCases) {
  struct Case {
    const char* name;
    uint32_t bits, channels;
    std::vector<uint8_t> pcm;
  };
  const Case cases[] = {
      {"8-bit deltas wrap", 8, 1, {0x80, 0x81, 0x80}},
      {"16-bit carry into the high byte", 16, 1, {0xFF, 0x00, 0x00, 0x01}},
      {"stereo 16-bit", 16, 2, {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0, 0x80}},
      {"one sample frame", 8, 2, {9, 200}},
  };
  for (const Case& c : cases) {
    // All of the PCM goes into a single chunk.
    const auto chunks = Packets(c.pcm, 8000, c.bits, c.channels, 0, 0, static_cast<uint32_t>(c.pcm.size()), 1);
    const std::vector<uint8_t>& chunk = chunks[0];
    ASSERT_EQ(chunk.size() % 4, 0u) << c.name;
    uint32_t unpacked;
    // Bytes 4 to 7 of a chunk hold the unpacked size, and the coded data starts at byte 8.
    std::memcpy(&unpacked, chunk.data() + 4, 4);
    ASSERT_EQ(unpacked, c.pcm.size()) << c.name;
    std::vector<uint8_t> out(unpacked);
    // The arguments are the coded range, the byte count to write, the ring's start and end, and
    // the first byte to write.
    MorvDecodeSound(chunk.data() + 8, chunk.data() + chunk.size(), unpacked, out.data(), out.data() + out.size(),
                    out.data());
    EXPECT_EQ(out, c.pcm) << c.name;
  }
  // Wrapping in a ring: the write starts near the end and continues at the
  // start.
  const std::vector<uint8_t> pcm = {10, 20, 30, 40, 50};
  const auto chunks = Packets(pcm, 8000, 8, 1, 0, 0, 5, 1);
  std::vector<uint8_t> ring(4, 0);
  // Only 3 of the 5 samples are asked for. Starting at offset 2 of a 4-byte ring, 10 and 20 fill
  // bytes 2 and 3 and 30 wraps to byte 0, while byte 1 stays 0.
  MorvDecodeSound(chunks[0].data() + 8, chunks[0].data() + chunks[0].size(), 3, ring.data(), ring.data() + 4,
                  ring.data() + 2);
  EXPECT_EQ(ring, (std::vector<uint8_t>{30, 0, 10, 20}));
  // A chunk whose unpacked size is not whole sample frames, or longer than
  // its data, is cut or filled with zeros, never overrun.
  std::vector<uint8_t> odd(9, 0xEE);
  // 8 bytes are asked for from a chunk holding 5, into a ring that ends at byte 8 of a 9-byte
  // buffer; byte 8 must keep 0xEE.
  MorvDecodeSound(chunks[0].data() + 8, chunks[0].data() + chunks[0].size(), 8, odd.data(), odd.data() + 8,
                  odd.data());
  EXPECT_EQ(std::vector<uint8_t>(odd.begin(), odd.begin() + 5), pcm);
  EXPECT_EQ(odd[8], 0xEE);
}

// ---- Damaged files ----------------------------------------------------------

std::vector<uint8_t> SampleFile(WrittenFile* info = nullptr) {
  // The sample file is 32 x 16, "MRV4", with 4 frames plus the ring frame, so the frame size table
  // holds five entries.
  WriterOptions o;
  o.width = 32;
  o.height = 16;
  o.ringFrame = true;
  o.revision = 4;
  const WrittenFile w = WriteMorvel(o, RandomFrames(5, o.width, o.height, 4));
  if (info != nullptr) *info = w;
  return w.bytes;
}

void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Opens and plays a whole image; returns the open failure text ("" when it
// opened) and plays every frame twice around.
std::string OpenAndPlay(const std::vector<uint8_t>& bytes) {
  MorvSource src;
  src.image = bytes.data();
  src.imageBytes = bytes.size();
  std::string why;
  // Track flags are set so the sound paths run on damaged files too.
  MorvStream* s = MorvOpen(src, kOpenImage | 0x7F * kOpenTrack0, -1, &why);
  if (s == nullptr) return why;
  const MorvHeader& h = MorvGetHeader(s);
  // The extra byte and the width of at least 1 keep the buffer and pitch nonzero when a damaged
  // header says width 0. The destination result is ignored, so play goes on even if the
  // destination is refused.
  std::vector<uint8_t> picture(size_t{h.width} * MorvFrameHeight(s) + 1);
  MorvSetDestination(s, 0, 0, static_cast<int32_t>(std::max(h.width, 1u)), MorvFrameHeight(s), picture.data(), 0);
  std::vector<uint8_t> sound;
  // This plays every frame and the ring frame twice, but never more than 64 steps.
  for (uint32_t i = 0; i < 2 * (h.frames + 1) && i < 64; ++i) {
    MorvDecodeFrame(s);
    for (uint32_t t = 0; t < kMaxTracks; ++t) MorvTrackSound(s, t, &sound);
    MorvAdvance(s);
  }
  MorvClose(s);
  return "";
}

TEST(MorvDamage, BadHeadersAndTablesAreRefused) {
  WrittenFile info;
  const std::vector<uint8_t> good = SampleFile(&info);
  ASSERT_EQ(OpenAndPlay(good), "");
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;
  };
  // The offsets follow HandMadeFile's layout: width at 4, frame count at 12, tree-block size at
  // 52, and the type tree's size at 68.
  const Case cases[] = {
      {"magic MRV3", [](auto& b) { b[3] = '3'; }, "Wasn't a Morvel file"},
      {"magic MRX2", [](auto& b) { b[2] = 'X'; }, "Wasn't a Morvel file"},
      {"header cut short", [](auto& b) { b.resize(100); }, "Wasn't a Morvel file"},
      {"frame count past the file", [](auto& b) { Set32(b, 12, 0x7FFFFFFF); }, "Wasn't a Morvel file"},
      {"tree block past the file", [](auto& b) { Set32(b, 52, 0xFFFFFF00); }, "Wasn't a Morvel file"},
      {"width beyond any frame", [](auto& b) { Set32(b, 4, 0x40000000); }, "Wasn't a Morvel file"},
      {"tree sizes too small for the trees", [](auto& b) { Set32(b, 68, 24); }, "Wasn't a Morvel file"},
      {"tree block cut short", [&](auto& b) { Set32(b, 52, info.treeBlockBytes / 2); }, "Wasn't a Morvel file"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.damage(b);
    EXPECT_EQ(OpenAndPlay(b), c.message) << c.name;
  }
  // Through a name: a missing file.
  std::string why;
  MorvSource missing;
  missing.name = "/nonexistent/none.mrv";
  // A name that cannot be opened fails with its own message, not the format one.
  EXPECT_EQ(MorvOpen(missing, 0, -1, &why), nullptr);
  EXPECT_EQ(why, "Couldn't open the Morvel file");
}

// A tree block holding one 16-bit tree: low and high sub-trees of one leaf
// each, no escapes, then `depth` nested branches.
std::vector<uint8_t> DeepTreeFile(uint32_t depth) {
  // The tree is spelt as '0' and '1' characters and packed below.
  std::string bits = "1" "1" "0" + Bits(0, 8) + "0" + "1" "0" + Bits(0, 8) + "0" + Bits(0xFFFF, 16) + Bits(0xFFFF, 16) + Bits(0xFFFF, 16);
  // Each "10" adds one branch and its left leaf, so depth counts nested branches.
  for (uint32_t i = 0; i < depth; ++i) bits += "10";  // branch, left leaf (value from the single-leaf sub-trees)
  bits += "0";  // the last right leaf
  bits += "0";  // end
  bits += "000";  // three absent trees
  std::vector<uint8_t> block((bits.size() + 7) / 8);
  // Bit i goes to byte i / 8 at position i % 8, so "110" starts byte 0 as 0x03.
  for (size_t i = 0; i < bits.size(); ++i) block[i / 8] |= static_cast<uint8_t>((bits[i] - '0') << (i % 8));
  std::vector<uint8_t> b{'M', 'R', 'V', '2'};
  // A 4 x 4 file with one frame.
  for (uint32_t v : {4u, 4u, 1u, 40u, 0u}) Put32(b, v);
  for (int t = 0; t < 7; ++t) Put32(b, 0);
  Put32(b, static_cast<uint32_t>(block.size()));
  // The 16-bit tree's declared size grows by 8 per branch, and the three absent trees get 12 each.
  Put32(b, 16 + 8 * depth);
  for (int t = 0; t < 3; ++t) Put32(b, 12);
  for (int t = 0; t < 8; ++t) Put32(b, 0);
  // The single frame is a 4-byte packet of zeros with frame type 0.
  Put32(b, 4);
  b.push_back(0);
  b.insert(b.end(), block.begin(), block.end());
  Put32(b, 0);
  return b;
}

TEST(MorvDamage, TreesDeeperThanAllowed) {
  // Depth 30 is accepted, 31 is refused, and 2000 is refused as well.
  EXPECT_EQ(OpenAndPlay(DeepTreeFile(30)), "");
  EXPECT_EQ(OpenAndPlay(DeepTreeFile(31)), "Wasn't a Morvel file");
  EXPECT_EQ(OpenAndPlay(DeepTreeFile(2000)), "Wasn't a Morvel file");
}

// Truncations and lying frame sizes or chunk lengths may make a frame
// unreadable, but never make the reader leave its buffers.
TEST(MorvDamage, TruncationsAndLyingSizesStayInBounds) {
  WrittenFile info;
  const std::vector<uint8_t> good = SampleFile(&info);
  // Each cut keeps the 104-byte fixed header and ends somewhere after it. Results are ignored:
  // these cases pass as long as play stays inside its buffers.
  for (size_t cut = 104; cut < good.size(); cut += 37) {
    std::vector<uint8_t> b(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
    OpenAndPlay(b);
  }
  const size_t sizes = 104;
  std::vector<uint8_t> b = good;
  // The second entry of the frame size table, at 104 + 4.
  Set32(b, sizes + 4, 0xFFFFFFF0);  // frame 1 claims 4 GB
  OpenAndPlay(b);
  b = good;
  // Frame 0's first packet byte becomes 0xFF, a palette chunk longer than its packet.
  b[info.frameOffsets[0]] = 0xFF;  // palette chunk longer than its packet
  OpenAndPlay(b);
  b = good;
  // Frame types claiming sound chunks of every track.
  for (uint32_t f = 0; f < 5; ++f) b[sizes + 5 * 4 + f] = 0xFF;
  OpenAndPlay(b);
  // Random bytes over the payloads.
  std::mt19937 rng(8);
  for (int round = 0; round < 20; ++round) {
    b = good;
    // Thirty random bytes land anywhere from the tree block to the end of the file.
    for (int k = 0; k < 30; ++k) b[info.treeBlockOffset + rng() % (b.size() - info.treeBlockOffset)] = rng() & 0xFF;
    OpenAndPlay(b);
  }
}

TEST(MorvOpen, DebugProfileKeyWritesOpenAndCloseTexts) {
  const std::vector<uint8_t> good = SampleFile();
  const std::string dir = TempPath("morvel_profile");
  ASSERT_EQ(system(("mkdir -p " + dir + "/zelk").c_str()), 0);
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string savedValue = saved ? saved : "";
  // The profile is looked up under XDG_CONFIG_HOME, so pointing it at the temp directory makes
  // zelk/zelk.ini there the one read.
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  for (const char* value : {"0", "1"}) {
    std::ofstream(dir + "/zelk/zelk.ini") << "[Morvel]\nDebug=" << value << "\n";
    // Capture covers both a good open and a failed one, so the failure text must appear too.
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenAndPlay(good), "");
    std::vector<uint8_t> bad = good;
    bad[3] = '9';
    EXPECT_EQ(OpenAndPlay(bad), "Wasn't a Morvel file");
    const std::string text = testing::internal::GetCapturedStderr();
    if (value[0] == '0') {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find("MorvOpen - file: "), std::string::npos) << text;
      EXPECT_NE(text.find("MorvOpen returned: "), std::string::npos) << text;
      EXPECT_NE(text.find("MorvClose: "), std::string::npos) << text;
      EXPECT_NE(text.find("Wasn't a Morvel file\r\n"), std::string::npos) << text;
    }
  }
  // Restore the variable, or unset it, so later tests see the environment as it was.
  if (saved) {
    setenv("XDG_CONFIG_HOME", savedValue.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
}  // namespace zelk::morvel::test
