// Dequantisation tables, the inverse transform, and the coefficient and
// residue readers.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "codec/video/coefficients.h"
#include "codec/video/reconstruct.h"
#include "tests/video/stream_writer.h"

namespace zelk::video {
namespace {

using testing::BitWriter;

// Each expected vector is compared entry by entry from a fixed start index, and a mismatch prints
// its offset within that vector through << i.
TEST(QuantTables, MatchTheTellingRows) {
  const std::vector<int32_t> intra0Start = {65536, 90901, 85627, 91511, 65536, 61146, 48768, 24862, 124989, 173365};
  const std::vector<int32_t> intra0End = {85638, 74415, 63285, 61265, 42200, 25879};
  const std::vector<int32_t> inter0Start = {65536, 96582, 90979, 86695, 73728, 57928, 42118, 21472};
  const std::vector<int32_t> intra15Start = {2883584, 3999646, 3767584, 4026499, 2883584, 2690421, 2145804, 1093921};
  for (size_t i = 0; i < intra0Start.size(); ++i) EXPECT_EQ(IntraQuant(0)[i], intra0Start[i]) << i;
  // Offset 58 plus six entries checks indices 58 to 63, the last six of a 64-entry table.
  for (size_t i = 0; i < intra0End.size(); ++i) EXPECT_EQ(IntraQuant(0)[58 + i], intra0End[i]) << i;
  for (size_t i = 0; i < inter0Start.size(); ++i) EXPECT_EQ(InterQuant(0)[i], inter0Start[i]) << i;
  EXPECT_EQ(InterQuant(0)[18], 146839);  // an exception entry
  for (size_t i = 0; i < intra15Start.size(); ++i) EXPECT_EQ(IntraQuant(15)[i], intra15Start[i]) << i;
}

// kRasterToListIndex must invert kListIndexToRaster at all 64 positions. Each run of four list
// indices starting at a multiple of 4 must cover a 2x2 square of the 8-wide raster: r, r + 1 to
// its right, r + 8 below it and r + 9 diagonally below. For example, if list index 4 mapped to
// raster 2, list indices 5, 6 and 7 would have to map to 3, 10 and 11.
TEST(CoefficientPlacement, IsAPermutationOfTwoByTwoSquares) {
  for (int i = 0; i < 64; ++i) EXPECT_EQ(kRasterToListIndex[kListIndexToRaster[i]], i);
  for (int s = 0; s < 64; s += 4) {
    const int r = kListIndexToRaster[s];
    EXPECT_EQ(kListIndexToRaster[s + 1], r + 1);
    EXPECT_EQ(kListIndexToRaster[s + 2], r + 8);
    EXPECT_EQ(kListIndexToRaster[s + 3], r + 9);
  }
}

// One case: the DC coefficient, the quantiser row q, whether the intra or the inter table is used,
// and the value every one of the 64 outputs must equal.
struct FlatCase {
  int16_t dc;
  uint32_t q;
  bool intra;
  uint8_t pixel;
};

class DcOnlyTransform : public ::testing::TestWithParam<FlatCase> {};

// Only coeffs[0] is non-zero, so the output must be uniform. The -1024 and 2047 cases show that
// results wrap modulo 256 instead of being clamped to 0 or 255.
TEST_P(DcOnlyTransform, GivesAFlatBlockWithWrapAndNoClamping) {
  const FlatCase c = GetParam();
  int16_t coeffs[64] = {};
  coeffs[0] = c.dc;
  uint8_t values[64];
  InverseTransformValues(coeffs, c.intra ? IntraQuant(c.q) : InterQuant(c.q), values);
  for (uint8_t v : values) EXPECT_EQ(v, c.pixel);
}

// A zero DC gives 0 whichever row is used, because every product with the table is zero.
INSTANTIATE_TEST_SUITE_P(Cases, DcOnlyTransform,
                         ::testing::Values(FlatCase{1024, 0, true, 128},   // 1024 * 65536 >> 11 = 32768
                                           FlatCase{0, 7, true, 0},        //
                                           FlatCase{-1024, 0, true, 128},  // P = -128 wraps to 128
                                           FlatCase{2047, 15, true, 250},  // the product wraps in 32 bits
                                           FlatCase{80, 0, false, 10}));

// DC 80 gives a flat residual of 10. kAdded adds it to a source of 250, and 260 wraps to 260 - 256
// = 4 in every pixel.
TEST(InverseTransform, AddedFormWrapsModulo256AndDoubledFormFillsTwoByTwo) {
  int16_t coeffs[64] = {};
  coeffs[0] = 80;  // P = 10
  uint8_t src[8 * 8], dst[8 * 8];
  std::fill(std::begin(src), std::end(src), 250);
  InverseTransform(coeffs, IntraQuant(0), TransformForm::kAdded, dst, 8, src);
  for (uint8_t v : dst) EXPECT_EQ(v, 4);

  // The added AC coefficient makes the block non-flat, so the doubled check below can tell
  // positions apart.
  coeffs[1] = 5;
  uint8_t values[64];
  InverseTransformValues(coeffs, IntraQuant(3), values);
  uint8_t big[16 * 16];
  // kDoubled writes a 16x16 block at stride 16, and each of the 8x8 values fills a 2x2 square. For
  // example, big pixel (5, 3) must equal values[8 * 1 + 2], which is values[10].
  InverseTransform(coeffs, IntraQuant(3), TransformForm::kDoubled, big, 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) EXPECT_EQ(big[16 * y + x], values[8 * (y / 2) + x / 2]);
  }
}

// The integer transform tracks the textbook 2-D inverse DCT of the
// dequantised coefficients (F = c * M * S / 16) to within rounding.
TEST(InverseTransform, ApproximatesTheInverseDct) {
  // The fixed seed makes all 200 random blocks the same on every run. DC is drawn from 0 to 2047,
  // and each AC position has a one-in-four chance of a value from -20 to 20.
  std::mt19937 rng(7);
  const double pi = std::acos(-1.0);
  for (int trial = 0; trial < 200; ++trial) {
    int16_t coeffs[64] = {};
    coeffs[0] = static_cast<int16_t>(rng() % 2048);
    for (int k = 1; k < 64; ++k) {
      if (rng() % 4 == 0) coeffs[k] = static_cast<int16_t>(static_cast<int>(rng() % 41) - 20);
    }
    const QuantTable& q = IntraQuant(0);
    uint8_t values[64];
    InverseTransformValues(coeffs, q, values);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        double sum = 0;
        for (int v = 0; v < 8; ++v) {
          for (int u = 0; u < 8; ++u) {
            // The reference treats each table entry as 4096 times the dequantiser, times
            // sqrt(2)·cos(uπ/16) for u > 0 and sqrt(2)·cos(vπ/16) for v > 0, and divides those
            // factors back out.
            const double m = q[8 * v + u] / (4096.0 * (u ? std::sqrt(2.0) * std::cos(u * pi / 16) : 1.0) *
                                              (v ? std::sqrt(2.0) * std::cos(v * pi / 16) : 1.0));
            const double f = coeffs[8 * v + u] * m / 16.0;
            // Standard 2-D IDCT normalisation: the zero-frequency terms are scaled by 1/√2, and
            // every product is scaled by 1/4.
            const double cu = u ? 1.0 : 1.0 / std::sqrt(2.0), cv = v ? 1.0 : 1.0 / std::sqrt(2.0);
            sum += cu * cv / 4.0 * f * std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
          }
        }
        // The reference is reduced modulo 256 because the transform's output wraps. The distance
        // is measured both ways round the circle, so got 1 against expected 255 gives min(2, 254)
        // = 2.
        const int expected = static_cast<int>(std::lround(sum)) & 255;
        const int got = values[8 * y + x];
        const int diff = std::min((got - expected) & 255, (expected - got) & 255);
        ASSERT_LE(diff, 2) << "trial " << trial << " at " << x << "," << y;
      }
    }
  }
}

// The reader starts at 0 over every byte of the vector and is given size + 4 as its last argument.
BitReader ReaderOver(const std::vector<uint8_t>& bytes) {
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  return BitReader(bytes.data(), 0, size, size + 4);
}

// Positions 1..63 are filled with probability density/8, with magnitudes below 2^maxBits (up to 15
// bits) and random signs. A 6-bit marker 0x2D follows the coefficients, and finding it after
// decoding proves that ReadCoefficients consumed exactly the written bits. Index 0 is never
// compared.
TEST(ReadCoefficients, RoundTripsThroughThePositionWalk) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    int16_t coeffs[64] = {};
    const int density = 1 + static_cast<int>(rng() % 8);
    const int maxBits = 1 + static_cast<int>(rng() % 15);
    for (int k = 1; k < 64; ++k) {
      if (static_cast<int>(rng() % 8) < density) {
        const int magnitude = static_cast<int>(rng() % (1u << maxBits));
        coeffs[k] = static_cast<int16_t>(rng() % 2 ? -magnitude : magnitude);
      }
    }
    BitWriter w;
    testing::WriteCoefficients(w, coeffs);
    w.Put(0x2D, 6);
    BitReader r = ReaderOver(w.bytes());
    int16_t decoded[64] = {};
    ReadCoefficients(r, decoded);
    for (int k = 1; k < 64; ++k) ASSERT_EQ(decoded[k], coeffs[k]) << "trial " << trial << " k " << k;
    ASSERT_EQ(r.ReadBits(6), 0x2Du) << "trial " << trial;
  }
}

// A 4-bit count of 0 makes ReadCoefficients return 0 after reading only those four bits, so the
// next nibble read is the 0x9 that follows.
TEST(ReadCoefficients, NoPassesReadFourBitsAndOnePassReadsUnitValues) {
  BitWriter w;
  w.Put(0, 4);
  w.Put(0x9, 4);
  BitReader r = ReaderOver(w.bytes());
  int16_t c[64] = {};
  EXPECT_EQ(ReadCoefficients(r, c), 0u);
  EXPECT_EQ(r.ReadBits(4), 0x9u);

  // n = 1: span 4 closed, span 24 opens and its square 24..27 gives -1 at
  // list index 24 and leaves the rest for later; the singles give +1 at 1.
  BitWriter v;
  v.Put(1, 4);
  v.PutBit(0);                      // span 4
  v.PutBit(1);                      // span 24 opens
  v.PutBit(0);                      // 24 significant now
  v.PutBit(1);                      //   value -1
  v.PutBit(1), v.PutBit(1), v.PutBit(1);  // 25..27 become singles
  v.PutBit(0);                      // the group at 28 stays closed
  v.PutBit(0);                      // span 44
  v.PutBit(1), v.PutBit(0);         // single 1: +1
  v.PutBit(0), v.PutBit(0);         // singles 2, 3
  BitReader vr = ReaderOver(v.bytes());
  int16_t d[64] = {};
  ReadCoefficients(vr, d);
  for (int k = 1; k < 64; ++k) {
    // Only the raster positions of list indices 24 and 1 may be non-zero, holding -1 and +1
    // respectively.
    const int expected = k == kListIndexToRaster[24] ? -1 : k == kListIndexToRaster[1] ? 1 : 0;
    EXPECT_EQ(d[k], expected) << k;
  }
  EXPECT_EQ(vr.WordPos(), 4u);
}

// Six random positions, possibly repeated, get values from -127 to 127 (rng() % 255 - 127). The 7
// leading bits written by WriteResidue are skipped by the test before ReadResidue runs. The 5-bit
// marker 0x15 must come next, proving the read stopped exactly at the end of the residue.
TEST(ReadResidue, RoundTripsAndStopsAtTheEventLimit) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 300; ++trial) {
    int8_t residue[64] = {};
    for (int i = 0; i < 6; ++i) {
      residue[rng() % 64] = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
    }
    BitWriter w;
    testing::WriteResidue(w, residue, 7, 127);
    w.Put(0x15, 5);
    BitReader r = ReaderOver(w.bytes());
    r.ReadBits(7);
    int8_t decoded[64] = {};
    ReadResidue(r, 127, decoded);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(decoded[k], residue[k]) << "trial " << trial;
    ASSERT_EQ(r.ReadBits(5), 0x15u);
  }
  // Limit 0: the first event ends the residue at once.
  int8_t two[64] = {};
  // Both positions hold 4, but with limit 0 only position 0 decodes. Position 1 stays 0, and the
  // 3-bit marker 0x6 follows at once.
  two[0] = 4;
  two[1] = 4;
  BitWriter w;
  testing::WriteResidue(w, two, 2, 0);
  w.Put(0x6, 3);
  BitReader r = ReaderOver(w.bytes());
  // With these arguments the 7 leading bits are all zero.
  EXPECT_EQ(r.ReadBits(7), 0u);
  int8_t decoded[64] = {};
  ReadResidue(r, 0, decoded);
  EXPECT_EQ(decoded[0], 4);
  EXPECT_EQ(decoded[1], 0);
  EXPECT_EQ(r.ReadBits(3), 0x6u);
}

// In int8, setting the 128 mask with a + sign gives the byte 0x80, which is -128. Refining at mask
// 64 away from zero gives -128 - 64 = -192, and adding 256 wraps it to 64.
TEST(ReadResidue, MaskOf128GivesMinus128AndRefinementsWrap) {
  BitWriter w;
  w.Put(7, 3);                       // t = 7: masks 128 .. 1
  w.Put(0, 3);                       // spans 4, 24, 44 closed
  w.PutBit(1);                       // square 0 opens
  w.PutBit(0), w.PutBit(0);          // position 0 significant, sign +: byte -128
  w.PutBit(1), w.PutBit(1), w.PutBit(1);  // 1..3 become singles
  w.PutBit(1);                       // mask 64: refine -128 away from zero: wraps to 64
  w.Put(0, 6);                       // singles 3, 2, 1 and the spans stay closed
  // Each of the remaining six passes is seven zero bits. They leave position 0 at 64 and every
  // other position at zero, and the 2-bit marker 0x3 must follow.
  for (int pass = 2; pass < 8; ++pass) w.Put(0, 7);
  w.Put(0x3, 2);
  BitReader r = ReaderOver(w.bytes());
  int8_t decoded[64] = {};
  ReadResidue(r, 127, decoded);
  EXPECT_EQ(decoded[0], 64);
  for (int k = 1; k < 64; ++k) EXPECT_EQ(decoded[k], 0);
  EXPECT_EQ(r.ReadBits(2), 0x3u);
}

}  // namespace
}  // namespace zelk::video
