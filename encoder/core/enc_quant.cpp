#include "encoder/core/enc_quant.h"

#include <algorithm>
#include <cmath>

#include "codec/video/reconstruct.h"
#include "encoder/core/enc_kernels.h"

namespace zelk::enc {
namespace {

// The level scales S(q) as fractions; with the weights recovered from the
// level-0 dequantisation tables they give the exact multipliers.
constexpr int kScaleNum[16] = {1, 4, 5, 2, 8, 7, 4, 5, 6, 8, 12, 17, 22, 28, 34, 44};
constexpr int kScaleDen[16] = {1, 3, 3, 1, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

struct Reciprocals {
  uint32_t intra[16][64];
  uint32_t inter[16][64];
};

void Build(uint32_t (&table)[16][64], const video::QuantTable& level0) {
  const double pi = std::acos(-1.0);
  double a[8];
  a[0] = 1.0;
  for (int n = 1; n < 8; ++n) a[n] = std::sqrt(2.0) * std::cos(n * pi / 16.0);
  for (int k = 0; k < 64; ++k) {
    const double basis = 4096.0 * a[k / 8] * a[k % 8];
    // Level 0 holds the nearest integer of weight * basis (at most one
    // above), so the integer weight comes back by rounding.
    const double weight = std::round(level0[k] / basis);
    for (int q = 0; q < 16; ++q) {
      const double multiplier = basis * weight * kScaleNum[q] / kScaleDen[q];
      table[q][k] = static_cast<uint32_t>(std::llround(34359738368.0 / multiplier));
    }
  }
}

const Reciprocals& Tables() {
  static const Reciprocals tables = [] {
    Reciprocals r;
    Build(r.intra, video::IntraQuant(0));
    Build(r.inter, video::InterQuant(0));
    return r;
  }();
  return tables;
}

}  // namespace

const ReciprocalTable& IntraReciprocal(uint32_t q) { return Tables().intra[q & 15]; }
const ReciprocalTable& InterReciprocal(uint32_t q) { return Tables().inter[q & 15]; }

uint32_t QuantiseIntraCounted(const int32_t* transformed, uint32_t q, int16_t* out) {
  const uint32_t bits = EncoderKernels().quantise(transformed, IntraReciprocal(q), out);
  out[0] = std::clamp<int16_t>(out[0], 0, kIntraDcLimit);
  return bits;
}

uint32_t QuantiseInterCounted(const int32_t* transformed, uint32_t q, int16_t* out) {
  const uint32_t bits = EncoderKernels().quantise(transformed, InterReciprocal(q), out);
  // The first element of the inter DC list is a 10-bit magnitude: keep the
  // DC within it (below as the reader needs, above so it is not cut short).
  out[0] = std::clamp<int16_t>(out[0], -kInterDcLimit, kInterDcLimit);
  return bits;
}

// Any AC value is non-zero exactly when the fields take more than the
// pass count.
bool QuantiseIntra(const int32_t* transformed, uint32_t q, int16_t* out) {
  return QuantiseIntraCounted(transformed, q, out) > 4;
}

bool QuantiseInter(const int32_t* transformed, uint32_t q, int16_t* out) {
  return QuantiseInterCounted(transformed, q, out) > 4;
}

}  // namespace zelk::enc
