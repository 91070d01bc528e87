#pragma once
// The SDL2 audio device under the sound outputs (the player's sound). Kept
// in its own library so the playback library stays free of SDL.

#include "playback/sound_out/audio_device.h"

namespace zelk::sound {

// Opens through SDL_OpenAudioDevice on the default device of the driver
// SDL picks (SDL_AUDIODRIVER chooses one, "disk" writes to a file).
extern const AudioDeviceOps kSdlAudioDevice;

// Chooses the SDL device and installs the named output ("ring" or
// "queued", nullptr for the default) with ZelkInstallSound. False for an
// unknown name, or while a track of the installed output is open.
bool InstallSdlSound(const char* outputName);

}  // namespace zelk::sound
