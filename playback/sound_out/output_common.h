#pragma once
// What the two outputs share: sizes from the stream, the gain applied to
// samples, and each output's entry points for the table in outputs.cpp.

#include <cstdint>

#include "playback/sound.h"
#include "playback/sound_out/audio_device.h"
#include "playback/sound_out/outputs.h"

namespace zelk::sound {

inline constexpr uint32_t kUnityGain = 32767;

inline uint32_t RoundUp(uint64_t value, uint32_t multiple) {
  return static_cast<uint32_t>((value + multiple - 1) / multiple * multiple);
}

// The whole file's sound in output bytes: the track's own rate over the
// file's duration, so a rate override (which changes the play rate and the
// duration alike) leaves it unchanged. Held below 2^32.
uint32_t WholeFileSoundBytes(const ZelkStream* stream, const ZelkSoundTrack* track, uint32_t blockAlign);

// Scales samples by gains of 32767ths (32767 leaves them unchanged); the
// left gain applies to even channels. `bytes` starts on a sample frame.
void ApplyGain(uint8_t* samples, uint32_t bytes, const AudioFormat& format, uint32_t leftGain, uint32_t rightGain);

// Silence of the format: 0 for 16-bit, 128 for 8-bit.
inline uint8_t SilenceByte(const AudioFormat& format) { return format.bits == 8 ? 128 : 0; }

int OpenLoopingRing(ZelkSoundTrack* track, uint32_t playRate, uint32_t bits, uint32_t channels, uint32_t flags,
                    ZelkStream* stream);
int OpenQueuedBuffers(ZelkSoundTrack* track, uint32_t playRate, uint32_t bits, uint32_t channels, uint32_t flags,
                      ZelkStream* stream);
bool ReportLoopingRing(const ZelkSoundTrack* track, OutputReport* report);
bool ReportQueuedBuffers(const ZelkSoundTrack* track, OutputReport* report);

}  // namespace zelk::sound
