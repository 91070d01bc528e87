#pragma once
// Parallel analysis stages. A stage is a number of independent items (8x8
// blocks or 16x16 areas of one plane); every thread taking part, the
// caller's included, takes the next items from one shared atomic counter
// until none is left. Each item writes only its own record, so the result
// does not depend on how the items were shared out.

#include <atomic>
#include <cstdint>

namespace zelk::enc {

inline constexpr uint32_t kMaxStageThreads = 32;

// The process-wide thread count for stages (the caller's thread included).
// The first use sets it to the processor count (1 when that is unknown).
uint32_t StageThreadCount();
// Sets the count when 1 <= count <= 32 (other values only query); returns the
// count in force before the call.
uint32_t SetStageThreadCount(uint32_t count);

// The shared part of a running stage. It is counted by its holders (the
// starting thread and each ticket handed to the kept helper threads) and
// freed by the last to let go: a helper that takes its ticket only after
// every item has been taken finds nothing to do and lets go, and the
// starting thread does not wait for it. The starting thread waits for the
// items, not for the helpers.
// Most items a thread takes from the counter at once.
inline constexpr uint32_t kMostItemsTaken = 16;

struct StageWork {
  uint32_t itemCount = 0;
  uint32_t chunk = 1;  // most items taken at once (1..kMostItemsTaken)
  uint32_t threads = 1;  // threads the stage was handed to, the caller's included
  std::atomic<uint32_t> nextItem{0};
  // Items done, added by each thread once it takes no more; the starter
  // waits for itemCount. On a cache line of its own, away from nextItem.
  alignas(64) std::atomic<uint32_t> finished{0};
  std::atomic<uint32_t> holders{1};
  void (*process)(void* context, uint32_t item) = nullptr;
  void* context = nullptr;
};

// A frame has at most four planes (Y, two chroma, alpha).
inline constexpr uint32_t kMostStagePlanes = 4;

// The items of one stage over several planes, numbered plane after plane.
struct PlaneItems {
  uint32_t start[kMostStagePlanes + 1] = {};
  int plane[kMostStagePlanes] = {};
  uint32_t planes = 0;
  void Add(int p, uint32_t count) {
    plane[planes] = p;
    start[planes + 1] = start[planes] + count;
    ++planes;
  }
  uint32_t Total() const { return start[planes]; }
  // The plane of an item and the item's number within that plane.
  int Locate(uint32_t item, uint32_t* index) const {
    uint32_t g = 0;
    while (item >= start[g + 1]) ++g;
    *index = item - start[g];
    return plane[g];
  }
};

// Runs process(context, item) for every item in [0, itemCount) on up to
// StageThreadCount() threads and returns when all items are done (every
// item's writes are then visible to the caller). A thread that cannot be
// started leaves its share to the others.
void RunStage(uint32_t itemCount, void (*process)(void* context, uint32_t item), void* context);

// The same, with the calling thread first running callerWork(callerContext),
// work of its own that touches nothing the items read or write, while the
// other threads start on the items; it then joins them.
void RunStageBeside(uint32_t itemCount, void (*process)(void* context, uint32_t item), void* context,
                    void (*callerWork)(void* callerContext), void* callerContext);

// Convenience form for a callable taking the item number.
template <class Fn>
void RunStage(uint32_t itemCount, Fn& fn) {
  RunStage(
      itemCount, [](void* context, uint32_t item) { (*static_cast<Fn*>(context))(item); }, &fn);
}

// Convenience form: items and the caller's own work as callables.
template <class Fn, class Side>
void RunStageBeside(uint32_t itemCount, Fn& fn, Side& side) {
  RunStageBeside(
      itemCount, [](void* context, uint32_t item) { (*static_cast<Fn*>(context))(item); }, &fn,
      [](void* context) { (*static_cast<Side*>(context))(); }, &side);
}

}  // namespace zelk::enc
