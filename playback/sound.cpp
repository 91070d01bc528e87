#include "playback/sound.h"

#include <atomic>
#include <mutex>

#include "platform/allocator.h"
#include "playback/container.h"
#include "playback/stream.h"

namespace zelk::sound {
namespace {

std::atomic<ZelkSoundInstaller> g_installer{nullptr};
std::atomic<int> g_openTracks{0};  // tracks of the installed output now open

inline constexpr uint32_t kMaxSampleRate = 256000;
__extension__ typedef unsigned __int128 Wide;  // the rate product needs 82 bits

uint32_t PlayRate(const ZelkStream* s, uint32_t sampleRate) {
  if (s->rateNum == 0 || (s->rateNum == s->fileRateNum && s->rateDen == s->fileRateDen)) return sampleRate;
  // sampleRate x fileRateDen x rateNum / (fileRateNum x rateDen), rounded.
  const Wide num = static_cast<Wide>(uint64_t{sampleRate} * s->fileRateDen) * s->rateNum;
  const Wide den = static_cast<Wide>(s->fileRateNum) * s->rateDen;
  const Wide rate = (num + den / 2) / den;
  return rate > kMaxSampleRate ? kMaxSampleRate : static_cast<uint32_t>(rate);
}

bool OpenTrack(ZelkStream* s, ZelkSoundTrack* t, uint32_t trackNumber, ZelkTrackOpenFunc open) {
  const uint32_t format = s->trackFormats[trackNumber];
  if (!container::CarriesSound(format)) return false;
  const uint32_t sampleRate = format & container::kFormatRateMask;
  if (sampleRate > kMaxSampleRate) return false;
  const uint32_t bits = (format & container::kFormat16Bit) ? 16 : 8;
  const uint32_t channels = (format & container::kFormatStereo) ? 2 : 1;
  const uint64_t ringSize = (uint64_t{s->trackBufferSizes[trackNumber]} * 5 / 4 + 255) / 256 * 256 + 16;
  // A track whose ring would hold more than two seconds is not played.
  if (ringSize > uint64_t{channels} * bits * sampleRate * 2 / 8) return false;

  *t = ZelkSoundTrack{};
  t->trackNumber = trackNumber;
  t->stream = s;
  t->sampleRate = sampleRate;
  t->playRate = PlayRate(s, sampleRate);
  t->bits = bits;
  t->channels = channels;
  t->blockMask = 0xFFFFFFFFu;
  t->ringSize = static_cast<uint32_t>(ringSize);
  if (open(t, t->playRate, bits, channels, s->flags, s) == 0) return false;
  t->ringStart = static_cast<uint8_t*>(mem::AllocateZeroed(t->ringSize));
  if (t->ringStart == nullptr) {
    if (t->ops != nullptr && t->ops->Close != nullptr) t->ops->Close(t);
    return false;
  }
  t->ringEnd = t->ringStart + t->ringSize;
  t->ringRead = t->ringWrite = t->ringStart;
  const int64_t lead = 750 - static_cast<int64_t>(t->latency);
  uint64_t prefill = lead > 0 ? uint64_t{t->playRate} * channels * 2 * static_cast<uint64_t>(lead) / 1000 : 0;
  prefill &= ~uint64_t{3};
  if (prefill > t->ringSize - 16) prefill = t->ringSize - 16;
  t->prefill = static_cast<uint32_t>(prefill);
  const uint64_t leadFrames = uint64_t{s->fileRateNum} * 3 / (uint64_t{s->fileRateDen} * 4);
  t->lastPrefillFrame = leadFrames < s->frameCount ? s->frameCount - static_cast<uint32_t>(leadFrames) : 0;
  t->open = true;
  return true;
}

}  // namespace

bool CarriesSound(uint32_t format) { return container::CarriesSound(format); }

uint32_t OpenTracks(ZelkStream* s) {
  s->openedTracks = 0;
  const ZelkSoundInstaller installer = g_installer.load();
  if (installer == nullptr || s->orderedTracks == 0) return 0;
  const ZelkTrackOpenFunc open = installer();
  if (open == nullptr) return 0;
  // Opened tracks keep their order; one that fails drops out and the
  // later ones move up.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < s->orderedTracks; ++i) {
    const uint32_t trackNumber = s->trackOrder[i];
    if (OpenTrack(s, &s->tracks[kept], trackNumber, open)) {
      s->trackOrder[kept++] = trackNumber;
      g_openTracks.fetch_add(1);
    }
  }
  s->orderedTracks = kept;
  s->openedTracks = kept;
  return kept;
}

void PauseTracks(ZelkStream* s) {
  if (s->openedTracks == 0) return;
  std::lock_guard<std::recursive_mutex> guard(stream::SoundLock(s));
  for (uint32_t i = 0; i < s->openedTracks; ++i) {
    ZelkSoundTrack* t = &s->tracks[i];
    if (t->open && t->ops != nullptr && t->ops->Pause != nullptr) t->ops->Pause(t, true);
  }
}

void CloseTracks(ZelkStream* s) {
  std::lock_guard<std::recursive_mutex> guard(stream::SoundLock(s));
  for (uint32_t i = 0; i < s->openedTracks; ++i) {
    ZelkSoundTrack* t = &s->tracks[i];
    if (!t->open) continue;
    if (t->ops != nullptr && t->ops->Close != nullptr) t->ops->Close(t);
    mem::Free(t->ringStart);
    t->ringStart = t->ringEnd = t->ringRead = t->ringWrite = nullptr;
    t->open = false;
    g_openTracks.fetch_sub(1);
  }
  s->openedTracks = 0;
  s->soundOn = false;
}

void FeedSound(ZelkStream* s) {
  // Nothing to move until tracks are open; the feeder proper comes with
  // the sound outputs.
  (void)s;
}

void AppendPacketSound(ZelkStream* s) { (void)s; }

bool SoundOnOff(ZelkStream* s, bool on) {
  (void)on;
  return s->soundOn;
}

}  // namespace zelk::sound

int ZelkInstallSound(ZelkSoundInstaller installer) {
  if (zelk::sound::g_openTracks.load() > 0) return 0;
  zelk::sound::g_installer.store(installer);
  return 1;
}
