#pragma once
// Shared pieces of the job tests: a scratch directory, frame pixels, reading
// a written file back, and a stand-in plane coder so the job's lifecycle
// can be tested without the block analysis.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encoder/job/enc_job.h"

namespace zelk::enc::testing {

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/zelkjobXXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchDir() {
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path_ + "/" + name;
        if (unlink(full.c_str()) != 0) rmdir(full.c_str());
      }
      closedir(d);
    }
    rmdir(path_.c_str());
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | (uint32_t{bytes[offset + 1]} << 8) | (uint32_t{bytes[offset + 2]} << 16) |
         (uint32_t{bytes[offset + 3]} << 24);
}

// A frame of `width` x `height` BGRA pixels with a pattern that moves with
// `frame`.
inline std::vector<uint8_t> PatternFrame(uint32_t width, uint32_t height, uint32_t frame) {
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 3 + frame * 2);
      p[1] = static_cast<uint8_t>(y * 5 + x);
      p[2] = static_cast<uint8_t>((x + y + frame) * 7);
      p[3] = static_cast<uint8_t>(x ^ y);
    }
  }
  return px;
}

// A small scene: smooth background, a textured band and a bright square
// that moves a few pixels per frame; alpha is a soft diagonal ramp.
inline std::vector<uint8_t> SceneFrame(uint32_t width, uint32_t height, uint32_t frame) {
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
  uint32_t noise = 12345 + frame * 0;  // the texture stays put; only the square moves
  const uint32_t sx = (frame * 3) % (width > 12 ? width - 12 : 1), sy = (frame * 2) % (height > 12 ? height - 12 : 1);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      noise = noise * 1103515245u + 12345u;
      uint8_t* p = &px[(static_cast<size_t>(y) * width + x) * 4];
      uint32_t r = 40 + x * 150 / width, g = 60 + y * 120 / height, b = 90;
      if (y > height / 3 && y < height / 2) {
        const uint32_t t = (noise >> 16) & 63;
        r += t;
        g += t / 2;
      }
      if (x >= sx && x < sx + 12 && y >= sy && y < sy + 12) r = g = b = 250;
      p[0] = static_cast<uint8_t>(b);
      p[1] = static_cast<uint8_t>(g);
      p[2] = static_cast<uint8_t>(r);
      p[3] = static_cast<uint8_t>((x + y) * 255 / (width + height));
    }
  }
  return px;
}

// Stand-in coder: each coded plane becomes a few bytes naming the frame.
inline uint32_t g_coded_frames = 0;
inline bool FakeCoder(JobState& job, uint32_t slot, uint32_t /*budget*/) {
  ++g_coded_frames;
  for (int p = 0; p < kJobPlaneCount; ++p) {
    if (!job.PlaneCoded(p)) continue;
    for (int i = 0; i < 8; ++i) job.planeOutput[p][i] = static_cast<uint8_t>(slot + i);
    job.planeBytes[p] = 8;
  }
  return true;
}

}  // namespace zelk::enc::testing
