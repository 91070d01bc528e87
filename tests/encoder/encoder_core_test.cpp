// Kernels, quantisation tables, the rate model, the bit writer and code
// choice.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codec/video/bit_reader.h"
#include "codec/video/code_sets.h"
#include "codec/video/coefficients.h"
#include "codec/video/reconstruct.h"
#include "encoder/core/enc_analysis.h"
#include "encoder/core/enc_bit_writer.h"
#include "encoder/core/enc_code_choice.h"
#include "encoder/core/enc_coefficients.h"
#include "encoder/core/enc_kernels.h"
#include "encoder/core/enc_plane_writer.h"
#include "encoder/core/enc_quant.h"
#include "encoder/core/enc_rate_model.h"

namespace zelk::enc {
namespace {

// ---- SIMD kernels against their plain twins ---------------------------------

struct KernelSet {
  // Label for the kernel set; the skip message prints it, and the instantiation's name generator
  // turns it into the suffix of each test's name.
  const char* name;
  // Fills a table with one instruction set's entries; returns false when that set cannot run here.
  // It writes into a copy of the plain table, so any entry it leaves alone stays the plain one and
  // is then compared with itself.
  bool (*build)(EncoderKernelTable*);
};

// Parameterised over kernel sets: every test compares plain_ against simd_, the same table with
// the set's entries written over it.
class KernelAgreement : public ::testing::TestWithParam<KernelSet> {
 protected:
  // Copying plain_ into simd_ before build runs means a set that replaces only some kernels still
  // yields a complete table. A false return skips the whole test rather than failing it.
  void SetUp() override {
    plain_ = PlainEncoderKernels();
    simd_ = plain_;
    if (!GetParam().build(&simd_)) GTEST_SKIP() << GetParam().name << " not available";
  }
  // Value-initialised so a skipped test never leaves a table of indeterminate pointers.
  EncoderKernelTable plain_{}, simd_{};
};

// Blocks that stress the arithmetic: random, extremes, stripes, half planes.
std::vector<std::vector<uint8_t>> StressBlocks(std::mt19937& rng, size_t size) {
  // Returns 206 blocks of `size` bytes: 200 uniformly random, then six fixed patterns (all 0, all
  // 255, column stripes, row stripes, top half lit, checkerboard).
  std::vector<std::vector<uint8_t>> blocks;
  std::uniform_int_distribution<int> byte(0, 255);
  for (int n = 0; n < 200; ++n) {
    std::vector<uint8_t> b(size);
    for (auto& v : b) v = static_cast<uint8_t>(byte(rng));
    blocks.push_back(b);
  }
  for (int pattern = 0; pattern < 6; ++pattern) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i) {
      // The patterns are laid out on an 8x8 grid. For 256-byte blocks, y wraps every 64 bytes, so
      // the same 8x8 pattern repeats four times.
      const size_t x = i % 8, y = (i / 8) % 8;
      switch (pattern) {
        case 0: b[i] = 0; break;
        case 1: b[i] = 255; break;
        case 2: b[i] = (x & 1) ? 255 : 0; break;
        case 3: b[i] = (y & 1) ? 255 : 0; break;
        case 4: b[i] = y < 4 ? 255 : 0; break;
        default: b[i] = ((x ^ y) & 1) ? 255 : 0; break;
      }
    }
    blocks.push_back(b);
  }
  return blocks;
}

// The bound lets a kernel stop once its running SAD passes it. The rule it must keep: an exact
// answer whenever the true SAD is at most the bound, and any value above the bound otherwise.
TEST_P(KernelAgreement, SadMatchesWithinItsBound) {
  std::mt19937 rng(1);
  const auto blocks = StressBlocks(rng, 64);
  // 1024 bytes: the deepest read is offset 41 + 7 rows × 40 + 8 = 329, well inside. The offsets 3,
  // 13 and 41 are not multiples of any vector width, so aligned loads cannot be assumed.
  std::vector<uint8_t> plane(40 * 24 + 64);  // 40-byte pitch, blocks at odd offsets
  for (auto& v : plane) v = static_cast<uint8_t>(rng());
  // Bound 0 stops on the first nonzero difference; UINT32_MAX never stops, so both extremes of
  // early exit are covered.
  const uint32_t bounds[] = {0, 100, 2000, 8000, UINT32_MAX};
  for (const auto& block : blocks) {
    for (int offset : {0, 3, 13, 41}) {
      for (uint32_t bound : bounds) {
        // The plain kernel with no bound supplies the true SAD that the bounded SIMD result is
        // judged against.
        const uint32_t expected = plain_.sad8x8(block.data(), plane.data() + offset, 40, UINT32_MAX);
        const uint32_t got = simd_.sad8x8(block.data(), plane.data() + offset, 40, bound);
        if (expected <= bound) {
          ASSERT_EQ(got, expected);
        } else {
          ASSERT_GT(got, bound);
        }
      }
    }
  }
}

// Random, extreme and flat references (ties everywhere), every count and
// starting position.
TEST_P(KernelAgreement, MotionRowFindsTheSameFirstSmallest) {
  // The two kernels must return identical values for each count of offsets 1..32, each starting
  // position `first` and each limit. With flat planes and the 40/41 stripes many offsets tie, so
  // this also pins which of the tied offsets wins.
  std::mt19937 rng(7);
  const auto blocks = StressBlocks(rng, 64);
  // A row of 56 bytes holds the widest search: offset up to 8, plus 31 further positions, plus an
  // 8-wide block gives 47 columns.
  constexpr ptrdiff_t kPitch = 56;
  std::vector<std::vector<uint8_t>> planes;
  for (int kind = 0; kind < 4; ++kind) {
    std::vector<uint8_t> plane(kPitch * 8);
    for (size_t i = 0; i < plane.size(); ++i) {
      const size_t x = i % kPitch;
      // Kind 3 alternates 40 and 41 in 5-column stripes, giving SADs that differ by small amounts
      // and tie often.
      plane[i] = kind == 0 ? static_cast<uint8_t>(rng()) : kind == 1 ? 0 : kind == 2 ? 255 : ((x / 5) & 1 ? 40 : 41);
    }
    planes.push_back(plane);
  }
  // Only every third block, to keep the 32 × 3 × 6 inner runs per plane affordable.
  for (size_t b = 0; b < blocks.size(); b += 3) {
    for (const auto& plane : planes) {
      for (uint32_t count = 1; count <= 32; ++count) {
        for (uint32_t first : {0u, count / 2, count - 1}) {
          const uint32_t offset = static_cast<uint32_t>(rng() % 9);
          // Limits: none, and around the row's best (a limit at or below
          // the smallest first-half SAD cuts the row short).
          const uint32_t full = plain_.motionRow(blocks[b].data(), plane.data() + offset, kPitch, count, first,
                                                 UINT32_MAX);
          // Limits derived from the unlimited result: just above and at its value divided by 256,
          // half that, then 1 and 0. These reach both the cut-short and the full paths.
          for (const uint32_t limit : {UINT32_MAX, full / 256 + 1, full / 256, full / 512, 1u, 0u}) {
            ASSERT_EQ(simd_.motionRow(blocks[b].data(), plane.data() + offset, kPitch, count, first, limit),
                      plain_.motionRow(blocks[b].data(), plane.data() + offset, kPitch, count, first, limit))
                << "count " << count << " first " << first << " limit " << limit;
          }
        }
      }
    }
  }
}

// Candidate keys: distinct, every count up to the limit, keys with the top
// bit set (large bits) and keys that differ only in the low bits.
TEST_P(KernelAgreement, SortKeysSorts) {
  // Each key carries its index in the low 11 bits, so keys stay distinct for the counts used. The
  // upper bits come from three families: just under the top of the range, with the top bit set,
  // and unrestricted.
  std::mt19937_64 rng(12);
  for (int n = 0; n < 400; ++n) {
    const uint32_t count = 1 + static_cast<uint32_t>(n % kSortKeysMax);
    std::vector<uint64_t> keys(count);
    // The first base is 4096 below the maximum, so adding spread % 2048 cannot wrap past it.
    const uint64_t base = n % 3 == 0 ? ~uint64_t{0} - 4096 : n % 3 == 1 ? uint64_t{1} << 63 : 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t spread = n % 2 == 0 ? rng() : rng() % 1024;
      // Masking off the low 11 bits before or-ing in i leaves keys that differ only in the low
      // bits whenever the upper parts coincide. This often happens with the rng() % 1024 spreads.
      keys[i] = ((n % 3 == 2 ? spread : base + spread % 2048) & ~uint64_t{2047}) | i;  // distinct low bits
    }
    std::vector<uint64_t> expected(keys);
    std::sort(expected.begin(), expected.end());
    // Both the plain and the SIMD sort are checked against std::sort, not only against each other.
    std::vector<uint64_t> got(count, 0), plain(count, 0);
    simd_.sortKeys(keys.data(), count, got.data());
    plain_.sortKeys(keys.data(), count, plain.data());
    ASSERT_EQ(got, expected) << "case " << n;
    ASSERT_EQ(plain, expected) << "case " << n;
  }
}

// The 206 stress blocks plus 200 more: three values only, ascending, descending, and runs of 9
// equal values.
TEST_P(KernelAgreement, Sort64Sorts) {
  std::mt19937 rng(8);
  auto blocks = StressBlocks(rng, 64);
  for (int n = 0; n < 200; ++n) {  // few distinct values, runs, already sorted and reversed
    std::vector<uint8_t> b(64);
    // n % 4 selects the shape: 0 gives three distinct values with heavy ties, 1 is already sorted,
    // 2 is reversed, 3 has runs of nine.
    for (int i = 0; i < 64; ++i) b[i] = static_cast<uint8_t>(n % 4 == 0 ? rng() % 3 : n % 4 == 1 ? i * 4 : n % 4 == 2 ? 255 - i : (i / 9) * 30);
    blocks.push_back(b);
  }
  for (const auto& b : blocks) {
    std::vector<uint8_t> expected(b);
    std::sort(expected.begin(), expected.end());
    // The SIMD output has 8 spare bytes preset to a fill value. Any store past the 64th value
    // changes them and trips the check below.
    uint8_t got[64 + 8], plain[64];
    std::fill(std::begin(got), std::end(got), 0xA5);
    simd_.sort64(b.data(), got);
    plain_.sort64(b.data(), plain);
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(got[i], expected[i]) << "position " << i;
      ASSERT_EQ(plain[i], expected[i]) << "position " << i;
    }
    for (int i = 64; i < 72; ++i) ASSERT_EQ(got[i], 0xA5) << "wrote past the values";
  }
}

// Each block yields 16 costs, one per run scan; every one must match the plain kernel's.
TEST_P(KernelAgreement, RunScanCostsMatch) {
  std::mt19937 rng(12);
  const auto blocks = StressBlocks(rng, 64);
  for (const auto& b : blocks) {
    uint32_t want[16], got[16];
    plain_.runScanCosts(b.data(), want);
    simd_.runScanCosts(b.data(), got);
    for (int k = 0; k < 16; ++k) ASSERT_EQ(got[k], want[k]) << "scan " << k;
  }
}

// The 5x5 window of SADs equals 25 plain SADs, on stress blocks and on
// windows that match the block exactly somewhere.
TEST_P(KernelAgreement, SadWindowMatchesEachSad) {
  // The window is 12 rows of 40 bytes. Offset i sits at row i / 5 and column i % 5, so the
  // farthest read ends at row 4 + 7 = 11 and column 4 + 7 = 11.
  std::mt19937 rng(17);
  const auto blocks = StressBlocks(rng, 64);
  constexpr ptrdiff_t kPitch = 40;
  std::vector<uint8_t> window(12 * kPitch);
  for (size_t n = 0; n < blocks.size(); ++n) {
    // Every third window is all 255, which together with the all-0 stress block gives the largest
    // SADs.
    for (auto& v : window) v = static_cast<uint8_t>(n % 3 == 0 ? 255 : rng());
    if (n % 2 == 1) {  // the block itself at one of the offsets
      // On odd blocks, one of the 25 offsets holds an exact copy, so its SAD must come out 0.
      const uint32_t at = static_cast<uint32_t>(rng() % 25);
      for (int r = 0; r < 8; ++r) std::copy_n(&blocks[n][8 * r], 8, &window[(at / 5 + r) * kPitch + at % 5]);
    }
    uint32_t want[25], got[25];
    plain_.sadWindow5x5(blocks[n].data(), window.data(), kPitch, want);
    simd_.sadWindow5x5(blocks[n].data(), window.data(), kPitch, got);
    for (int i = 0; i < 25; ++i) {
      ASSERT_EQ(got[i], want[i]) << "block " << n << ", offset " << i;
      // Ties the window kernel to the single-block SAD: entry i equals sad8x8 at that offset.
      ASSERT_EQ(want[i], plain_.sad8x8(blocks[n].data(), window.data() + (i / 5) * kPitch + i % 5, kPitch, UINT32_MAX));
    }
  }
}

// Whole searches over windows of every shape: noise, flat planes (ties
// everywhere) and a block cut from the window (an exact match), from
// starting bests of no use, of the block's own offset and of SAD 0.
TEST_P(KernelAgreement, FullSearchFindsTheSameBest) {
  // Plane byte 0 stands for motion offset (loX, loY), and the block's zero offset lies -loY rows
  // and -loX columns in. A block cut at (cutX, cutY) therefore matches exactly at offset (loX +
  // cutX, loY + cutY).
  std::mt19937 rng(17);
  constexpr ptrdiff_t kPitch = 64;
  constexpr int32_t kRows = 2 * kMotionRange + 8;
  for (int n = 0; n < 300; ++n) {
    const int kind = n % 4;
    std::vector<uint8_t> plane(kPitch * kRows);
    for (size_t i = 0; i < plane.size(); ++i) {
      const size_t x = i % kPitch, y = i / kPitch;
      plane[i] = kind == 0 ? static_cast<uint8_t>(rng())
                 : kind == 1 ? 90
                 : kind == 2 ? static_cast<uint8_t>((x / 3 + y / 2) % 5 * 40)
                             : static_cast<uint8_t>(x * 4 + y * 3 + rng() % 4);
    }
    // Each bound lies in 0..15 in size, so windows run from a single offset to 31 × 31 and are
    // often lopsided.
    const int32_t loX = -static_cast<int32_t>(rng() % 16), hiX = static_cast<int32_t>(rng() % 16);
    const int32_t loY = -static_cast<int32_t>(rng() % 16), hiY = static_cast<int32_t>(rng() % 16);
    // `first` is the index of the zero column within a row of `count` offsets; for example, loX =
    // -5 and hiX = 3 give count 9 and first 5.
    const uint32_t count = static_cast<uint32_t>(hiX - loX + 1), first = static_cast<uint32_t>(-loX);
    uint8_t block[64];
    const int32_t cutX = static_cast<int32_t>(rng() % count), cutY = static_cast<int32_t>(rng() % (hiY - loY + 1));
    for (int i = 0; i < 64; ++i) {
      // Every third block is random and matches nowhere; the others are cut from the plane.
      block[i] = n % 3 == 0 ? static_cast<uint8_t>(rng()) : plane[(cutY + i / 8) * kPitch + cutX + i % 8];
    }
    const FullSearch job{block, plane.data(), kPitch, count, first, loX, loY, hiY};
    // The SAD at the zero offset, found -loY rows down and -loX columns across from plane byte 0.
    const uint32_t atZero = plain_.sad8x8(block, plane.data() - loY * kPitch - loX, kPitch, UINT32_MAX);
    // Four starting bests: the zero offset's true SAD; 16320, which is 64 × 255 and so no 8x8 SAD
    // can exceed it; SAD 0, which nothing can beat; and the zero offset's SAD placed at the far
    // corner. All four fields, step included, must come out the same.
    for (const MotionBest start : {MotionBest{atZero, 0, 0, 0}, MotionBest{16320, 0, 0, 0},
                                   MotionBest{0, loX, loY, hiY + 1}, MotionBest{atZero, hiX, hiY, hiY}}) {
      MotionBest want = start, got = start;
      plain_.fullSearch(job, &want);
      simd_.fullSearch(job, &got);
      ASSERT_EQ(got.sad, want.sad) << "case " << n;
      ASSERT_EQ(got.x, want.x) << "case " << n;
      ASSERT_EQ(got.y, want.y) << "case " << n;
      ASSERT_EQ(got.step, want.step) << "case " << n;
    }
  }
}

// Run candidates of areas from noise to flat with dots, every scan: the
// same list, candidate by candidate.
TEST_P(KernelAgreement, RunCandidatesMatch) {
  // Five kinds of 16x16 area (noise, a gentle ramp, two flat halves, flat with 0/255 dots,
  // three-level noise). Each is reduced to 8x8 and its run candidates listed for scan n % 16.
  std::mt19937 rng(31);
  for (int n = 0; n < 400; ++n) {
    uint8_t area[256], reduced[64];
    const int kind = n % 5;
    for (int i = 0; i < 256; ++i) {
      const int x = i % 16, y = i / 16, noise = static_cast<int>(rng() % 256);
      int v = noise;
      if (kind == 1) v = 100 + x * 3 + y + noise % 3;
      if (kind == 2) v = (x + y) < 16 ? 30 : 220;
      if (kind == 3) v = noise % 9 ? 128 : (noise % 2 ? 0 : 255);
      if (kind == 4) v = 70 + 20 * (noise % 3) + (noise / 3) % 2;
      area[i] = static_cast<uint8_t>(v);
    }
    ReduceArea(area, 16, reduced);
    // The run and colour prices vary with n, so the bit totals differ from case to case.
    const uint32_t scan = static_cast<uint32_t>(n % 16), runCost = 384 + (n % 7) * 90, colourCost = 640 + (n % 5) * 300;
    BlockCandidate want[256], got[256];
    // The plain kernel's count fixes how many candidates are compared; the SIMD kernel must return
    // the same count first.
    const uint32_t count = plain_.runCandidates(reduced, area, scan, runCost, colourCost, want);
    ASSERT_EQ(simd_.runCandidates(reduced, area, scan, runCost, colourCost, got), count) << "case " << n;
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(got[i].bits, want[i].bits) << "case " << n << ", candidate " << i;
      ASSERT_EQ(got[i].error, want[i].error) << "case " << n << ", candidate " << i;
      ASSERT_EQ(got[i].param, want[i].param) << "case " << n << ", candidate " << i;
      ASSERT_EQ(got[i].type, want[i].type) << "case " << n << ", candidate " << i;
    }
  }
}

// The fill of an area is the mean of the two middle values of the 256.
TEST_P(KernelAgreement, MiddleOf256IsTheSortedMiddle) {
  // The expected fill is the mean of sorted[127] and sorted[128], rounded down; for example, 100
  // and 103 give 101.
  std::mt19937 rng(23);
  auto areas = StressBlocks(rng, 256);
  // Three further shapes: three values (the middle falls inside a tie), 128 zeros with 128 of 255
  // (the middle pair is 0 and 255, giving 127), and every value from 0 to 255 once.
  for (int n = 0; n < 60; ++n) {  // a few values (ties at the middle), and the extremes split in halves
    std::vector<uint8_t> a(256);
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = n % 3 == 0 ? static_cast<uint8_t>(rng() % 3 * 100) : n % 3 == 1 ? (i < 128 ? 0 : 255) : static_cast<uint8_t>(i);
    }
    std::shuffle(a.begin(), a.end(), rng);
    areas.push_back(a);
  }
  for (const auto& area : areas) {
    std::vector<uint8_t> sorted = area;
    std::sort(sorted.begin(), sorted.end());
    const uint8_t want = static_cast<uint8_t>((sorted[127] + sorted[128]) >> 1);
    ASSERT_EQ(plain_.middleOf256(area.data()), want);
    ASSERT_EQ(simd_.middleOf256(area.data()), want);
  }
}

// The two-level error is the SSD of the mapping to the nearer level.
TEST_P(KernelAgreement, TwoLevelErrorIsTheMappedSsd) {
  // Each pixel maps to lo only when strictly nearer to it; a tie goes to hi. For example, with lo
  // 0 and hi 10 a pixel of 5 maps to 10 and adds 25. The cases include lo 0, lo equal to hi, and
  // hi 255.
  std::mt19937 rng(11);
  const auto blocks = StressBlocks(rng, 256);
  for (const auto& b : blocks) {
    for (int n = 0; n < 8; ++n) {
      const uint8_t lo = static_cast<uint8_t>(n == 0 ? 0 : rng()), hi = static_cast<uint8_t>(n == 1 ? lo : n == 2 ? 255 : rng());
      // Counts of 64 and 256; for 64 the first quarter of the 256-byte block is used.
      for (uint32_t count : {64u, 256u}) {
        uint32_t ssd = 0;
        for (uint32_t i = 0; i < count; ++i) {
          const int mapped = std::abs(b[i] - lo) < std::abs(b[i] - hi) ? lo : hi;
          ssd += static_cast<uint32_t>((b[i] - mapped) * (b[i] - mapped));
        }
        ASSERT_EQ(plain_.twoLevelError(b.data(), count, lo, hi), ssd);
        ASSERT_EQ(simd_.twoLevelError(b.data(), count, lo, hi), ssd);
      }
    }
  }
}

// The group-sum error equals the SSD of the enlarged values, in both sets.
TEST_P(KernelAgreement, GroupErrorIsTheEnlargedSsd) {
  // doubleSums holds twice each 2x2 group's sum and squares the sum of all 256 squared pixels.
  // Since Σ(v − a)² over a group is 4v² − v · doubleSum + Σa², these inputs fix the SSD without
  // the pixels.
  std::mt19937 rng(10);
  const auto areas = StressBlocks(rng, 256);
  const auto values = StressBlocks(rng, 64);
  for (size_t n = 0; n < areas.size(); ++n) {
    const auto& area = areas[n];
    // Values are taken in reverse order so each area is paired with a different stress block.
    const auto& v = values[values.size() - 1 - n % values.size()];
    int16_t doubleSums[64];
    uint32_t squares = 0, ssd = 0;
    for (int i = 0; i < 64; ++i) {
      // Group i starts at row 2 · (i / 8) of a 16-wide area; for example, i = 9 reads pixels 34,
      // 35, 50 and 51.
      const int at = 32 * (i / 8) + 2 * (i % 8);
      doubleSums[i] = 0;
      for (int k : {at, at + 1, at + 16, at + 17}) {
        doubleSums[i] = static_cast<int16_t>(doubleSums[i] + 2 * area[k]);
        squares += area[k] * area[k];
        ssd += (v[i] - area[k]) * (v[i] - area[k]);
      }
    }
    ASSERT_EQ(plain_.groupError(v.data(), doubleSums, squares), ssd);
    ASSERT_EQ(simd_.groupError(v.data(), doubleSums, squares), ssd);
  }
}

// Counts of 15, 16 and 17 fall either side of a multiple of 16, and 0 calls both kernels with
// nothing to do. Luma takes 2 · count pixels; colour takes count groups from an upper and a lower
// row.
TEST_P(KernelAgreement, PixelConversionRowsMatch) {
  std::mt19937 rng(9);
  for (uint32_t count : {0u, 1u, 15u, 16u, 17u, 40u, 333u}) {
    std::vector<uint8_t> upper(4 * 2 * count + 8), lower(upper.size());
    for (auto& v : upper) v = static_cast<uint8_t>(rng());
    // Even counts pair random upper rows with a lower row of only 0 and 255.
    for (size_t i = 0; i < lower.size(); ++i) lower[i] = count % 2 ? static_cast<uint8_t>(rng()) : (i % 3 ? 255 : 0);
    // Eight extra bytes preset to one fill value; comparing whole vectors also catches any write
    // into them.
    std::vector<uint8_t> want(2 * count + 8, 0x5A), got(want);
    plain_.lumaRow(upper.data(), 2 * count, want.data());
    simd_.lumaRow(upper.data(), 2 * count, got.data());
    ASSERT_EQ(got, want) << "luma, " << 2 * count << " pixels";
    std::vector<uint8_t> wantCr(count + 8, 0x5A), wantCb(wantCr), gotCr(wantCr), gotCb(wantCr);
    plain_.colourRow(upper.data(), lower.data(), count, wantCr.data(), wantCb.data());
    simd_.colourRow(upper.data(), lower.data(), count, gotCr.data(), gotCb.data());
    ASSERT_EQ(gotCr, wantCr) << "Cr, " << count << " groups";
    ASSERT_EQ(gotCb, wantCb) << "Cb, " << count << " groups";
  }
}

// Counts of 16, 64 and 256 against the plain SSD, with a and b paired in reverse order.
TEST_P(KernelAgreement, SsdMatches) {
  std::mt19937 rng(2);
  const auto a = StressBlocks(rng, 256);
  const auto b = StressBlocks(rng, 256);
  for (size_t i = 0; i < a.size(); ++i) {
    for (uint32_t count : {16u, 64u, 256u}) {
      ASSERT_EQ(simd_.ssd(a[i].data(), b[a.size() - 1 - i].data(), count),
                plain_.ssd(a[i].data(), b[a.size() - 1 - i].data(), count));
    }
  }
}

// Pixels in 0..255, then differences of two stress blocks in -255..255, the range motion residuals
// can take.
TEST_P(KernelAgreement, ForwardTransformMatchesForPixelsAndDifferences) {
  std::mt19937 rng(3);
  const auto blocks = StressBlocks(rng, 64);
  for (size_t i = 0; i < blocks.size(); ++i) {
    for (int differences = 0; differences < 2; ++differences) {
      int16_t in[64];
      for (int k = 0; k < 64; ++k) {
        in[k] = differences ? static_cast<int16_t>(blocks[i][k] - blocks[blocks.size() - 1 - i][k]) : blocks[i][k];
      }
      // Eight spare outputs preset to one value detect a store past coefficient 63.
      int32_t expected[64 + 8], got[64 + 8];
      std::fill(std::begin(got), std::end(got), 0x7EADBEEF);
      plain_.forwardTransform(in, expected);
      simd_.forwardTransform(in, got);
      for (int k = 0; k < 64; ++k) ASSERT_EQ(got[k], expected[k]) << "coefficient " << k;
      for (int k = 64; k < 72; ++k) ASSERT_EQ(got[k], 0x7EADBEEF) << "wrote past the block";
    }
  }
}

// Each quantise call also returns the bit count of its coefficients. The count must equal what
// WriteCoefficients spends on the plain result, measured by BitCounter, for every level and both
// reciprocal tables.
TEST_P(KernelAgreement, QuantiseMatchesWithItsBitCount) {
  std::mt19937 rng(5);
  const auto blocks = StressBlocks(rng, 64);
  // Transform outputs of pixels and differences, and raw extremes that
  // reach the clamp.
  std::vector<std::vector<int32_t>> inputs;
  for (size_t i = 0; i < blocks.size(); ++i) {
    int16_t in[64];
    // Odd blocks become differences from the mirrored block and even blocks stay pixels.
    for (int k = 0; k < 64; ++k) in[k] = static_cast<int16_t>(blocks[i][k] - (i & 1 ? blocks[blocks.size() - 1 - i][k] : 0));
    std::vector<int32_t> t(64);
    plain_.forwardTransform(in, t.data());
    inputs.push_back(t);
  }
  for (int n = 0; n < 50; ++n) {
    std::vector<int32_t> t(64);
    // Raw magnitudes up to 2^(8 + n % 24) − 1 with random signs, far beyond any transform output,
    // to reach the clamp.
    for (auto& v : t) v = static_cast<int32_t>(rng() % (1u << (8 + n % 24))) * (rng() % 2 ? -1 : 1);
    inputs.push_back(t);
  }
  for (const auto& t : inputs) {
    for (uint32_t q = 0; q < 16; ++q) {
      for (const uint32_t* r : {IntraReciprocal(q), InterReciprocal(q)}) {
        int16_t expected[64], got[64 + 8];
        std::fill(std::begin(got), std::end(got), int16_t{0x5A5A});
        const uint32_t wantBits = plain_.quantise(t.data(), r, expected);
        ASSERT_EQ(simd_.quantise(t.data(), r, got), wantBits);
        for (int k = 0; k < 64; ++k) ASSERT_EQ(got[k], expected[k]) << "coefficient " << k;
        for (int k = 64; k < 72; ++k) ASSERT_EQ(got[k], 0x5A5A) << "wrote past the block";
        BitCounter counter;
        WriteCoefficients(expected, counter);
        ASSERT_EQ(wantBits, counter.bits());
      }
    }
  }
}

// Level pricing: intra and inter 8x8 blocks and areas' reduced blocks, from
// stress pixels, motion blocks and raw transform outputs that reach the
// coefficient and DC limits.
struct LevelCase {
  // Forward-transform output of either source pixels or source − moved.
  std::vector<int32_t> transformed;
  // `source` is the 8x8 block priced against; `moved` is the motion block an inter reconstruction
  // adds to.
  std::vector<uint8_t> source, moved;
  // Twice each 2x2 group's sum over the full 256 pixels, for pricing a reduced area.
  std::vector<int16_t> doubleSums;
  // Sum of squared pixels over all 256 pixels of the area.
  uint32_t squares = 0;
};

// One case per stress block, and a second with raw transform values for every fourth.
std::vector<LevelCase> LevelCases(const EncoderKernelTable& plain) {
  std::mt19937 rng(6);
  const auto blocks = StressBlocks(rng, 256);
  std::vector<LevelCase> cases;
  for (size_t i = 0; i < blocks.size(); ++i) {
    LevelCase c;
    c.source.assign(blocks[i].begin(), blocks[i].begin() + 64);
    c.moved.assign(blocks[blocks.size() - 1 - i].begin(), blocks[blocks.size() - 1 - i].begin() + 64);
    // Every third case gets a moved block within ±4 of the source, giving small inter residuals.
    if (i % 3 == 1) {  // a motion block close to the source, as the search finds them
      for (int k = 0; k < 64; ++k) c.moved[k] = static_cast<uint8_t>(c.source[k] + static_cast<int>(rng() % 9) - 4);
    }
    // The group sums of the 256 pixels behind a reduced block.
    c.doubleSums.resize(64);
    for (int g = 0; g < 64; ++g) {
      const uint8_t* p = blocks[i].data() + 32 * (g / 8) + 2 * (g % 8);
      c.doubleSums[g] = static_cast<int16_t>(2 * (p[0] + p[1] + p[16] + p[17]));
      for (int k : {0, 1, 16, 17}) c.squares += static_cast<uint32_t>(p[k] * p[k]);
    }
    int16_t in[64];
    // Odd cases transform the residual source − moved; even cases transform the source pixels.
    for (int k = 0; k < 64; ++k) in[k] = static_cast<int16_t>(i % 2 ? c.source[k] - c.moved[k] : c.source[k]);
    c.transformed.resize(64);
    plain.forwardTransform(in, c.transformed.data());
    cases.push_back(c);
    // The second case reuses the same pixels and sums; only its transform values are replaced.
    if (i % 4 == 0) {  // raw outputs, up to far past anything a block gives
      for (auto& v : c.transformed) v = static_cast<int32_t>(rng() % (1u << (8 + i % 24))) * (rng() % 2 ? -1 : 1);
      cases.push_back(c);
    }
  }
  return cases;
}

// The tables of every `step`-th level from 0 (16 / step of them).
struct LevelTablePointers {
  const uint32_t* reciprocal[2][16];
  const int32_t* quant[2][16];
  uint32_t count = 0;
  explicit LevelTablePointers(uint32_t step = 1) {
    for (uint32_t q = 0; q < 16; q += step, ++count) {
      reciprocal[0][count] = IntraReciprocal(q);
      reciprocal[1][count] = InterReciprocal(q);
      quant[0][count] = video::IntraQuant(q).data();
      quant[1][count] = video::InterQuant(q).data();
    }
  }
};

// Every level, and a selection of every other level (as the improved
// decisions price them).
TEST_P(KernelAgreement, PriceLevelsMatchesLevelByLevel) {
  // Three jobs per case: intra against the source, inter with the moved block and the symmetric DC
  // range, and a reduced area priced through its group sums.
  uint32_t priced = 0;
  for (uint32_t step : {1u, 2u}) {
    const LevelTablePointers tables(step);
    for (const LevelCase& c : LevelCases(plain_)) {
      // Fields in order: transform, reciprocals, dequantisers, DC minimum and maximum, inter flag,
      // moved block, source, group sums, squares, level count.
      const LevelPricing jobs[3] = {
          {c.transformed.data(), tables.reciprocal[0], tables.quant[0], 0, kIntraDcLimit, false, nullptr,
           c.source.data(), nullptr, 0, tables.count},
          {c.transformed.data(), tables.reciprocal[1], tables.quant[1], -kInterDcLimit, kInterDcLimit, true,
           c.moved.data(), c.source.data(), nullptr, 0, tables.count},
          {c.transformed.data(), tables.reciprocal[0], tables.quant[0], 0, kIntraDcLimit, false, nullptr, nullptr,
           c.doubleSums.data(), c.squares, tables.count}};
      for (int kind = 0; kind < 3; ++kind) {
        LevelPrices want, got;
        const uint32_t n = plain_.priceLevels(jobs[kind], &want);
        ASSERT_EQ(simd_.priceLevels(jobs[kind], &got), n) << "kind " << kind << " step " << step;
        for (uint32_t q = 0; q < n; ++q) {
          ASSERT_EQ(got.bits[q], want.bits[q]) << "kind " << kind << " level " << q << " step " << step;
          ASSERT_EQ(got.errors[q], want.errors[q]) << "kind " << kind << " level " << q << " step " << step;
        }
        priced += n;
      }
    }
  }
  // Guards against walks that all stop at once, which would make the comparison empty.
  EXPECT_GT(priced, 1500u);
}

// The name generator yields tests named by set, such as Sets/KernelAgreement.SsdMatches/avx2.
INSTANTIATE_TEST_SUITE_P(Sets, KernelAgreement,
                         ::testing::Values(KernelSet{"sse2", Sse2EncoderKernels}, KernelSet{"avx2", Avx2EncoderKernels},
                                           KernelSet{"avx512", Avx512EncoderKernels}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- Transform and quantisation --------------------------------------------

TEST(Quantisation, ReciprocalTablesHaveTheirTellingRows) {
  // Pins exact entries: level 0's first four and each level's first.
  EXPECT_EQ(IntraReciprocal(0)[0], 0x80000u);
  EXPECT_EQ(IntraReciprocal(0)[1], 0x5C487u);
  EXPECT_EQ(IntraReciprocal(0)[2], 0x61F79u);
  EXPECT_EQ(IntraReciprocal(0)[3], 0x5BAAEu);
  const uint32_t firsts[16] = {0x80000, 0x60000, 0x4CCCD, 0x40000, 0x30000, 0x24925, 0x20000, 0x1999A,
                               0x15555, 0x10000, 0xAAAB,  0x7878,  0x5D17,  0x4925,  0x3C3C,  0x2E8C};
  for (uint32_t q = 0; q < 16; ++q) EXPECT_EQ(IntraReciprocal(q)[0], firsts[q]) << "level " << q;
  // Every reciprocal agrees with the dequantisation multiplier it inverts.
  for (uint32_t q = 0; q < 16; ++q) {
    for (int k = 0; k < 64; ++k) {
      // Each reciprocal times its dequantisation multiplier, divided by the fixed scale, lies
      // within 2e-4 of 1.
      EXPECT_NEAR(IntraReciprocal(q)[k] * double(video::IntraQuant(q)[k]) / 34359738368.0, 1.0, 2e-4);
      EXPECT_NEAR(InterReciprocal(q)[k] * double(video::InterQuant(q)[k]) / 34359738368.0, 1.0, 2e-4);
    }
  }
}

// A flat block has all its energy in the DC: level × 256 × 64, so 37 gives 606208. At level 0 it
// quantises to level × 8 and must reconstruct exactly.
TEST(Quantisation, FlatBlockRoundTripsThroughTheDecoderTransform) {
  for (int level : {0, 37, 128, 200, 255}) {
    int16_t in[64];
    std::fill(std::begin(in), std::end(in), static_cast<int16_t>(level));
    int32_t t[64];
    EncoderKernels().forwardTransform(in, t);
    EXPECT_EQ(t[0], level * 256 * 64);
    int16_t c[64];
    EXPECT_FALSE(QuantiseIntra(t, 0, c)) << "a flat block has no AC";
    EXPECT_EQ(c[0], level * 8);
    uint8_t out[64];
    video::InverseTransformValues(c, video::IntraQuant(0), out);
    for (uint8_t v : out) ASSERT_EQ(v, level);
  }
}

// The plain pricing is the level walk spelt out: quantise (with the DC
// limits), the decoder's reconstruction, the error; intra stops before the
// first level without AC values, inter after pricing it.
TEST(Quantisation, PlainPriceLevelsIsTheDecoderReconstructionWalk) {
  // Intra records nothing at a level whose count is 4 (no AC values, per the comment above) and
  // stops. Inter records that level, then stops.
  const EncoderKernelTable plain = PlainEncoderKernels();
  const LevelTablePointers tables;
  // Walk lengths per kind, checked at the end to show both stops occur.
  std::vector<uint32_t> stops[2];
  for (const LevelCase& c : LevelCases(plain)) {
    for (int inter = 0; inter < 2; ++inter) {
      const LevelPricing job{c.transformed.data(), tables.reciprocal[inter], tables.quant[inter],
                             inter ? -kInterDcLimit : 0, inter ? kInterDcLimit : kIntraDcLimit, inter != 0,
                             c.moved.data(), c.source.data(), nullptr, 0};
      LevelPrices got;
      const uint32_t n = plain.priceLevels(job, &got);
      uint32_t expected = 0;
      for (uint32_t q = 0; q < 16; ++q) {
        int16_t coeffs[64];
        const uint32_t bits = inter ? QuantiseInterCounted(c.transformed.data(), q, coeffs)
                                    : QuantiseIntraCounted(c.transformed.data(), q, coeffs);
        if (!inter && bits == 4) break;
        uint8_t values[64];
        video::InverseTransformValues(coeffs, inter ? video::InterQuant(q) : video::IntraQuant(q), values);
        uint32_t error = 0;
        for (int k = 0; k < 64; ++k) {
          // The decoded difference is added to the moved block and wrapped to 8 bits, as the
          // reconstruction does.
          const int pixel = inter ? static_cast<uint8_t>(values[k] + c.moved[k]) : values[k];
          error += static_cast<uint32_t>((pixel - c.source[k]) * (pixel - c.source[k]));
        }
        ASSERT_LT(expected, n);
        ASSERT_EQ(got.bits[expected], bits) << "level " << q;
        ASSERT_EQ(got.errors[expected], error) << "level " << q;
        ++expected;
        if (bits == 4) break;
      }
      ASSERT_EQ(n, expected);
      stops[inter].push_back(n);
    }
  }
  // Both ends of the walk occur: blocks without any intra level, and walks
  // that run through all sixteen.
  auto seen = [&](int inter, uint32_t n) { return std::count(stops[inter].begin(), stops[inter].end(), n) > 0; };
  // Intra walks of 0 levels (level 0 already has no AC) and of 16; inter walks of 1 level and of
  // 16.
  EXPECT_TRUE(seen(0, 0) && seen(0, 16));
  EXPECT_TRUE(seen(1, 1) && seen(1, 16));
}

// A flat residual of ±255 gives a DC beyond the field, which quantisation must clamp to
// ±kInterDcLimit.
TEST(Quantisation, InterDcStaysWithinItsFirstElementField) {
  int16_t in[64];
  int32_t t[64];
  int16_t c[64];
  for (int16_t d : {int16_t{255}, int16_t{-255}}) {
    std::fill(std::begin(in), std::end(in), d);
    EncoderKernels().forwardTransform(in, t);
    QuantiseInter(t, 0, c);
    EXPECT_EQ(c[0], d > 0 ? kInterDcLimit : -kInterDcLimit);
  }
}

// The coefficient fields read back through the decoder's reader.
TEST(CoefficientFields, ReadBackExactlyAndCountAsWritten) {
  // Only positions 1..63 are filled, at a density of n % 8 in 8 and magnitudes up to 2^(n % 15).
  // The 11-bit marker must read back right after the fields, which shows the reader consumed
  // exactly the bits written.
  std::mt19937 rng(4);
  for (int n = 0; n < 400; ++n) {
    int16_t c[64] = {};
    const int density = n % 8;
    const int maxMag = 1 << (n % 15);
    for (int k = 1; k < 64; ++k) {
      if (static_cast<int>(rng() % 8) < density) {
        const int m = 1 + static_cast<int>(rng() % static_cast<uint32_t>(maxMag));
        c[k] = static_cast<int16_t>(rng() % 2 ? -m : m);
      }
    }
    std::vector<uint8_t> buffer(1024, 0);
    WordBitWriter writer(buffer.data(), buffer.size());
    WriteCoefficients(c, writer);
    writer.Put(0x5A5, 11);  // a marker right after the fields
    writer.Close();
    BitCounter counter;
    WriteCoefficients(c, counter);
    // The writer's total must be the counter's bits plus the 11 marker bits.
    ASSERT_EQ(counter.bits() + 11, writer.bitCount());
    video::BitReader reader(buffer.data(), 0, static_cast<uint32_t>(writer.bytesStored()),
                            static_cast<uint32_t>(writer.bytesStored()) + 4);
    int16_t back[64] = {};
    video::ReadCoefficients(reader, back);
    for (int k = 1; k < 64; ++k) ASSERT_EQ(back[k], c[k]) << "position " << k << " case " << n;
    ASSERT_EQ(reader.ReadBits(11), 0x5A5u);
  }
}

// The closed-form count equals the bits the walk spends, for sparse and dense
// blocks, every pass count and single squares lit alone.
TEST(CoefficientFields, CountFromSquaresMatchesTheWalk) {
  // CountCoefficientBits works from a summary; it must equal the bits WriteCoefficients actually
  // spends.
  std::mt19937 rng(6);
  auto check = [&](const int16_t* c) {
    CoefficientSquares squares;
    SummariseCoefficients(c, &squares);
    BitCounter counter;
    WriteCoefficients(c, counter);
    ASSERT_EQ(CountCoefficientBits(squares), counter.bits());
  };
  for (int n = 0; n < 4000; ++n) {
    int16_t c[64] = {};
    // Unlike the field test, this one also sets the DC, up to 2047.
    c[0] = static_cast<int16_t>(rng() % 2048);
    const uint32_t density = rng() % 65;
    const int maxMag = 1 << (rng() % 16);
    for (int k = 1; k < 64; ++k) {
      if (rng() % 64 < density) {
        // The cap keeps magnitudes within int16_t when maxMag reaches 2^15.
        const int m = 1 + static_cast<int>(rng() % static_cast<uint32_t>(std::min(maxMag, 32767)));
        c[k] = static_cast<int16_t>(rng() % 2 ? -m : m);
      }
    }
    check(c);
  }
  // Each of the 64 positions lit alone with 1, −2, 300 and the largest int16_t.
  for (int k = 0; k < 64; ++k) {
    for (int16_t v : {1, -2, 300, 32767}) {
      int16_t c[64] = {};
      c[k] = v;
      check(c);
    }
  }
}

// Below 2^31, so each reciprocal fits a signed 32-bit multiplier.
TEST(Quantisation, ReciprocalsFitTheSignedProduct) {
  for (uint32_t q = 0; q < 16; ++q) {
    for (int k = 0; k < 64; ++k) {
      ASSERT_LT(IntraReciprocal(q)[k], 1u << 31);
      ASSERT_LT(InterReciprocal(q)[k], 1u << 31);
    }
  }
}

// ---- Rate model ------------------------------------------------------------

TEST(PlaneRateModel, StartsFromItsHistoriesAndFollowsWhatWasSpent) {
  // A luma model starts from its initial histories; feeding measured totals and updating moves
  // each cost toward what was spent.
  PlaneRateModel y;
  InitRateModel(y, PlaneKind::kLuma);
  EXPECT_EQ(y.typeCost(), 435u);           // 256 * 17 / 10
  EXPECT_EQ(y.patternMaskCost(), 13056u);  // 256 * 510 / 10
  EXPECT_EQ(y.motionCost(), 2048u);
  EXPECT_EQ(y.runCost(), 896u);
  PlaneRateModel alpha;
  // The alpha plane starts with its own sub-type cost.
  InitRateModel(alpha, PlaneKind::kAlpha);
  EXPECT_EQ(alpha.subTypeCost(), 230u);

  // Ten values or fewer leave an entry's history alone.
  ListTotals totals{};
  totals.values[video::kMoveXList] = 10;
  totals.bits[video::kMoveXList] = 5000;
  totals.values[video::kTypeList] = 1000;
  totals.bits[video::kTypeList] = 4000;
  // The motion entry keeps its initial 80 because only 10 values were fed. The type entry takes
  // 4000 bits, and its count is one more than the 1000 values.
  FeedRateModel(y, totals);
  EXPECT_EQ(y.bitsHistory[kMotionCost][0], 80u);
  EXPECT_EQ(y.bitsHistory[kTypeCost][0], 4000u);
  EXPECT_EQ(y.countHistory[kTypeCost][0], 1001u);
  UpdateRateModel(y);
  // 256 * (4000 + 3 * 17) / (1001 + 30), then the history ages.
  EXPECT_EQ(y.typeCost(), 1005u);
  EXPECT_EQ(y.bitsHistory[kTypeCost][1], 4000u);
  EXPECT_EQ(y.bitsHistory[kTypeCost][0], 4000u);
  for (int i = 0; i < 8; ++i) UpdateRateModel(y);
  // Consistent with 256 × 4000 / 1001 ≈ 1022.97, truncated.
  EXPECT_EQ(y.typeCost(), 1022u);  // the fed frame fills the whole history
}

TEST(PlaneRateModel, ColourCostFollowsEntropyAndItsCorrection) {
  PlaneRateModel m;
  InitRateModel(m, PlaneKind::kChroma);
  // A chroma model starts from a flat 64x16 plane; comparing it with itself counts no changed
  // pixels.
  std::vector<uint8_t> flat(64 * 16, 77);
  // A delta frame equal to its reference counts no pixels: a = 640.
  EstimateColourCost(m, flat.data(), flat.data(), 64, 16, 64, false);
  EXPECT_EQ(m.colourCost(), 640u);
  EXPECT_EQ(m.lastDelta, 0);

  // Values 0, 50, 100 and 150 repeat across each row.
  std::vector<uint8_t> stripes(64 * 16);
  for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = static_cast<uint8_t>(i % 4 * 50);
  EstimateColourCost(m, stripes.data(), nullptr, 64, 16, 64, true);
  // Four values equally often: 2 bits per pixel = 512 per pixel, below the floor.
  EXPECT_EQ(m.colourCost(), 640u);
  EXPECT_EQ(m.lastDelta, 640 - 512);
  ListTotals totals{};
  totals.values[video::kColorList] = 999;
  totals.bits[video::kColorList] = 5000;  // 1280 per colour in 1/256 bit
  FeedRateModel(m, totals);
  CorrectColourCost(m);
  // 5000 bits over 999 colours is about 1281 per colour in 1/256 bit, which the comment rounds to
  // 1280. The expected correction is 1280 + 128 − 640 = 768.
  EXPECT_EQ(m.colourCorrection, 1280 + 128 - 640);
  EstimateColourCost(m, stripes.data(), nullptr, 64, 16, 64, true);
  // The entropy estimate of 512 plus the correction of 768 gives 1280, the per-colour cost just
  // measured.
  EXPECT_EQ(m.colourCost(), 512u + 768u);
}

// Colour changes as the definition counts them, pixel by pixel, against
// the counting of bands: still stretches of every length, changes by 1 (not
// counted in a delta frame) and by 2, equal neighbours, band edges.
TEST(PlaneRateModel, ColourChangesCountAsDefined) {
  // A pixel counts when it changed (any pixel of a key frame, or a difference above 1 from the
  // reference) and differs from the pixel before it in raster order. Each band must therefore
  // compare its first pixel with the last pixel of the row above.
  std::mt19937 rng(41);
  constexpr uint32_t kWidth = 200, kHeight = 24;
  std::vector<uint8_t> source(kWidth * kHeight), reference(source.size());
  for (int round = 0; round < 20; ++round) {
    for (size_t i = 0; i < source.size(); ++i) {
      source[i] = static_cast<uint8_t>(round % 2 ? (i / 7) % 5 * 40 : rng() % 256);
      const uint32_t r = rng() % 100;
      // 3% of references are 2 higher, 3% one lower and 2% one higher; the rest are equal.
      const int change = r < 3 ? 2 : r < 6 ? -1 : r < 8 ? 1 : 0;
      reference[i] = static_cast<uint8_t>(source[i] + change);
    }
    for (bool keyFrame : {false, true}) {
      uint32_t want[256] = {}, wantCounted = 0;
      // −1 matches no byte, so the first pixel counts whenever it changed.
      int previous = -1;
      for (size_t i = 0; i < source.size(); ++i) {
        const uint8_t v = source[i];
        const bool changed = keyFrame || std::abs(int{v} - int{reference[i]}) > 1;
        if (changed && v != previous) {
          ++want[v];
          ++wantCounted;
        }
        previous = v;
      }
      uint32_t got[256] = {}, counted = 0;
      // Bands start at rows 0, 5, 10, 15 and 20, and the last band holds only 4 rows, so totals
      // must add up across band edges.
      for (uint32_t first = 0; first < kHeight; first += 5) {  // bands of 5 rows
        CountColourChanges(source.data(), reference.data(), kWidth, first, std::min(kHeight, first + 5), kWidth,
                           keyFrame, got, &counted);
      }
      ASSERT_EQ(counted, wantCounted) << "round " << round << (keyFrame ? " key" : " delta");
      for (int v = 0; v < 256; ++v) ASSERT_EQ(got[v], want[v]) << "value " << v;
    }
  }
}

// The result is in whole bytes. Two equal values over 8 samples make 8 bits, so 1 byte; a single
// value, or no samples, makes 0.
TEST(PlaneRateModel, EntropySizeInBytes) {
  const uint32_t two[4] = {4, 4, 0, 0};
  EXPECT_EQ(EntropySize(two, 4), 1u);
  const uint32_t one[2] = {9, 0};
  EXPECT_EQ(EntropySize(one, 2), 0u);
  const uint32_t none[2] = {0, 0};
  EXPECT_EQ(EntropySize(none, 2), 0u);
  uint32_t skewed[256] = {};
  skewed[0] = 1;
  // The rare value contributes the 32-bit cap and the 2^30 common ones about 1.44 bits in all, so
  // about 33.4 bits, giving 4 bytes.
  skewed[1] = 1u << 30;  // -log2 of the rare value's share is capped at 32 bits
  EXPECT_EQ(EntropySize(skewed, 256), 4u);
}

// ---- Bit writer ----------------------------------------------------------------

TEST(WordBitWriter, FieldsReadBackAndStoresStopAtTheEnd) {
  // Room for 200 bytes in a 256-byte buffer filled with 0xCC. Fields go in until 1700 bits, beyond
  // the 1600 that fit, so the writer must flag overflow and leave bytes 200 onward untouched.
  std::mt19937 rng(5);
  std::vector<uint8_t> buffer(256, 0xCC);
  WordBitWriter w(buffer.data(), 200);
  std::vector<std::pair<uint32_t, uint32_t>> fields;
  while (w.bitCount() < 200 * 8 + 100) {
    const uint32_t n = 1 + rng() % 32;
    const uint32_t v = static_cast<uint32_t>(rng());
    // n == 32 keeps v whole, since shifting 1u by 32 is not defined for a 32-bit type.
    fields.emplace_back(n == 32 ? v : v & ((1u << n) - 1), n);
    w.Put(v, n);
  }
  w.Close();
  EXPECT_TRUE(w.overflowed());
  EXPECT_EQ(w.bytesStored(), 200u);
  for (size_t i = 200; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCC) << "stored past the end";
  // Only fields lying wholly inside the 1600 stored bits are read back.
  video::BitReader r(buffer.data(), 0, 200, 204);
  uint64_t read = 0;
  for (const auto& [v, n] : fields) {
    if (read + n > 200 * 8) break;
    ASSERT_EQ(r.ReadBits(n), v);
    read += n;
  }
}

// Bits recorded in a stream are copied in two ranges into a writer already 3 bits in. The copy
// then never lines up with the records' words, and the split at the half plus 7 falls mid-word.
TEST(WordBitWriter, CopiesBitRangesFromRecords) {
  BitRecordStream records;
  std::mt19937 rng(6);
  std::vector<std::pair<uint32_t, uint32_t>> fields;
  for (int i = 0; i < 300; ++i) {
    const uint32_t n = 1 + rng() % 32;
    const uint32_t v = static_cast<uint32_t>(rng()) & (n == 32 ? ~0u : (1u << n) - 1);
    fields.emplace_back(v, n);
    records.Put(v, n);
  }
  std::vector<uint8_t> buffer(4096);
  WordBitWriter w(buffer.data(), buffer.size());
  w.Put(5, 3);  // out of step with the records' words
  const uint64_t half = records.bits() / 2 + 7;
  w.PutBitRange(records.words(), 0, half);
  w.PutBitRange(records.words(), half, records.bits() - half);
  w.Close();
  video::BitReader r(buffer.data(), 0, static_cast<uint32_t>(w.bytesStored()), 4096);
  ASSERT_EQ(r.ReadBits(3), 5u);
  for (const auto& [v, n] : fields) ASSERT_EQ(r.ReadBits(n), v);
}

// ---- Code choice ---------------------------------------------------------------

// The code choice as first written: every form built and priced on its
// own. The choice must not change when it is computed faster.
namespace every_form {
// Packs fields least-significant bit first into 64 bits; count is the next free bit.
struct Description {
  uint64_t bits = 0;
  uint32_t count = 0;
  // Masks v to n bits before placing it at bit `count`.
  void Put(uint32_t v, uint32_t n) {
    bits |= static_cast<uint64_t>(v & ((1u << n) - 1)) << count;
    count += n;
  }
};

// Word k of the set goes to symbol map[k], so each word's length is weighted by that symbol's
// count.
uint64_t DataBits(uint32_t set, const std::array<uint8_t, 16>& map, const uint32_t counts[16]) {
  uint64_t total = 0;
  for (uint32_t k = 0; k < 16; ++k) total += uint64_t{video::CodeSetWord(set, k).length} * counts[map[k]];
  return total;
}

// Merge passes that sort the symbols by the length of the code word they
// should get, run for passes 0..d; records the decision bits the decoder
// reads back and leaves the resulting map.
void MergeForm(const uint8_t wanted[16], uint32_t d, std::array<uint8_t, 16>& map, Description& bits) {
  std::array<uint8_t, 16> list;
  for (uint8_t i = 0; i < 16; ++i) list[i] = i;
  for (uint32_t pass = 0; pass <= d; ++pass) {
    const uint32_t g = 1u << pass;
    std::array<uint8_t, 16> merged;
    for (uint32_t base = 0; base < 16; base += 2 * g) {
      uint32_t a = base, b = base + g, out = base;
      const uint32_t aEnd = base + g, bEnd = base + 2 * g;
      while (a < aEnd && b < bEnd) {
        const bool second = wanted[list[b]] < wanted[list[a]];
        bits.Put(second ? 1 : 0, 1);
        merged[out++] = second ? list[b++] : list[a++];
      }
      while (a < aEnd) merged[out++] = list[a++];
      while (b < bEnd) merged[out++] = list[b++];
    }
    list = merged;
  }
  map = list;
}


// Starts from the plain set at 4 bits per symbol. For each other set it tries four merge forms and
// eight listed forms, and keeps the cheapest by strict comparison, so ties go to the earlier set
// and form. The cost counts the form's bits and data but not the set's 4 bits and the flag bit.
ChosenCode ChooseCodeByEveryForm(const uint32_t counts[16]) {
  // Symbols by decreasing count, equal counts in ascending symbol order.
  std::array<uint8_t, 16> ranked;
  for (uint8_t i = 0; i < 16; ++i) ranked[i] = i;
  // stable_sort keeps equal counts in ascending symbol order, which the decision bits depend on.
  std::stable_sort(ranked.begin(), ranked.end(), [&](uint8_t a, uint8_t b) { return counts[a] > counts[b]; });

  ChosenCode best = PlainCode();
  uint64_t total = 0;
  for (uint32_t i = 0; i < 16; ++i) total += counts[i];
  best.cost = 4 * total;

  for (uint32_t set = 1; set < video::kCodeSetCount; ++set) {
    // The code word length each symbol should get: the rank-th word's.
    uint8_t wanted[16];
    for (uint32_t r = 0; r < 16; ++r) wanted[ranked[r]] = video::CodeSetWord(set, r).length;

    std::array<uint8_t, 16> bestMap{};
    Description bestBits;
    uint64_t bestCost = UINT64_MAX;
    bool listed = false;
    for (uint32_t d = 0; d < 4; ++d) {
      std::array<uint8_t, 16> map;
      Description bits;
      // The 2-bit pass count d comes before the merge decisions.
      bits.Put(d, 2);
      MergeForm(wanted, d, map, bits);
      const uint64_t cost = bits.count + DataBits(set, map, counts);
      if (cost < bestCost) {
        bestCost = cost;
        bestMap = map;
        bestBits = bits;
      }
    }
    const uint64_t mergeCost = bestCost;
    for (uint32_t k = 0; k < 8; ++k) {
      std::array<uint8_t, 16> map;
      bool used[16] = {};
      Description bits;
      // The listed form writes k in 3 bits, then the k + 1 most frequent symbols in 4 bits each.
      // The rest follow in ascending order.
      bits.Put(k, 3);
      for (uint32_t i = 0; i <= k; ++i) {
        map[i] = ranked[i];
        used[ranked[i]] = true;
        bits.Put(ranked[i], 4);
      }
      uint32_t slot = k + 1;
      for (uint8_t s = 0; s < 16; ++s) {
        if (!used[s]) map[slot++] = s;
      }
      const uint64_t cost = bits.count + DataBits(set, map, counts);
      // The listed form only when strictly cheaper than the best merge form.
      if (cost < bestCost && cost < mergeCost) {
        bestCost = cost;
        bestMap = map;
        bestBits = bits;
        listed = true;
      }
    }
    if (bestCost < best.cost) {
      best = ChosenCode{};
      best.code.set = static_cast<uint8_t>(set);
      best.code.map = bestMap;
      best.cost = bestCost;
      Description all;
      all.Put(set, 4);
      all.Put(listed ? 1 : 0, 1);
      // The set sits in the low 4 bits and the listed flag in bit 4; the form's bits start at bit
      // 5.
      best.description = all.bits | (bestBits.bits << all.count);
      best.descriptionBits = all.count + bestBits.count;
    }
  }
  return best;
}

}  // namespace every_form

// Counts are zero a third of the time and otherwise below a spread of up to 2^19. Every fifth case
// has one dominant symbol. All five fields of the choice must agree.
TEST(CodeChoice, SameChoiceAsPricingEveryFormOnItsOwn) {
  std::mt19937 rng(41);
  for (int n = 0; n < 3000; ++n) {
    uint32_t counts[16];
    const uint32_t spread = 1u << (rng() % 20);
    for (auto& c : counts) c = rng() % 3 == 0 ? 0 : static_cast<uint32_t>(rng() % spread);
    if (n % 5 == 0) counts[rng() % 16] += spread * 4;  // one dominant symbol
    const ChosenCode got = ChooseCode(counts), want = every_form::ChooseCodeByEveryForm(counts);
    ASSERT_EQ(got.code.set, want.code.set) << "case " << n;
    ASSERT_EQ(got.code.map, want.code.map) << "case " << n;
    ASSERT_EQ(got.description, want.description) << "case " << n;
    ASSERT_EQ(got.descriptionBits, want.descriptionBits) << "case " << n;
    ASSERT_EQ(got.cost, want.cost) << "case " << n;
  }
}

// With no symbols the plain set costs nothing; its description is the 4-bit set number 0.
TEST(CodeChoice, EmptyHistogramChoosesThePlainSet) {
  const uint32_t counts[16] = {};
  const ChosenCode c = ChooseCode(counts);
  EXPECT_EQ(c.code.set, 0);
  EXPECT_EQ(c.descriptionBits, 4u);
  EXPECT_EQ(c.description, 0u);
  EXPECT_EQ(c.cost, 0u);
}

// With almost all weight on symbol 7, a non-plain set gives it a 1-bit word and beats 4 bits per
// symbol.
TEST(CodeChoice, SkewedCountsGetShortWordsForFrequentSymbols) {
  uint32_t counts[16] = {};
  counts[7] = 1000;
  counts[3] = 10;
  const ChosenCode c = ChooseCode(counts);
  EXPECT_NE(c.code.set, 0);
  EXPECT_EQ(c.words[7].length, 1u);
  EXPECT_LT(c.cost, 4u * 1010);
}

// Whatever is chosen reads back through ReadSymbolCode and decodes every
// symbol to itself, and costs what it claims.
TEST(CodeChoice, EveryChosenCodeDecodesBack) {
  // Writes the description and each symbol once, then reads the code back, builds a decoder and
  // decodes 0..15 in order. For non-plain sets the claimed cost must equal the data bits plus the
  // description minus the 5 bits of set and flag, which the cost leaves out.
  std::mt19937 rng(7);
  for (int n = 0; n < 600; ++n) {
    uint32_t counts[16] = {};
    const int shape = n % 4;
    for (uint32_t s = 0; s < 16; ++s) {
      switch (shape) {
        case 0: counts[s] = rng() % 50; break;
        case 1: counts[s] = (rng() % 4 == 0) ? rng() % 5000 : 0; break;
        case 2: counts[s] = 1u << (rng() % 14); break;
        default: counts[s] = s < 3 ? 100000 >> s : rng() % 3; break;
      }
    }
    const ChosenCode c = ChooseCode(counts);
    std::vector<uint8_t> buffer(256, 0);
    WordBitWriter w(buffer.data(), buffer.size());
    c.WriteDescription(w);
    uint64_t dataBits = 0;
    for (uint32_t s = 0; s < 16; ++s) {
      c.WriteSymbol(w, s);
      dataBits += uint64_t{c.words[s].length} * counts[s];
    }
    w.Close();
    if (c.code.set != 0) {
      EXPECT_EQ(c.cost, dataBits + c.descriptionBits - 5);
    }
    video::BitReader r(buffer.data(), 0, static_cast<uint32_t>(w.bytesStored()), 260);
    const video::SymbolCode back = video::ReadSymbolCode(r);
    ASSERT_EQ(back.set, c.code.set);
    ASSERT_EQ(back.map, c.code.map);
    video::SymbolDecoder decoder;
    decoder.Build(back);
    for (uint32_t s = 0; s < 16; ++s) ASSERT_EQ(decoder.Decode(r), s);
  }
}

// Each case is checked against its whole list of symbols: literal values and run symbols 12..15,
// for runs longer than the run symbols can cover in one, for a list that is all one value, and for
// short runs after other values.
TEST(TypeListSymbols, RepeatsBecomeRunSymbols) {
  struct Case {
    std::vector<uint16_t> values;
    std::vector<uint8_t> symbols;
  };
  std::vector<uint16_t> seventeen(18, 5);  // a 5 and seventeen repeats of it
  std::vector<uint16_t> thirtyThree(33, 0);
  const Case cases[] = {
      {seventeen, {5, 14, 12, 5}},
      {thirtyThree, {15, 0}},
      {{0, 0, 0, 0, 0}, {12, 0}},
      {{2, 2, 3, 3, 3, 3, 3, 3}, {2, 2, 3, 12, 3}},
  };
  for (const Case& c : cases) {
    uint8_t symbols[64];
    const uint32_t n = TypeListSymbols(c.values.data(), static_cast<uint32_t>(c.values.size()), symbols);
    EXPECT_EQ(std::vector<uint8_t>(symbols, symbols + n), c.symbols);
  }
}

// The improved split of repeats: the fewest code bits for the lengths
// given, where the documented split above takes 5 symbols for 12 repeats.
TEST(TypeListSymbols, ImprovedSplitTakesFewestBits) {
  // Code lengths here are set directly per symbol class. With 1-bit literals and 5-bit run
  // symbols, four repeats as literals cost 4 bits, under a run symbol's 5. Five cost 5 bits, a
  // tie, and the literals are kept; eight cost 8, so the single run symbol wins.
  struct Case {
    std::vector<uint16_t> values;
    uint8_t literalLength;  // code length of symbols 0..11
    uint8_t runLength;      // code length of the run symbols 12..15
    std::vector<uint8_t> symbols;
  };
  const Case cases[] = {
      {std::vector<uint16_t>(12, 0), 2, 2, {14}},
      {std::vector<uint16_t>(24, 0), 2, 2, {14, 14}},
      {std::vector<uint16_t>(32, 0), 2, 2, {15}},
      {std::vector<uint16_t>(33, 0), 2, 2, {0, 15}},
      {std::vector<uint16_t>(20, 0), 2, 2, {13, 14}},
      // Literal repeats cheaper than a run symbol for short stretches.
      {std::vector<uint16_t>(4, 0), 1, 5, {0, 0, 0, 0}},
      {std::vector<uint16_t>(5, 0), 1, 5, {0, 0, 0, 0, 0}},
      {std::vector<uint16_t>(8, 0), 1, 5, {13}},
      {{2, 2, 3, 3, 3, 3, 3, 3}, 2, 2, {2, 2, 3, 3, 12}},
  };
  for (const Case& c : cases) {
    uint8_t lengths[16];
    std::fill(lengths, lengths + 12, c.literalLength);
    std::fill(lengths + 12, lengths + 16, c.runLength);
    uint8_t symbols[64];
    // Takes the code lengths and returns the symbol list with the fewest code bits for them.
    const uint32_t n = ShortestTypeListSymbols(c.values.data(), static_cast<uint32_t>(c.values.size()), lengths, symbols);
    EXPECT_EQ(std::vector<uint8_t>(symbols, symbols + n), c.symbols) << c.values.size() << " values";
  }
}

}  // namespace
}  // namespace zelk::enc
