#pragma once
// Decoding a whole sound block: a 32-bit count of the decoded bytes the
// block yields, then audio frames back to back. The block's count, not the
// frames, decides how much sound it gives: the last frame's delivery is cut
// at the count, and decoding stops early when the frames run out.

#include <cstdint>

#include "codec/audio/dec_audio.h"

namespace zelk::audio {

// Receives decoded bytes in order, in pieces of at most one frame.
using SoundSink = void (*)(void* context, const uint8_t* bytes, uint32_t count);

// Decodes the block (`size` bytes after the packet's size field) and passes
// at most its announced count of bytes to `sink`. Returns the bytes passed.
uint32_t DecodeSoundBlock(ZelkAudioDecoder* decoder, const uint8_t* block, uint32_t size, SoundSink sink,
                          void* context);

// A track's ring of decoded 16-bit PCM: offsets into `start`, which holds
// `size` bytes. Empty when read == write.
struct SoundRing {
  uint8_t* start = nullptr;
  uint32_t size = 0;
  uint32_t read = 0;
  uint32_t write = 0;
};

// Appends a block's sound to the ring: for each decoded frame it takes at
// most the bytes still due for the block and at most the ring's free space
// rounded down to 16 (less 16 more when that is above 16); it never fills
// the ring completely, since a full ring would read as empty. Decoded bytes
// that do not fit are dropped. Returns the bytes appended.
uint32_t AppendDecodedSound(ZelkAudioDecoder* decoder, const uint8_t* block, uint32_t size, SoundRing* ring);

}  // namespace zelk::audio
