#include "encoder/job/enc_job_workers.h"

#include <pthread.h>
#include <unistd.h>

namespace zelk::enc {
namespace {

std::atomic<uint32_t> g_thread_count{0};  // 0 until first use

uint32_t ProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1u;
}

void* WorkerLoop(void* arg) {
  auto* work = static_cast<StageWork*>(arg);
  while (true) {
    const uint32_t item = work->nextItem.fetch_add(1, std::memory_order_relaxed);
    if (item >= work->itemCount) break;
    work->process(work->context, item);
  }
  return nullptr;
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
  StageWork work;
  work.itemCount = itemCount;
  work.process = process;
  work.context = context;
  uint32_t threads = StageThreadCount();
  if (threads > kMaxStageThreads) threads = kMaxStageThreads;
  // No point starting threads that would find nothing to take.
  if (threads > itemCount) threads = itemCount == 0 ? 1 : itemCount;
  pthread_t started[kMaxStageThreads];
  uint32_t startedCount = 0;
  for (uint32_t i = 1; i < threads; ++i) {
    if (pthread_create(&started[startedCount], nullptr, WorkerLoop, &work) == 0) ++startedCount;
  }
  if (callerWork != nullptr) callerWork(callerContext);
  WorkerLoop(&work);
  for (uint32_t i = 0; i < startedCount; ++i) pthread_join(started[i], nullptr);
}

}  // namespace zelk::enc
