/*
 * Keeps the time source as an atomic function pointer; Now() calls it when set, otherwise reads
 * the millisecond timer.
 */
#include "playback/engine_clock.h"

#include <atomic>

#include "platform/timer.h"

namespace zelk::engine_clock {
namespace {
std::atomic<uint32_t (*)()> g_now{nullptr};
}  // namespace

uint32_t Now() {
  uint32_t (*now)() = g_now.load(std::memory_order_relaxed);
  return now != nullptr ? now() : timer::ReadMs();
}

void Replace(uint32_t (*now)()) { g_now.store(now, std::memory_order_relaxed); }

}  // namespace zelk::engine_clock
