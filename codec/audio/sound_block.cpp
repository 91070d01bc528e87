/*
 * Turns a sound block into decoded PCM bytes, either passed to a caller's sink or appended to a
 * ring. Both entry points share WalkBlock, which reads the block's leading count and decodes
 * frames one by one, cutting each frame's output to what the count still allows.
 */
#include "codec/audio/sound_block.h"

#include <algorithm>
#include <cstring>

namespace zelk::audio {

namespace {

// Walks the frames of a block and calls take(samples, due bytes of this
// frame) until the announced count is reached or the frames end.
template <typename Take>
void WalkBlock(ZelkAudioDecoder* decoder, const uint8_t* block, uint32_t size, Take take) {
  if (block == nullptr || size < 4) return;
  uint32_t due = 0;
  // The count is copied from the first 4 bytes in host byte order; a count of 0 decodes no frame
  // at all.
  std::memcpy(&due, block, 4);
  const uint8_t* end = block + size;
  const uint8_t* frame = block + 4;
  while (due > 0 && frame < end) {
    const AudioFrameOutput out = ZelkAudioDecodeFrame(decoder, frame, end);
    // A frame that yields no bytes stops the walk; otherwise due shrinks on every pass, so the
    // loop ends.
    if (out.bytes == 0) break;
    const uint32_t count = std::min(out.bytes, due);
    take(reinterpret_cast<const uint8_t*>(out.samples), count);
    due -= count;
    frame = out.next;
  }
}

}  // namespace

uint32_t DecodeSoundBlock(ZelkAudioDecoder* decoder, const uint8_t* block, uint32_t size, SoundSink sink,
                          void* context) {
  uint32_t total = 0;
  WalkBlock(decoder, block, size, [&](const uint8_t* bytes, uint32_t count) {
    sink(context, bytes, count);
    total += count;
  });
  return total;
}

uint32_t AppendDecodedSound(ZelkAudioDecoder* decoder, const uint8_t* block, uint32_t size, SoundRing* ring) {
  uint32_t total = 0;
  if (ring->size == 0) return 0;
  WalkBlock(decoder, block, size, [&](const uint8_t* bytes, uint32_t count) {
    const uint32_t buffered = ring->write >= ring->read ? ring->write - ring->read
                                                        : ring->write + ring->size - ring->read;
    const uint32_t free = ring->size - buffered;
    // Example: 100 free bytes give room 96, then 80; 16 free give 0; 20 free give 16, leaving 4
    // unused.
    uint32_t room = free & ~15u;
    if (room > 16) {
      room -= 16;
    } else if (room == free) {
      room = 0;  // filling the ring exactly would make it read as empty
    }
    const uint32_t n = std::min(count, room);
    const uint32_t first = std::min(n, ring->size - ring->write);
    std::memcpy(ring->start + ring->write, bytes, first);
    std::memcpy(ring->start, bytes + first, n - first);
    // Bytes beyond room are dropped, yet WalkBlock still counts them against the block's due
    // count.
    ring->write += n;
    if (ring->write >= ring->size) ring->write -= ring->size;
    total += n;
  });
  return total;
}

}  // namespace zelk::audio
