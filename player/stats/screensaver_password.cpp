#include "player/stats/screensaver_password.h"

#include <atomic>

namespace zelk::player {

bool CheckScreensaverPassword() {
  static std::atomic<bool> succeeded{false};
  if (succeeded.load(std::memory_order_relaxed)) return true;
  // Nothing to ask on this platform.
  succeeded.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace zelk::player
