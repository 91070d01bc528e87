/*
 * Checks the block layout that ZelkAllocate produces. Each returned pointer is 32-byte aligned,
 * the byte just before it holds the distance back to the real start of the underlying block, and
 * the byte before that records which allocator supplied it. Further cases cover refused sizes, an
 * application-installed allocate/release pair, and ZelkFree sending each block back to the
 * allocator recorded in its header rather than to the pair installed when it is freed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/allocator.h"
#include "zelk/playback.h"

namespace {

TEST(Allocator, BlocksAreAlignedWithHeaderBytes) {
  for (uint32_t size : {1u, 31u, 32u, 33u, 4096u, 1u << 20}) {
    auto* p = static_cast<uint8_t*>(ZelkAllocate(size));
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
    // The distance lies in 33..64 for every size tried, which leaves room for both header bytes in
    // front of the aligned pointer.
    EXPECT_GE(p[-1], 33) << "distance back";
    EXPECT_LE(p[-1], 64) << "distance back";
    EXPECT_EQ(p[-2], zelk::mem::kOriginHeap);
    std::memset(p, 0xA5, size);  // the whole block is writable (ASan checks)
    ZelkFree(p);
  }
}

TEST(Allocator, RefusesZeroAndAllOnes) {
  EXPECT_EQ(ZelkAllocate(0), nullptr);
  EXPECT_EQ(ZelkAllocate(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(zelk::mem::Allocate(SIZE_MAX), nullptr);
  EXPECT_EQ(zelk::mem::Allocate(SIZE_MAX - 10), nullptr);
  ZelkFree(nullptr);  // ignored
}

struct AppHeap {
  static inline std::vector<void*> live;
  static inline std::vector<uint32_t> sizes;
  static inline int frees = 0;
  static void* Allocate(uint32_t bytes) {
    void* p = std::malloc(bytes);
    live.push_back(p);
    sizes.push_back(bytes);
    return p;
  }
  static void Release(void* p) {
    ++frees;
    std::erase(live, p);
    std::free(p);
  }
};

TEST(Allocator, ApplicationPairRoundTrip) {
  AppHeap::live.clear();
  AppHeap::sizes.clear();
  AppHeap::frees = 0;
  void* heap_block = ZelkAllocate(100);  // made before the pair is installed
  ZelkInstallAllocator(AppHeap::Allocate, AppHeap::Release);
  auto* p = static_cast<uint8_t*>(ZelkAllocate(1000));
  ZelkInstallAllocator(nullptr, nullptr);  // later blocks from the heap again
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(AppHeap::live.size(), 1u);
  // Asking for 1000 bytes makes the installed pair receive a request for 1064: 64 extra bytes
  // cover the header and the alignment slack.
  EXPECT_EQ(AppHeap::sizes[0], 1064u) << "size + 64";
  EXPECT_EQ(p[-2], zelk::mem::kOriginApplication);
  EXPECT_EQ(p - p[-1], AppHeap::live[0]) << "distance leads back to the real start";
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
  // Each block goes back to the allocator it came from, whatever is
  // installed when it is freed.
  ZelkFree(p);
  EXPECT_EQ(AppHeap::frees, 1);
  EXPECT_TRUE(AppHeap::live.empty());
  ZelkFree(heap_block);
  // heap_block was made before the pair was installed, so freeing it leaves the application
  // release count at one.
  EXPECT_EQ(AppHeap::frees, 1);
}

TEST(Allocator, ZeroedAllocation) {
  auto* p = static_cast<uint8_t*>(zelk::mem::AllocateZeroed(777));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 777; ++i) ASSERT_EQ(p[i], 0);
  zelk::mem::Free(p);
}

}  // namespace
