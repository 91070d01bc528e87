#pragma once
// The sound frame encoder: one per track being written. Each call codes one
// frame of 16-bit interleaved PCM into the bit stream ZelkAudioDecodeFrame
// reads, choosing per-band quantisers from a psychoacoustic model.
//
// Driving it (one track):
//   enc = ZelkAudioEncoderOpen(rate, channels, variant == Variant::kDct);
//   loop:
//     space = ZelkAudioEncoderInput(enc, &capacity);   // F bytes first, then F - F/16
//     n = read up to `capacity` bytes of PCM into space;
//     frame = ZelkAudioEncodeFrame(enc, n, level);
//     append frame.data[0 .. frame.bytes) to the sound block, and count
//     frame.decodedBytes in the block's decoded-byte count;
//   until the source has ended and ZelkAudioEncoderPendingBytes(enc) == 0
//   (after the source ends, further calls with n = 0 code the carried rest).

#include <cstdint>

#include "codec/audio/audio_layout.h"

namespace zelk::audio {

struct ZelkAudioEncoder;

struct EncodedAudioFrame {
  const uint8_t* data = nullptr;  // the encoder's output buffer, valid until the next call
  uint32_t bytes = 0;             // coded size, a multiple of 4
  uint32_t decodedBytes = 0;      // bytes of sound the frame stands for when decoded
};

// A track's compression value: below 100 the DCT variant with level = value;
// 100 and above the real-DFT variant with level = value mod 100. Larger
// levels compress more.
struct AudioCompression {
  Variant variant = Variant::kDct;
  uint32_t level = 0;
};
AudioCompression CompressionFromValue(uint32_t value);

// The sound format word for a track coded with this encoder.
uint32_t SoundFormatWord(uint32_t sampleRate, uint32_t channels, uint32_t bitsPerSample, Variant variant);

// nullptr for a channel count other than 1 or 2 or when memory runs out. One
// allocation holds everything the encoder uses.
ZelkAudioEncoder* ZelkAudioEncoderOpen(uint32_t sampleRate, uint32_t channels, bool secondVariant);
void ZelkAudioEncoderClose(ZelkAudioEncoder* encoder);

const AudioLayout& ZelkAudioEncoderGetLayout(const ZelkAudioEncoder* encoder);

// Where the caller puts the next input and how many bytes fit there: F bytes
// for the first frame, afterwards F - F / 16 bytes after the carried part.
uint8_t* ZelkAudioEncoderInput(ZelkAudioEncoder* encoder, uint32_t* capacity);

// Codes one frame from the `newBytes` bytes just put into the input (more
// than the capacity counts as the capacity; the rest of the space is taken
// as silence). `level` is the compression level, 0 ... 99.
EncodedAudioFrame ZelkAudioEncodeFrame(ZelkAudioEncoder* encoder, uint32_t newBytes, uint32_t level);

// Input bytes received but not yet announced by a coded frame.
uint64_t ZelkAudioEncoderPendingBytes(const ZelkAudioEncoder* encoder);

// Largest coded frame: F x 3 / 2 bytes.
uint32_t ZelkAudioEncoderMaxFrameBytes(const ZelkAudioEncoder* encoder);

}  // namespace zelk::audio
