// Rewrites arbitrary bytes as a Zelk file through ZelkMix: the input is
// written to a scratch file and mixed into another. The last byte chooses
// the descriptors (remove track 0, new sound for track 1, an added track),
// a new rate and a delay. Whatever the input, the mix must not read past
// its packet buffer and must leave no temporary file.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "zelk/zelkmake.h"

namespace {

// Short tones: each new track delivers a little sound and then ends.
uint32_t ReadSound(EncoderJob*, void* user, void* buffer, uint32_t bytes) {
  auto* left = static_cast<uint32_t*>(user);
  const uint32_t n = bytes < *left ? bytes : *left;
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 37);
  *left -= n;
  return n;
}

int Quiet(uint32_t, EncoderJob*, const char*) { return 0; }

const std::string& Scratch() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/zelk_mix_fuzzXXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t control = size > 0 ? data[size - 1] : 0;
  const std::string input = Scratch() + "/in.zlk", output = Scratch() + "/out.zlk";
  FILE* f = std::fopen(input.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);

  uint32_t left[3] = {4000, 4000, 4000};
  SoundTrackDesc tracks[3] = {
      {0, 0, 0, 0, 0, nullptr, nullptr},
      {1, 8000, 16, 1, (control & 2) ? 100u : 30u, &left[1], ReadSound},
      {9, 11025, 8, 2, 50, &left[2], ReadSound},
  };
  const uint32_t first = (control & 1) ? 0 : 1;
  const uint32_t count = 3 - first - ((control & 4) ? 1 : 0);
  // New sound fills the file's whole duration; a header claiming hours
  // (a legal but huge rate) would make one run encode gigabytes of
  // silence, so such inputs are mixed at 25 frames per second.
  uint32_t rateNum = (control & 8) ? 25 : 0, rateDen = 1;
  if (size >= 44) {
    auto word = [&](size_t at) {
      return uint32_t{data[at]} | uint32_t{data[at + 1]} << 8 | uint32_t{data[at + 2]} << 16 | uint32_t{data[at + 3]} << 24;
    };
    const uint64_t frames = word(8), num = word(28), den = word(32);
    if (num == 0 || frames * den > 60 * num) rateNum = 25;
  }
  const int32_t delay = (control & 0x10) ? 3 : (control & 0x20) ? -40 : 0;
  ZelkMix(input.c_str(), (control & 0x40) ? input.c_str() : output.c_str(), 0, rateNum, rateDen, delay, count,
          tracks + first, Quiet);
  if (access((output + ".tmp").c_str(), F_OK) == 0 || access((input + ".tmp").c_str(), F_OK) == 0) __builtin_trap();
  unlink(output.c_str());
  return 0;
}
