/*
 * Decodes coded sound frames into 16-bit PCM. ZelkAudioOpen sizes every buffer from the track's
 * layout and places them all after the decoder in one allocation. ZelkAudioDecodeFrame reads each
 * coded channel's coefficients with ReadChannel, inverts them with the variant's transform, then
 * scales and rounds them to samples. It crossfades the first K values with the tail kept from the
 * previous frame. The tail and firstFrame are the only state carried between frames, and
 * ZelkAudioReset clears both.
 */
#include "codec/audio/dec_audio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "codec/audio/audio_bits.h"
#include "codec/audio/audio_tables.h"
#include "codec/audio/fast_transform.h"
#include "platform/allocator.h"
#include "platform/memory_plan.h"

namespace zelk::audio {

struct ZelkAudioDecoder {
  AudioLayout layout;
  float scale = 0;  // 2 / sqrt(N)
  uint32_t bandEdges[kMaxBands + 1] = {};
  // Quantiser steps of the channel being read; ReadChannel refills them for each coded channel.
  float quant[kMaxBands] = {};
  bool firstFrame = true;
  uint32_t overlapShift = 0;  // log2(K)
  int16_t* output = nullptr;  // F bytes
  int16_t* tail = nullptr;    // K values
  float* results = nullptr;   // C x N transform results
  float* work = nullptr;      // transform scratch
};

namespace {

// Reads one coded channel's coefficients into `c` (N values). Returns false
// when the block ended first; the coefficients not read are then 0.
bool ReadChannel(ZelkAudioDecoder& d, AudioBitReader& reader, float* c) {
  const uint32_t n = d.layout.frameLength;
  const uint32_t bands = d.layout.bandCount;
  const float* table = QuantiserTable();
  // The first two coefficients are not quantised; they come ahead of the band quantiser bytes.
  c[0] = ReadFloat29(reader);
  c[1] = ReadFloat29(reader);
  for (uint32_t b = 0; b < bands; ++b) {
    // Quantiser numbers above 95 are clamped, so any 8-bit value indexes the 96-entry table.
    d.quant[b] = table[std::min(reader.Read(8), kLargestQuantiser)];
  }
  // q follows the band of the coefficient being read: a band's quantiser
  // applies from its first coefficient, 2 x bandEdges[b], on.
  uint32_t j = 2;
  uint32_t b = 0;
  float q = 0.0f;
  while (j < n && !reader.spent()) {
    // A set flag bit selects a run of kRunGroups[index] groups of 8 coefficients, and a clear one
    // codes a single group. The end is clamped to N, so a run reaching past the last coefficient
    // stops there.
    uint32_t end = reader.ReadBit() != 0 ? j + 8 * kRunGroups[reader.Read(4)] : j + 8;
    end = std::min(end, n);
    const unsigned width = reader.Read(4);
    // Zero-width run: all its coefficients are 0 and no values follow, but the band index still
    // moves past every band starting inside the run, so q is right for the next run.
    if (width == 0) {
      std::fill(c + j, c + end, 0.0f);
      j = end;
      while (b < bands && 2 * d.bandEdges[b] < end) q = d.quant[b++];
      continue;
    }
    for (; j < end; ++j) {
      // Decoder band 0 starts at coefficient 2, so q is set before the first value is scaled.
      if (b < bands && j == 2 * d.bandEdges[b]) q = d.quant[b++];
      const uint32_t v = reader.Read(width);
      // Zero carries no sign bit; a sign bit follows only nonzero values.
      if (v == 0) {
        c[j] = 0.0f;
        continue;
      }
      // Example: v = 5 with q = Q(10) ≈ 4.61 gives ±23.07.
      const float magnitude = q * static_cast<float>(v);
      c[j] = reader.ReadBit() != 0 ? -magnitude : magnitude;
    }
  }
  if (reader.spent()) {
    // Whatever the last chunk read after the end came out as 0 already;
    // clear the rest so the frame's output depends only on its bytes.
    std::fill(c + std::min(j, n), c + n, 0.0f);
    return false;
  }
  return true;
}

}  // namespace

ZelkAudioDecoder* ZelkAudioOpen(uint32_t sampleRate, uint32_t channels, Variant variant) {
  AudioLayout layout;
  if (!MakeAudioLayout(sampleRate, channels, variant, &layout)) return nullptr;
  const uint32_t n = layout.frameLength;
  mem::MemoryPlan plan;
  const size_t outputAt = plan.Add(layout.frameBytes);
  const size_t tailAt = plan.Add(layout.overlapValues * sizeof(int16_t));
  const size_t resultsAt = plan.Add(size_t{layout.codedChannels} * n * sizeof(float));
  const size_t workAt = plan.Add(TransformWorkFloats(n) * sizeof(float));
  void* block = mem::AllocateZeroed(plan.AllocationSize(sizeof(ZelkAudioDecoder)));
  if (block == nullptr) return nullptr;
  // The struct sits at the start of the block, with its buffers at the offsets the plan assigned.
  // ZelkAudioClose frees the block through this same pointer.
  auto* d = new (block) ZelkAudioDecoder;
  d->layout = layout;
  d->scale = static_cast<float>(2.0 / std::sqrt(static_cast<double>(n)));
  DecoderBandEdges(layout, d->bandEdges);
  // Example: a mono track with F = 2048 has K = 64 and a shift of 6, so the crossfade sum is
  // divided by K.
  d->overlapShift = static_cast<uint32_t>(std::countr_zero(layout.overlapValues));
  d->output = reinterpret_cast<int16_t*>(mem::MemoryPlan::Piece(block, sizeof(ZelkAudioDecoder), outputAt));
  d->tail = reinterpret_cast<int16_t*>(mem::MemoryPlan::Piece(block, sizeof(ZelkAudioDecoder), tailAt));
  d->results = reinterpret_cast<float*>(mem::MemoryPlan::Piece(block, sizeof(ZelkAudioDecoder), resultsAt));
  d->work = reinterpret_cast<float*>(mem::MemoryPlan::Piece(block, sizeof(ZelkAudioDecoder), workAt));
  QuantiserTable();  // build the shared tables now rather than inside the first frame
  return d;
}

void ZelkAudioClose(ZelkAudioDecoder* decoder) {
  if (decoder == nullptr) return;
  decoder->~ZelkAudioDecoder();
  mem::Free(decoder);
}

void ZelkAudioReset(ZelkAudioDecoder* decoder) {
  decoder->firstFrame = true;
  std::fill(decoder->tail, decoder->tail + decoder->layout.overlapValues, int16_t{0});
}

const AudioLayout& ZelkAudioGetLayout(const ZelkAudioDecoder* decoder) { return decoder->layout; }

AudioFrameOutput ZelkAudioDecodeFrame(ZelkAudioDecoder* decoder, const uint8_t* frame, const uint8_t* blockEnd) {
  ZelkAudioDecoder& d = *decoder;
  AudioFrameOutput result;
  result.samples = d.output;
  // No frame starts here, so bytes stays 0 and next is the block end, which ends a caller's loop
  // on next.
  if (frame == nullptr || blockEnd == nullptr || frame >= blockEnd) {
    result.next = blockEnd;
    return result;
  }
  const AudioLayout& l = d.layout;
  const uint32_t n = l.frameLength;
  AudioBitReader reader(frame, blockEnd);
  // Second-variant frames begin with two bits the decoder skips; the encoder writes them as 0.
  if (l.variant == Variant::kDct) reader.Read(2);
  bool complete = true;
  for (uint32_t ch = 0; ch < l.codedChannels; ++ch) {
    float* c = d.results + size_t{ch} * n;
    // ReadChannel comes first in the expression, so later channels are still decoded after an
    // earlier one ran short.
    complete = ReadChannel(d, reader, c) && complete;
    if (l.variant == Variant::kDct) {
      InverseDct(c, c, n, d.work);
    } else {
      InverseRealDft(c, c, n, d.work);
    }
  }

  int16_t* out = d.output;
  const float scale = d.scale;
  // One coded channel already holds F / 2 values (interleaved or mono), while two coded channels
  // of N values each are interleaved here.
  if (l.codedChannels == 1) {
    for (uint32_t i = 0; i < n; ++i) out[i] = RoundToSample(d.results[i] * scale);
  } else {
    const float* left = d.results;
    const float* right = d.results + n;
    for (uint32_t i = 0; i < n; ++i) {
      out[2 * i] = RoundToSample(left[i] * scale);
      out[2 * i + 1] = RoundToSample(right[i] * scale);
    }
  }

  const uint32_t k = l.overlapValues;
  if (!d.firstFrame) {
    // K is a power of two; the arithmetic shift floors towards minus infinity.
    for (uint32_t i = 0; i < k; ++i) {
      // Linear crossfade: with K = 64, value 16 takes 48/64 of the tail and 16/64 of the new
      // frame, and value 0 is pure tail.
      const int32_t mixed = int32_t{d.tail[i]} * static_cast<int32_t>(k - i) + int32_t{out[i]} * static_cast<int32_t>(i);
      out[i] = static_cast<int16_t>(mixed >> d.overlapShift);
    }
  }
  d.firstFrame = false;
  const uint32_t values = l.frameBytes / 2;
  // The last K values are never delivered; the next frame fades in from them.
  std::memcpy(d.tail, out + (values - k), k * sizeof(int16_t));

  result.bytes = l.DeliveredBytes();
  result.next = reader.Position();
  result.complete = complete;
  return result;
}

}  // namespace zelk::audio
