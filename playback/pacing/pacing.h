#pragma once
// Pacing internals shared by the engine's files: the frame clock, the blit
// decision and call-time accounting.

#include <cstdint>

#include "zelk/playback.h"

namespace zelk::pacing {

inline constexpr uint32_t kBlitUndecided = 0;
inline constexpr uint32_t kBlitShow = 1;
inline constexpr uint32_t kBlitSkip = 2;
// Lateness beyond which the sound is restarted (it has fallen out of step).
inline constexpr int32_t kResyncLateMs = 725;

// Starts the clock at `now` when it is not running.
void StartClockIfNeeded(ZelkStream* s, uint32_t now);
// Restarts the clock so that the frame just shown is due at `now`.
void RebaseClock(ZelkStream* s, uint32_t now);
// Stops the clock; it starts again at the next wait or late test.
void StopClock(ZelkStream* s);
// When the next frame is due (rateNum must not be 0).
uint32_t DueTime(const ZelkStream* s);
bool NeverSkip(const ZelkStream* s);

// Call-time accounting: a playback call opens an interval, the next call
// that closes it adds its length to callTime.
void OpenCall(ZelkStream* s, uint32_t now);
void CloseCall(ZelkStream* s, uint32_t now);

// Restarts the sound after an underrun or a large lateness: sound off,
// read buffer topped up, clock stopped, sound on. Holds the read lock and
// then the sound lock throughout.
void RestartSound(ZelkStream* s);

}  // namespace zelk::pacing
