#include "platform/allocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zelk::mem {
namespace {

constexpr size_t kAlign = 32;
constexpr size_t kSlack = 64;  // room for alignment plus the header bytes

struct Installed {
  AppAllocate allocate;
  AppFree release;
};
std::atomic<Installed*> g_installed{nullptr};
Installed g_slots[2];
std::atomic<int> g_slot{0};

// The private heap: the C library's allocator is the growable per-process
// heap on Linux, so origin 0 blocks come from malloc.
void* HeapAllocate(size_t bytes) { return std::malloc(bytes); }

}  // namespace

void* Allocate(size_t bytes) {
  if (bytes == 0 || bytes == SIZE_MAX || bytes == 0xFFFFFFFFu || bytes > SIZE_MAX - kSlack) {
    return nullptr;
  }
  const size_t total = bytes + kSlack;
  Installed* app = g_installed.load(std::memory_order_acquire);
  uint8_t origin = kOriginHeap;
  void* raw = nullptr;
  if (app != nullptr) {
    if (total > 0xFFFFFFFFu) return nullptr;  // application allocators take 32-bit sizes
    raw = app->allocate(static_cast<uint32_t>(total));
    origin = kOriginApplication;
  } else {
    raw = HeapAllocate(total);
  }
  if (raw == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kSlack) & ~(uintptr_t{kAlign} - 1);  // 33..64 bytes in
  auto* p = reinterpret_cast<uint8_t*>(aligned);
  p[-1] = static_cast<uint8_t>(aligned - start);
  p[-2] = origin;
  if (origin == kOriginApplication) {
    AppFree release = app->release;
    std::memcpy(p - 12, &release, sizeof(release));
  }
  return p;
}

void* AllocateZeroed(size_t bytes) {
  void* p = Allocate(bytes);
  if (p != nullptr) std::memset(p, 0, bytes);
  return p;
}

void Free(void* block) {
  if (block == nullptr) return;
  auto* p = static_cast<uint8_t*>(block);
  uint8_t* raw = p - p[-1];
  if (p[-2] == kOriginApplication) {
    AppFree release;
    std::memcpy(&release, p - 12, sizeof(release));
    release(raw);
  } else {
    std::free(raw);
  }
}

void InstallAllocator(AppAllocate allocate, AppFree release) {
  if (allocate == nullptr || release == nullptr) {
    g_installed.store(nullptr, std::memory_order_release);
    return;
  }
  // Two alternating slots so a reader never sees a half-written pair.
  const int slot = g_slot.fetch_xor(1) ^ 1;
  g_slots[slot] = Installed{allocate, release};
  g_installed.store(&g_slots[slot], std::memory_order_release);
}

}  // namespace zelk::mem
