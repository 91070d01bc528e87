#pragma once
// The sound outputs: the looping-ring output (the default) and the
// queued-buffers output (the player's /Z). Each lives in its own file and
// fills the track record's table of operations (playback/sound.h); this
// table names them. Both run on the audio device chosen with
// UseAudioDevice (audio_device.h).

#include <cstdint>

#include "playback/sound_out/audio_device.h"
#include "zelk/playback.h"

namespace zelk::sound {

struct SoundOutput {
  const char* name;
  const char* description;
  // Usable with ZelkInstallSound: the output's track-open function, or
  // nullptr when no audio device can be opened (tracks are then not opened
  // and playback goes by the clock).
  ZelkSoundInstaller installer;
};

ZelkTrackOpenFunc LoopingRingInstaller();
ZelkTrackOpenFunc QueuedBuffersInstaller();

// In order of preference: the first is the default.
inline constexpr SoundOutput kSoundOutputs[] = {
    {"ring", "looping ring buffer with play and write cursors", LoopingRingInstaller},
    {"queued", "sixteen queued buffers of 1/16 s", QueuedBuffersInstaller},
};

// nullptr for an unknown name.
const SoundOutput* FindSoundOutput(const char* name);

// What an output's state says, for tests and statistics.
struct OutputReport {
  uint32_t bufferBytes = 0;  // one buffer (queued) or the looping buffer
  uint32_t bufferCount = 0;  // 16 (queued) or 1 (ring)
  uint32_t chunkBytes = 0;   // bytes one GetBuffer gives at most
  uint32_t startThreshold = 0;
  uint64_t written = 0;      // bytes submitted since the output (re)started
  bool started = false;
  bool paused = false;
  bool deviceOpen = false;
  int32_t attenuation = 0;   // ring: hundredths of a decibel (0 full, -10000 silent)
  int32_t panning = 0;       // ring: hundredths of a decibel, negative left
  uint32_t leftGain = 0;     // gains applied to the samples, 32767 = unchanged
  uint32_t rightGain = 0;
  uint32_t speakerCount = 0;          // ring: stored speaker layout
  uint32_t speakers[8] = {};
  int32_t channelAttenuation[8] = {};  // ring: stored channel volumes
};
// False when the track has no output of these two.
bool ReportOutput(const ZelkSoundTrack* track, OutputReport* report);

}  // namespace zelk::sound
