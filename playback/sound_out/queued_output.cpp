// The queued-buffers output: sixteen buffers of 1/16 s each, handed to the
// device in order. A buffer is done once the device callback has consumed
// it; the feeder fills done buffers. Playback starts once startThreshold
// bytes were submitted, and a device that ran out of buffers goes back to
// waiting for the threshold.

#include <algorithm>
#include <cstring>
#include <new>

#include "playback/sound_out/output_common.h"
#include "playback/stream.h"

namespace zelk::sound {
namespace {

inline constexpr uint32_t kBuffers = 16;
inline constexpr uint32_t kNone = 0xFFFFFFFFu;

struct QueuedOutput {
  const AudioDeviceOps* device = nullptr;
  void* handle = nullptr;  // null while switched off
  AudioFormat format;
  uint8_t silence = 0;
  uint8_t* block = nullptr;  // the sixteen buffers, one after the other
  uint32_t bufferBytes = 0;
  uint32_t startThreshold = 0;

  // The feeder's side (under the stream's sound lock).
  uint32_t current = kNone;  // the buffer Ready chose
  uint32_t next = 0;         // the buffer after the last submitted one
  uint64_t written = 0;      // bytes submitted since the output (re)started
  bool started = false;
  bool paused = false;
  uint32_t filled[kBuffers] = {};
  // Buffers filled before the start, in fill order.
  uint32_t pending[kBuffers] = {};
  uint32_t pendingCount = 0;
  uint32_t volume = 32767;
  uint32_t pan = 32768;

  // Shared with the device callback (under the device lock).
  bool done[kBuffers] = {};
  uint32_t queue[kBuffers] = {};  // buffers handed to the device, oldest first
  uint32_t queueHead = 0;
  uint32_t queueCount = 0;
  uint32_t headOffset = 0;  // bytes of the oldest buffer already played
  uint32_t leftGain = kUnityGain;
  uint32_t rightGain = kUnityGain;
};

QueuedOutput* Out(const ZelkSoundTrack* t) { return static_cast<QueuedOutput*>(t->output); }

uint8_t* BufferAt(QueuedOutput* o, uint32_t i) { return o->block + size_t{i} * o->bufferBytes; }

// The device callback: plays the queued buffers in order, marking each done
// once it is consumed; silence when none is queued.
void Pull(void* context, uint8_t* destination, uint32_t bytes) {
  auto* o = static_cast<QueuedOutput*>(context);
  uint32_t at = 0;
  while (at < bytes && o->queueCount > 0) {
    const uint32_t i = o->queue[o->queueHead];
    const uint32_t n = std::min(bytes - at, o->filled[i] - o->headOffset);
    std::memcpy(destination + at, BufferAt(o, i) + o->headOffset, n);
    at += n;
    o->headOffset += n;
    if (o->headOffset == o->filled[i]) {
      o->done[i] = true;
      o->headOffset = 0;
      o->queueHead = (o->queueHead + 1) % kBuffers;
      --o->queueCount;
    }
  }
  ApplyGain(destination, at, o->format, o->leftGain, o->rightGain);
  std::memset(destination + at, o->silence, bytes - at);
}

// Hands buffer i to the device (device lock held). `filled` is read by the
// callback only for queued buffers, which the feeder leaves alone.
void Enqueue(QueuedOutput* o, uint32_t i) {
  o->done[i] = false;
  o->queue[(o->queueHead + o->queueCount) % kBuffers] = i;
  ++o->queueCount;
}

void ResetState(QueuedOutput* o) {
  o->current = kNone;
  o->next = 0;
  o->written = 0;
  o->started = false;
  o->pendingCount = 0;
  std::fill(o->done, o->done + kBuffers, true);
  o->queueHead = o->queueCount = o->headOffset = 0;
}

bool OpenDevice(QueuedOutput* o) {
  o->block = new (std::nothrow) uint8_t[size_t{o->bufferBytes} * kBuffers];
  if (o->block == nullptr) return false;
  std::memset(o->block, o->silence, size_t{o->bufferBytes} * kBuffers);
  ResetState(o);
  o->handle = o->device->Open(o->format, Pull, o);
  if (o->handle != nullptr) return true;
  delete[] o->block;
  o->block = nullptr;
  return false;
}

void CloseDevice(QueuedOutput* o) {
  if (o->handle != nullptr) o->device->Close(o->handle);
  o->handle = nullptr;
  delete[] o->block;
  o->block = nullptr;
  ResetState(o);
}

bool Ready(ZelkSoundTrack* t) {
  QueuedOutput* o = Out(t);
  if (o == nullptr || o->handle == nullptr || o->paused) return false;
  o->device->Lock(o->handle);
  if (o->started && o->queueCount == 0) {
    // Every buffer is done: the device ran dry. Back to not started.
    t->underrun = true;
    o->started = false;
    o->written = 0;
  }
  o->current = kNone;
  if (o->done[o->next]) {
    o->current = o->next;
  } else {
    for (uint32_t i = 0; i < kBuffers && o->current == kNone; ++i) {
      if (o->done[i]) o->current = i;
    }
  }
  o->device->Unlock(o->handle);
  return o->current != kNone;
}

uint8_t* GetBuffer(ZelkSoundTrack* t, uint32_t* bytes) {
  QueuedOutput* o = Out(t);
  if (o->current == kNone) {
    *bytes = 0;
    return nullptr;
  }
  *bytes = o->bufferBytes;
  return BufferAt(o, o->current);
}

void Submit(ZelkSoundTrack* t, uint32_t bytes) {
  QueuedOutput* o = Out(t);
  if (o->current == kNone) return;
  const uint32_t i = o->current;
  o->current = kNone;
  o->next = (i + 1) % kBuffers;
  o->written += bytes;
  o->device->Lock(o->handle);
  o->filled[i] = std::min(bytes, o->bufferBytes);
  if (o->started) {
    Enqueue(o, i);
    o->device->Unlock(o->handle);
    return;
  }
  // Not started: the buffer waits (it is no longer done).
  o->done[i] = false;
  o->pending[o->pendingCount++] = i;
  if (o->written < o->startThreshold) {
    o->device->Unlock(o->handle);
    return;
  }
  // Start with every filled buffer, each with what was put in it (a short
  // last buffer plays only its own bytes, not an older fill's rest).
  for (uint32_t k = 0; k < o->pendingCount; ++k) Enqueue(o, o->pending[k]);
  o->pendingCount = 0;
  o->started = true;
  o->device->Unlock(o->handle);
  if (!o->paused) o->device->Run(o->handle, true);
}

void UpdateGains(QueuedOutput* o) {
  // The device volume: left in the low half, right in the high half, each
  // 0-32767; applied to the samples with 32767 as unchanged.
  uint32_t left = o->volume;
  uint32_t right = o->volume;
  if (o->pan > 32767) {
    left = static_cast<uint32_t>(uint64_t{o->volume} * (65536 - o->pan) / 32769);
  } else {
    right = static_cast<uint32_t>(uint64_t{o->volume} * o->pan / 32767);
  }
  if (o->format.channels == 1) left = right = o->volume;
  if (o->handle == nullptr) {
    o->leftGain = left;
    o->rightGain = right;
    return;
  }
  o->device->Lock(o->handle);
  o->leftGain = left;
  o->rightGain = right;
  o->device->Unlock(o->handle);
}

// volume = min(v + 1, 65536) x 32767 / 65536.
void SetVolume(ZelkSoundTrack* t, uint32_t volume) {
  QueuedOutput* o = Out(t);
  o->volume = static_cast<uint32_t>(uint64_t{std::min(volume + 1, 65536u)} * 32767 / 65536);
  UpdateGains(o);
}

void SetPan(ZelkSoundTrack* t, uint32_t pan) {
  QueuedOutput* o = Out(t);
  o->pan = std::min(pan, 65536u);
  UpdateGains(o);
}

void Pause(ZelkSoundTrack* t, bool paused) {
  QueuedOutput* o = Out(t);
  if (o == nullptr) return;
  o->paused = paused;
  if (o->handle != nullptr && o->started) o->device->Run(o->handle, !paused);
}

// On re-opens the device when it was closed; off resets and closes it.
bool OnOff(ZelkSoundTrack* t, bool on) {
  QueuedOutput* o = Out(t);
  if (o == nullptr) return false;
  if (!on) {
    CloseDevice(o);
    return false;
  }
  if (o->handle != nullptr) return true;
  if (!OpenDevice(o)) return false;
  UpdateGains(o);
  return true;
}

void Close(ZelkSoundTrack* t) {
  QueuedOutput* o = Out(t);
  if (o == nullptr) return;
  CloseDevice(o);
  delete o;
  t->output = nullptr;
}

const OutputOps kQueuedBuffersOps = {Ready, GetBuffer, Submit, SetVolume, SetPan, Pause, OnOff, Close, nullptr, nullptr};

}  // namespace

int OpenQueuedBuffers(ZelkSoundTrack* t, uint32_t playRate, uint32_t bits, uint32_t channels, uint32_t /*flags*/,
                      ZelkStream* s) {
  const AudioDeviceOps* device = CurrentAudioDevice();
  if (device == nullptr || playRate == 0 || (bits != 8 && bits != 16) || (channels != 1 && channels != 2)) return 0;
  auto* o = new (std::nothrow) QueuedOutput;
  if (o == nullptr) return 0;
  o->device = device;
  o->format = AudioFormat{playRate, bits, channels};
  o->silence = SilenceByte(o->format);
  const uint32_t perSecond = o->format.BytesPerSecond();
  o->bufferBytes = RoundUp(perSecond / 16 + (perSecond % 16 != 0), 32);
  o->startThreshold = std::min(RoundUp(perSecond / 2 + perSecond % 2, 32), WholeFileSoundBytes(s, t, o->format.BlockAlign()));
  t->output = o;
  if (!OpenDevice(o)) {
    Close(t);
    return 0;
  }
  t->ops = &kQueuedBuffersOps;
  t->latency = 0;
  t->eightBit = bits == 8;
  t->outputChunk = o->bufferBytes * (t->eightBit ? 2 : 1);
  return 1;
}

bool ReportQueuedBuffers(const ZelkSoundTrack* t, OutputReport* r) {
  if (t->ops != &kQueuedBuffersOps || t->output == nullptr) return false;
  QueuedOutput* o = Out(t);
  r->bufferBytes = o->bufferBytes;
  r->bufferCount = kBuffers;
  r->chunkBytes = o->bufferBytes;
  r->startThreshold = o->startThreshold;
  r->written = o->written;
  r->started = o->started;
  r->paused = o->paused;
  r->deviceOpen = o->handle != nullptr;
  if (o->handle != nullptr) o->device->Lock(o->handle);
  r->leftGain = o->leftGain;
  r->rightGain = o->rightGain;
  if (o->handle != nullptr) o->device->Unlock(o->handle);
  return true;
}

}  // namespace zelk::sound
