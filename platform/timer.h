#pragma once
#include <cstdint>

namespace zelk::timer {
// Milliseconds since the first call (which returns 0), on the monotonic
// clock; never steps backwards.
uint32_t ReadMs();
}  // namespace zelk::timer
