#include "playback/sound.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "codec/audio/dec_audio.h"
#include "codec/audio/sound_block.h"
#include "platform/allocator.h"
#include "playback/container.h"
#include "playback/engine_clock.h"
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
  // A track whose ring would hold more than two seconds is not played. The
  // ring holds 16-bit samples whatever the track's bits, so the two seconds
  // count 16-bit data for 8-bit tracks too (counted at 8 bits, an ordinary
  // 8-bit track whose first packet carries the 0.75 s lead would be dropped).
  if (ringSize > uint64_t{channels} * 16 * sampleRate * 2 / 8) return false;
  audio::Variant variant;
  if (!audio::VariantFromFormat(format, &variant)) return false;

  t->~ZelkSoundTrack();
  new (t) ZelkSoundTrack{};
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
  audio::ZelkAudioDecoder* decoder = t->ringStart != nullptr ? audio::ZelkAudioOpen(sampleRate, channels, variant) : nullptr;
  if (decoder == nullptr) {
    mem::Free(t->ringStart);
    t->ringStart = nullptr;
    if (t->ops != nullptr && t->ops->Close != nullptr) t->ops->Close(t);
    return false;
  }
  t->decoder = decoder;
  t->ringEnd = t->ringStart + t->ringSize;
  t->ringRead = t->ringWrite = t->ringStart;
  const int64_t lead = 750 - static_cast<int64_t>(t->latency);
  uint64_t prefill = lead > 0 ? uint64_t{t->playRate} * channels * 2 * static_cast<uint64_t>(lead) / 1000 : 0;
  prefill &= ~uint64_t{3};
  if (prefill > t->ringSize - 16) prefill = t->ringSize - 16;
  t->prefill = static_cast<uint32_t>(prefill);
  // frameCount less 0.75 s of frames, held at 0 for files shorter than that
  // (they flush partial chunks from the first frame on).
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
    audio::ZelkAudioClose(static_cast<audio::ZelkAudioDecoder*>(t->decoder));
    t->decoder = nullptr;
    mem::Free(t->ringStart);
    t->ringStart = t->ringEnd = t->ringRead = t->ringWrite = nullptr;
    t->open = false;
    g_openTracks.fetch_sub(1);
  }
  s->openedTracks = 0;
  s->soundOn = false;
}

uint32_t RingBuffered(const ZelkSoundTrack* t) {
  const auto d = static_cast<int64_t>(t->ringWrite - t->ringRead);
  return static_cast<uint32_t>(d < 0 ? d + t->ringSize : d);
}

namespace {

// Copies `bytes` ring bytes from the read position to `destination` (two
// pieces across the ring's end) and advances the read position. Eight-bit
// outputs take one byte per 16-bit sample: its high byte plus 128; `bytes`
// is then even and the destination receives bytes / 2.
void TakeFromRing(ZelkSoundTrack* t, uint8_t* destination, uint32_t bytes) {
  uint32_t at = static_cast<uint32_t>(t->ringRead - t->ringStart);
  if (!t->eightBit) {
    const uint32_t first = std::min(bytes, t->ringSize - at);
    std::memcpy(destination, t->ringStart + at, first);
    std::memcpy(destination + first, t->ringStart, bytes - first);
    at += bytes;
  } else {
    // A sample may straddle the end only in a damaged file (odd counts);
    // each byte's position is wrapped on its own.
    for (uint32_t i = 0; i < bytes / 2; ++i) {
      uint32_t high = at + 1;
      if (high >= t->ringSize) high -= t->ringSize;
      destination[i] = static_cast<uint8_t>(t->ringStart[high] + 128u);
      at += 2;
      if (at >= t->ringSize) at -= t->ringSize;
    }
  }
  if (at >= t->ringSize) at -= t->ringSize;
  t->ringRead = t->ringStart + at;
}

// Moves ring data of every track to its output while the output is ready.
// Runs with the sound lock held.
void FeedTracks(ZelkStream* s, uint32_t frame) {
  for (uint32_t i = 0; i < s->openedTracks; ++i) {
    ZelkSoundTrack* t = &s->tracks[i];
    if (!t->open || t->ops == nullptr) continue;
    while (t->ops->Ready(t)) {
      const uint32_t buffered = RingBuffered(t);
      // Wait for more than one chunk, except near the end where what is
      // left is flushed.
      if (buffered <= t->outputChunk && (frame <= t->lastPrefillFrame || buffered == 0)) break;
      uint32_t g = 0;
      uint8_t* destination = t->ops->GetBuffer(t, &g);
      if (destination == nullptr || g == 0) break;
      if (t->eightBit) g *= 2;
      g = std::min(g, buffered);
      if (frame >= t->lastPrefillFrame) g &= t->eightBit ? t->blockMask << 1 : t->blockMask;
      if (t->eightBit) g &= ~1u;
      if (g == 0) break;
      TakeFromRing(t, destination, g);
      t->ops->Submit(t, t->eightBit ? g / 2 : g);
    }
  }
}

// The feed proper: `frame` is the loaded frame and `shown` whether any
// frame has been shown yet.
void Feed(ZelkStream* s, uint32_t frame, bool shown) {
  if (s->openedTracks == 0 || s->tracks[s->openedTracks - 1].ops == nullptr || !shown) return;
  std::unique_lock<std::recursive_mutex> lock(stream::SoundLock(s), std::try_to_lock);
  if (!lock.owns_lock()) return;
  FeedTracks(s, frame);
}

}  // namespace

void FeedSound(ZelkStream* s) {
  if (s == nullptr) return;
  const uint32_t frame = s->currentFrame;
  const bool shown = s->framesShown != 0;
  s->feedFrame.store(frame, std::memory_order_relaxed);
  s->feedShown.store(shown, std::memory_order_relaxed);
  Feed(s, frame, shown);
}

void ServiceFeed(ZelkStream* s) {
  Feed(s, s->feedFrame.load(std::memory_order_relaxed), s->feedShown.load(std::memory_order_relaxed));
}

void AppendPacketSound(ZelkStream* s) {
  if (s == nullptr || s->openedTracks == 0 || s->packet == nullptr) return;
  const uint8_t* packet = s->packet;
  const uint32_t size = s->packetSize;
  // The sound blocks lead the packet in track order, each behind its 32-bit
  // size. Every size field must lie inside the packet and so must the block
  // it announces; the first that does not ends the walk (no later block can
  // be found behind it), so a lying block is dropped and nothing outside the
  // packet is read.
  uint32_t at = 0;
  for (uint32_t number = 0; number < s->trackCount; ++number) {
    if (size - at < 4) return;  // at <= size throughout
    uint32_t blockBytes;
    std::memcpy(&blockBytes, packet + at, 4);
    at += 4;
    if (blockBytes > size - at) return;
    if (blockBytes > 0) {
      for (uint32_t i = 0; i < s->openedTracks; ++i) {
        ZelkSoundTrack* t = &s->tracks[i];
        if (!t->open || t->trackNumber != number || t->decoder == nullptr) continue;
        std::lock_guard<std::recursive_mutex> guard(stream::SoundLock(s));
        audio::SoundRing ring;
        ring.start = t->ringStart;
        ring.size = t->ringSize;
        ring.read = static_cast<uint32_t>(t->ringRead - t->ringStart);
        ring.write = static_cast<uint32_t>(t->ringWrite - t->ringStart);
        audio::AppendDecodedSound(static_cast<audio::ZelkAudioDecoder*>(t->decoder), packet + at, blockBytes, &ring);
        t->ringWrite = t->ringStart + ring.write;
      }
    }
    at += blockBytes;
  }
}

bool SoundOnOff(ZelkStream* s, bool on) {
  if (s == nullptr || s->openedTracks == 0) return false;
  std::lock_guard<std::recursive_mutex> guard(stream::SoundLock(s));
  bool anyOn = false;
  for (uint32_t i = 0; i < s->openedTracks; ++i) {
    ZelkSoundTrack* t = &s->tracks[i];
    if (!t->open || t->ops == nullptr || t->ops->OnOff == nullptr) continue;
    if (on) {
      if (!t->ops->OnOff(t, true)) continue;
      anyOn = true;
      if (!s->soundOn) {
        // The clock follows the sound from here: re-based once.
        s->soundOn = true;
        s->clockStart = engine_clock::Now();
        s->clockBaseFrame = s->framesShown - 1;
        s->pauseOffset = 0;
      }
      continue;
    }
    t->ops->OnOff(t, false);
    if (!s->soundOn) continue;
    t->ringRead = t->ringWrite = t->ringStart;
    // The sound that follows starts later in the file than the first
    // packet's lead: silence of the pre-fill length stands in for it. At
    // frame 1 not yet decoded the lead is still to come.
    if (s->currentFrame == 1 && s->lastDecodedFrame != 1) continue;
    if (t->prefill > 0) {
      t->ringRead = t->ringEnd - t->prefill;
      std::memset(t->ringRead, 0, t->prefill);
    }
  }
  if (!on) s->soundOn = false;
  return on ? anyOn : false;
}

}  // namespace zelk::sound

int ZelkInstallSound(ZelkSoundInstaller installer) {
  if (zelk::sound::g_openTracks.load() > 0) return 0;
  zelk::sound::g_installer.store(installer);
  return 1;
}

void ZelkTrackVolume(ZelkStream* stream, uint32_t track, uint32_t volume) {
  if (stream == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(zelk::stream::SoundLock(stream));
  if (track >= stream->openedTracks) return;
  ZelkSoundTrack* t = &stream->tracks[track];
  if (t->open && t->ops != nullptr && t->ops->SetVolume != nullptr) t->ops->SetVolume(t, volume);
}

void ZelkTrackPan(ZelkStream* stream, uint32_t track, uint32_t pan) {
  if (stream == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(zelk::stream::SoundLock(stream));
  if (track >= stream->openedTracks) return;
  ZelkSoundTrack* t = &stream->tracks[track];
  if (t->open && t->ops != nullptr && t->ops->SetPan != nullptr) t->ops->SetPan(t, pan);
}
