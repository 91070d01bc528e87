/*
 * Derives a sound stream's frame geometry from its sample rate, channel count and transform
 * variant, along with the band edges that divide half a frame's coefficients. In the real-DFT
 * variant both channels are coded as one channel, so the frame length and the effective rate grow
 * with the channel count.
 */
#include "codec/audio/audio_layout.h"

#include "codec/audio/audio_tables.h"

namespace zelk::audio {

bool VariantFromFormat(uint32_t format, Variant* variant) {
  // The real-DFT flag is tested first, so a format with both flags is taken as real DFT.
  if ((format & kFormatRealDft) != 0) {
    *variant = Variant::kRealDft;
    return true;
  }
  if ((format & kFormatDct) != 0) {
    *variant = Variant::kDct;
    return true;
  }
  return false;
}

bool MakeAudioLayout(uint32_t sampleRate, uint32_t channels, Variant variant, AudioLayout* layout) {
  if (channels != 1 && channels != 2) return false;
  AudioLayout l;
  l.sampleRate = sampleRate;
  l.channels = channels;
  l.variant = variant;
  // For example, DCT stereo at 48000 Hz gives baseLength 2048, frameBytes 8192 and overlapValues
  // 256.
  l.baseLength = sampleRate >= 44100 ? 2048 : sampleRate >= 22050 ? 1024 : 512;
  const bool realDft = variant == Variant::kRealDft;
  l.frameLength = realDft ? l.baseLength * channels : l.baseLength;
  l.codedChannels = realDft ? 1 : channels;
  l.frameBytes = l.baseLength * channels * 2;
  l.overlapValues = l.frameBytes / 32;
  const uint32_t effectiveRate = realDft ? sampleRate * channels : sampleRate;
  // This is half the effective rate, rounded up; bands are counted while their critical frequency
  // lies below it.
  l.half = (effectiveRate + 1) / 2;
  l.bandCount = 0;
  while (l.bandCount < kMaxBands && kCriticalFrequency[l.bandCount] < l.half) ++l.bandCount;
  *layout = l;
  return true;
}

namespace {

void BandEdges(const AudioLayout& layout, uint32_t edges[kMaxBands + 1], uint32_t lowest) {
  const uint32_t halfLength = layout.frameLength / 2;
  for (uint32_t j = 0; j < layout.bandCount; ++j) {
    // halfLength x crit stays below 2^32: at most 2048 x 15500.
    const uint32_t edge = halfLength * kCriticalFrequency[j] / layout.half;
    // The decoder passes lowest 1 and the encoder passes 0, so only decoder edges are kept away
    // from zero.
    edges[j] = edge < lowest ? lowest : edge;
  }
  edges[layout.bandCount] = halfLength;
}

}  // namespace

void DecoderBandEdges(const AudioLayout& layout, uint32_t edges[kMaxBands + 1]) { BandEdges(layout, edges, 1); }
void EncoderBandEdges(const AudioLayout& layout, uint32_t edges[kMaxBands + 1]) { BandEdges(layout, edges, 0); }

}  // namespace zelk::audio
