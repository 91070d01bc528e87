#pragma once
// The library allocator. Every block is 32-byte aligned with a small header
// in front of it:
//   p[-1]            distance back to the real start of the allocation (33..64)
//   p[-2]            origin: 0 = private heap, 3 = application allocator
//   p[-12..-5]       for origin 3, the application's free function
// Each deliverable links its own copy, so each has its own installed pair.

#include <cstddef>
#include <cstdint>

namespace zelk::mem {

using AppAllocate = void* (*)(uint32_t bytes);
using AppFree = void (*)(void* block);

inline constexpr uint8_t kOriginHeap = 0;
inline constexpr uint8_t kOriginApplication = 3;

// Returns a 32-byte aligned block or nullptr. Sizes 0 and all-ones (and any
// size whose header would overflow) are refused.
void* Allocate(size_t bytes);
// Frees a block from Allocate; nullptr is ignored.
void Free(void* block);
// Installs an application allocate/free pair for later allocations; blocks
// already handed out keep the free function they were made with. Passing
// nullptr for either goes back to the private heap.
void InstallAllocator(AppAllocate allocate, AppFree release);

// Allocate() followed by zero-filling the bytes asked for.
void* AllocateZeroed(size_t bytes);

// Owning handle for code that prefers RAII over Allocate/Free pairs.
struct BlockDeleter {
  void operator()(void* p) const { Free(p); }
};

}  // namespace zelk::mem
