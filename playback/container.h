#pragma once
// The Zelk container: the 44-byte header, the per-track tables, the frame
// index and the packet layout, with the checks stream open makes on them.
// Plain functions over bytes, shared by stream open, the tools and tests.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelk::container {

inline constexpr size_t kHeaderBytes = 44;
inline constexpr uint32_t kMaxIndexCapacity = 1000000;
inline constexpr uint32_t kMaxTracks = 256;
inline constexpr uint32_t kMaxDimension = 32767;

// videoFlags bits.
inline constexpr uint32_t kVideoGrayscale = 0x20000;
inline constexpr uint32_t kVideoAlpha = 0x100000;
inline constexpr int kDisplayShift = 28;
inline constexpr uint32_t kDisplayMask = 0x70000000;

// Sound format bits of a track.
inline constexpr uint32_t kFormatRateMask = 0xFFFF;
inline constexpr uint32_t kFormatSecondVariant = 1u << 28;
inline constexpr uint32_t kFormatStereo = 1u << 29;
inline constexpr uint32_t kFormat16Bit = 1u << 30;
inline constexpr uint32_t kFormatFirstVariant = 1u << 31;

// Frame index entries: bit 0 marks a key frame, the rest is the offset.
inline constexpr uint32_t kKeyFrameBit = 1;
inline constexpr uint32_t EntryOffset(uint32_t entry) { return entry & ~kKeyFrameBit; }

// The open failures, in the order they are checked.
inline constexpr const char kErrorOpening[] = "Error opening file.";
inline constexpr const char kErrorNotZelk[] = "Not a Zelk file.";
inline constexpr const char kErrorNoFrames[] = "The file doesn't contain any compressed frames yet.";
inline constexpr const char kErrorCorruptHeader[] = "The file has a corrupt header.";
inline constexpr const char kErrorReadingHeader[] = "Error reading Zelk header.";
inline constexpr const char kErrorBadFrameSizes[] = "This file has bad frame size data.";
inline constexpr const char kErrorOutOfMemory[] = "Out of memory.";

struct ZelkHeader {
  char signature[4];  // "ZLK" and the revision letter
  uint32_t sizeMinus8;
  uint32_t frameCount;
  uint32_t largestFrame;
  uint32_t indexCapacity;
  uint32_t width;
  uint32_t height;
  uint32_t rateNum;
  uint32_t rateDen;
  uint32_t videoFlags;
  uint32_t trackCount;
};

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Decodes the 44 header bytes (no checks).
ZelkHeader ParseHeader(const uint8_t* bytes);

// Checks a header of which `got` bytes could be read. Returns nullptr when
// it is acceptable, else the open's message for the first rule broken.
const char* CheckHeader(const uint8_t* bytes, size_t got, ZelkHeader* header);

// True for revisions "f", "g" and "h" (older video bit streams), and for
// "f" and "g" (the oldest).
inline bool IsOldRevision(char r) { return r == 'f' || r == 'g' || r == 'h'; }
inline bool IsOldestRevision(char r) { return r == 'f' || r == 'g'; }

// (num + den / 2) / den in integers, at least 1.
uint32_t RoundedRate(uint32_t rateNum, uint32_t rateDen);

// Bytes the three track tables and the index take after the header.
inline uint64_t TablesBytes(uint32_t trackCount, uint32_t indexCapacity) {
  return uint64_t{trackCount} * 12 + (uint64_t{indexCapacity} + 1) * 4;
}

struct IndexSummary {
  uint32_t peakRate = 0;   // largest one-second data rate in bytes
  uint32_t peakStart = 0;  // 0-based frame the peak second starts at
  bool allKeyFrames = false;
};

// Checks that entries[0..frameCount] increase strictly as raw numbers and
// works out the peak one-second rate over windows of `framesPerSecond`
// frames. Returns false for an index that does not increase.
bool ScanIndex(const uint32_t* entries, uint32_t frameCount, uint32_t framesPerSecond, IndexSummary* summary);

// A track carries sound when either transform variant bit is set.
inline bool CarriesSound(uint32_t format) { return (format & (kFormatFirstVariant | kFormatSecondVariant)) != 0; }

}  // namespace zelk::container
