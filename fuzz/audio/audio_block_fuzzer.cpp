// Decodes arbitrary bytes as one sound block. The last input byte picks the
// track class (rate, channels, transform variant) and whether the bytes are
// instead coded as PCM and the result decoded again, which must then read
// every frame exactly to its end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/audio/dec_audio.h"
#include "codec/audio/enc_audio.h"
#include "codec/audio/sound_block.h"

namespace {

using namespace zelk::audio;

constexpr uint32_t kRates[] = {8000, 11025, 22050, 32000, 44100, 48000, 65535, 1};

void Discard(void*, const uint8_t*, uint32_t) {}

void EncodeAndCheck(const uint8_t* data, size_t size, uint32_t rate, uint32_t channels, Variant variant,
                    uint32_t level) {
  ZelkAudioEncoder* enc = ZelkAudioEncoderOpen(rate, channels, variant == Variant::kDct);
  ZelkAudioDecoder* dec = ZelkAudioOpen(rate, channels, variant);
  if (enc == nullptr || dec == nullptr) std::abort();
  size_t pos = 0;
  for (int frames = 0; frames < 3; ++frames) {
    uint32_t capacity = 0;
    uint8_t* space = ZelkAudioEncoderInput(enc, &capacity);
    const size_t n = std::min<size_t>(capacity, size - pos);
    if (n > 0) std::memcpy(space, data + pos, n);
    pos += n;
    const EncodedAudioFrame f = ZelkAudioEncodeFrame(enc, static_cast<uint32_t>(n), level);
    if (f.bytes % 4 != 0 || f.bytes > ZelkAudioEncoderMaxFrameBytes(enc)) std::abort();
    std::vector<uint8_t> coded(f.data, f.data + f.bytes);
    const AudioFrameOutput out = ZelkAudioDecodeFrame(dec, coded.data(), coded.data() + coded.size());
    if (!out.complete || out.next != coded.data() + coded.size()) std::abort();
    if (pos == size && ZelkAudioEncoderPendingBytes(enc) == 0) break;
  }
  ZelkAudioEncoderClose(enc);
  ZelkAudioClose(dec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[size - 1];
  --size;
  const uint32_t rate = kRates[selector & 7];
  const uint32_t channels = (selector & 8) != 0 ? 2 : 1;
  const Variant variant = (selector & 16) != 0 ? Variant::kDct : Variant::kRealDft;
  if ((selector & 0xE0) == 0xE0) {
    EncodeAndCheck(data, size, rate, channels, variant, data[0] % 100);
    return 0;
  }
  // An exact-size copy, so a read past the block is caught.
  std::vector<uint8_t> block(data, data + size);
  ZelkAudioDecoder* dec = ZelkAudioOpen(rate, channels, variant);
  if (dec == nullptr) std::abort();
  DecodeSoundBlock(dec, block.data(), static_cast<uint32_t>(block.size()), Discard, nullptr);
  std::vector<uint8_t> ringStore(4096 + 16);
  SoundRing ring{ringStore.data(), static_cast<uint32_t>(ringStore.size()), 1000, 1000};
  AppendDecodedSound(dec, block.data(), static_cast<uint32_t>(block.size()), &ring);
  if (ring.write >= ring.size) std::abort();
  ZelkAudioClose(dec);
  return 0;
}
