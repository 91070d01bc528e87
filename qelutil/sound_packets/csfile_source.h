#pragma once
// The sound source a CSFile packs: a table of operations over PCM already in
// the output format (unsigned 8-bit or signed 16-bit little-endian, left
// before right). CSFileOpen reads a sound input (csfile_open.cpp); tests
// hand sources in directly.

#include <cstdint>
#include <vector>

#include "zelk/qelutil_morvel.h"

namespace zelk::csfile {

struct SoundSourceOps {
  const char* name;
  // Up to `bytes` bytes of PCM; fewer at the end of the source.
  uint32_t (*read)(void* context, uint8_t* destination, uint32_t bytes);
  // Starts the source again from its beginning; false when it cannot.
  bool (*restart)(void* context);
  void (*close)(void* context);
};

struct SoundSource {
  const SoundSourceOps* ops = nullptr;
  void* context = nullptr;
  uint64_t lengthBytes = 0;  // the whole source in the output format
  uint32_t rate = 0;
  uint32_t bits = 0;  // 8 or 16
  uint32_t channels = 0;  // 1 or 2
};

// A CSFile over a source that is already open; the CSFile closes it. raw
// != 0 makes the packets plain PCM.
CSFile* OpenPacketWriter(const SoundSource& source, uint32_t level, uint32_t loop_source, uint32_t repeat,
                         uint32_t silence_ms, uint32_t duration_ms, uint32_t raw);

// A source over PCM bytes in memory (the vector is copied).
SoundSource MemorySoundSource(std::vector<uint8_t> pcm, uint32_t rate, uint32_t bits, uint32_t channels);

// The delta quantisation of a quality 0..99.
struct DeltaQuantiser {
  uint32_t mask;
  uint32_t threshold;
};
DeltaQuantiser QuantiserFor(uint32_t quality, uint32_t bits);

// Statistics of the packets written so far.
struct PacketStatistics {
  uint32_t lastUnpacked, lastPacket;
  uint64_t unpackedTotal, packedTotal;
  bool transform;
};
PacketStatistics GetPacketStatistics(const CSFile* file);

}  // namespace zelk::csfile
