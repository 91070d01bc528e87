/*
 * Finds once which instruction sets the processor and OS allow, caches that result, and keeps an
 * adjustable mask of the sets in use. Detect fills the cache and seeds the mask on its first
 * successful store; Control changes the mask only within detected bits.
 */
#include "codec/common/cpu_features.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace zelk::cpu {
namespace {

// Zero means not yet detected; every detected value carries kDetected, so it is never zero.
std::atomic<uint32_t> g_detected{0};
std::atomic<uint32_t> g_mask{0};

uint32_t DetectNow() {
  uint32_t found = 0;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    // Leaf 1 EDX bits 23, 25 and 26 mean MMX, SSE and SSE2; each set counts only when the one
    // before it was found.
    if (edx & (1u << 23)) {
      found |= kMMX;
      if (edx & (1u << 25)) {
        found |= kSSE;
        if (edx & (1u << 26)) found |= kSSE2;
      }
    }
    // AVX2 needs the OS to save the YMM state (OSXSAVE and XCR0 bits 1-2).
    const bool osxsave = (ecx & (1u << 27)) != 0;
    if (osxsave && (found & kSSE2) && max_leaf >= 7) {
      unsigned xcr0_lo = 0, xcr0_hi = 0;
      __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
      unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
      __cpuid_count(7, 0, a7, b7, c7, d7);
      if ((xcr0_lo & 6u) == 6u && (b7 & (1u << 5))) found |= kAVX2;
      // AVX-512 also needs the opmask and ZMM state saved (XCR0 bits 5-7).
      const unsigned avx512 = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);  // F, DQ, BW, VL
      if ((found & kAVX2) && (xcr0_lo & 0xE6u) == 0xE6u && (b7 & avx512) == avx512) found |= kAVX512;
    }
  }
  // Extended leaf 0x80000001, EDX bit 31, is read only when that leaf exists and MMX was found.
  if ((found & kMMX) && static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000001u &&
      __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) && (edx & (1u << 31))) {
    found |= k3DNow;
  }
#endif
  return found | kDetected;
}

}  // namespace

uint32_t Detect() {
  uint32_t d = g_detected.load(std::memory_order_acquire);
  if (d == 0) {
    d = DetectNow();
    uint32_t expected = 0;
    // When threads race on first use, only one result is stored and seeds the mask; the others
    // return that stored value.
    if (g_detected.compare_exchange_strong(expected, d)) {
      g_mask.store(d, std::memory_order_release);
    } else {
      d = expected;
    }
  }
  return d;
}

uint32_t Control(uint32_t enable, uint32_t disable) {
  const uint32_t detected = Detect();
  uint32_t mask = g_mask.load(std::memory_order_acquire);
  uint32_t next;
  do {
    // Enable bits outside the detected set are ignored and disable wins: with SSE2 detected and
    // set, Control(kSSE2, kSSE2) clears it.
    next = ((enable & detected) | mask) & ~(disable & detected);
  } while (!g_mask.compare_exchange_weak(mask, next));
  return next;
}

}  // namespace zelk::cpu
