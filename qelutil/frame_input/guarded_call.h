#pragma once
// Runs third-party decoders (GraphicsMagick) where a fault cannot take the
// program down: the work runs in a forked child process that writes its
// result into memory shared with the parent. A signal in the child (a
// decoder crashing on a damaged file) ends only the child; the parent sees
// it as a crash and carries on. A fork is used rather than catching the
// signal in-process because a decoder that faulted may have left its heap
// or its locks broken, and nothing of it survives the child.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qelutil {

enum class GuardResult { kDone, kFailed, kCrashed };

// Shared memory of a fixed size, mapped before the fork.
class SharedBlock {
 public:
  explicit SharedBlock(size_t bytes);
  ~SharedBlock();
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool ok() const { return data_ != nullptr; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Runs `work` in a child process; its return value says done or failed.
// The child never returns into the caller's code: it leaves with _exit.
GuardResult RunGuarded(const std::function<bool()>& work);

}  // namespace qelutil
