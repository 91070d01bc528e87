#include "qelutil/frame_input/guarded_call.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace qelutil {

SharedBlock::SharedBlock(size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) {
    data_ = static_cast<uint8_t*>(p);
    size_ = bytes;
  }
}

SharedBlock::~SharedBlock() {
  if (data_) munmap(data_, size_);
}

GuardResult RunGuarded(const std::function<bool()>& work) {
  const pid_t pid = fork();
  if (pid < 0) return GuardResult::kFailed;
  if (pid == 0) {
    bool ok = false;
    try {
      ok = work();
    } catch (...) {
      ok = false;
    }
    // Exit codes: 0 done, 3 failed. Anything else (a sanitizer's report of
    // a fault exits with 1) counts as a crash, like a signal.
    _exit(ok ? 0 : 3);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return GuardResult::kFailed;
  }
  // An interrupt reached the child along with the parent: not a crash.
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGINT ? GuardResult::kFailed : GuardResult::kCrashed;
  if (!WIFEXITED(status)) return GuardResult::kCrashed;
  if (WEXITSTATUS(status) == 0) return GuardResult::kDone;
  return WEXITSTATUS(status) == 3 ? GuardResult::kFailed : GuardResult::kCrashed;
}

}  // namespace qelutil
