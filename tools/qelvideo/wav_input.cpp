/*
 * Parses a RIFF/WAVE stream chunk by chunk up to its data chunk, then delivers the samples as
 * 16-bit little-endian PCM. ReadHeader must run first: it fills info_ from the format chunk, skips
 * every other chunk, and leaves the source at the first sample byte with dataLeft_ set to the data
 * chunk's stated size. Read16 then reads whole sample frames in bounded batches, widening 8-bit
 * samples, and counts dataLeft_ down so that reading stops at the chunk's end or where the file is
 * cut short.
 */
#include "tools/qelvideo/wav_input.h"

#include <algorithm>

namespace qelvideo {
namespace {

// RIFF fields are little-endian; building the value byte by byte makes the result the same on any
// host byte order.
uint32_t Le32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

// Reads through a fixed 4 KiB buffer, so a chunk of any stated size is passed over without an
// allocation; false as soon as the source ends early.
bool WavReader::Skip(uint64_t n) {
  uint8_t scratch[4096];
  while (n > 0) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, sizeof(scratch)));
    if (source_.Read(scratch, take) != take) return false;
    n -= take;
  }
  return true;
}

bool WavReader::ReadHeader(std::string* error) {
  uint8_t riff[12];
  if (source_.Read(riff, 12) != 12 || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    *error = "not a WAV file (no RIFF/WAVE header)";
    return false;
  }
  bool haveFormat = false;
  while (true) {
    uint8_t chunk[8];
    if (source_.Read(chunk, 8) != 8) {
      *error = haveFormat ? "no sample data (data chunk missing)" : "no format chunk";
      return false;
    }
    const uint32_t size = Le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // The upper bound keeps the chunk within the stack buffer below; 16 bytes is the least that
      // holds every field read, the last being bitsPerSample at offset 14.
      if (size < 16 || size > 1024) {
        *error = "damaged format chunk";
        return false;
      }
      uint8_t fmt[1024];
      // RIFF pads chunks to an even length, so an odd size has one more byte to read: size 17
      // reads 18, and 1023 reads 1024, which still fits.
      const uint32_t padded = size + (size & 1);
      if (source_.Read(fmt, padded) != padded) {
        *error = "damaged format chunk";
        return false;
      }
      uint16_t tag = Le16(fmt);
      // An extensible chunk shorter than 40 bytes keeps the 0xFFFE tag and is then refused as not
      // PCM.
      if (tag == kFormatExtensible && size >= 40) tag = Le16(fmt + 24);  // sub-format GUID starts with the tag
      info_.channels = Le16(fmt + 2);
      info_.sampleRate = Le32(fmt + 4);
      info_.bitsPerSample = Le16(fmt + 14);
      if (tag != kFormatPcm) {
        *error = "only uncompressed PCM WAV files are accepted";
        return false;
      }
      if (info_.channels != 1 && info_.channels != 2) {
        *error = "only mono and stereo WAV files are accepted";
        return false;
      }
      if (info_.bitsPerSample != 8 && info_.bitsPerSample != 16) {
        *error = "only 8- and 16-bit WAV files are accepted";
        return false;
      }
      if (info_.sampleRate < 1000 || info_.sampleRate > 65535) {
        *error = "sample rate " + std::to_string(info_.sampleRate) + " Hz is out of range (1000 to 65535)";
        return false;
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        *error = "sample data comes before the format chunk";
        return false;
      }
      // Returns without touching the samples so the source stays at the first data byte; chunks
      // after the data chunk are never read.
      info_.dataBytes = size;
      dataLeft_ = size;
      return true;
    } else if (!Skip(uint64_t{size} + (size & 1))) {
      *error = "damaged chunk before the sample data";
      return false;
    }
  }
}

uint32_t WavReader::Read16(uint8_t* out, uint32_t bytes) {
  // Bytes per sample frame out and in; for 8-bit stereo frameIn is 2 and frameOut is 4, so the
  // output holds twice the bytes read.
  const uint32_t frameOut = 2 * info_.channels;
  const uint32_t frameIn = info_.bitsPerSample / 8 * info_.channels;
  const uint32_t frames = bytes / frameOut;
  uint32_t delivered = 0;
  uint8_t in[4096];
  while (delivered < frames && dataLeft_ >= frameIn) {
    // Each batch is the smallest of the frames still asked for, what fits in `in` as whole frames,
    // and whole frames left in the chunk; for 16-bit stereo at most 4096 bytes.
    const uint64_t want = std::min<uint64_t>({uint64_t{frames - delivered} * frameIn, sizeof(in) / frameIn * frameIn,
                                              dataLeft_ / frameIn * frameIn});
    const size_t got = source_.Read(in, static_cast<size_t>(want));
    const uint32_t whole = static_cast<uint32_t>(got / frameIn);
    uint8_t* dst = out + static_cast<size_t>(delivered) * frameOut;
    if (info_.bitsPerSample == 16) {
      std::memcpy(dst, in, static_cast<size_t>(whole) * frameIn);
    } else {
      // 8-bit WAV samples are unsigned around 128; subtracting 128 and scaling by 256 maps 0 to
      // -32768 and 255 to 32512, stored low byte first.
      for (uint32_t i = 0; i < whole * info_.channels; ++i) {
        const int16_t s = static_cast<int16_t>((in[i] - 128) * 256);
        dst[2 * i] = static_cast<uint8_t>(s);
        dst[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
      }
    }
    delivered += whole;
    dataLeft_ -= got;
    // A short read means the file ended before the chunk did; dataLeft_ is zeroed so later calls
    // return 0 at once.
    if (got != want) {
      dataLeft_ = 0;  // the file ends before its data chunk says
      break;
    }
  }
  // Only whole frames count, so a request smaller than one output frame returns 0, the same as at
  // the end.
  return delivered * frameOut;
}

}  // namespace qelvideo
