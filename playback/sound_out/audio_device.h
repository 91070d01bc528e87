#pragma once
// Audio devices under the sound outputs: a small table of operations that
// plays PCM of one format by pulling it from the output through a callback.
// The outputs (cursors, buffers, thresholds, volume) are platform-free and
// sit on whichever device is chosen: SDL2 in the player, the null device in
// tests and wherever no sound hardware is wanted.
//
// The pull callback runs with the device's lock held (on the device's own
// thread for SDL, on the caller's thread for the null device). It only
// copies from the output's buffer and moves the play cursor: no allocation,
// no other locks.

#include <cstdint>
#include <vector>

namespace zelk::sound {

struct AudioFormat {
  uint32_t rate = 0;      // Hz
  uint32_t bits = 16;     // 16 (signed) or 8 (unsigned)
  uint32_t channels = 1;  // 1 or 2, interleaved

  uint32_t BlockAlign() const { return channels * bits / 8; }
  uint32_t BytesPerSecond() const { return rate * BlockAlign(); }
};

// Fills `destination` with `bytes` bytes of sound.
using AudioPull = void (*)(void* context, uint8_t* destination, uint32_t bytes);

struct AudioDeviceOps {
  const char* name;
  const char* description;
  // Whether a device can be opened at all (the driver is there).
  bool (*Available)();
  // Opens a device for `format`, paused; nullptr when it cannot be opened.
  void* (*Open)(const AudioFormat& format, AudioPull pull, void* context);
  // Starts (true) or pauses (false) pulling.
  void (*Run)(void* device, bool run);
  // Keeps the callback out while the output changes what it reads.
  void (*Lock)(void* device);
  void (*Unlock)(void* device);
  // Stops pulling for good and frees the device.
  void (*Close)(void* device);
};

// The device the outputs open from now on (nullptr: none, the installers
// then report no output). Set it before sound is installed.
void UseAudioDevice(const AudioDeviceOps* device);
const AudioDeviceOps* CurrentAudioDevice();

// The null device: consumes sound at its rate on the engine clock, catching
// up whenever it is locked, and can keep what it consumed. It never fails
// unless told to.
extern const AudioDeviceOps kNullAudioDevice;

namespace null_device {

// What one open null device has done so far.
struct Record {
  AudioFormat format;
  bool running = false;
  uint64_t pulled = 0;            // bytes consumed while running
  std::vector<uint8_t> captured;  // those bytes, when capturing
};

// Makes later opens fail (true) or succeed (false).
void FailOpens(bool fail);
// Makes later opens keep the bytes they consume.
void Capture(bool keep);
// Brings every open null device up to the engine clock.
void CatchUp();
// A copy of the record of the open device number `index` (in open order);
// false when there is no such device.
bool Inspect(uint32_t index, Record* record);
uint32_t OpenCount();

}  // namespace null_device

}  // namespace zelk::sound
