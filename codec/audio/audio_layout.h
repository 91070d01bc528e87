#pragma once
// Frame layout shared by the audio decoder and encoder: transform size, coded
// channels, frame bytes, overlap and the quantiser bands, all derived from a
// track's sample rate, channel count and transform variant.

#include <cstdint>

namespace zelk::audio {

// The two transform variants a sound track can be coded with.
enum class Variant : uint8_t {
  kRealDft,  // first variant: one inverse real DFT over interleaved samples
  kDct,      // second variant: one inverse DCT-III per channel
};

// Sound format word bits of a track.
inline constexpr uint32_t kFormatRateMask = 0xFFFFu;
inline constexpr uint32_t kFormatDct = 1u << 28;
inline constexpr uint32_t kFormatStereo = 1u << 29;
inline constexpr uint32_t kFormat16Bit = 1u << 30;
inline constexpr uint32_t kFormatRealDft = 1u << 31;

// The variant a format word asks for; false when the track carries no sound.
bool VariantFromFormat(uint32_t format, Variant* variant);

inline constexpr uint32_t kMaxBands = 25;
inline constexpr uint32_t kMaxFrameLength = 4096;

struct AudioLayout {
  uint32_t sampleRate = 0;     // R
  uint32_t channels = 0;       // Ch, 1 or 2
  Variant variant = Variant::kDct;
  uint32_t baseLength = 0;     // N0: 512, 1024 or 2048 by rate
  uint32_t frameLength = 0;    // N: transform size (N0 x Ch for the first variant)
  uint32_t codedChannels = 0;  // C: 1 for the first variant, Ch for the second
  uint32_t frameBytes = 0;     // F = N0 x Ch x 2
  uint32_t overlapValues = 0;  // K = F / 32 sixteen-bit values held back per frame
  uint32_t half = 0;           // (R' + 1) / 2 with R' = R x Ch (first) or R (second)
  uint32_t bandCount = 0;      // nb: critical frequencies below half

  // Bytes of sound one frame delivers: F - F / 16.
  uint32_t DeliveredBytes() const { return frameBytes - frameBytes / 16; }
  uint32_t OverlapBytes() const { return frameBytes / 16; }
};

// Fills the layout; false for a channel count other than 1 or 2.
bool MakeAudioLayout(uint32_t sampleRate, uint32_t channels, Variant variant, AudioLayout* layout);

// Band edges in coefficient pairs, bandCount + 1 values. The decoder's edges
// are at least 1 (band 0 starts at coefficient 2); the encoder's are not
// raised, so its band 0 starts at coefficient 0.
void DecoderBandEdges(const AudioLayout& layout, uint32_t edges[kMaxBands + 1]);
void EncoderBandEdges(const AudioLayout& layout, uint32_t edges[kMaxBands + 1]);

}  // namespace zelk::audio
