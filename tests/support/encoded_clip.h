#pragma once
// Encodes a small clip through the encoder library's public calls, for
// tests that need real Zelk files: a moving scene (with alpha when asked),
// a key frame every keyInterval frames and, optionally, one 16-bit tone
// track. The file lives in /tmp and is removed with the object.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zelk/zelkmake.h"

namespace zelk::test {

struct ClipOptions {
  uint32_t width = 96;
  uint32_t height = 64;
  uint32_t frames = 12;
  uint32_t keyInterval = 0;  // 0: only the first frame is a key frame
  uint32_t rateNum = 30, rateDen = 1;
  uint32_t mode = 0;           // display option + 100 grayscale + 1000 alpha
  uint32_t soundRate = 0;      // 0: no sound track
  uint32_t soundTracks = 1;    // tracks with identifiers 0, 1, ... and a tone of its own each
  uint32_t soundChannels = 2;
  uint32_t soundBits = 16;
  uint32_t kbps = 1500;
};

class EncodedClip {
 public:
  explicit EncodedClip(const ClipOptions& options) : options_(options) {
    char pattern[] = "/tmp/zelkclipXXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    path_ = std::string(pattern) + ".zlk";
    unlink(pattern);
    Encode();
  }
  ~EncodedClip() { unlink(path_.c_str()); }
  EncodedClip(const EncodedClip&) = delete;
  EncodedClip& operator=(const EncodedClip&) = delete;

  const std::string& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }
  bool ok() const { return ok_; }

  // The BGRA pixels of frame `f` (0-based).
  static std::vector<uint8_t> Pixels(uint32_t width, uint32_t height, uint32_t f) {
    std::vector<uint8_t> px(size_t{width} * height * 4);
    const uint32_t sx = (f * 5) % (width > 16 ? width - 16 : 1), sy = (f * 3) % (height > 16 ? height - 16 : 1);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t* p = &px[(size_t{y} * width + x) * 4];
        uint32_t r = 30 + x * 180 / width, g = 50 + y * 150 / height, b = 120 + ((x / 8 + y / 8) & 1) * 40;
        if (x >= sx && x < sx + 16 && y >= sy && y < sy + 16) r = g = b = 240;
        p[0] = static_cast<uint8_t>(b);
        p[1] = static_cast<uint8_t>(g);
        p[2] = static_cast<uint8_t>(r);
        p[3] = static_cast<uint8_t>((x * 2 + y + f * 4) & 255);
      }
    }
    return px;
  }

  // The sound of track t: a 16-bit sine of amplitude 9000 whose phase
  // advances by 0.05 * (t + 1) per sample value.
  struct Tone {
    uint32_t phase = 0;
    double step = 0.05;
  };
  static uint32_t ReadTone(EncoderJob*, void* user, void* buffer, uint32_t bytes) {
    auto* tone = static_cast<Tone*>(user);
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i + 1 < bytes; i += 2, ++tone->phase) {
      const auto v = static_cast<int16_t>(9000 * std::sin(tone->phase * tone->step));
      out[i] = static_cast<uint8_t>(v);
      out[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
    }
    return bytes & ~1u;
  }

 private:
  void Encode() {
    const uint32_t trackCount = options_.soundRate != 0 ? options_.soundTracks : 0;
    std::vector<Tone> tones(trackCount);
    std::vector<SoundTrackDesc> tracks(trackCount);
    for (uint32_t t = 0; t < trackCount; ++t) {
      tones[t].step = 0.05 * (t + 1);
      tracks[t].trackId = t;
      tracks[t].sampleRate = options_.soundRate;
      tracks[t].bitsPerSample = options_.soundBits;
      tracks[t].channels = options_.soundChannels;
      tracks[t].compression = 60;
      tracks[t].userData = &tones[t];
      tracks[t].readSound = ReadTone;
    }
    EncoderJob* job = ZelkMake(path_.c_str(), static_cast<int32_t>(options_.width * 4), options_.width, options_.height,
                               options_.frames, options_.keyInterval, options_.mode, options_.rateNum, options_.rateDen, trackCount,
                               tracks.data(), 4, nullptr);
    if (job == nullptr) return;
    const uint32_t target = static_cast<uint32_t>(uint64_t{options_.kbps} * 1000 / 8 * options_.rateDen / options_.rateNum);
    for (uint32_t f = 0; f < options_.frames; ++f) {
      const std::vector<uint8_t> px = Pixels(options_.width, options_.height, f);
      ZelkMakePutVideo(job, target, target * 4, f == 0 ? 1 : 0, px.data());
    }
    ok_ = ZelkMakeClose(job, 0) > 0;
  }

  ClipOptions options_;
  std::string path_;
  bool ok_ = false;
};

}  // namespace zelk::test
