#include "platform/timer.h"

#include <atomic>
#include <ctime>

namespace zelk::timer {
namespace {

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::atomic<uint64_t> g_origin{0};  // monotonic ms at the first call, plus 1
std::atomic<uint32_t> g_previous{0};

}  // namespace

uint32_t ReadMs() {
  uint64_t origin = g_origin.load(std::memory_order_acquire);
  const uint64_t now = MonotonicMs();
  if (origin == 0) {
    uint64_t expected = 0;
    if (g_origin.compare_exchange_strong(expected, now + 1)) return 0;
    origin = expected;
  }
  const uint32_t result = static_cast<uint32_t>(now + 1 - origin);
  // A result below the previous one (a huge unsigned step) is never
  // returned; the previous result stands in.
  uint32_t previous = g_previous.load(std::memory_order_relaxed);
  while (true) {
    if (result - previous > 0xC0000000u) return previous;
    if (g_previous.compare_exchange_weak(previous, result)) return result;
  }
}

}  // namespace zelk::timer
