// The SDL2 audio device. SDL's callback runs on SDL's audio thread with the
// device lock held; it calls the output's pull, which only copies from the
// output's buffer and moves its play cursor.

#include "playback/sound_out/sdl_device.h"

#include <SDL.h>

#include <new>

#include "playback/sound_out/outputs.h"

namespace zelk::sound {
namespace {

struct SdlDevice {
  SDL_AudioDeviceID id = 0;
  AudioPull pull = nullptr;
  void* context = nullptr;
};

void SDLCALL Callback(void* userdata, Uint8* stream, int len) {
  auto* d = static_cast<SdlDevice*>(userdata);
  if (len > 0) d->pull(d->context, stream, static_cast<uint32_t>(len));
}

// The device's buffer: a power of two near 1/40 s, at least 256 frames.
Uint16 SamplesFor(uint32_t rate) {
  Uint16 samples = 256;
  while (samples < 8192 && uint32_t{samples} * 2 <= rate / 40) samples = static_cast<Uint16>(samples * 2);
  return samples;
}

bool Available() {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  return true;
}

void* Open(const AudioFormat& format, AudioPull pull, void* context) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return nullptr;
  auto* d = new (std::nothrow) SdlDevice;
  if (d == nullptr) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return nullptr;
  }
  d->pull = pull;
  d->context = context;
  SDL_AudioSpec want;
  SDL_zero(want);
  want.freq = static_cast<int>(format.rate);
  want.format = format.bits == 8 ? AUDIO_U8 : AUDIO_S16LSB;
  want.channels = static_cast<Uint8>(format.channels);
  want.samples = SamplesFor(format.rate);
  want.callback = Callback;
  want.userdata = d;
  // No changes allowed: SDL converts to whatever the hardware takes.
  d->id = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
  if (d->id == 0) {
    delete d;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return nullptr;
  }
  return d;
}

void Run(void* device, bool run) { SDL_PauseAudioDevice(static_cast<SdlDevice*>(device)->id, run ? 0 : 1); }
void Lock(void* device) { SDL_LockAudioDevice(static_cast<SdlDevice*>(device)->id); }
void Unlock(void* device) { SDL_UnlockAudioDevice(static_cast<SdlDevice*>(device)->id); }

void Close(void* device) {
  auto* d = static_cast<SdlDevice*>(device);
  SDL_CloseAudioDevice(d->id);  // waits for the callback to finish
  delete d;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace

const AudioDeviceOps kSdlAudioDevice = {"sdl", "SDL2 audio (SDL_AUDIODRIVER picks the driver)", Available, Open,
                                        Run, Lock, Unlock, Close};

bool InstallSdlSound(const char* outputName) {
  const SoundOutput* output = outputName != nullptr ? FindSoundOutput(outputName) : &kSoundOutputs[0];
  if (output == nullptr) return false;
  UseAudioDevice(&kSdlAudioDevice);
  return ZelkInstallSound(output->installer) != 0;
}

}  // namespace zelk::sound
