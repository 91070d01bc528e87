#pragma once
// Builds Zelk container images for tests: header, track tables, frame index
// and packets with whatever payloads a test wants. The result is consistent
// (sizes, largest frame, index) unless a test patches it afterwards with
// Put32 at the field offsets below.
//
//   ZelkFileBuilder b;
//   b.width = 64; b.height = 48;
//   b.AddTrack({.bufferSize = 4096, .format = 44100 | kFirstVariant, .id = 0});
//   b.AddFrame(true, {0x11, 0x22}, {SoundBlock(1024, {1, 2, 3})});
//   std::vector<uint8_t> bytes = b.Build();

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelk::test {

// Header field offsets.
inline constexpr size_t kSizeMinus8At = 4;
inline constexpr size_t kFrameCountAt = 8;
inline constexpr size_t kLargestFrameAt = 12;
inline constexpr size_t kIndexCapacityAt = 16;
inline constexpr size_t kWidthAt = 20;
inline constexpr size_t kHeightAt = 24;
inline constexpr size_t kRateNumAt = 28;
inline constexpr size_t kRateDenAt = 32;
inline constexpr size_t kVideoFlagsAt = 36;
inline constexpr size_t kTrackCountAt = 40;
inline constexpr size_t kHeaderSize = 44;

// Sound format bits.
inline constexpr uint32_t kSecondVariant = 1u << 28;
inline constexpr uint32_t kStereo = 1u << 29;
inline constexpr uint32_t kSixteenBit = 1u << 30;
inline constexpr uint32_t kFirstVariant = 1u << 31;

inline void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{bytes[at + i]} << (8 * i);
  return v;
}

// One track's block in a packet: the 32-bit decoded byte count followed by
// the audio payload (S = 4 + payload size).
inline std::vector<uint8_t> SoundBlock(uint32_t decodedBytes, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> block(4 + payload.size());
  Put32(block, 0, decodedBytes);
  std::copy(payload.begin(), payload.end(), block.begin() + 4);
  return block;
}

struct TrackSpec {
  uint32_t bufferSize = 0;
  uint32_t format = 0;
  uint32_t id = 0;
};

struct FrameSpec {
  bool key = true;
  std::vector<uint8_t> video;
  // One entry per track; an empty entry writes S = 0. Missing trailing
  // entries are empty too.
  std::vector<std::vector<uint8_t>> sound;
};

class ZelkFileBuilder {
 public:
  char revision = 'i';
  uint32_t width = 64;
  uint32_t height = 48;
  uint32_t rateNum = 30;
  uint32_t rateDen = 1;
  uint32_t videoFlags = 0;
  uint32_t indexCapacity = 0;  // 0: exactly the frame count
  // Zero bytes after the last packet, counted in the file size (room a
  // test can use to make a file large without more frames).
  uint32_t trailingBytes = 0;
  std::vector<TrackSpec> tracks;
  std::vector<FrameSpec> frames;

  ZelkFileBuilder& AddTrack(const TrackSpec& track) {
    tracks.push_back(track);
    return *this;
  }
  ZelkFileBuilder& AddFrame(bool key, std::vector<uint8_t> video, std::vector<std::vector<uint8_t>> sound = {}) {
    frames.push_back(FrameSpec{key, std::move(video), std::move(sound)});
    return *this;
  }
  // `count` frames whose video part is `bytes` bytes of a pattern that
  // tells frames apart (byte k of frame f is (f * 31 + k) & 0xFF); every
  // `keyEvery`-th frame is a key frame (1 = all).
  ZelkFileBuilder& AddPatternFrames(uint32_t count, uint32_t bytes, uint32_t keyEvery = 1) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t f = static_cast<uint32_t>(frames.size());
      std::vector<uint8_t> video(bytes);
      for (uint32_t k = 0; k < bytes; ++k) video[k] = static_cast<uint8_t>(f * 31 + k);
      AddFrame(keyEvery != 0 && f % keyEvery == 0, std::move(video));
    }
    return *this;
  }

  // The packet bytes of frame `i` (sound blocks in track order, then the
  // video part, padded to an even size so the next packet starts even).
  std::vector<uint8_t> Packet(size_t i) const {
    std::vector<uint8_t> packet;
    const FrameSpec& f = frames[i];
    for (size_t t = 0; t < tracks.size(); ++t) {
      const std::vector<uint8_t> empty;
      const std::vector<uint8_t>& block = t < f.sound.size() ? f.sound[t] : empty;
      Put32(packet, packet.size(), static_cast<uint32_t>(block.size()));
      packet.insert(packet.end(), block.begin(), block.end());
    }
    packet.insert(packet.end(), f.video.begin(), f.video.end());
    if (packet.size() % 2 != 0) packet.push_back(0);
    return packet;
  }

  // Offset of the first packet.
  size_t DataOffset() const {
    const size_t capacity = indexCapacity != 0 ? indexCapacity : frames.size();
    return kHeaderSize + tracks.size() * 12 + (capacity + 1) * 4;
  }

  std::vector<uint8_t> Build() const {
    const uint32_t capacity = indexCapacity != 0 ? indexCapacity : static_cast<uint32_t>(frames.size());
    std::vector<uint8_t> out(DataOffset(), 0);
    out[0] = 'Z';
    out[1] = 'L';
    out[2] = 'K';
    out[3] = static_cast<uint8_t>(revision);
    Put32(out, kFrameCountAt, static_cast<uint32_t>(frames.size()));
    Put32(out, kIndexCapacityAt, capacity);
    Put32(out, kWidthAt, width);
    Put32(out, kHeightAt, height);
    Put32(out, kRateNumAt, rateNum);
    Put32(out, kRateDenAt, rateDen);
    Put32(out, kVideoFlagsAt, videoFlags);
    Put32(out, kTrackCountAt, static_cast<uint32_t>(tracks.size()));
    const size_t t = tracks.size();
    for (size_t i = 0; i < t; ++i) {
      Put32(out, kHeaderSize + 4 * i, tracks[i].bufferSize);
      Put32(out, kHeaderSize + 4 * (t + i), tracks[i].format);
      Put32(out, kHeaderSize + 4 * (2 * t + i), tracks[i].id);
    }
    const size_t indexAt = kHeaderSize + 12 * t;
    uint32_t largest = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      const std::vector<uint8_t> packet = Packet(i);
      const uint32_t offset = static_cast<uint32_t>(out.size());
      Put32(out, indexAt + 4 * i, offset | (frames[i].key ? 1u : 0u));
      out.insert(out.end(), packet.begin(), packet.end());
      if (packet.size() > largest) largest = static_cast<uint32_t>(packet.size());
    }
    Put32(out, indexAt + 4 * frames.size(), static_cast<uint32_t>(out.size()));
    out.resize(out.size() + trailingBytes, 0);
    Put32(out, kLargestFrameAt, largest);
    Put32(out, kSizeMinus8At, static_cast<uint32_t>(out.size() - 8));
    return out;
  }

  // Offset of index entry `i` in a built image.
  size_t IndexEntryAt(size_t i) const { return kHeaderSize + 12 * tracks.size() + 4 * i; }
};

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// A file in the temporary folder holding `bytes`, removed again when the
// object goes.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zelk-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
      path_ = name.data();
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fd);
    }
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }

 private:
  std::string path_;
};

}  // namespace zelk::test
