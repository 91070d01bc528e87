#pragma once
// The playback engine's time source. Pacing, the sound outputs and frame
// copy read the time only through Now(), so tests can drive the whole
// engine on a fake clock. The default is the shared millisecond timer.

#include <cstdint>

namespace zelk::engine_clock {

uint32_t Now();
// Replaces the time source for every stream (nullptr restores the timer).
// Not synchronised: set it before streams are opened.
void Replace(uint32_t (*now)());

}  // namespace zelk::engine_clock
