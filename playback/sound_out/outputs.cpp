/*
 * Keeps the chosen audio device and lets an output's installer return its open function only while
 * that device is usable. It also looks outputs up by name and fills a report by asking each output
 * in turn. It holds the two helpers the outputs share: the whole file's size in output bytes and
 * the gain scaling of samples.
 */
#include "playback/sound_out/outputs.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "playback/sound_out/output_common.h"
#include "playback/stream.h"

namespace zelk::sound {
namespace {
std::atomic<const AudioDeviceOps*> g_device{nullptr};

bool DeviceUsable() {
  const AudioDeviceOps* device = g_device.load();
  // A device without an Available function counts as usable.
  return device != nullptr && (device->Available == nullptr || device->Available());
}
}  // namespace

void UseAudioDevice(const AudioDeviceOps* device) { g_device.store(device); }
const AudioDeviceOps* CurrentAudioDevice() { return g_device.load(); }

ZelkTrackOpenFunc LoopingRingInstaller() { return DeviceUsable() ? OpenLoopingRing : nullptr; }
ZelkTrackOpenFunc QueuedBuffersInstaller() { return DeviceUsable() ? OpenQueuedBuffers : nullptr; }

const SoundOutput* FindSoundOutput(const char* name) {
  if (name == nullptr) return nullptr;
  for (const SoundOutput& output : kSoundOutputs) {
    if (std::strcmp(output.name, name) == 0) return &output;
  }
  return nullptr;
}

bool ReportOutput(const ZelkSoundTrack* track, OutputReport* report) {
  *report = OutputReport{};
  // The report is cleared first, so fields the matching output does not set read as zero.
  return ReportLoopingRing(track, report) || ReportQueuedBuffers(track, report);
}

uint32_t WholeFileSoundBytes(const ZelkStream* s, const ZelkSoundTrack* t, uint32_t blockAlign) {
  // With no file rate, the largest value is returned, so the callers' minimum falls to their own
  // bound.
  if (s->fileRateNum == 0) return 0xFFFFFFFFu;
  const uint64_t bytesPerSecond = uint64_t{t->sampleRate} * blockAlign;
  // At most 2^16 x 8 x 2^32 x 2^32: held in 128 bits.
  __extension__ typedef unsigned __int128 Wide;
  // For example, 22050 Hz with 2-byte frames is 44100 bytes a second; 150 frames at 15/1 last 10
  // s, giving 441000 bytes.
  const Wide bytes = static_cast<Wide>(bytesPerSecond * s->fileRateDen) * s->frameCount / s->fileRateNum;
  return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

void ApplyGain(uint8_t* samples, uint32_t bytes, const AudioFormat& format, uint32_t leftGain, uint32_t rightGain) {
  if (leftGain == kUnityGain && rightGain == kUnityGain) return;
  const uint32_t channels = format.channels;
  if (format.bits == 8) {
    for (uint32_t i = 0; i < bytes; ++i) {
      const int32_t gain = static_cast<int32_t>(channels == 2 && (i & 1) ? rightGain : leftGain);
      // 8-bit samples are unsigned, so they are centred on 128 before scaling: 228 at gain 16383
      // becomes 100 x 16383 / 32767 = 49, then 177.
      const int32_t v = (static_cast<int32_t>(samples[i]) - 128) * gain / static_cast<int32_t>(kUnityGain);
      samples[i] = static_cast<uint8_t>(v + 128);
    }
    return;
  }
  for (uint32_t i = 0; i + 1 < bytes; i += 2) {
    int16_t v;
    std::memcpy(&v, samples + i, 2);
    // In stereo, the odd samples of each frame take the right gain.
    const int32_t gain = static_cast<int32_t>(channels == 2 && ((i / 2) & 1) ? rightGain : leftGain);
    const auto scaled = static_cast<int16_t>(int32_t{v} * gain / static_cast<int32_t>(kUnityGain));
    std::memcpy(samples + i, &scaled, 2);
  }
}

}  // namespace zelk::sound
