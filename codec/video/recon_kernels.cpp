// Plain C++ reconstruction kernels and the kernel table selection.

#include "codec/video/recon_kernels.h"

#include <atomic>
#include <cstring>

#include "codec/common/cpu_features.h"

namespace zelk::video {
namespace {

// memcpy moves 8 bytes at any alignment without breaking aliasing rules.
inline uint64_t Load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Store8(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

void Copy8x8Plain(uint8_t* dst, const uint8_t* src, ptrdiff_t pitch) {
  for (int r = 0; r < 8; ++r) Store8(dst + r * pitch, Load8(src + r * pitch));
}

void Fill8x8Plain(uint8_t* dst, ptrdiff_t pitch, uint8_t color) {
  // Multiplying by 0x0101010101010101 repeats the byte in all eight lanes, e.g. 0x5A becomes
  // 0x5A5A5A5A5A5A5A5A.
  const uint64_t v = 0x0101010101010101ull * color;
  for (int r = 0; r < 8; ++r) Store8(dst + r * pitch, v);
}

void Fill16x16Plain(uint8_t* dst, ptrdiff_t pitch, uint8_t color) {
  const uint64_t v = 0x0101010101010101ull * color;
  for (int r = 0; r < 16; ++r) {
    Store8(dst + r * pitch, v);
    Store8(dst + r * pitch + 8, v);
  }
}

void Store8x8Plain(uint8_t* dst, ptrdiff_t pitch, const uint8_t* values) {
  for (int r = 0; r < 8; ++r) std::memcpy(dst + r * pitch, values + 8 * r, 8);
}

void StoreDoubledPlain(uint8_t* dst, ptrdiff_t pitch, const uint8_t* values) {
  for (int r = 0; r < 8; ++r) {
    uint8_t row[16];
    // Value (r, c) covers pixels 2r..2r+1 by 2c..2c+1: each value fills two neighbouring columns,
    // and the row is written to two lines.
    for (int c = 0; c < 8; ++c) row[2 * c] = row[2 * c + 1] = values[8 * r + c];
    std::memcpy(dst + (2 * r) * pitch, row, 16);
    std::memcpy(dst + (2 * r + 1) * pitch, row, 16);
  }
}

void Add8x8Plain(uint8_t* dst, const uint8_t* src, ptrdiff_t pitch, const uint8_t* values) {
  for (int r = 0; r < 8; ++r) {
    uint8_t row[8];
    std::memcpy(row, src + r * pitch, 8);
    // Byte sums wrap modulo 256, which adds a two's complement residue byte as a signed value.
    for (int c = 0; c < 8; ++c) row[c] = static_cast<uint8_t>(row[c] + values[8 * r + c]);
    std::memcpy(dst + r * pitch, row, 8);
  }
}

// All arithmetic of the transform is signed 32-bit with wrap-around; it is
// done on uint32_t and turned signed only for the arithmetic shifts.
inline uint32_t Shr(uint32_t x, int n) { return static_cast<uint32_t>(static_cast<int32_t>(x) >> n); }
// Multiplies by k/2048 and shifts arithmetically; e.g. x = 2048, k = 2896 gives 2896.
inline uint32_t MulShr11(uint32_t x, int32_t k) { return Shr(x * static_cast<uint32_t>(k), 11); }

// One-dimensional scaled inverse transform (constants in units of 1/2048).
inline void Transform8(const uint32_t x[8], uint32_t X[8]) {
  const uint32_t e0 = x[0] + x[4];
  const uint32_t e1 = x[0] - x[4];
  const uint32_t e2 = x[2] + x[6];
  const uint32_t t = MulShr11(x[2] - x[6], 2896) - e2;
  const uint32_t t0 = e0 + e2, t3 = e0 - e2, t1 = e1 + t, t2 = e1 - t;
  const uint32_t s0 = (x[5] + x[3]) + (x[1] + x[7]);
  const uint32_t s1 = (x[1] + x[7]) - (x[5] + x[3]);
  const uint32_t z = MulShr11((x[1] - x[7]) + (x[5] - x[3]), 3784);
  const uint32_t b1 = MulShr11(x[5] - x[3], -5352) - s0 + z;
  const uint32_t b2 = MulShr11(s1, 2896) - b1;
  const uint32_t b3 = MulShr11(x[1] - x[7], 2217) - z + b2;
  X[0] = t0 + s0;
  X[1] = t1 + b1;
  X[2] = t2 + b2;
  X[3] = t3 - b3;
  X[4] = t3 + b3;
  X[5] = t2 - b2;
  X[6] = t1 - b1;
  X[7] = t0 - s0;
}

void InverseTransformPlain(const int16_t* c, const int32_t* q, uint8_t* values) {
  uint32_t mid[64];  // result j of column u at mid[8 j + u]
  for (int u = 0; u < 8; ++u) {
    bool acZero = true;
    // With x[1..7] = 0 every term of Transform8 except e0 = x[0] is zero, so a column whose AC
    // coefficients are all zero yields its dequantised DC in all eight outputs, exactly as the
    // full pass does.
    for (int j = 1; j < 8; ++j) acZero = acZero && c[8 * j + u] == 0;
    if (acZero) {
      const uint32_t dc = Shr(static_cast<uint32_t>(c[u]) * static_cast<uint32_t>(q[u]), 11);
      for (int j = 0; j < 8; ++j) mid[8 * j + u] = dc;
      continue;
    }
    uint32_t x[8], X[8];
    for (int j = 0; j < 8; ++j) {
      // Dequantising is c * q shifted right 11, e.g. c = 3, q = 4096 gives 6.
      x[j] = Shr(static_cast<uint32_t>(c[8 * j + u]) * static_cast<uint32_t>(q[8 * j + u]), 11);
    }
    Transform8(x, X);
    for (int j = 0; j < 8; ++j) mid[8 * j + u] = X[j];
  }
  for (int j = 0; j < 8; ++j) {
    uint32_t X[8];
    Transform8(mid + 8 * j, X);
    // Adding 127 before the shift rounds fractions above one half up, and the cast keeps the low 8
    // bits, e.g. X = 25729 gives (25729 + 127) >> 8 = 101.
    for (int i = 0; i < 8; ++i) values[8 * j + i] = static_cast<uint8_t>(Shr(X[i] + 127, 8));
  }
}

// Null until the first Kernels() call or ReselectKernels publishes a table.
std::atomic<const ReconKernels*> g_kernels{nullptr};

}  // namespace

void FillPlainKernels(ReconKernels& k) {
  k.copy8x8 = Copy8x8Plain;
  k.fill8x8 = Fill8x8Plain;
  k.fill16x16 = Fill16x16Plain;
  k.store8x8 = Store8x8Plain;
  k.storeDoubled = StoreDoubledPlain;
  k.add8x8 = Add8x8Plain;
  k.inverseTransform = InverseTransformPlain;
  k.name = "c";
}

ReconKernels KernelsFor(uint32_t cpuMask) {
  ReconKernels k{};
  // Plain kernels fill every entry first. SSE2 replaces all of them, and AVX2 then replaces only
  // the inverse transform and the name, and only when both bits are set.
  FillPlainKernels(k);
#if defined(__x86_64__) || defined(__i386__)
  if (cpuMask & cpu::kSSE2) AddSse2Kernels(k);
  if ((cpuMask & (cpu::kSSE2 | cpu::kAVX2)) == (cpu::kSSE2 | cpu::kAVX2)) AddAvx2Kernels(k);
#endif
  return k;
}

const ReconKernels& Kernels() {
  const ReconKernels* k = g_kernels.load(std::memory_order_acquire);
  if (k == nullptr) {
    static const ReconKernels initial = KernelsFor(cpu::Mask());
    const ReconKernels* expected = nullptr;
    // If ReselectKernels published first, the exchange fails and that table stays; the reload
    // returns whichever pointer won.
    g_kernels.compare_exchange_strong(expected, &initial, std::memory_order_acq_rel);
    k = g_kernels.load(std::memory_order_acquire);
  }
  return *k;
}

void ReselectKernels() {
  // Called while no decode runs (start-up, tests): the table is rewritten in
  // place and published again.
  static ReconKernels reselected;
  // A reference returned by Kernels() after an earlier reselection sees the new contents too.
  reselected = KernelsFor(cpu::Mask());
  g_kernels.store(&reselected, std::memory_order_release);
}

}  // namespace zelk::video
