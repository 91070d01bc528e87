// Track sound reader: takes one track's sound out of the loaded packets of a
// stream, with a decoder of its own, for callers that convert a Zelk file's
// sound rather than play it.

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/audio/dec_audio.h"
#include "codec/audio/sound_block.h"
#include "platform/allocator.h"
#include "playback/stream.h"
#include "zelk/playback.h"

namespace {

using namespace zelk::audio;

// The caller-visible fields first; the rest is private.
struct TrackReader {
  ZelkTrackReader fields;
  ZelkStream* stream;
  ZelkAudioDecoder* decoder;
  uint32_t decodeLimit;  // 16-bit bytes one packet may yield into the destination
};

struct CopyTarget {
  uint8_t* destination;
  uint32_t written;  // bytes written to the destination
  uint32_t room;     // 16-bit bytes still taken
  bool eightBit;
};

void CopyDecoded(void* context, const uint8_t* bytes, uint32_t count) {
  auto* t = static_cast<CopyTarget*>(context);
  count = std::min(count, t->room) & ~1u;
  t->room -= count;
  if (!t->eightBit) {
    std::memcpy(t->destination + t->written, bytes, count);
    t->written += count;
    return;
  }
  // 8-bit sound is the high byte of each 16-bit sample, made unsigned.
  for (uint32_t i = 0; i < count; i += 2) t->destination[t->written++] = static_cast<uint8_t>(bytes[i + 1] ^ 0x80u);
}

uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

ZelkTrackReader* ZelkTrackReaderOpen(ZelkStream* stream, uint32_t trackNumber) {
  if (stream == nullptr || trackNumber >= stream->trackCount) return nullptr;
  const uint32_t format = stream->trackFormats[trackNumber];
  Variant variant;
  if (!VariantFromFormat(format, &variant)) return nullptr;
  const uint32_t channels = (format & kFormatStereo) != 0 ? 2 : 1;
  ZelkAudioDecoder* decoder = ZelkAudioOpen(format & kFormatRateMask, channels, variant);
  if (decoder == nullptr) return nullptr;
  void* block = zelk::mem::AllocateZeroed(sizeof(TrackReader));
  if (block == nullptr) {
    ZelkAudioClose(decoder);
    return nullptr;
  }
  auto* r = new (block) TrackReader{};
  r->stream = stream;
  r->decoder = decoder;
  r->fields.sampleRate = format & kFormatRateMask;
  r->fields.bits = (format & kFormat16Bit) != 0 ? 16 : 8;
  r->fields.channels = channels;
  r->fields.trackNumber = trackNumber;
  // The sound buffer size rounded up to 4 (held below 2^32).
  const uint32_t buffer = std::min<uint32_t>(stream->trackBufferSizes[trackNumber], 0xFFFFFFFCu);
  r->decodeLimit = (buffer + 3) & ~3u;
  r->fields.packetLimit = r->fields.bits == 16 ? r->decodeLimit : r->decodeLimit / 2;
  return &r->fields;
}

uint32_t ZelkTrackReaderRead(ZelkTrackReader* reader, void* destination) {
  if (reader == nullptr || destination == nullptr) return 0;
  auto* r = reinterpret_cast<TrackReader*>(reader);
  const ZelkStream* s = r->stream;
  const uint8_t* packet = s->packet;
  const uint32_t size = s->packetSize;
  if (packet == nullptr) return 0;
  // Walk the sound blocks to the reader's track; every size field must lie
  // inside the packet, and so must the block it announces.
  uint32_t at = 0;
  for (uint32_t t = 0;; ++t) {
    if (size - at < 4) return 0;  // at <= size throughout
    const uint32_t blockBytes = Read32(packet + at);
    at += 4;
    if (blockBytes > size - at) return 0;
    if (t == r->fields.trackNumber) {
      if (blockBytes == 0) return 0;
      // The block's own count may claim more than the track's buffer size
      // in a damaged file; the destination holds no more than packetLimit.
      CopyTarget target{static_cast<uint8_t*>(destination), 0, r->decodeLimit, r->fields.bits == 8};
      DecodeSoundBlock(r->decoder, packet + at, blockBytes, CopyDecoded, &target);
      return target.written;
    }
    at += blockBytes;
  }
}

void ZelkTrackReaderClose(ZelkTrackReader* reader) {
  if (reader == nullptr) return;
  auto* r = reinterpret_cast<TrackReader*>(reader);
  ZelkAudioClose(r->decoder);
  r->~TrackReader();
  zelk::mem::Free(r);
}
