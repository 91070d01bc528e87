/*
 * Double-buffers frames between a reader thread and the caller. ReadLoop fills slots 0 and 1
 * alternately, waiting each time until that slot is no longer filled. Next hands the slots out in
 * the same order and releases the one the caller held on its following call. The slot flags, stop_
 * and the hand-off counters are guarded by mutex_ and signalled through changed_; without a
 * thread, Next reads into slot 0 itself.
 */
#include "tools/qelvideo/frame_prefetch.h"

#include <pthread.h>
#include <signal.h>

namespace qelvideo {

FramePrefetcher::FramePrefetcher(EncodeSession& session, size_t frameBytes, uint32_t limit, bool ahead)
    : session_(session), limit_(limit) {
  slots_[0].pixels.resize(frameBytes);
  if (ahead) {
    slots_[1].pixels.resize(frameBytes);
    reader_ = std::thread([this] { ReadLoop(); });
  }
}

FramePrefetcher::~FramePrefetcher() {
  if (!reader_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so a ReadLoop waiting for a free slot wakes and returns; a NextFrame
    // already under way finishes before join returns.
    stop_ = true;
  }
  changed_.notify_all();
  reader_.join();
}

// Fills the slots in turn, each once the caller has let go of it; stops
// after the end of the input or an error.
void FramePrefetcher::ReadLoop() {
  // Ctrl-C is the main thread's to take.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  for (uint32_t n = 0;; ++n) {
    Slot& slot = slots_[n % 2];
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !slot.filled; });
      if (stop_) return;
    }
    std::string error;
    const EncodeSession::Result result =
        n < limit_ ? session_.NextFrame(slot.pixels.data(), &error) : EncodeSession::Result::kEnd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.result = result;
      slot.error = std::move(error);
      slot.filled = true;
    }
    changed_.notify_all();
    if (result != EncodeSession::Result::kFrame) return;
  }
}

EncodeSession::Result FramePrefetcher::Next(const uint8_t** pixels, std::string* error) {
  if (!reader_.joinable()) {
    Slot& slot = slots_[0];
    if (!finished_) {
      slot.result = taken_ < limit_ ? session_.NextFrame(slot.pixels.data(), &slot.error) : EncodeSession::Result::kEnd;
      ++taken_;
      finished_ = slot.result != EncodeSession::Result::kFrame;
    }
    *pixels = slot.pixels.data();
    if (slot.result == EncodeSession::Result::kError) *error = slot.error;
    return slot.result;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (finished_) {
    // The end or error slot is never marked unfilled, so repeated calls return its result again.
    const Slot& last = slots_[(taken_ - 1) % 2];
    if (last.result == EncodeSession::Result::kError) *error = last.error;
    return last.result;
  }
  if (holding_) {
    slots_[(taken_ - 1) % 2].filled = false;  // the caller is done with it
    holding_ = false;
    changed_.notify_all();
  }
  Slot& slot = slots_[taken_ % 2];
  // Waits until ReadLoop has filled the slot for frame number taken_.
  changed_.wait(lock, [&] { return slot.filled; });
  ++taken_;
  *pixels = slot.pixels.data();
  if (slot.result == EncodeSession::Result::kFrame) {
    holding_ = true;
  } else {
    finished_ = true;
    if (slot.result == EncodeSession::Result::kError) *error = slot.error;
  }
  return slot.result;
}

}  // namespace qelvideo
