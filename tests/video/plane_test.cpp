// Plane and frame decoding: planes built from block descriptions must decode
// to the exact pixels the blocks describe, under every list form and code.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/video/plane_decoder.h"
#include "codec/video/reconstruct.h"
#include "tests/video/stream_writer.h"

namespace zelk::video {
namespace {

using testing::BlockLayout;
using testing::PlaneBuilder;
using testing::PlaneOptions;
using testing::RunSegment;

// A destination plane over a reference plane, both filled with noise so that
// every written and every untouched pixel shows.
class PlaneFixture {
 public:
  PlaneFixture(uint32_t width, uint32_t height, uint32_t pitch, uint32_t seed = 1)
      : width_(width), height_(height), pitch_(pitch), area_(ListBufferTotal((width + 15) & ~15u)) {
    std::mt19937 rng(seed);
    ref_.resize(size_t{pitch} * height);
    dst_.resize(ref_.size());
    for (auto& v : ref_) v = static_cast<uint8_t>(rng());
    for (auto& v : dst_) v = static_cast<uint8_t>(rng());
    expected_ = dst_;
    buffers_ = CarveListBuffers(area_.data(), (width + 15) & ~15u);
  }

  PlaneResult Decode(const std::vector<uint8_t>& data, const BlockMap& map = {}, uint32_t step = 1,
                     uint32_t flags = 0) {
    const uint32_t size = static_cast<uint32_t>(data.size());
    const PlaneSource source{data.data(), 0, size, size + 4};
    return ZelkDecodePlane(dst_.data(), ref_.data(), width_, height_, pitch_, source, map, step, flags, buffers_);
  }

  // Applies the blocks' own reconstruction to the expected plane.
  void Expect(const PlaneBuilder& builder) {
    for (const auto& placed : builder.Placement()) {
      if (!placed.block->reconstructs) continue;
      ReconstructBlock(placed.block->coding, expected_.data(), ref_.data(), width_, height_, pitch_, placed.x,
                       placed.y);
    }
  }
  uint8_t& expected(uint32_t x, uint32_t y) { return expected_[size_t{y} * pitch_ + x]; }
  uint8_t dst(uint32_t x, uint32_t y) const { return dst_[size_t{y} * pitch_ + x]; }
  uint8_t ref(uint32_t x, uint32_t y) const { return ref_[size_t{y} * pitch_ + x]; }

  // Compares the visible width; padding columns must stay as they were.
  ::testing::AssertionResult Matches() const {
    for (uint32_t y = 0; y < height_; ++y) {
      for (uint32_t x = 0; x < pitch_; ++x) {
        const size_t i = size_t{y} * pitch_ + x;
        if (dst_[i] != expected_[i]) {
          return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << int(dst_[i])
                                               << ", expected " << int(expected_[i]);
        }
      }
    }
    return ::testing::AssertionSuccess();
  }
  const std::vector<uint8_t>& refPlane() const { return ref_; }

 private:
  uint32_t width_, height_, pitch_;
  std::vector<uint8_t> area_;
  ListBuffers buffers_;
  std::vector<uint8_t> ref_, dst_, expected_;
};

std::array<uint8_t, 64> Noise(std::mt19937& rng) {
  std::array<uint8_t, 64> v;
  for (auto& x : v) x = static_cast<uint8_t>(rng());
  return v;
}
std::array<int16_t, 64> Coefficients(std::mt19937& rng, int16_t dc, int spread) {
  std::array<int16_t, 64> c{};
  c[0] = dc;
  for (int k = 1; k < 64; ++k) {
    if (rng() % 3 == 0) c[k] = static_cast<int16_t>(static_cast<int>(rng() % (2 * spread + 1)) - spread);
  }
  return c;
}
std::array<int8_t, 64> Residue(std::mt19937& rng) {
  std::array<int8_t, 64> r{};
  for (int i = 0; i < 5; ++i) r[rng() % 64] = static_cast<int8_t>(static_cast<int>(rng() % 61) - 30);
  return r;
}
std::vector<RunSegment> MixedRuns(std::mt19937& rng) {
  std::vector<RunSegment> segments;
  uint32_t left = 64;
  while (left > 0) {
    const uint32_t length = std::min<uint32_t>(left, 1 + rng() % 16);
    RunSegment s{length, rng() % 2 == 0, {}};
    for (uint32_t j = 0; j < (s.fill ? 1 : length); ++j) s.colors.push_back(static_cast<uint8_t>(rng()));
    segments.push_back(s);
    left -= length;
  }
  return segments;
}

// A random code for one list: listed (a prefix, the rest ascending) or merge.
testing::CodeChoice RandomCode(std::mt19937& rng) {
  testing::CodeChoice c;
  c.code.set = static_cast<uint8_t>(1 + rng() % 15);
  std::shuffle(c.code.map.begin(), c.code.map.end(), rng);
  if (rng() % 2) {
    c.form = testing::CodeForm::kListed;
    c.listed = 1 + rng() % 8;
    std::array<bool, 16> listed{};
    for (uint32_t i = 0; i < c.listed; ++i) listed[c.code.map[i]] = true;
    uint32_t slot = c.listed;
    for (uint8_t v = 0; v < 16; ++v) {
      if (!listed[v]) c.code.map[slot++] = v;
    }
  } else {
    c.form = testing::CodeForm::kMerge;
  }
  return c;
}

struct FormCase {
  const char* name;
  bool fillForms;
  bool runSymbols;
  uint32_t chunkMinValues;
  bool randomCodes;
};

class EveryBlockKind : public ::testing::TestWithParam<FormCase> {};

// A 64x48 plane with every block kind, scaled areas with their lower rows,
// an invalid scaled kind and kinds above 9.
TEST_P(EveryBlockKind, DecodesToTheBlocksReconstruction) {
  const FormCase& fc = GetParam();
  std::mt19937 rng(99);
  PlaneOptions options;
  options.fillForms = fc.fillForms;
  options.runSymbols = fc.runSymbols;
  options.chunkMinValues = fc.chunkMinValues;
  if (fc.randomCodes) {
    auto& c = options.codes;
    for (auto* choice : {&c.type, &c.scaledType, &c.colorLow, &c.pattern, &c.moveX, &c.moveY, &c.run}) {
      *choice = RandomCode(rng);
    }
    for (auto& h : c.colorHigh) h = RandomCode(rng);
  }
  for (uint32_t pitch : {64u, 80u}) {
    PlaneFixture f(64, 48, pitch, 3);
    PlaneBuilder b(64, options);
    const std::array<uint8_t, 8> pattern = {0x00, 0xFF, 0x0F, 0xF0, 0x55, 0xAA, 0x81, 0x7E};
    auto lit = Noise(rng), lit2 = Noise(rng), lit3 = Noise(rng);
    auto c1 = Coefficients(rng, 900, 40), c2 = Coefficients(rng, -30, 300), c3 = Coefficients(rng, 1500, 20);
    auto c4 = Coefficients(rng, 0, 2000), c5 = Coefficients(rng, 400, 9);
    auto r1 = Residue(rng), r2 = Residue(rng);
    std::vector<BlockLayout> row0, row1, row2, row3, row4, row5;
    row0.push_back(testing::Keep());
    row0.push_back(testing::Solid(77));
    row0.push_back(testing::TwoTone(10, 200, pattern));
    row0.push_back(testing::Literal(lit.data()));
    row0.push_back(testing::Runs(5, MixedRuns(rng)));
    row0.push_back(testing::Move(-3, 2));
    row0.push_back(testing::MoveDelta(-7, 9, r1.data()));
    row0.push_back(testing::Intra(c1.data(), 3));
    b.AddRow(std::move(row0));
    row1.push_back(testing::Inter(5, -6, c2.data(), 9));
    row1.push_back(testing::Keep());
    row1.push_back(testing::Bare(10));
    row1.push_back(testing::Bare(11));
    row1.push_back(testing::Move(0, 0));
    row1.push_back(testing::MoveDelta(15, -8, r2.data(), 5));
    row1.push_back(testing::Intra(c4.data(), 15));
    row1.push_back(testing::Literal(lit2.data()));
    b.AddRow(std::move(row1));
    row2.push_back(testing::Intra(c3.data(), 0, true));
    row2.push_back(testing::TwoTone(1, 254, pattern, true));
    row2.push_back(testing::Literal(lit3.data(), true));
    row2.push_back(testing::Runs(11, MixedRuns(rng), true));
    b.AddRow(std::move(row2));
    for (int i = 0; i < 4; ++i) row3.push_back(testing::ScaledLower());
    b.AddRow(std::move(row3));
    row4.push_back(testing::Solid(33, true));
    row4.push_back(testing::Solid(34));
    row4.push_back(testing::Keep());
    BlockLayout invalid = testing::Bare(kBlockScaled, 16);
    invalid.scaledType = {kBlockMove};  // not a scaled kind: taken, area left alone
    row4.push_back(invalid);
    row4.push_back(testing::Inter(-15, -15, c5.data(), 0));
    row4.push_back(testing::Runs(0, {{16, true, {9}}, {16, false, std::vector<uint8_t>(16, 4)}, {16, true, {250}},
                                     {16, true, {1}}}));
    b.AddRow(std::move(row4));
    row5.push_back(testing::ScaledLower());
    row5.push_back(testing::Keep());
    row5.push_back(testing::Keep());
    row5.push_back(testing::ScaledLower());
    row5.push_back(testing::Keep());
    row5.push_back(testing::Keep());
    b.AddRow(std::move(row5));

    f.Expect(b);
    const PlaneResult result = f.Decode(b.Build());
    EXPECT_TRUE(f.Matches()) << "pitch " << pitch;
    EXPECT_EQ(result.keptBlocks, 7u);  // Move(0, 0) is not counted
    EXPECT_EQ(f.dst(0, 0), f.ref(0, 0));
    EXPECT_EQ(f.dst(15, 7), 77);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, EveryBlockKind,
                         ::testing::Values(FormCase{"fill_forms_one_chunk", true, true, 512, false},
                                           FormCase{"element_forms_refill_every_row", false, false, 1, false},
                                           FormCase{"run_symbols_random_codes", false, true, 1, true},
                                           FormCase{"fill_forms_random_codes_chunks", true, true, 20, true}),
                         [](const ::testing::TestParamInfo<FormCase>& p) { return std::string(p.param.name); });

TEST(PlaneDecode, ScaledAreasFollowTheEdgeRules) {
  // 40x24: a scaled kind at x = 32 has only 8 pixels left; in the last even
  // row (y = 16) only 8 rows remain.
  PlaneFixture f(40, 24, 48);
  PlaneBuilder b(40);
  b.AddRow({testing::Solid(1, true), testing::Solid(2, true), testing::Bare(kBlockScaled)});
  b.AddRow({testing::ScaledLower(), testing::ScaledLower(), testing::Solid(5)});
  BlockLayout lastRow = testing::Bare(kBlockScaled);  // takes its scaled element, advances 8
  lastRow.scaledType = {kBlockSolid};
  b.AddRow({lastRow, testing::Solid(7), testing::Keep(), testing::Keep(), testing::Keep()});
  f.Expect(b);
  f.Decode(b.Build());
  EXPECT_TRUE(f.Matches());
  EXPECT_EQ(f.dst(32, 0), f.expected(32, 0));  // left as it was
  EXPECT_EQ(f.dst(8, 16), 7);                  // the next block decodes at x = 8
}

TEST(PlaneDecode, MotionSourceTestUsesTheLinearAddress) {
  // W = 32, H = 24, pitch 40: the last acceptable source offset is
  // 16 * 40 + 24 = 664.
  struct Case {
    uint32_t x, y;
    int dx, dy;
    bool copied;
  };
  const Case cases[] = {
      {24, 16, 0, 0, true},    // exactly the last acceptable address
      {24, 16, 1, 0, false},   // one past it
      {0, 0, -1, 0, false},    // before the first byte
      {0, 8, -1, 0, true},     // wraps to the end of the row above
      {24, 8, 7, 0, true},     // runs past the right edge into the padding and the next row
      {16, 16, 9, -1, true},   // 15 * 40 + 25
      {8, 0, -8, 0, true},     // the very first byte
  };
  for (const Case& c : cases) {
    PlaneFixture f(32, 24, 40, 17);
    PlaneBuilder b(32);
    std::vector<BlockLayout> rows[3];
    for (uint32_t r = 0; r < 3; ++r) {
      for (uint32_t x = 0; x < 32; x += 8) {
        rows[r].push_back(x == c.x && 8 * r == c.y ? testing::Move(c.dx, c.dy) : testing::Bare(10));
      }
    }
    for (auto& row : rows) b.AddRow(std::move(row));
    // Kinds above 9 decode nothing, so only the motion block changes the plane.
    const int64_t offset = (int64_t{c.y} + c.dy) * 40 + c.x + c.dx;
    if (c.copied) {
      for (uint32_t j = 0; j < 8; ++j) {
        for (uint32_t i = 0; i < 8; ++i) f.expected(c.x + i, c.y + j) = f.refPlane()[offset + j * 40 + i];
      }
    }
    f.Decode(b.Build());
    EXPECT_TRUE(f.Matches()) << c.x << "," << c.y << " by " << c.dx << "," << c.dy;
  }
}

TEST(PlaneDecode, RunsCoveringSixtyThreePixelsTakeOneMoreColour) {
  PlaneFixture f(16, 8, 16);
  PlaneBuilder b(16);
  // 63 pixels in four runs, then the colour of the 64th; then a block of
  // runs that covers all 64 and takes no extra colour (the Solid after it
  // would show a shifted colour list).
  b.AddRow({testing::Runs(3, {{16, true, {1}}, {16, true, {2}}, {16, true, {3}}, {15, true, {4}}}, false, 99),
            testing::Runs(9, {{16, true, {5}}, {16, true, {6}}, {16, true, {7}}, {16, true, {8}}})});
  f.Expect(b);
  f.Decode(b.Build());
  EXPECT_TRUE(f.Matches());
  EXPECT_EQ(f.dst(kRunScanTable[3][63] % 8, kRunScanTable[3][63] / 8), 99);
}

TEST(PlaneDecode, KeptBlocksAndTheBlockMap) {
  // Without a map every BlockKeep counts.
  {
    PlaneFixture f(48, 32, 48);
    PlaneBuilder b(48);
    for (int r = 0; r < 4; ++r) b.AddRow(std::vector<BlockLayout>(6, testing::Keep()));
    f.Expect(b);
    EXPECT_EQ(f.Decode(b.Build()).keptBlocks, 6u * 4u);
    EXPECT_TRUE(f.Matches());
  }
  // Luma (map step 1): one byte per 16x16; a kept block whose byte is set
  // (by this frame or an earlier one) does not count.
  {
    PlaneFixture f(48, 32, 48);
    PlaneBuilder b(48);
    b.AddRow({testing::Solid(1), testing::Keep(), testing::Keep(), testing::Keep(), testing::Keep(),
              testing::Keep()});
    b.AddRow({testing::Keep(), testing::Keep(), testing::Keep(), testing::Keep(), testing::Keep(),
              testing::Move(0, 0)});
    b.AddRow({testing::Keep(), testing::Keep(), testing::Keep(), testing::Keep(), testing::Keep(),
              testing::Keep()});
    b.AddRow({testing::Keep(), testing::Keep(), testing::Keep(), testing::Keep(), testing::Keep(),
              testing::Keep()});
    std::vector<uint8_t> map(16 * 2 + 16, 0);
    map[16 + 1] = 1;  // marked before this frame
    const PlaneResult r = f.Decode(b.Build(), {map.data(), 16, static_cast<uint32_t>(map.size())}, 1);
    // Counted: row 0 x=24..40 (the first area is marked by x=0 when x=8 is
    // read): 4; row 1: x=0..16 read byte 0 = 1 so x=0,8 do not count, x=16,24
    // count, x=32 counts (byte 2 is marked later) -> 3; rows 2-3: byte 1 is
    // marked: 2 + 2 per row.
    EXPECT_EQ(r.keptBlocks, 4u + 3u + 4u + 4u);
    EXPECT_EQ(map[0], 1);
    EXPECT_EQ(map[1], 0);
    EXPECT_EQ(map[2], 1);
    EXPECT_EQ(map[16 + 1], 1);
  }
  // Chroma (map step 2): every 8x8 block owns a byte, and the map advances
  // every row; scaled areas mark both their bytes.
  {
    PlaneFixture f(32, 16, 32);
    PlaneBuilder b(32);
    b.AddRow({testing::Keep(), testing::Solid(3, true), testing::Solid(4)});
    b.AddRow({testing::Keep(), testing::ScaledLower(), testing::Keep()});
    std::vector<uint8_t> map(16 * 2, 0);
    const PlaneResult r = f.Decode(b.Build(), {map.data(), 16, static_cast<uint32_t>(map.size())}, 2);
    EXPECT_EQ(r.keptBlocks, 3u);
    EXPECT_EQ(std::vector<uint8_t>(map.begin(), map.begin() + 4), (std::vector<uint8_t>{0, 1, 1, 1}));
    EXPECT_EQ(std::vector<uint8_t>(map.begin() + 16, map.begin() + 20), (std::vector<uint8_t>{0, 1, 1, 0}));
  }
}

TEST(PlaneDecode, DataEndingEarlyLeavesLaterBlocksAlone) {
  PlaneFixture f(64, 16, 64, 4);
  PlaneBuilder b(64);
  std::mt19937 rng(2);
  std::vector<BlockLayout> row0, row1;
  for (int i = 0; i < 8; ++i) row0.push_back(testing::Literal(Noise(rng).data()));
  for (int i = 0; i < 8; ++i) row1.push_back(testing::Literal(Noise(rng).data()));
  b.AddRow(std::move(row0));
  b.AddRow(std::move(row1));
  std::vector<uint8_t> data = b.Build();
  PlaneFixture whole(64, 16, 64, 4);
  whole.Expect(b);
  whole.Decode(data);
  ASSERT_TRUE(whole.Matches());
  // Cut the data in the middle of the second row's colours: that row's
  // ColorList refill runs into the limit and the rest of the plane is left
  // as it was.
  data.resize(data.size() * 3 / 4 & ~size_t{3});
  f.Decode(data);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      ASSERT_EQ(f.dst(x, y), y < 8 ? whole.dst(x, y) : f.expected(x, y)) << x << "," << y;
    }
  }
}

TEST(PlaneDecode, HeightZeroReadsOnlyTheCodes) {
  PlaneFixture f(16, 8, 16);
  testing::BitWriter w;
  for (int i = 0; i < 23; ++i) w.Put(0, 4);  // 92 bits of codes
  w.Put(0xFFFFFFFF, 32);
  w.Put(0xFFFFFFFF, 32);
  const uint32_t size = static_cast<uint32_t>(w.bytes().size());
  std::vector<uint8_t> area(ListBufferTotal(16));
  std::vector<uint8_t> plane(16 * 8, 0);
  const PlaneResult r = ZelkDecodePlane(plane.data(), plane.data(), 16, 0, 16, {w.bytes().data(), 0, size, size + 4},
                                        {}, 0, 0, CarveListBuffers(area.data(), 16));
  EXPECT_EQ(r.endPos, 12u);  // 92 bits touch three words
  EXPECT_EQ(r.keptBlocks, 0u);
}

// ---- Frames ---------------------------------------------------------------

class FrameFixture {
 public:
  FrameFixture(uint32_t width, uint32_t height, bool alpha, uint32_t sets = 2)
      : planes_(DescribePlanes(width, height, sets, alpha)),
        area_(ListBufferTotal((planes_.lumaWidth + 15) & ~15u)) {
    buffers_ = CarveListBuffers(area_.data(), (planes_.lumaWidth + 15) & ~15u);
    for (uint32_t s = 0; s < sets; ++s) {
      for (int p = 0; p < 4; ++p) {
        Plane& plane = planes_.sets[s].plane[p];
        if (!plane.present) continue;
        const uint32_t rows = p == kPlaneY || p == kPlaneAlpha ? planes_.lumaHeight : planes_.chromaHeight;
        storage_[s][p].assign(size_t{plane.pitch} * rows, static_cast<uint8_t>(0x40 + 16 * s + p));
        plane.data = storage_[s][p].data();
      }
    }
  }
  uint32_t Decode(const std::vector<uint8_t>& data, uint32_t flags, bool headerAlpha) {
    return ZelkDecodeVideo(planes_, 0, 1, data.data(), static_cast<uint32_t>(data.size()), headerAlpha, flags, {},
                           buffers_);
  }
  uint8_t At(int slot, uint32_t x = 0, uint32_t y = 0) const {
    const Plane& p = planes_.sets[1].plane[slot];
    return p.data[size_t{y} * p.pitch + x];
  }
  const ZelkPlanes& planes() const { return planes_; }

 private:
  ZelkPlanes planes_;
  std::vector<uint8_t> area_;
  ListBuffers buffers_;
  std::vector<uint8_t> storage_[2][4];
};

// A plane of width x height that is one solid colour.
std::vector<uint8_t> SolidPlane(uint32_t width, uint32_t height, uint8_t color) {
  PlaneBuilder b(width);
  for (uint32_t y = 0; y < height; y += 8) b.AddRow(std::vector<BlockLayout>(width / 8, testing::Solid(color)));
  return b.Build();
}
void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& part, bool withLength) {
  if (withLength) {
    const uint32_t length = static_cast<uint32_t>(part.size()) + 4;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  }
  out.insert(out.end(), part.begin(), part.end());
}

TEST(FrameDecode, FindsEveryPlaneOfTheVideoPart) {
  // 36x20: luma 40x24, chroma 24x16 (pitch 32).
  const auto alpha = SolidPlane(40, 24, 200), luma = SolidPlane(40, 24, 100);
  const auto cr = SolidPlane(24, 16, 50), cb = SolidPlane(24, 16, 60);
  std::vector<uint8_t> revI, revH;
  Append(revI, alpha, true);
  Append(revI, luma, true);
  Append(revI, cr, false);
  Append(revI, cb, false);
  Append(revH, luma, false);
  Append(revH, cr, false);
  Append(revH, cb, false);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* data;
    bool headerAlpha;
    uint32_t flags;
    int alpha, y, cr, cb;  // expected first pixel, -1 = untouched
  };
  const Case cases[] = {
      {"all planes", &revI, true, kDecodeAlpha, 200, 100, 50, 60},
      {"alpha skipped by its length", &revI, true, 0, -1, 100, 50, 60},
      {"luma left out, chroma found by the luma length", &revI, true, kDecodeAlpha | kDecodeSkipLuma, 200, -1, 50,
       60},
      {"grayscale", &revI, true, kDecodeGrayscale, -1, 100, -1, -1},
      // Older revisions also map the coded colours around 128.
      {"older revision: chroma starts where luma ends", &revH, false, kDecodeOldRevision, -1,
       OldRevisionColor(100), OldRevisionColor(50), OldRevisionColor(60)},
  };
  for (const Case& c : cases) {
    FrameFixture f(36, 20, true);
    f.Decode(*c.data, c.flags, c.headerAlpha);
    const int untouchedBase = 0x40 + 16;
    EXPECT_EQ(f.At(kPlaneAlpha), c.alpha < 0 ? untouchedBase + kPlaneAlpha : c.alpha) << c.name;
    EXPECT_EQ(f.At(kPlaneY, 39, 23), c.y < 0 ? untouchedBase + kPlaneY : c.y) << c.name;
    EXPECT_EQ(f.At(kPlaneCr, 23, 15), c.cr < 0 ? untouchedBase + kPlaneCr : c.cr) << c.name;
    EXPECT_EQ(f.At(kPlaneCb, 23, 15), c.cb < 0 ? untouchedBase + kPlaneCb : c.cb) << c.name;
  }
}

TEST(FrameDecode, ChangedShareAndDamagedLengths) {
  // 32x16 luma of keeps except one block; chroma all solid.
  PlaneBuilder lumaBuilder(32);
  lumaBuilder.AddRow({testing::Solid(1), testing::Keep(), testing::Keep(), testing::Keep()});
  lumaBuilder.AddRow({testing::Keep(), testing::Keep(), testing::Keep(), testing::Keep()});
  std::vector<uint8_t> frame;
  Append(frame, lumaBuilder.Build(), true);
  Append(frame, SolidPlane(16, 8, 9), false);
  Append(frame, SolidPlane(16, 8, 9), false);
  FrameFixture f(32, 16, false);
  // K = min(7 kept luma blocks, 0 * 4) = 0: everything changed.
  EXPECT_EQ(f.Decode(frame, 0, false), 100u);
  // Grayscale: K = 7 of T = 8 blocks: 12 percent.
  FrameFixture g(32, 16, false);
  EXPECT_EQ(g.Decode(frame, kDecodeGrayscale, false), 12u);

  // A luma length pointing past the data: no chroma plane is decoded.
  std::vector<uint8_t> damaged = frame;
  damaged[0] = 0xFF;
  damaged[3] = 0x7F;
  FrameFixture d(32, 16, false);
  d.Decode(damaged, 0, false);
  EXPECT_EQ(d.At(kPlaneY), 1);
  EXPECT_EQ(d.At(kPlaneCr), 0x40 + 16 + kPlaneCr);

  // A stream too wide for the work area decodes nothing.
  FrameFixture wide(2464, 8, false);
  EXPECT_EQ(wide.Decode(frame, 0, false), 0u);
  EXPECT_EQ(wide.At(kPlaneY), 0x40 + 16 + kPlaneY);
}

}  // namespace
}  // namespace zelk::video
