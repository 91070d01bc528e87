#pragma once
// The sound frame decoder: one per played track. It turns each coded frame
// of a sound block into 16-bit PCM, crossfading the start of every frame into
// the held-back end of the previous one.

#include <cstdint>

#include "codec/audio/audio_layout.h"

namespace zelk::audio {

struct ZelkAudioDecoder;

struct AudioFrameOutput {
  // The decoder's output buffer: F bytes of interleaved 16-bit samples, of
  // which the first `bytes` are delivered. Valid until the next call.
  const int16_t* samples = nullptr;
  // F - F / 16 for a decoded frame; 0 when no frame starts before the block
  // end.
  uint32_t bytes = 0;
  // Where the next frame starts: the word after the last one read, never
  // beyond the block end.
  const uint8_t* next = nullptr;
  // False when the frame ran into the block end. Coefficients that could
  // not be read are taken as 0, so the output is still well defined.
  bool complete = false;
};

// Opens a decoder for a track; nullptr for a channel count other than 1 or 2
// or when memory runs out. One allocation holds everything the decoder uses.
ZelkAudioDecoder* ZelkAudioOpen(uint32_t sampleRate, uint32_t channels, Variant variant);
void ZelkAudioClose(ZelkAudioDecoder* decoder);

// Decodes the frame at `frame`, reading nothing at or after `blockEnd`.
AudioFrameOutput ZelkAudioDecodeFrame(ZelkAudioDecoder* decoder, const uint8_t* frame, const uint8_t* blockEnd);

// Forgets the previous frame, so the next one is delivered without a
// crossfade (used when sound restarts at another place in the file).
void ZelkAudioReset(ZelkAudioDecoder* decoder);

const AudioLayout& ZelkAudioGetLayout(const ZelkAudioDecoder* decoder);

// Converts a float sample to 16 bits: rounded to nearest with halves to
// even, clamped to -32768 ... 32767 (NaN gives -32768).
inline int16_t RoundToSample(float x) {
  x = x > -32768.0f ? x : -32768.0f;
  x = x < 32767.0f ? x : 32767.0f;
  // Adding 1.5 x 2^23 leaves no fraction bits, so the FPU's default rounding
  // (nearest, ties to even) does the work; exact for |x| < 2^22.
  constexpr float kMagic = 12582912.0f;
  const float rounded = (x + kMagic) - kMagic;
  return static_cast<int16_t>(static_cast<int32_t>(rounded));
}

}  // namespace zelk::audio
