#include "encoder/job/enc_job_workers.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

namespace zelk::enc {
namespace {

std::atomic<uint32_t> g_thread_count{0};  // 0 until first use

uint32_t ProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1u;
}

// Takes items until none is left; returns after the last one taken is done.
// Pieces shrink towards the end of the stage (to a share of what is left
// per thread, at least one item), so that the threads finish close
// together: a thread that takes a whole piece of large items (16x16 areas)
// last would keep the others waiting for it.
void TakeItems(StageWork* work) {
  uint32_t done = 0;
  const uint32_t most = work->chunk;
  const uint32_t share = work->threads * 2;
  while (true) {
    const uint32_t seen = work->nextItem.load(std::memory_order_relaxed);
    if (seen >= work->itemCount) break;
    const uint32_t chunk = std::clamp<uint32_t>((work->itemCount - seen) / share, 1, most);
    const uint32_t first = work->nextItem.fetch_add(chunk, std::memory_order_relaxed);
    if (first >= work->itemCount) break;
    const uint32_t end = work->itemCount - first < chunk ? work->itemCount : first + chunk;
    for (uint32_t item = first; item < end; ++item) work->process(work->context, item);
    done += end - first;
  }
  // Counted once per thread, after its last item. Release: the items'
  // writes reach the starting thread with the count.
  if (done != 0 && work->finished.fetch_add(done, std::memory_order_acq_rel) + done == work->itemCount) {
    work->finished.notify_all();
  }
}

void LetGo(StageWork* work) {
  if (work->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete work;
}

// Helper threads are started once and kept: a stage hands them tickets
// (its shared part, one per helper it wants) and they wait for the next
// ticket between stages. Starting threads for every stage cost a thread
// start and a fresh stack (faulted in again page by page) several times a
// frame. A ticket taken after its stage's items are all gone finds nothing
// to do; tickets of stages of several jobs wait in one queue, and each
// caller does its own stage's items whether helpers come or not.
struct HelperPool {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<StageWork*> tickets;
  uint32_t helpers = 0;  // started and waiting for or running tickets
};

// Never destroyed: helpers may still wait on it while the process exits.
HelperPool& Pool() {
  static HelperPool* pool = new HelperPool;
  return *pool;
}

void* HelperLoop(void*) {
  HelperPool& pool = Pool();
  for (;;) {
    StageWork* work;
    {
      std::unique_lock<std::mutex> hold(pool.lock);
      pool.ready.wait(hold, [&] { return !pool.tickets.empty(); });
      work = pool.tickets.front();
      pool.tickets.pop_front();
    }
    TakeItems(work);
    LetGo(work);
  }
  return nullptr;
}

// Hands `work` to up to `wanted` helpers, starting helpers up to that
// number first. Each ticket holds the work until its helper lets go.
void PostTickets(StageWork* work, uint32_t wanted) {
  HelperPool& pool = Pool();
  std::lock_guard<std::mutex> hold(pool.lock);
  if (pool.helpers < wanted) {
    pthread_attr_t detached;
    if (pthread_attr_init(&detached) == 0) {
      if (pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED) == 0) {
        while (pool.helpers < wanted) {
          pthread_t helper;
          if (pthread_create(&helper, &detached, HelperLoop, nullptr) != 0) break;
          ++pool.helpers;
        }
      }
      pthread_attr_destroy(&detached);
    }
  }
  // A ticket no helper could take would only wait: at most one per helper.
  const uint32_t count = wanted < pool.helpers ? wanted : pool.helpers;
  for (uint32_t i = 0; i < count; ++i) {
    work->holders.fetch_add(1, std::memory_order_relaxed);
    pool.tickets.push_back(work);
  }
  if (count == 1) {
    pool.ready.notify_one();
  } else if (count > 1) {
    pool.ready.notify_all();
  }
}

}  // namespace

uint32_t StageThreadCount() {
  uint32_t n = g_thread_count.load(std::memory_order_relaxed);
  if (n != 0) return n;
  uint32_t expected = 0;
  g_thread_count.compare_exchange_strong(expected, ProcessorCount());
  return g_thread_count.load(std::memory_order_relaxed);
}

uint32_t SetStageThreadCount(uint32_t count) {
  const uint32_t previous = StageThreadCount();
  if (count >= 1 && count <= kMaxStageThreads) g_thread_count.store(count, std::memory_order_relaxed);
  return previous;
}

void RunStage(uint32_t itemCount, void (*process)(void* context, uint32_t item), void* context) {
  RunStageBeside(itemCount, process, context, nullptr, nullptr);
}

void RunStageBeside(uint32_t itemCount, void (*process)(void* context, uint32_t item), void* context,
                    void (*callerWork)(void* callerContext), void* callerContext) {
  uint32_t threads = StageThreadCount();
  if (threads > kMaxStageThreads) threads = kMaxStageThreads;
  // No point starting threads that would find nothing to take.
  if (threads > itemCount) threads = itemCount == 0 ? 1 : itemCount;
  StageWork* work = threads > 1 ? new (std::nothrow) StageWork : nullptr;
  if (work == nullptr) {  // one thread (or no memory to share): the calling thread does everything
    if (callerWork != nullptr) callerWork(callerContext);
    for (uint32_t item = 0; item < itemCount; ++item) process(context, item);
    return;
  }
  work->itemCount = itemCount;
  // Items are taken a few at a time when there are many (thousands of
  // blocks): the shared counter's line then moves between processors less
  // often, while the last pieces stay small enough to share out evenly.
  work->chunk = std::clamp<uint32_t>(itemCount / (threads * 256), 1, kMostItemsTaken);
  work->threads = threads;
  work->process = process;
  work->context = context;
  PostTickets(work, threads - 1);
  if (callerWork != nullptr) callerWork(callerContext);
  TakeItems(work);
  // Every item has been taken; wait for those still being processed.
  for (uint32_t done = work->finished.load(std::memory_order_acquire); done != itemCount;
       done = work->finished.load(std::memory_order_acquire)) {
    work->finished.wait(done, std::memory_order_acquire);
  }
  LetGo(work);
}

}  // namespace zelk::enc
