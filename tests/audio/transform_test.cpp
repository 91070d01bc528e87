// The fast transforms against direct double-precision sums, for every size
// the codec uses, and the forward/inverse pairs against each other.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "codec/audio/fast_transform.h"

namespace zelk::audio {
namespace {

using Transform = void (*)(const float*, float*, uint32_t, float*);

std::vector<double> DirectForwardDft(const std::vector<float>& x) {
  const size_t n = x.size();
  std::vector<double> c(n, 0.0);
  for (size_t j = 0; j < n; ++j) {
    c[0] += x[j];
    c[1] += (j % 2 == 0) ? x[j] : -x[j];
  }
  for (size_t k = 1; k < n / 2; ++k) {
    for (size_t j = 0; j < n; ++j) {
      const double a = 2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
      c[2 * k] += x[j] * std::cos(a);
      c[2 * k + 1] += x[j] * std::sin(a);
    }
  }
  return c;
}

std::vector<double> DirectInverseDft(const std::vector<float>& c) {
  const size_t n = c.size();
  std::vector<double> x(n);
  for (size_t k = 0; k < n; ++k) {
    double s = 0.5 * (c[0] + ((k % 2 == 0) ? c[1] : -c[1]));
    for (size_t j = 1; j < n / 2; ++j) {
      const double a = 2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
      s += c[2 * j] * std::cos(a) + c[2 * j + 1] * std::sin(a);
    }
    x[k] = s;
  }
  return x;
}

std::vector<double> DirectDct2(const std::vector<float>& x) {
  const size_t n = x.size();
  std::vector<double> c(n, 0.0);
  for (size_t k = 0; k < n; ++k) {
    for (size_t j = 0; j < n; ++j) c[k] += x[j] * std::cos(std::numbers::pi * k * (j + 0.5) / n);
  }
  return c;
}

std::vector<double> DirectDct3(const std::vector<float>& c) {
  const size_t n = c.size();
  std::vector<double> x(n, 0.0);
  for (size_t k = 0; k < n; ++k) {
    for (size_t j = 0; j < n; ++j) x[k] += c[j] * std::cos(std::numbers::pi * j * (k + 0.5) / n);
  }
  return x;
}

struct TransformCase {
  const char* name;
  Transform fast;
  std::vector<double> (*direct)(const std::vector<float>&);
};

const TransformCase kTransforms[] = {
    {"ForwardRealDft", ForwardRealDft, DirectForwardDft},
    {"InverseRealDft", InverseRealDft, DirectInverseDft},
    {"ForwardDct", ForwardDct, DirectDct2},
    {"InverseDct", InverseDct, DirectDct3},
};

class TransformSizeTest : public ::testing::TestWithParam<uint32_t> {};

// Error relative to the input's energy stays at single-precision level; a
// wrong twiddle or reordering shows up as errors of order one.
TEST_P(TransformSizeTest, MatchesDirectSums) {
  const uint32_t n = GetParam();
  std::mt19937 rng(n);
  std::uniform_real_distribution<float> dist(-32768.0f, 32767.0f);
  std::vector<float> in(n);
  for (float& v : in) v = dist(rng);
  double inputRms = 0;
  for (float v : in) inputRms += static_cast<double>(v) * v;
  inputRms = std::sqrt(inputRms / n);
  for (const TransformCase& t : kTransforms) {
    const bool isDct = t.direct == DirectDct2 || t.direct == DirectDct3;
    if (isDct && n > 2048) continue;  // the DCT variant never goes above 2048
    SCOPED_TRACE(t.name);
    std::vector<float> out(n + 1, 12345.0f), work(TransformWorkFloats(n));
    t.fast(in.data(), out.data(), n, work.data());
    EXPECT_EQ(out[n], 12345.0f) << "wrote past the output";
    const std::vector<double> expect = t.direct(in);
    double worst = 0;
    for (uint32_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(out[i] - expect[i]));
    // Outputs are sums of n inputs: their typical size is rms x sqrt(n).
    EXPECT_LT(worst / (inputRms * std::sqrt(static_cast<double>(n))), 2e-5);

    // Running in place gives the same result.
    std::vector<float> inPlace = in;
    t.fast(inPlace.data(), inPlace.data(), n, work.data());
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(inPlace[i], out[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(AllSizes, TransformSizeTest, ::testing::Values(8u, 16u, 64u, 512u, 1024u, 2048u, 4096u));

// Forward then inverse gives N/2 times the input for both pairs (with the
// DCT's coefficient 0 halved in between, as the encoder does).
TEST(TransformPairTest, RoundTripsScaleByHalfTheSize) {
  const uint32_t n = 2048;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  std::vector<float> x(n), c(n), back(n), work(TransformWorkFloats(n));
  for (float& v : x) v = dist(rng);
  ForwardRealDft(x.data(), c.data(), n, work.data());
  InverseRealDft(c.data(), back.data(), n, work.data());
  for (uint32_t i = 0; i < n; ++i) ASSERT_NEAR(back[i] / (n / 2), x[i], 0.01) << i;
  ForwardDct(x.data(), c.data(), n, work.data());
  c[0] *= 0.5f;
  InverseDct(c.data(), back.data(), n, work.data());
  for (uint32_t i = 0; i < n; ++i) ASSERT_NEAR(back[i] / (n / 2), x[i], 0.01) << i;
}

}  // namespace
}  // namespace zelk::audio
