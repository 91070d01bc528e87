// The null audio device: no sound leaves the process. It consumes what the
// output gives at the format's rate, measured on the engine clock, so tests
// on a fake clock see the outputs' cursors move exactly as they advance the
// clock. Consumption happens whenever the device is locked (and on
// CatchUp), on the caller's thread, with the device lock held as a real
// device's callback would be.

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "playback/engine_clock.h"
#include "playback/sound_out/audio_device.h"

namespace zelk::sound {
namespace {

struct NullDevice {
  std::recursive_mutex lock;
  AudioPull pull = nullptr;
  void* context = nullptr;
  bool capture = false;
  uint32_t lastTime = 0;
  uint64_t owedMs = 0;  // running time not yet consumed (in ms x bytes per second)
  null_device::Record record;
};

std::mutex g_registryLock;
std::vector<NullDevice*> g_devices;  // open devices in open order
bool g_failOpens = false;
bool g_capture = false;

// Consumes what the elapsed running time asks for (device lock held).
void Advance(NullDevice* d) {
  const uint32_t now = engine_clock::Now();
  const uint32_t elapsed = now - d->lastTime;
  d->lastTime = now;
  if (!d->record.running) return;
  const uint32_t align = d->record.format.BlockAlign();
  d->owedMs += uint64_t{elapsed} * d->record.format.BytesPerSecond();
  uint64_t bytes = d->owedMs / 1000 / align * align;
  d->owedMs -= bytes * 1000;
  uint8_t piece[4096];
  const uint32_t step = sizeof(piece) / align * align;
  while (bytes > 0) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(bytes, step));
    d->pull(d->context, piece, n);
    if (d->capture) d->record.captured.insert(d->record.captured.end(), piece, piece + n);
    d->record.pulled += n;
    bytes -= n;
  }
}

bool Available() { return !g_failOpens; }

void* Open(const AudioFormat& format, AudioPull pull, void* context) {
  std::lock_guard<std::mutex> guard(g_registryLock);
  if (g_failOpens || format.BlockAlign() == 0) return nullptr;
  auto* d = new (std::nothrow) NullDevice;
  if (d == nullptr) return nullptr;
  d->pull = pull;
  d->context = context;
  d->capture = g_capture;
  d->record.format = format;
  d->lastTime = engine_clock::Now();
  g_devices.push_back(d);
  return d;
}

void Lock(void* device) {
  auto* d = static_cast<NullDevice*>(device);
  d->lock.lock();
  Advance(d);
}

void Unlock(void* device) { static_cast<NullDevice*>(device)->lock.unlock(); }

void Run(void* device, bool run) {
  auto* d = static_cast<NullDevice*>(device);
  std::lock_guard<std::recursive_mutex> guard(d->lock);
  Advance(d);
  d->record.running = run;
}

void Close(void* device) {
  auto* d = static_cast<NullDevice*>(device);
  {
    std::lock_guard<std::mutex> guard(g_registryLock);
    g_devices.erase(std::find(g_devices.begin(), g_devices.end(), d));
  }
  delete d;
}

}  // namespace

const AudioDeviceOps kNullAudioDevice = {"null", "consumes sound on the engine clock (tests, no hardware)",
                                         Available, Open, Run, Lock, Unlock, Close};

namespace null_device {

void FailOpens(bool fail) {
  std::lock_guard<std::mutex> guard(g_registryLock);
  g_failOpens = fail;
}

void Capture(bool keep) {
  std::lock_guard<std::mutex> guard(g_registryLock);
  g_capture = keep;
}

void CatchUp() {
  std::lock_guard<std::mutex> guard(g_registryLock);
  for (NullDevice* d : g_devices) {
    Lock(d);
    Unlock(d);
  }
}

bool Inspect(uint32_t index, Record* record) {
  std::lock_guard<std::mutex> guard(g_registryLock);
  if (index >= g_devices.size()) return false;
  NullDevice* d = g_devices[index];
  std::lock_guard<std::recursive_mutex> deviceGuard(d->lock);
  *record = d->record;
  return true;
}

uint32_t OpenCount() {
  std::lock_guard<std::mutex> guard(g_registryLock);
  return static_cast<uint32_t>(g_devices.size());
}

}  // namespace null_device
}  // namespace zelk::sound
