#include "codec/audio/fast_transform.h"

#include <bit>
#include <cmath>
#include <numbers>
#include <utility>

namespace zelk::audio {
namespace {

constexpr uint32_t kMaxComplex = 2048;  // half of the largest transform
constexpr uint32_t kRevBits = 11;       // log2(kMaxComplex)
constexpr uint32_t kMaxTwiddleSpan = 8192;

// Twiddles e^{-i pi j / h} for every power of two h up to kMaxTwiddleSpan,
// stored at [h + j], j < h: one table serves the FFT stages (h = half the
// butterfly span), the real-spectrum split (h = N/2) and the DCT rotation
// (h = 2N).
struct Tables {
  float cosine[2 * kMaxTwiddleSpan];
  float sine[2 * kMaxTwiddleSpan];
  uint16_t reversed[kMaxComplex];  // 11-bit bit reversal

  Tables() {
    cosine[0] = 1.0f;
    sine[0] = 0.0f;
    for (uint32_t h = 1; h <= kMaxTwiddleSpan; h *= 2) {
      for (uint32_t j = 0; j < h; ++j) {
        const double angle = std::numbers::pi * j / h;
        cosine[h + j] = static_cast<float>(std::cos(angle));
        sine[h + j] = static_cast<float>(std::sin(angle));
      }
    }
    for (uint32_t i = 0; i < kMaxComplex; ++i) {
      uint32_t r = 0;
      for (uint32_t b = 0; b < kRevBits; ++b) r |= ((i >> b) & 1u) << (kRevBits - 1 - b);
      reversed[i] = static_cast<uint16_t>(r);
    }
  }
};

const Tables& GetTables() {
  static const Tables tables;  // built on first use, thread-safe
  return tables;
}

}  // namespace

void ComplexFft(float* re, float* im, uint32_t m) {
  if (m < 2) return;
  const Tables& t = GetTables();
  const int shift = static_cast<int>(kRevBits) - std::countr_zero(m);
  for (uint32_t i = 0; i < m; ++i) {
    const uint32_t r = static_cast<uint32_t>(t.reversed[i]) >> shift;
    if (i < r) {
      std::swap(re[i], re[r]);
      std::swap(im[i], im[r]);
    }
  }
  if (m == 2) {
    const float r0 = re[0], i0 = im[0];
    re[0] = r0 + re[1];
    im[0] = i0 + im[1];
    re[1] = r0 - re[1];
    im[1] = i0 - im[1];
    return;
  }
  // The first two stages together: spans 2 and 4, twiddles 1 and -i.
  for (uint32_t b = 0; b < m; b += 4) {
    const float s0r = re[b] + re[b + 1], s0i = im[b] + im[b + 1];
    const float s1r = re[b] - re[b + 1], s1i = im[b] - im[b + 1];
    const float s2r = re[b + 2] + re[b + 3], s2i = im[b + 2] + im[b + 3];
    const float s3r = re[b + 2] - re[b + 3], s3i = im[b + 2] - im[b + 3];
    re[b] = s0r + s2r;
    im[b] = s0i + s2i;
    re[b + 2] = s0r - s2r;
    im[b + 2] = s0i - s2i;
    // -i x s3 = (s3i, -s3r)
    re[b + 1] = s1r + s3i;
    im[b + 1] = s1i - s3r;
    re[b + 3] = s1r - s3i;
    im[b + 3] = s1i + s3r;
  }
  for (uint32_t h = 4; h < m; h *= 2) {
    const float* __restrict wc = t.cosine + h;
    const float* __restrict ws = t.sine + h;
    for (uint32_t b = 0; b < m; b += 2 * h) {
      float* __restrict ar = re + b;
      float* __restrict ai = im + b;
      float* __restrict br = re + b + h;
      float* __restrict bi = im + b + h;
      for (uint32_t j = 0; j < h; ++j) {
        // (br + i bi) x (wc - i ws)
        const float tr = br[j] * wc[j] + bi[j] * ws[j];
        const float ti = bi[j] * wc[j] - br[j] * ws[j];
        br[j] = ar[j] - tr;
        bi[j] = ai[j] - ti;
        ar[j] += tr;
        ai[j] += ti;
      }
    }
  }
}

void ForwardRealDft(const float* in, float* out, uint32_t n, float* work) {
  const uint32_t m = n / 2;
  float* re = work;
  float* im = work + m;
  for (uint32_t i = 0; i < m; ++i) {
    re[i] = in[2 * i];
    im[i] = in[2 * i + 1];
  }
  ComplexFft(re, im, m);
  const Tables& t = GetTables();
  out[0] = re[0] + im[0];
  out[1] = re[0] - im[0];
  // Z = FFT of (even + i odd). Even part E = (Z_k + conj Z_{m-k}) / 2,
  // odd part O = (Z_k - conj Z_{m-k}) / 2i; X_k = E + w^k O and
  // X_{m-k} = conj(E - w^k O) with w = e^{-i 2 pi / n}.
  for (uint32_t k = 1; k <= m / 2; ++k) {
    const float ar = re[k], ai = im[k], br = re[m - k], bi = im[m - k];
    const float er = 0.5f * (ar + br), ei = 0.5f * (ai - bi);
    const float orr = 0.5f * (ai + bi), oi = -0.5f * (ar - br);
    const float wc = t.cosine[m + k], ws = t.sine[m + k];
    const float tr = orr * wc + oi * ws;
    const float ti = oi * wc - orr * ws;
    out[2 * k] = er + tr;
    out[2 * k + 1] = -(ei + ti);
    if (k != m - k) {
      out[2 * (m - k)] = er - tr;
      out[2 * (m - k) + 1] = ei - ti;
    }
  }
}

void InverseRealDft(const float* in, float* out, uint32_t n, float* work) {
  const uint32_t m = n / 2;
  float* re = work;
  float* im = work + m;
  const Tables& t = GetTables();
  // Rebuild Z = FFT of (even + i odd) from the half spectrum X_k =
  // c(2k) - i c(2k+1) (X_0 = c0, X_m = c1), with the factor 1/2 of the
  // definition folded in; an inverse FFT then gives the samples in pairs.
  re[0] = 0.5f * (in[0] + in[1]);
  im[0] = 0.5f * (in[0] - in[1]);
  for (uint32_t k = 1; k <= m / 2; ++k) {
    const float ar = in[2 * k], ai = -in[2 * k + 1];
    const float br = in[2 * (m - k)], bi = in[2 * (m - k) + 1];  // conj X_{m-k}
    const float sr = ar + br, si = ai + bi;
    const float dr0 = ar - br, di0 = ai - bi;
    const float wc = t.cosine[m + k], ws = t.sine[m + k];  // w = wc + i ws
    const float dr = dr0 * wc - di0 * ws;
    const float di = dr0 * ws + di0 * wc;
    re[k] = 0.5f * (sr - di);
    im[k] = 0.5f * (si + dr);
    re[m - k] = 0.5f * (sr + di);
    im[m - k] = 0.5f * (dr - si);
  }
  ComplexFft(im, re, m);  // swapped arrays: inverse transform
  for (uint32_t i = 0; i < m; ++i) {
    out[2 * i] = re[i];
    out[2 * i + 1] = im[i];
  }
}

void ForwardDct(const float* in, float* out, uint32_t n, float* work) {
  // Reorder to even samples ascending then odd samples descending, take the
  // real DFT and rotate each bin by e^{-i pi k / 2n}.
  float* v = work + n;
  for (uint32_t i = 0; i < n / 2; ++i) {
    v[i] = in[2 * i];
    v[n - 1 - i] = in[2 * i + 1];
  }
  ForwardRealDft(v, v, n, work);
  const Tables& t = GetTables();
  const uint32_t span = 2 * n;
  out[0] = v[0];
  out[n / 2] = v[1] * std::numbers::sqrt2_v<float> * 0.5f;
  for (uint32_t k = 1; k < n / 2; ++k) {
    const float a = v[2 * k], b = v[2 * k + 1];  // V_k = a - i b
    const float c = t.cosine[span + k], s = t.sine[span + k];
    out[k] = a * c - b * s;
    out[n - k] = a * s + b * c;
  }
}

void InverseDct(const float* in, float* out, uint32_t n, float* work) {
  float* p = work + n;
  const Tables& t = GetTables();
  const uint32_t span = 2 * n;
  p[0] = 2.0f * in[0];
  p[1] = std::numbers::sqrt2_v<float> * in[n / 2];
  for (uint32_t k = 1; k < n / 2; ++k) {
    const float ck = in[k], cnk = in[n - k];
    const float c = t.cosine[span + k], s = t.sine[span + k];
    p[2 * k] = ck * c + cnk * s;
    p[2 * k + 1] = cnk * c - ck * s;
  }
  InverseRealDft(p, p, n, work);
  for (uint32_t i = 0; i < n / 2; ++i) {
    out[2 * i] = p[i];
    out[2 * i + 1] = p[n - 1 - i];
  }
}

}  // namespace zelk::audio
