// Codes a 16-bit PCM WAV file with the sound codec and decodes it again,
// frame by frame as the file writer and player do, then prints
//   snr_db=<signal-to-noise ratio> kbps=<coded bit rate> frames=<count>
// Built and run by bench/audio_quality.
//
// Usage: audio_quality_tool IN.wav COMPRESSION [OUT.wav]

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "codec/audio/dec_audio.h"
#include "codec/audio/enc_audio.h"

namespace {

using namespace zelk::audio;

// Reads a little-endian 32-bit value. The top byte is widened to uint32_t before its shift of 24,
// so a byte of 0x80 or more is not shifted into the sign bit of int.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Samples are interleaved by channel, so a stereo file of 10 sample frames holds 20 entries. Rate
// and channels come from the fmt chunk.
struct Wav {
  uint32_t rate = 0, channels = 0;
  std::vector<int16_t> samples;
};

// Reads the whole file into memory, checks the RIFF/WAVE header, then walks the chunks from offset
// 12. It succeeds only at the first data chunk seen after a fmt chunk for 16-bit PCM (tag 1 or
// 0xFFFE), and only when that chunk declares one or two channels. A data chunk before any fmt
// chunk is stepped over like an unknown chunk. Returns false on a chunk that runs past the file,
// or when no data chunk follows a fmt chunk.
bool ReadWav(const char* path, Wav* wav) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return false;
  size_t pos = 12;
  bool haveFormat = false;
  while (pos + 8 <= b.size()) {
    const uint32_t size = Le32(b.data() + pos + 4);
    const size_t body = pos + 8;
    // Compares the size against the bytes left instead of adding it to body, so a huge declared
    // size cannot wrap size_t. For example, 100 bytes left and a size of 0xFFFFFFF0 fails here.
    if (size > b.size() - body) return false;
    // A size of at least 16 keeps the bits field at body + 14 inside the chunk.
    if (std::memcmp(b.data() + pos, "fmt ", 4) == 0 && size >= 16) {
      const uint16_t format = Le16(b.data() + body);
      wav->channels = Le16(b.data() + body + 2);
      wav->rate = Le32(b.data() + body + 4);
      const uint16_t bits = Le16(b.data() + body + 14);
      if ((format != 1 && format != 0xFFFE) || bits != 16) return false;
      haveFormat = true;
    } else if (std::memcmp(b.data() + pos, "data", 4) == 0 && haveFormat) {
      // An odd byte count drops its last byte: a size of 7 gives 3 samples.
      wav->samples.resize(size / 2);
      std::memcpy(wav->samples.data(), b.data() + body, wav->samples.size() * 2);
      // The channel count is judged only here, so a fmt chunk with 3 channels fails at its data
      // chunk rather than letting the walk look further.
      return wav->channels == 1 || wav->channels == 2;
    }
    // Chunk bodies are padded to an even length. A 7-byte body is followed by one pad byte, so the
    // next chunk starts 8 bytes past body.
    pos = body + size + (size & 1);
  }
  return false;
}

// Writes the fixed 44-byte PCM header (RIFF size, a 16-byte fmt chunk, data chunk header) followed
// by the samples as raw bytes. If the file cannot be opened, nothing is written.
void WriteWav(const char* path, const Wav& wav) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return;
  const uint32_t data = static_cast<uint32_t>(wav.samples.size() * 2);
  uint8_t h[44];
  auto put32 = [&h](int at, uint32_t v) { for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i)); };
  auto put16 = [&h](int at, uint32_t v) { h[at] = static_cast<uint8_t>(v); h[at + 1] = static_cast<uint8_t>(v >> 8); };
  std::memcpy(h, "RIFF", 4);
  // The RIFF size counts everything after its own 8 bytes: the 36 remaining header bytes plus the
  // data.
  put32(4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, wav.channels);
  put32(24, wav.rate);
  // Byte rate: 44,100 Hz stereo gives 44100 * 2 * 2 = 176,400.
  put32(28, wav.rate * wav.channels * 2);
  // Block align is the bytes per sample frame: 4 for stereo, 2 for mono.
  put16(32, wav.channels * 2);
  put16(34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(40, data);
  std::fwrite(h, 1, sizeof h, f);
  std::fwrite(wav.samples.data(), 1, data, f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: audio_quality_tool IN.wav COMPRESSION [OUT.wav]\n");
    return 2;
  }
  Wav in;
  if (!ReadWav(argv[1], &in)) {
    std::fprintf(stderr, "audio_quality_tool: %s is not a 16-bit PCM WAV file with 1 or 2 channels\n", argv[1]);
    return 1;
  }
  // COMPRESSION is parsed as a base-10 number, and CompressionFromValue turns it into the variant
  // and level used below. Text that is not a number parses as 0.
  const AudioCompression cc = CompressionFromValue(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  // The encoder is told only whether the variant is kDct, while the decoder is given the variant
  // itself.
  ZelkAudioEncoder* enc = ZelkAudioEncoderOpen(in.rate, in.channels, cc.variant == Variant::kDct);
  ZelkAudioDecoder* dec = ZelkAudioOpen(in.rate, in.channels, cc.variant);
  if (enc == nullptr || dec == nullptr) return 1;

  // The coder is fed the raw bytes of the sample buffer, so every count from here on is in bytes,
  // 2 per sample.
  const auto* bytes = reinterpret_cast<const uint8_t*>(in.samples.data());
  const size_t total = in.samples.size() * 2;
  size_t pos = 0;
  uint64_t coded = 0;
  uint32_t frames = 0;
  std::vector<uint8_t> decoded;
  // The do-while codes at least one frame, even for an empty file. It then keeps calling the
  // encoder after all input is handed over (n is 0) while the encoder reports pending bytes, so
  // buffered samples are flushed and decoded too.
  do {
    uint32_t capacity = 0;
    // The encoder provides its own input space and the number of bytes it will take; at most that
    // many are copied in.
    uint8_t* space = ZelkAudioEncoderInput(enc, &capacity);
    const auto n = static_cast<uint32_t>(std::min<size_t>(capacity, total - pos));
    std::memcpy(space, bytes + pos, n);
    pos += n;
    const EncodedAudioFrame f = ZelkAudioEncodeFrame(enc, n, cc.level);
    const AudioFrameOutput out = ZelkAudioDecodeFrame(dec, f.data, f.data + f.bytes);
    const auto* s = reinterpret_cast<const uint8_t*>(out.samples);
    // Keeps no more of the decoded frame than the encoder's decodedBytes for that frame, and no
    // more than the decoder returned.
    decoded.insert(decoded.end(), s, s + std::min(out.bytes, f.decodedBytes));
    // The bit rate counts only coded frame bytes, with no WAV or container overhead.
    coded += f.bytes;
    ++frames;
  } while (pos < total || ZelkAudioEncoderPendingBytes(enc) > 0);
  ZelkAudioEncoderClose(enc);
  ZelkAudioClose(dec);

  // The copy gives out the input's rate, channel count and length. Decoded bytes then overwrite
  // its samples, capped at the input's byte count.
  Wav out = in;
  std::memcpy(out.samples.data(), decoded.data(), std::min(decoded.size(), total));
  // Signal energy and error energy are summed over every sample of every channel.
  double signal = 0, noise = 0;
  for (size_t i = 0; i < in.samples.size(); ++i) {
    const double d = static_cast<double>(in.samples[i]) - out.samples[i];
    signal += static_cast<double>(in.samples[i]) * in.samples[i];
    noise += d * d;
  }
  // Duration in seconds: 882,000 samples of stereo at 44,100 Hz are 10 s.
  const double seconds = static_cast<double>(in.samples.size()) / (in.channels * in.rate);
  // A signal-to-noise energy ratio of 1000 gives 30 dB. Identical output has zero noise and is
  // reported as 999 in place of an infinite ratio.
  const double snr = noise > 0 ? 10 * std::log10(signal / noise) : 999.0;
  // Bits per second over 1000: 1,250,000 coded bytes in 10 s gives 1000 kbps.
  std::printf("snr_db=%.2f kbps=%.1f frames=%u\n", snr, coded * 8 / seconds / 1000, frames);
  if (argc > 3) WriteWav(argv[3], out);
  return 0;
}
