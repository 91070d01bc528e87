// Every SIMD reconstruction kernel against its plain twin, on random and
// extreme input, writing into padded buffers so stray stores show.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/common/cpu_features.h"
#include "codec/video/recon_kernels.h"
#include "codec/video/reconstruct.h"

namespace zelk::video {
namespace {

struct KernelSet {
  // Used both as the test name and in the skip message.
  const char* name;
  // The processor feature bits this kernel set needs; the AVX2 entry also includes SSE2.
  uint32_t mask;
};

class KernelAgreement : public ::testing::TestWithParam<KernelSet> {
 protected:
  void SetUp() override {
    // The AND must equal the whole mask, so a processor lacking any required feature skips the
    // suite.
    if ((cpu::Detect() & GetParam().mask) != GetParam().mask) GTEST_SKIP() << "processor lacks " << GetParam().name;
    // A mask of 0 selects the plain kernels that serve as the reference for every comparison.
    plain_ = KernelsFor(0);
    simd_ = KernelsFor(GetParam().mask);
  }
  ReconKernels plain_{}, simd_{};
  // A fixed seed makes every trial, and so every failure, reproducible.
  std::mt19937 rng_{2024};
};

// A destination area of 16x16 at an odd offset in a padded plane.
struct Canvas {
  // A 40x24 plane with the 16x16 area at (5,3) leaves margins on all four sides. The plane is
  // filled with noise, so a store outside the area shows as a difference between the two kernel
  // sets.
  static constexpr int kPitch = 40, kRows = 24, kX = 5, kY = 3;
  std::vector<uint8_t> bytes;
  explicit Canvas(std::mt19937& rng) : bytes(kPitch * kRows) {
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  }
  uint8_t* at() { return bytes.data() + kY * kPitch + kX; }
};

TEST_P(KernelAgreement, BlockWritersMatchThePlainKernels) {
  for (int trial = 0; trial < 200; ++trial) {
    Canvas base(rng_);
    uint8_t values[64];
    for (auto& v : values) v = static_cast<uint8_t>(rng_());
    const uint8_t color = static_cast<uint8_t>(rng_());
    const Canvas source(rng_);
    auto check = [&](const char* what, auto&& run) {
      // Both copies start from the same noise, so any byte that differs comes from the kernels
      // alone.
      Canvas a = base, b = base;
      run(plain_, a);
      run(simd_, b);
      ASSERT_EQ(a.bytes, b.bytes) << what << " trial " << trial;
    };
    // The source offset of 7 makes the source unaligned.
    check("copy", [&](const ReconKernels& k, Canvas& c) { k.copy8x8(c.at(), source.bytes.data() + 7, Canvas::kPitch); });
    // Overlapping copy within the same plane (single-set streams).
    check("copy in place", [&](const ReconKernels& k, Canvas& c) { k.copy8x8(c.at(), c.at() + 1, Canvas::kPitch); });
    check("fill", [&](const ReconKernels& k, Canvas& c) { k.fill8x8(c.at(), Canvas::kPitch, color); });
    check("fill16", [&](const ReconKernels& k, Canvas& c) { k.fill16x16(c.at(), Canvas::kPitch, color); });
    check("store", [&](const ReconKernels& k, Canvas& c) { k.store8x8(c.at(), Canvas::kPitch, values); });
    check("doubled", [&](const ReconKernels& k, Canvas& c) { k.storeDoubled(c.at(), Canvas::kPitch, values); });
    check("add", [&](const ReconKernels& k, Canvas& c) {
      k.add8x8(c.at(), source.bytes.data() + 3, Canvas::kPitch, values);
    });
  }
}

TEST_P(KernelAgreement, InverseTransformMatchesOnRandomAndExtremeInput) {
  std::vector<int32_t> quant(64);
  for (int trial = 0; trial < 3000; ++trial) {
    alignas(32) int16_t coeffs[64] = {};
    // Modes cycle through 0..5. Mode 4 falls to the default branch, and mode 5 also uses it but
    // adds random multipliers below.
    const int mode = trial % 6;
    for (int k = 0; k < 64; ++k) {
      switch (mode) {
        case 0:  // sparse, natural sizes
          if (rng_() % 5 == 0) coeffs[k] = static_cast<int16_t>(static_cast<int>(rng_() % 201) - 100);
          break;
        case 1:  // full range
          coeffs[k] = static_cast<int16_t>(rng_());
          break;
        case 2:  // extremes only
          coeffs[k] = (rng_() % 2) ? 32767 : -32768;
          break;
        case 3:  // DC and first row or column
          if (k < 8 || k % 8 == 0) coeffs[k] = static_cast<int16_t>(static_cast<int>(rng_() % 4001) - 2000);
          break;
        default:
          if (rng_() % 3 == 0) coeffs[k] = static_cast<int16_t>(rng_() % 65536);
          break;
      }
    }
    // The real tables, and arbitrary multipliers so every product wraps.
    const int32_t* q;
    if (mode == 5) {
      for (auto& v : quant) v = static_cast<int32_t>(rng_());
      q = quant.data();
    } else {
      // Odd trials use an intra table and even ones an inter table, chosen by trial % 16.
      q = (trial & 1 ? IntraQuant(trial % 16) : InterQuant(trial % 16)).data();
    }
    // Each buffer is 32 bytes longer than the 64-pixel block and filled with 0xA5. Comparing all
    // 96 bytes catches stores past the block.
    uint8_t expected[64 + 32], got[64 + 32];
    std::fill(std::begin(expected), std::end(expected), 0xA5);
    std::fill(std::begin(got), std::end(got), 0xA5);
    plain_.inverseTransform(coeffs, q, expected);
    simd_.inverseTransform(coeffs, q, got);
    ASSERT_EQ(std::vector<uint8_t>(got, got + 96), std::vector<uint8_t>(expected, expected + 96))
        << "trial " << trial << " mode " << mode;
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, KernelAgreement,
                         ::testing::Values(KernelSet{"sse2", cpu::kSSE2}, KernelSet{"avx2", cpu::kSSE2 | cpu::kAVX2}),
                         [](const ::testing::TestParamInfo<KernelSet>& p) { return std::string(p.param.name); });

TEST(KernelSelection, FollowsTheProcessorMask) {
  EXPECT_STREQ(KernelsFor(0).name, "c");
  // The processor mask is global, so it is saved and restored for the tests that run after this
  // one.
  const uint32_t saved = cpu::Mask();
  // With SSE2 and AVX2 turned off, reselecting must fall back to the plain kernels.
  cpu::Control(0, cpu::kSSE2 | cpu::kAVX2);
  ReselectKernels();
  EXPECT_STREQ(Kernels().name, "c");
  // Only the bits that were on before are turned back on. The selected set must then be the one
  // KernelsFor picks for the current mask.
  cpu::Control(saved & (cpu::kSSE2 | cpu::kAVX2), 0);
  ReselectKernels();
  EXPECT_STREQ(Kernels().name, KernelsFor(cpu::Mask()).name);
}

}  // namespace
}  // namespace zelk::video
