// What the plane writer produces decodes, with the video decoder, to exactly
// the reconstruction the writer recorded, and the decoder ends on the last
// word the writer stored.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <cstring>
#include <vector>

#include "codec/video/reconstruct.h"
#include "encoder/core/enc_plane_writer.h"
#include "encoder_test_support.h"

namespace zelk::enc {
namespace {

using testing::FillMovedPicture;
using testing::FillPicture;
using testing::PlaneDecodeHarness;
using testing::TestPlane;

constexpr uint8_t kNoArea = 0xFF;

// A source picture, a reference made by shifting and perturbing it, and one BlockRecord per whole
// 8x8 block in row-major order. Columns and rows use integer division, so a 37-wide plane gives 4
// columns and its last 5 samples belong to no block record. Copying a Scene copies all its
// vectors, which is what the twin runs rely on.
struct Scene {
  TestPlane source, reference, reconstruction;
  std::vector<BlockRecord> blocks;
  uint32_t columns = 0, rows = 0;
  // The reference must be filled after the source, because FillMovedPicture reads the finished
  // source. The reconstruction starts as 0x5A, so samples the writer never writes stay
  // recognisable.
  Scene(uint32_t w, uint32_t h, uint32_t pitch, std::mt19937& rng)
      : source(w, h, pitch), reference(w, h, pitch), reconstruction(w, h, pitch, 0x5A),
        blocks(size_t{w / 8} * (h / 8)), columns(w / 8), rows(h / 8) {
    FillPicture(source, rng);
    FillMovedPicture(source, reference, rng);
  }
  // Indexes row-major as r * columns + c, with no bounds check. Callers must keep c < columns and
  // r < rows.
  BlockRecord& At(uint32_t c, uint32_t r) { return blocks[size_t{r} * columns + c]; }
};

// Draws a parameter in the range each kind uses. Solid takes one byte. TwoTone packs two bytes,
// one per half. Intra and Inter take a level from 0 to 15. Runs puts a level in the high byte and
// a tolerance in the low byte: level 5 with byte 9 gives 9 % 7 = 2, tolerance 3, so 5 * 256 + 3 =
// 1283. Any other kind gets 0.
uint16_t RandomParam(uint32_t kind, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255), level(0, 15);
  switch (kind) {
    case video::kBlockSolid: return static_cast<uint16_t>(byte(rng));
    case video::kBlockTwoTone: return static_cast<uint16_t>(byte(rng) + 256 * byte(rng));
    case video::kBlockIntra:
    case video::kBlockInter: return static_cast<uint16_t>(level(rng));
    case video::kBlockRuns: {
      const int tolerances[] = {0, 1, 3, 8, 20, 64, 255};
      return static_cast<uint16_t>(level(rng) * 256 + tolerances[byte(rng) % 7]);
    }
    default: return 0;
  }
}

// Gives a block a coding of `kind` (random parameters and motion).
void Decide(Scene& scene, uint32_t c, uint32_t r, uint32_t kind, std::mt19937& rng) {
  BlockRecord& b = scene.At(c, r);
  b.chosenType = static_cast<uint8_t>(kind);
  b.chosenParam = RandomParam(kind, rng);
  b.coding = kCodingBlock;
  std::uniform_int_distribution<int> offset(-kMotionRange, kMotionRange);
  // Tries up to 50 random offsets within ±kMotionRange and keeps the first one that MotionInside
  // accepts. If every try fails, motionX and motionY keep whatever values the record already held.
  for (int tries = 0; tries < 50; ++tries) {
    const int dx = offset(rng), dy = offset(rng);
    if (MotionInside(scene.source.View(), c * 8, r * 8, dx, dy)) {
      b.motionX = static_cast<int8_t>(dx);
      b.motionY = static_cast<int8_t>(dy);
      break;
    }
  }
}

// Turns the 2x2 group whose top-left block is (c, r) into one scaled area. The top-left carries
// the area's parameter and the top-right carries its kind; the two lower blocks are only marked
// covered. The caller must ensure c + 1 < columns and r + 1 < rows. The top-left's chosenType is
// left as Decide set it.
void MarkArea(Scene& scene, uint32_t c, uint32_t r, uint32_t subKind, std::mt19937& rng) {
  scene.At(c, r).coding = kCodingScaledTopLeft;
  scene.At(c, r).chosenParam = RandomParam(subKind, rng);
  scene.At(c + 1, r).coding = kCodingScaledTopRight;
  scene.At(c + 1, r).chosenType = static_cast<uint8_t>(subKind);
  scene.At(c, r + 1).coding = kCodingScaledCovered;
  scene.At(c + 1, r + 1).coding = kCodingScaledCovered;
}

// Codes the scene's plane and decodes it; both must agree everywhere.
PlaneCodingResult ExpectRoundTrip(Scene& scene, const char* what, bool improvedLists = false) {
  // The output gets four bytes per sample plus 4096 spare, prefilled with 0xEE, so a plane that
  // cannot fit shows up as an incomplete result rather than as an overrun.
  std::vector<uint8_t> out(size_t{scene.source.width} * scene.source.height * 4 + 4096, 0xEE);
  PlaneWriter writer;
  writer.SetImprovedLists(improvedLists);
  // CodePlane writes its reconstruction into the scene, over the 0x5A fill, and the coded words
  // into `out`; the decoder below is then checked against that recorded reconstruction.
  const PlaneCodingResult coded = writer.CodePlane(scene.source.View(), scene.reference.View(),
                                                   scene.reconstruction.bytes.data(), scene.blocks.data(), out.data(),
                                                   out.size());
  EXPECT_TRUE(coded.complete) << what;
  // Coded planes end on a whole 32-bit word, so the byte count must be a multiple of 4.
  EXPECT_EQ(coded.bytes % 4, 0u) << what;
  // The 0xA5 prefill differs from the reconstruction's 0x5A, so any visible sample that the
  // decoder never writes makes SameAs fail.
  TestPlane decoded(scene.source.width, scene.source.height, scene.source.pitch, 0xA5);
  PlaneDecodeHarness harness(scene.source.width);
  const video::PlaneResult result = harness.Decode(out, coded.bytes, scene.reference, decoded);
  // The decoder must stop exactly on the last word the writer stored: not short of it, and not
  // reading past it.
  EXPECT_EQ(result.endPos, coded.bytes) << what;
  EXPECT_TRUE(decoded.SameAs(scene.reconstruction)) << what;
  return coded;
}

// Key planes draw only from kinds that appear without Keep, Move or Inter. The lists hold 5, 7 and
// 5 kinds, which matches the `% 5`, `% 7` and `% 5` used to index them below.
const uint32_t kKeyKinds[] = {video::kBlockSolid, video::kBlockTwoTone, video::kBlockIntra, video::kBlockLiteral,
                              video::kBlockRuns};
const uint32_t kDeltaKinds[] = {video::kBlockKeep,  video::kBlockMove,    video::kBlockInter, video::kBlockSolid,
                                video::kBlockTwoTone, video::kBlockIntra, video::kBlockLiteral};
const uint32_t kScaledKinds[] = {video::kBlockRuns, video::kBlockIntra, video::kBlockSolid, video::kBlockTwoTone,
                                 video::kBlockLiteral};

// One kind everywhere (and, for scaled kinds, as every area).
class EveryKind : public ::testing::TestWithParam<std::tuple<uint32_t, bool>> {};

// Six seeds per kind give widths of 40, 56 and 72 (5, 7 and 9 columns) against a pitch of 96 and a
// height of 5 rows. The odd counts leave the last column and the last row outside any area.
TEST_P(EveryKind, PlaneOfOneKindDecodesToTheReconstruction) {
  const auto [kind, scaled] = GetParam();
  for (uint32_t seed = 0; seed < 6; ++seed) {
    std::mt19937 rng(seed * 7919 + kind);
    Scene scene(40 + 16 * (seed % 3), 40, 96, rng);
    for (uint32_t r = 0; r < scene.rows; ++r) {
      // In scaled runs, every block first gets a Solid coding, so the blocks left over at the
      // right and bottom edges still have a valid decision before MarkArea overwrites the paired
      // ones.
      for (uint32_t c = 0; c < scene.columns; ++c) Decide(scene, c, r, scaled ? uint32_t{video::kBlockSolid} : kind, rng);
    }
    if (scaled) {
      for (uint32_t r = 0; r + 1 < scene.rows; r += 2) {
        for (uint32_t c = 0; c + 1 < scene.columns; c += 2) MarkArea(scene, c, r, kind, rng);
      }
    }
    ExpectRoundTrip(scene, scaled ? "scaled" : "block");
  }
}

// Eight kinds are tested as plain blocks, and the five kinds in kScaledKinds are tested again as
// areas.
INSTANTIATE_TEST_SUITE_P(
    Blocks, EveryKind,
    ::testing::Values(std::make_tuple(uint32_t{video::kBlockKeep}, false),
                      std::make_tuple(uint32_t{video::kBlockMove}, false),
                      std::make_tuple(uint32_t{video::kBlockRuns}, false),
                      std::make_tuple(uint32_t{video::kBlockIntra}, false),
                      std::make_tuple(uint32_t{video::kBlockSolid}, false),
                      std::make_tuple(uint32_t{video::kBlockInter}, false),
                      std::make_tuple(uint32_t{video::kBlockTwoTone}, false),
                      std::make_tuple(uint32_t{video::kBlockLiteral}, false),
                      std::make_tuple(uint32_t{video::kBlockRuns}, true),
                      std::make_tuple(uint32_t{video::kBlockIntra}, true),
                      std::make_tuple(uint32_t{video::kBlockSolid}, true),
                      std::make_tuple(uint32_t{video::kBlockTwoTone}, true),
                      std::make_tuple(uint32_t{video::kBlockLiteral}, true)));

// Random mixes of decisions over whole planes: key and delta, odd padded
// widths and heights, areas scattered among ordinary blocks.
TEST(PlaneWriterRoundTrip, RandomDecisionMixesDecodeExactly) {
  const uint32_t widths[] = {8, 24, 40, 56, 72, 136};
  const uint32_t heights[] = {8, 16, 24, 40, 56};
  for (uint32_t seed = 0; seed < 160; ++seed) {
    std::mt19937 rng(seed);
    // Width cycles with seed % 6 and height with (seed / 6) % 5. Pitch adds 0, 8 or 16 bytes of
    // padding, so SameAs must ignore the padding. Even seeds are key planes.
    const uint32_t w = widths[seed % 6], h = heights[(seed / 6) % 5];
    const uint32_t pitch = w + 8 * (seed % 3);
    const bool key = seed % 2 == 0;
    Scene scene(w, h, pitch, rng);
    std::uniform_int_distribution<int> pick(0, 99);
    for (uint32_t r = 0; r < scene.rows; ++r) {
      for (uint32_t c = 0; c < scene.columns; ++c) {
        const uint32_t kind = key ? kKeyKinds[pick(rng) % 5] : kDeltaKinds[pick(rng) % 7];
        Decide(scene, c, r, kind, rng);
      }
    }
    for (uint32_t r = 0; r + 1 < scene.rows; r += 2) {
      for (uint32_t c = 0; c + 1 < scene.columns; c += 2) {
        // About 35 of every 100 eligible 2x2 groups become areas, scattered among ordinary blocks.
        if (pick(rng) < 35) MarkArea(scene, c, r, kScaledKinds[pick(rng) % 5], rng);
      }
    }
    // The twin is copied before the first run writes into scene.reconstruction, so the
    // improved-list writer starts from the same inputs and the same 0x5A fill.
    Scene twin = scene;
    ExpectRoundTrip(scene, key ? "key" : "delta");
    ExpectRoundTrip(twin, key ? "key, improved lists" : "delta, improved lists", true);
    // Stops at the first seed that produced any failure and names that seed, so the rest of the
    // loop does not bury it.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed;
      return;
    }
  }
}

// Decisions as the analysis offers them: random hull points of every block
// and of every area, including long planes whose lists need several chunks.
TEST(PlaneWriterRoundTrip, AnalysedHullPointsDecodeExactly) {
  for (uint32_t seed = 0; seed < 12; ++seed) {
    std::mt19937 rng(1000 + seed);
    // Seeds 0 to 5 use 88x40. Seeds 6 to 11 use 264x72, giving 33 columns by 9 rows, long enough
    // that lists span several chunks. Every third seed is a key plane.
    const uint32_t w = seed < 6 ? 88 : 264, h = seed < 6 ? 40 : 72;
    const bool key = seed % 3 == 0;
    Scene scene(w, h, w, rng);
    PlaneRateModel model;
    InitRateModel(model, PlaneKind::kLuma);
    // Motion is searched only for delta planes; key planes are analysed without it.
    if (!key) SearchPlaneMotion(scene.source.View(), scene.reference.View(), scene.blocks.data());
    AnalysePlaneBlocks(scene.source.View(), scene.reference.View(), key, model, scene.blocks.data());
    // One area record per whole 16x16 square. An area at (ac, ar) covers blocks (2ac, 2ar) through
    // (2ac + 1, 2ar + 1).
    std::vector<BlockRecord> areas(size_t{w / 16} * (h / 16));
    AnalysePlaneAreas(scene.source.View(), scene.reference.View(), key, model, areas.data());
    for (BlockRecord& b : scene.blocks) {
      ASSERT_GT(b.hullCount, 0);
      // Each block takes a uniformly chosen point from its hull, which is why hullCount must be
      // positive first.
      b.Choose(std::uniform_int_distribution<uint32_t>(0, b.hullCount - 1u)(rng));
    }
    for (uint32_t ar = 0; ar < h / 16; ++ar) {
      for (uint32_t ac = 0; ac < w / 16; ++ac) {
        BlockRecord& area = areas[ar * (w / 16) + ac];
        // Areas with no hull points are skipped, and about half of the others are left as ordinary
        // blocks.
        if (area.hullCount == 0 || rng() % 2) continue;
        area.Choose(std::uniform_int_distribution<uint32_t>(0, area.hullCount - 1u)(rng));
        // Copies the area's choice into the same four-block layout that MarkArea builds.
        scene.At(2 * ac, 2 * ar).coding = kCodingScaledTopLeft;
        scene.At(2 * ac, 2 * ar).chosenParam = area.chosenParam;
        scene.At(2 * ac + 1, 2 * ar).coding = kCodingScaledTopRight;
        scene.At(2 * ac + 1, 2 * ar).chosenType = area.chosenType;
        scene.At(2 * ac, 2 * ar + 1).coding = kCodingScaledCovered;
        scene.At(2 * ac + 1, 2 * ar + 1).coding = kCodingScaledCovered;
      }
    }
    ExpectRoundTrip(scene, key ? "analysed key" : "analysed delta");
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "seed " << seed;
      return;
    }
  }
}

// A whole frame's video part (alpha, luma with its length, chroma planes)
// decodes into the reconstructions, with and without alpha and colour.
TEST(VideoPart, FrameDecodesToTheReconstructedPlanes) {
  struct Case {
    uint32_t width, height;
    bool alpha, grayscale, key;
  };
  const Case cases[] = {{37, 21, false, false, true}, {50, 34, true, false, false}, {24, 17, true, true, false},
                        {70, 40, false, true, true}};
  for (const Case& c : cases) {
    std::mt19937 rng(c.width * 31 + c.height);
    // Two plane sets are described. Set 0 serves as the reference and set 1 receives the decode,
    // as the 0, 1 arguments to ZelkDecodeVideo show.
    video::ZelkPlanes planes = video::DescribePlanes(c.width, c.height, 2, c.alpha);
    std::vector<std::vector<uint8_t>> storage;
    std::vector<uint8_t> coded[4];
    CodedPlane parts[4];
    TestPlane reconstructions[4];
    for (int p = 0; p < 4; ++p) {
      const bool chroma = p == video::kPlaneCr || p == video::kPlaneCb;
      const uint32_t w = chroma ? planes.chromaWidth : planes.lumaWidth;
      const uint32_t h = chroma ? planes.chromaHeight : planes.lumaHeight;
      // Both sets use set 0's pitch for this plane, and so does the Scene. That makes the
      // reference copy below exactly pitch * h bytes.
      const uint32_t pitch = planes.sets[0].plane[p].pitch;
      for (int set = 0; set < 2; ++set) {
        storage.emplace_back(size_t{pitch} * h, 0x33);
        planes.sets[set].plane[p].data = storage.back().data();
      }
      // Luma is always coded, alpha only when the case has it, and the two chroma planes only when
      // the case is in colour.
      const bool codedPlane = p == video::kPlaneAlpha ? c.alpha : (!chroma || !c.grayscale);
      if (!codedPlane) continue;
      Scene scene(w, h, pitch, rng);
      // Puts the scene's reference into set 0, so the frame decoder predicts from the same samples
      // the writer used.
      std::memcpy(planes.sets[0].plane[p].data, scene.reference.bytes.data(), scene.reference.bytes.size());
      for (uint32_t r = 0; r < scene.rows; ++r) {
        for (uint32_t col = 0; col < scene.columns; ++col) {
          Decide(scene, col, r, c.key ? kKeyKinds[rng() % 5] : kDeltaKinds[rng() % 7], rng);
        }
      }
      for (uint32_t r = 0; r + 1 < scene.rows; r += 2) {
        for (uint32_t col = 0; col + 1 < scene.columns; col += 2) {
          if (rng() % 3 == 0) MarkArea(scene, col, r, kScaledKinds[rng() % 5], rng);
        }
      }
      coded[p].resize(size_t{w} * h * 4 + 1024);
      const PlaneCodingResult result = CodePlane(scene.source.View(), scene.reference.View(),
                                                 scene.reconstruction.bytes.data(), scene.blocks.data(),
                                                 coded[p].data(), coded[p].size());
      ASSERT_TRUE(result.complete);
      // Each part points into coded[p], which must stay alive until WriteVideoPart and the decode
      // have finished.
      parts[p] = CodedPlane{coded[p].data(), result.bytes};
      reconstructions[p] = scene.reconstruction;
    }
    std::vector<uint8_t> packet;
    WriteVideoPart(parts, c.alpha, c.grayscale, [&](const void* bytes, size_t n) {
      packet.insert(packet.end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + n);
    });
    // The size the writer reports must equal what it actually emitted through the callback.
    ASSERT_EQ(packet.size(), VideoPartSize(parts, c.alpha, c.grayscale));
    // List buffers are sized for the frame width rounded up to 16, for example 37 → 48, matching
    // what PlaneDecodeHarness does for one plane.
    const uint32_t aligned = (c.width + 15) & ~15u;
    std::vector<uint8_t> listBlock(video::ListBufferTotal(aligned) + 64);
    const video::ListBuffers buffers = video::CarveListBuffers(listBlock.data(), aligned);
    uint32_t flags = 0;
    if (c.alpha) flags |= video::kDecodeAlpha;
    if (c.grayscale) flags |= video::kDecodeGrayscale;
    video::ZelkDecodeVideo(planes, 0, 1, packet.data(), static_cast<uint32_t>(packet.size()), c.alpha, flags,
                           video::BlockMap{}, buffers);
    for (int p = 0; p < 4; ++p) {
      // Planes that were not coded keep a default, empty TestPlane, and are skipped.
      if (reconstructions[p].bytes.empty()) continue;
      TestPlane decoded = reconstructions[p];
      // Copies set 1's decoded bytes into a plane with the reconstruction's geometry, so SameAs
      // compares only the visible samples.
      std::memcpy(decoded.bytes.data(), planes.sets[1].plane[p].data, decoded.bytes.size());
      EXPECT_TRUE(decoded.SameAs(reconstructions[p])) << "plane " << p << " of " << c.width << "x" << c.height;
    }
  }
}

// A 64x64 plane has 64 blocks, all Keep. Fifteen bits for the type list means that, after the
// 10-bit count and the 1 bit, the value 0 takes 4 bits.
TEST(PlaneWriter, AllKeptPlaneWritesTheOneValueForm) {
  std::mt19937 rng(3);
  Scene scene(64, 64, 64, rng);
  for (BlockRecord& b : scene.blocks) b.chosenType = video::kBlockKeep;
  std::vector<uint8_t> out(4096);
  PlaneWriter writer;
  const PlaneCodingResult coded = writer.CodePlane(scene.source.View(), scene.reference.View(),
                                                   scene.reconstruction.bytes.data(), scene.blocks.data(),
                                                   out.data(), out.size());
  // One chunk of 64 kinds: a 10-bit count, the bit 1 and the value 0.
  EXPECT_EQ(coded.totals.values[video::kTypeList], 64u);
  EXPECT_EQ(coded.totals.bits[video::kTypeList], 10u + 5u);
  EXPECT_EQ(coded.totals.values[video::kColorList], 0u);
  // Keep copies the reference, so the reconstruction must equal the reference sample for sample.
  EXPECT_TRUE(scene.reconstruction.SameAs(scene.reference));
  ExpectRoundTrip(scene, "all kept");
}

TEST(PlaneWriter, LongListsAreChunkedAndTotalsCountEveryRefill) {
  std::mt19937 rng(4);
  Scene scene(128, 64, 128, rng);  // 16 literal blocks a row: 1024 colours a row
  for (BlockRecord& b : scene.blocks) b.chosenType = video::kBlockLiteral;
  std::vector<uint8_t> out(65536);
  PlaneWriter writer;
  const PlaneCodingResult coded = writer.CodePlane(scene.source.View(), scene.reference.View(),
                                                   scene.reconstruction.bytes.data(), scene.blocks.data(),
                                                   out.data(), out.size());
  // 16 x 8 = 128 literal blocks of 64 colours each gives 8192 colour values, one per sample.
  EXPECT_EQ(coded.totals.values[video::kColorList], 128u * 64u);
  // The bound 8 * 8192 / 2 = 32768 bits means the structured but noisy source must still cost more
  // than 4 bits per colour.
  EXPECT_GT(coded.totals.bits[video::kColorList], 8u * 128 * 64 / 2);
  // Literal blocks reproduce the source exactly, so the reconstruction equals the source.
  EXPECT_TRUE(scene.reconstruction.SameAs(scene.source));
  ExpectRoundTrip(scene, "literal");
}

// Improved list forms: rows of one motion offset, a plane of one block
// kind and a long plane whose motion lists the writer cuts where it likes
// all decode to the reconstruction, and the repeated offsets cost less
// than under the documented forms.
TEST(PlaneWriter, ImprovedListFormsDecodeAndSaveOnRepeatedOffsets) {
  std::mt19937 rng(6);
  // 33 x 17 = 561 blocks, nearly all moving by (2, 1).
  Scene scene(264, 136, 264, rng);  // 33 blocks a row, 17 rows: more offsets than one refill holds
  std::uniform_int_distribution<int> pick(0, 99);
  for (uint32_t r = 0; r < scene.rows; ++r) {
    for (uint32_t c = 0; c < scene.columns; ++c) {
      BlockRecord& b = scene.At(c, r);
      b.chosenType = video::kBlockMove;
      // Most rows move as one (2, 1); every third row has a few of its own.
      b.motionX = 2;
      b.motionY = 1;
      // In every third row, about 30% of blocks take a random in-plane offset and a parameter from
      // Decide, which gives those rows offsets of their own.
      if (r % 3 == 2 && pick(rng) < 30) Decide(scene, c, r, video::kBlockMove, rng);
      // Where (2, 1) leaves the plane the block is kept, as the encoder's
      // choices leave such rows' lists of one offset.
      if (!MotionInside(scene.source.View(), c * 8, r * 8, b.motionX, b.motionY)) b.chosenType = video::kBlockKeep;
    }
  }
  Scene twin = scene;
  const PlaneCodingResult documented = ExpectRoundTrip(scene, "moves");
  const PlaneCodingResult improved = ExpectRoundTrip(twin, "moves, improved lists", true);
  const auto moveBits = [](const PlaneCodingResult& r) {
    return r.totals.bits[video::kMoveXList] + r.totals.bits[video::kMoveYList];
  };
  // The improved forms must spend under two thirds of the documented motion bits. For example, if
  // the documented forms take 300 bits, the improved ones must take fewer than 200.
  EXPECT_LT(3 * moveBits(improved), 2 * moveBits(documented));
  // Both forms carry the same number of X offsets; only their coding differs.
  EXPECT_EQ(improved.totals.values[video::kMoveXList], documented.totals.values[video::kMoveXList]);

  // One kind everywhere other than 0 takes the one-value form too.
  Scene solid(64, 32, 64, rng);
  for (BlockRecord& b : solid.blocks) {
    b.chosenType = video::kBlockSolid;
    b.chosenParam = 77;
  }
  const PlaneCodingResult fill = ExpectRoundTrip(solid, "solid, improved lists", true);
  EXPECT_EQ(fill.totals.bits[video::kTypeList], 10u + 5u);
}

TEST(PlaneWriter, StopsAtTheEndOfASmallOutputBuffer) {
  std::mt19937 rng(5);
  Scene scene(64, 32, 64, rng);
  for (BlockRecord& b : scene.blocks) b.chosenType = video::kBlockLiteral;
  // The writer is given only 256 bytes, but the buffer has 64 more bytes of 0xAB guard after that
  // limit.
  std::vector<uint8_t> out(256 + 64, 0xAB);
  PlaneWriter writer;
  const PlaneCodingResult coded = writer.CodePlane(scene.source.View(), scene.reference.View(),
                                                   scene.reconstruction.bytes.data(), scene.blocks.data(),
                                                   out.data(), 256);
  // A literal plane needs far more than 256 bytes. The writer must report it as incomplete, fill
  // exactly up to the limit, and leave every guard byte untouched.
  EXPECT_FALSE(coded.complete);
  EXPECT_EQ(coded.bytes, 256u);
  for (size_t i = 256; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB);
}

}  // namespace
}  // namespace zelk::enc
