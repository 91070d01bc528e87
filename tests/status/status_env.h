// Tests never wait on a person: boxes take their defaults, SDL draws into
// memory.
#pragma once

#include <cstdlib>

namespace zelk::status_test {

inline void HeadlessEnvironment() {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("ZELK_NO_BOXES", "1", 1);
}

}  // namespace zelk::status_test
