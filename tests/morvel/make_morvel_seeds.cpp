// Writes small Morvel files of every kind for the fuzz target's seed corpus
// (fuzz/corpus/morvel/): usage: make_morvel_seeds FOLDER. Each file gets one
// more byte, the fuzz target's choice of how to drive the reader.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "morvel/morvel_test_util.h"
#include "qelutil/sound_packets/csfile_source.h"

using namespace zelk::morvel::test;

namespace {

// Packs a 400-byte sine per frame into one sound packet per frame at the given level, with each
// packet captured separately.
std::vector<std::vector<uint8_t>> Chunks(uint32_t rate, uint32_t bits, uint32_t channels, uint32_t level,
                                         uint32_t frames) {
  std::vector<uint8_t> pcm(frames * 400);
  // 8-bit values between 68 and 188.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(128 + 60 * std::sin(i * 0.07));
  CSFile* cs = zelk::csfile::OpenPacketWriter(zelk::csfile::MemorySoundSource(pcm, rate, bits, channels), level, 0,
                                              0, 0, 0, 0);
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t f = 0; f < frames; ++f) {
    out.push_back(Capture([&](QelFile* q) {
      CSFileSetOutput(cs, q);
      CSFilePut(cs, 400);
    }));
  }
  CSFileClose(cs);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_morvel_seeds FOLDER\n");
    return 2;
  }
  const std::string dir = argv[1];
  int n = 0;
  // The appended byte tells the fuzz target how to drive the reader. Seeds are numbered in the
  // order written.
  auto save = [&](const WrittenFile& w, uint8_t how) {
    std::vector<uint8_t> b = w.bytes;
    b.push_back(how);
    std::ofstream(dir + "/seed_" + std::to_string(n++), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  // Two revisions times four variants give eight seeds.
  for (uint32_t revision : {2u, 4u}) {
    for (uint32_t variant = 0; variant < 4; ++variant) {
      WriterOptions o;
      o.revision = revision;
      // Variant 3 uses an 18×10 picture instead of 32×16.
      o.width = variant == 3 ? 18 : 32;
      o.height = variant == 3 ? 10 : 16;
      o.ringFrame = variant & 1;
      o.overlongLastRun = variant == 2;
      o.headerLineFlags = variant == 1 ? 2 : variant == 2 ? 4 : 0;
      const uint32_t frames = 3;
      if (variant == 0) {
        o.tracks[0].format = 0x40000000u | 11025;
        // A hand-made 12-byte chunk whose first word is 12, matching the size word the packet
        // writer puts first.
        for (uint32_t f = 0; f < frames; ++f) o.tracks[0].chunks.push_back({12, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
        o.tracks[1].format = 0xC0000000u | 11025;
        o.tracks[1].chunks = Chunks(11025, 8, 1, 0, frames);
        o.tracks[2].format = 0xF0000000u | 22050;
        // Variant 0 carries three sound tracks, from 8-bit mono at level 0 to 16-bit stereo at
        // level 45. Variant 1 carries one 16-bit mono track at level 204.
        o.tracks[2].chunks = Chunks(22050, 16, 2, 45, frames);
      }
      if (variant == 1) {
        o.tracks[3].format = 0x84000000u | 0x20000000u | 22050;
        o.tracks[3].chunks = Chunks(22050, 16, 1, 204, frames);
      }
      // Each seed's frames come from its own seed value, revision × 10 + variant. The mode byte
      // works out as 0x00, 0x35, 0x2A and 0x3F for variants 0 to 3.
      save(WriteMorvel(o, RandomFrames(revision * 10 + variant, o.width, o.height, frames)),
           static_cast<uint8_t>(variant * 0x15 | (variant & 1) << 5));
    }
  }
  return 0;
}
