/*
 * Saves and loads an encoded clip as one binary file. The file holds an 8-byte magic and then
 * little-endian 32-bit fields: the codec name's length and bytes, width, height, fps numerator and
 * denominator, frame count and packet count. After these, each packet is its flags, its size and
 * its bytes. The writer builds the header in memory before creating the file. The reader checks
 * each count against a bound, and against the bytes left in the stream, before allocating for it.
 * ReadPacketFilePath opens and closes the file and puts the path in front of any error.
 */
#include "bench/peers/packet_file.h"

#include <cstring>

namespace zelk::bench {
namespace {

// Compared byte for byte by the reader; it has no terminating NUL, so sizeof is 8.
constexpr char kMagic[8] = {'Z', 'B', 'P', 'K', 'T', '0', '0', '1'};
constexpr uint32_t kMaxCodecName = 32;
// Reader limits: at most 4194304 packets of at most 256 MiB each.
constexpr uint32_t kMaxPackets = 1u << 22;
constexpr uint32_t kMaxPacketBytes = 1u << 28;

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool GetU32(std::FILE* file, uint32_t& v) {
  uint8_t b[4];
  if (std::fread(b, 1, 4, file) != 4) return false;
  // The top byte is widened before the shift so that values of 0x80 and above do not shift into
  // the sign bit of int. On a short read v is left unchanged.
  v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return true;
}

}  // namespace

bool WritePacketFile(const std::string& path, const PacketClip& clip, std::string& error) {
  std::vector<uint8_t> head(kMagic, kMagic + sizeof(kMagic));
  PutU32(head, static_cast<uint32_t>(clip.codec.size()));
  head.insert(head.end(), clip.codec.begin(), clip.codec.end());
  for (int v : {clip.format.width, clip.format.height, clip.format.fpsNum, clip.format.fpsDen}) {
    PutU32(head, static_cast<uint32_t>(v));
  }
  PutU32(head, clip.frames);
  PutU32(head, static_cast<uint32_t>(clip.packets.size()));
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = "cannot create " + path;
    return false;
  }
  // Each later write is chained on ok, so nothing more is written after the first failure.
  bool ok = std::fwrite(head.data(), 1, head.size(), file) == head.size();
  for (const EncodedPacket& p : clip.packets) {
    std::vector<uint8_t> prefix;
    PutU32(prefix, p.flags);
    PutU32(prefix, static_cast<uint32_t>(p.data.size()));
    ok = ok && std::fwrite(prefix.data(), 1, prefix.size(), file) == prefix.size();
    // An empty packet (Theora's repeated frame) has no bytes to write.
    ok = ok && (p.data.empty() || std::fwrite(p.data.data(), 1, p.data.size(), file) == p.data.size());
  }
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) error = "cannot write " + path;
  return ok;
}

// Reads from the current position of an open stream and leaves closing to the caller. On failure
// clip may be partly filled.
bool ReadPacketFile(std::FILE* file, PacketClip& clip, std::string& error) {
  char magic[sizeof(kMagic)];
  if (std::fread(magic, 1, sizeof(magic), file) != sizeof(magic) ||
      std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
    error = "not a packet file of zelk_peers";
    return false;
  }
  // Set before any field check so that every early return below carries this message; success
  // clears it.
  error = "packet file is damaged";
  uint32_t nameLength = 0;
  if (!GetU32(file, nameLength) || nameLength > kMaxCodecName) return false;
  clip.codec.assign(nameLength, '\0');
  if (std::fread(clip.codec.data(), 1, nameLength, file) != nameLength) return false;
  // In order: width, height, fps numerator, fps denominator, frame count and packet count.
  uint32_t fields[6];
  for (uint32_t& f : fields) {
    if (!GetU32(file, f)) return false;
  }
  const uint32_t side = static_cast<uint32_t>(kMaxPictureSide);
  if (fields[0] == 0 || fields[0] > side || fields[1] == 0 || fields[1] > side ||
      fields[2] == 0 || fields[2] > (1u << 30) || fields[3] == 0 || fields[3] > (1u << 30) ||
      fields[5] > kMaxPackets) {
    return false;
  }
  clip.format = {static_cast<int>(fields[0]), static_cast<int>(fields[1]),
                 static_cast<int>(fields[2]), static_cast<int>(fields[3])};
  clip.frames = fields[4];
  clip.packets.clear();
  // Each packet needs at least its 8-byte prefix: a count the file cannot
  // hold is refused before reserving for it.
  if (!StreamHasBytes(file, static_cast<size_t>(fields[5]) * 8)) return false;
  clip.packets.reserve(fields[5]);
  for (uint32_t i = 0; i < fields[5]; ++i) {
    EncodedPacket p;
    uint32_t size = 0;
    // Each packet's size is bounded, then checked against the bytes left in the stream before the
    // buffer grows.
    if (!GetU32(file, p.flags) || !GetU32(file, size) || size > kMaxPacketBytes ||
        !StreamHasBytes(file, size)) {
      return false;
    }
    p.data.resize(size);
    // An empty packet skips the read.
    if (size > 0 && std::fread(p.data.data(), 1, size, file) != size) return false;
    clip.packets.push_back(std::move(p));
  }
  error.clear();
  return true;
}

bool ReadPacketFilePath(const std::string& path, PacketClip& clip, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot open " + path;
    return false;
  }
  const bool ok = ReadPacketFile(file, clip, error);
  std::fclose(file);
  // The file is closed whatever the result, and the path is prefixed to both kinds of reader
  // error.
  if (!ok) error = path + ": " + error;
  return ok;
}

}  // namespace zelk::bench
