#pragma once
// Compressed clips of the peer codecs, kept as a plain list of packets so a
// decode run can load everything into memory before it starts the clock.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/peers/y4m.h"

namespace zelk::bench {

enum PacketFlags : uint32_t {
  kPacketSetup = 1u << 0,  // codec set-up data, decodes to no frame
  kPacketKey = 1u << 1,
  kPacketFirst = 1u << 2,  // first packet of the stream (Theora's b_o_s)
};

struct EncodedPacket {
  uint32_t flags = 0;
  std::vector<uint8_t> data;
};

struct PacketClip {
  std::string codec;
  ClipFormat format;
  uint32_t frames = 0;
  std::vector<EncodedPacket> packets;

  uint64_t TotalBytes() const {
    uint64_t total = 0;
    for (const EncodedPacket& p : packets) total += p.data.size();
    return total;
  }
};

bool WritePacketFile(const std::string& path, const PacketClip& clip, std::string& error);
// Refuses damaged or truncated files before allocating for their sizes.
bool ReadPacketFile(std::FILE* file, PacketClip& clip, std::string& error);
bool ReadPacketFilePath(const std::string& path, PacketClip& clip, std::string& error);

}  // namespace zelk::bench
