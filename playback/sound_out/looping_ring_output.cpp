// The looping-ring output: one looping buffer of 600 ms that the device
// plays round and round from its play cursor, and that the feeder refills
// behind it in 50 ms chunks from its write position, keeping a 1024-byte
// guard before the play cursor. Volume and pan are kept in hundredths of a
// decibel and applied to the samples as gains.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "playback/engine_clock.h"
#include "playback/sound_out/output_common.h"
#include "playback/stream.h"

namespace zelk::sound {
namespace {

inline constexpr uint32_t kBufferMs = 600;
inline constexpr uint32_t kChunkMs = 50;
inline constexpr uint32_t kGuardBytes = 1024;
// Unchecked for this long, the play cursor may have gone round unseen.
inline constexpr uint32_t kDryAfterMs = 540;
inline constexpr int32_t kSilentCentibels = -10000;

struct RingOutput {
  const AudioDeviceOps* device = nullptr;
  void* handle = nullptr;
  AudioFormat format;
  uint8_t silence = 0;
  uint8_t* buffer = nullptr;  // the looping buffer
  uint32_t bufferBytes = 0;
  uint32_t chunkBytes = 0;
  uint32_t startThreshold = 0;
  // GetBuffer hands out this chunk; Submit copies it into the buffer under
  // the device lock, so the callback never reads a half-written area.
  uint8_t* staging = nullptr;
  uint32_t stagingBytes = 0;

  // The feeder's side (under the stream's sound lock).
  uint32_t writePos = 0;
  uint64_t written = 0;  // since the last (re)start
  bool started = false;
  bool paused = false;
  uint32_t lastCheck = 0;
  int32_t attenuation = 0;
  int32_t panning = 0;
  uint32_t speakerCount = 0;
  uint32_t speakers[8] = {};
  int32_t channelAttenuation[8] = {};

  // Shared with the device callback (under the device lock).
  uint32_t playPos = 0;
  bool playing = false;
  uint32_t leftGain = kUnityGain;
  uint32_t rightGain = kUnityGain;
};

RingOutput* Out(const ZelkSoundTrack* t) { return static_cast<RingOutput*>(t->output); }

// The device callback: plays the buffer from the play cursor, looping.
void Pull(void* context, uint8_t* destination, uint32_t bytes) {
  auto* o = static_cast<RingOutput*>(context);
  if (!o->playing) {
    std::memset(destination, o->silence, bytes);
    return;
  }
  uint32_t done = 0;
  while (done < bytes) {
    const uint32_t n = std::min(bytes - done, o->bufferBytes - o->playPos);
    std::memcpy(destination + done, o->buffer + o->playPos, n);
    done += n;
    o->playPos += n;
    if (o->playPos == o->bufferBytes) o->playPos = 0;
  }
  ApplyGain(destination, bytes, o->format, o->leftGain, o->rightGain);
}

// Writes `bytes` of silence from `at` on, wrapping (device lock held).
void Silence(RingOutput* o, uint32_t at, uint32_t bytes) {
  bytes = std::min(bytes, o->bufferBytes);
  const uint32_t first = std::min(bytes, o->bufferBytes - at);
  std::memset(o->buffer + at, o->silence, first);
  std::memset(o->buffer, o->silence, bytes - first);
}

// Hundredths of a decibel as a gain in 32767ths.
uint32_t GainOf(int32_t centibels) {
  if (centibels <= kSilentCentibels) return 0;
  if (centibels >= 0) return kUnityGain;
  return static_cast<uint32_t>(std::lround(kUnityGain * std::pow(10.0, centibels / 2000.0)));
}

void UpdateGains(RingOutput* o) {
  // Positive pan turns the left channel down, negative the right one.
  uint32_t left = GainOf(o->attenuation - std::max(o->panning, 0));
  uint32_t right = GainOf(o->attenuation - std::max(-o->panning, 0));
  if (o->format.channels == 1) left = right = GainOf(o->attenuation);
  o->device->Lock(o->handle);
  o->leftGain = left;
  o->rightGain = right;
  o->device->Unlock(o->handle);
}

void Restart(RingOutput* o) {
  o->writePos = 0;
  o->written = 0;
  o->started = false;
  o->device->Lock(o->handle);
  o->playing = false;
  o->playPos = 0;
  o->device->Unlock(o->handle);
  o->device->Run(o->handle, false);
}

bool Ready(ZelkSoundTrack* t) {
  RingOutput* o = Out(t);
  if (o == nullptr || o->handle == nullptr || o->paused) return false;
  if (!o->started) return true;
  // One reading under the device lock gives both cursors consistently: the
  // write cursor is the play cursor, since what the callback took is gone.
  const uint32_t now = engine_clock::Now();
  o->device->Lock(o->handle);
  const uint32_t play = o->playPos;
  o->device->Unlock(o->handle);
  // Equal positions mean a full buffer: the feeder never writes into the
  // guard, so the play cursor only meets the write position by running dry,
  // which the tests below catch first.
  const uint32_t distance = play >= o->writePos ? play - o->writePos : play + o->bufferBytes - o->writePos;
  uint32_t room = distance > kGuardBytes ? (distance - kGuardBytes) & ~3u : 0;
  const uint32_t elapsed = now - o->lastCheck;
  o->lastCheck = now;
  if (elapsed > kDryAfterMs || uint64_t{room} * 10 > uint64_t{o->bufferBytes} * 9) {
    // Ran dry (or is about to before the next feed): the play cursor must
    // meet silence rather than old sound. Silence over the next two chunks,
    // and writing goes on after them.
    t->underrun = true;
    o->device->Lock(o->handle);
    Silence(o, o->writePos, 2 * o->chunkBytes);
    o->device->Unlock(o->handle);
    o->writePos = (o->writePos + 2 * o->chunkBytes) % o->bufferBytes;
    room = room > 2 * o->chunkBytes ? room - 2 * o->chunkBytes : 0;
  }
  return room >= o->chunkBytes;
}

// One chunk from the write position, never wrapping: at most up to the
// buffer's end. (Wrapping would lock the start of the buffer too; before
// playback starts that overwrites the first sound, and the cursors then read
// as ran dry.)
uint8_t* GetBuffer(ZelkSoundTrack* t, uint32_t* bytes) {
  RingOutput* o = Out(t);
  o->stagingBytes = std::min(o->chunkBytes, o->bufferBytes - o->writePos);
  *bytes = o->stagingBytes;
  return o->staging;
}

void Submit(ZelkSoundTrack* t, uint32_t bytes) {
  RingOutput* o = Out(t);
  bytes = std::min(bytes, o->stagingBytes);
  o->device->Lock(o->handle);
  std::memcpy(o->buffer + o->writePos, o->staging, bytes);
  o->device->Unlock(o->handle);
  o->writePos += bytes;
  if (o->writePos >= o->bufferBytes) o->writePos -= o->bufferBytes;
  o->written += bytes;
  if (!o->started && o->written >= o->startThreshold) {
    // Start playing; the device starts at once, so there is no waiting for
    // the play cursor to move.
    o->started = true;
    o->lastCheck = engine_clock::Now();
    o->device->Lock(o->handle);
    o->playing = !o->paused;
    o->device->Unlock(o->handle);
    if (!o->paused) o->device->Run(o->handle, true);
  }
}

// Volume 0-65536 onto the 0-32767 scale, then hundredths of a decibel:
// round(3333.33 x log10(v / 32767)), at least -10000 (silence at 0).
void SetVolume(ZelkSoundTrack* t, uint32_t volume) {
  RingOutput* o = Out(t);
  const uint32_t v = static_cast<uint32_t>(uint64_t{std::min(volume + 1, 65536u)} * 32767 / 65536);
  if (v == 0) {
    o->attenuation = kSilentCentibels;
  } else {
    const auto a = static_cast<int32_t>(std::lround(3333.33 * std::log10(v / 32767.0)));
    o->attenuation = std::max(a, kSilentCentibels);
  }
  // The device plays at the play rate it was opened with, so there is no
  // frequency to set again here.
  UpdateGains(o);
}

// Pan 0-65536 (32768 centre): (p - 32768) x 10000 / 32768.
void SetPan(ZelkSoundTrack* t, uint32_t pan) {
  RingOutput* o = Out(t);
  const int64_t p = std::min(pan, 65536u);
  o->panning = static_cast<int32_t>((p - 32768) * 10000 / 32768);
  UpdateGains(o);
}

void Pause(ZelkSoundTrack* t, bool paused) {
  RingOutput* o = Out(t);
  if (o == nullptr || o->handle == nullptr) return;
  o->paused = paused;
  if (!o->started) return;
  o->device->Lock(o->handle);
  o->playing = !paused;
  o->device->Unlock(o->handle);
  o->device->Run(o->handle, !paused);
  // The pause is no gap in the feeding.
  if (!paused) o->lastCheck = engine_clock::Now();
}

// On: back to the not-started state at position 0. Off: stop, rewind to 0
// and fill the buffer with silence.
bool OnOff(ZelkSoundTrack* t, bool on) {
  RingOutput* o = Out(t);
  if (o == nullptr || o->handle == nullptr) return false;
  Restart(o);
  if (!on) {
    o->device->Lock(o->handle);
    std::memset(o->buffer, o->silence, o->bufferBytes);
    o->device->Unlock(o->handle);
  }
  return true;
}

void Close(ZelkSoundTrack* t) {
  RingOutput* o = Out(t);
  if (o == nullptr) return;
  if (o->handle != nullptr) o->device->Close(o->handle);
  delete[] o->buffer;
  delete[] o->staging;
  delete o;
  t->output = nullptr;
}

// 2000 x log10(v / 32767), at least -10000.
int32_t ChannelCentibels(uint32_t volume) {
  if (volume == 0) return kSilentCentibels;
  const double v = std::min(volume, 32767u) / 32767.0;
  return std::max(static_cast<int32_t>(std::lround(2000.0 * std::log10(v))), kSilentCentibels);
}

// Multi-channel layouts are stored for outputs with more than two
// channels; the tracks played here have one or two.
void SetSpeakers(ZelkSoundTrack* t, uint32_t count, const uint32_t* speakers) {
  RingOutput* o = Out(t);
  o->speakerCount = std::min(count, 8u);
  for (uint32_t i = 0; i < o->speakerCount; ++i) o->speakers[i] = speakers[i];
}

void SetChannelVolumes(ZelkSoundTrack* t, uint32_t count, const uint32_t* volumes) {
  RingOutput* o = Out(t);
  count = std::min(count, 8u);
  for (uint32_t i = 0; i < count; ++i) o->channelAttenuation[i] = ChannelCentibels(volumes[i]);
}

const OutputOps kLoopingRingOps = {Ready, GetBuffer, Submit, SetVolume, SetPan, Pause, OnOff, Close, SetSpeakers,
                                   SetChannelVolumes};

}  // namespace

int OpenLoopingRing(ZelkSoundTrack* t, uint32_t playRate, uint32_t bits, uint32_t channels, uint32_t /*flags*/,
                    ZelkStream* s) {
  const AudioDeviceOps* device = CurrentAudioDevice();
  if (device == nullptr || (bits != 8 && bits != 16) || (channels != 1 && channels != 2)) return 0;
  auto* o = new (std::nothrow) RingOutput;
  if (o == nullptr) return 0;
  o->device = device;
  o->format = AudioFormat{playRate == 0 ? 44100 : playRate, bits, channels};
  o->silence = SilenceByte(o->format);
  const uint64_t perSecond = o->format.BytesPerSecond();
  o->chunkBytes = RoundUp(perSecond * kChunkMs / 1000, 256);
  o->bufferBytes = RoundUp(perSecond * kBufferMs / 1000, 1024);
  o->startThreshold = std::min(o->bufferBytes, WholeFileSoundBytes(s, t, o->format.BlockAlign()));
  o->buffer = new (std::nothrow) uint8_t[o->bufferBytes];
  o->staging = new (std::nothrow) uint8_t[o->chunkBytes];
  if (o->buffer != nullptr) std::memset(o->buffer, o->silence, o->bufferBytes);
  if (o->buffer != nullptr && o->staging != nullptr) o->handle = device->Open(o->format, Pull, o);
  t->output = o;
  if (o->handle == nullptr) {
    Close(t);
    return 0;
  }
  t->ops = &kLoopingRingOps;
  t->latency = 0;
  t->eightBit = bits == 8;
  t->outputChunk = o->chunkBytes * (t->eightBit ? 2 : 1);
  return 1;
}

bool ReportLoopingRing(const ZelkSoundTrack* t, OutputReport* r) {
  if (t->ops != &kLoopingRingOps || t->output == nullptr) return false;
  const RingOutput* o = Out(t);
  r->bufferBytes = o->bufferBytes;
  r->bufferCount = 1;
  r->chunkBytes = o->chunkBytes;
  r->startThreshold = o->startThreshold;
  r->written = o->written;
  r->started = o->started;
  r->paused = o->paused;
  r->deviceOpen = o->handle != nullptr;
  r->attenuation = o->attenuation;
  r->panning = o->panning;
  o->device->Lock(o->handle);
  r->leftGain = o->leftGain;
  r->rightGain = o->rightGain;
  o->device->Unlock(o->handle);
  r->speakerCount = o->speakerCount;
  std::copy(o->speakers, o->speakers + 8, r->speakers);
  std::copy(o->channelAttenuation, o->channelAttenuation + 8, r->channelAttenuation);
  return true;
}

}  // namespace zelk::sound
