#pragma once
// FLIC file layout shared by the reader and the writer, and the frame
// decoder on memory (used by the reader and fed directly by the fuzz target).
//
// A file is a 128-byte header followed by frames; a frame is a 16-byte
// header (u32 size, u16 type 0xF1FA, u16 chunk count, 8 reserved bytes)
// followed by chunks (u32 size including its 6-byte header, u16 type, data).
// Everything is little-endian.

#include <cstddef>
#include <cstdint>

namespace zelk::flic {

inline constexpr uint32_t kHeaderBytes = 128;
inline constexpr uint32_t kFrameHeaderBytes = 16;
inline constexpr uint32_t kChunkHeaderBytes = 6;
inline constexpr uint16_t kMagicFli = 0xAF11;
inline constexpr uint16_t kMagicFlc = 0xAF12;
inline constexpr uint16_t kFrameType = 0xF1FA;
inline constexpr uint32_t kMaxSide = 8192;

// Header field offsets.
inline constexpr uint32_t kOffFileSize = 0;
inline constexpr uint32_t kOffMagic = 4;
inline constexpr uint32_t kOffFrames = 6;
inline constexpr uint32_t kOffWidth = 8;
inline constexpr uint32_t kOffHeight = 10;
inline constexpr uint32_t kOffDepth = 12;
inline constexpr uint32_t kOffFlags = 14;
inline constexpr uint32_t kOffSpeed = 16;
inline constexpr uint32_t kOffFrameTime = 26;  // our own: exact frame time, or 0
inline constexpr uint32_t kOffAspectX = 38;
inline constexpr uint32_t kOffAspectY = 40;
inline constexpr uint32_t kOffFirstFrame = 80;
inline constexpr uint32_t kOffSecondFrame = 84;

// Chunk types.
inline constexpr uint16_t kChunkColor256 = 4;
inline constexpr uint16_t kChunkWordDelta = 7;
inline constexpr uint16_t kChunkColor64 = 11;
inline constexpr uint16_t kChunkByteDelta = 12;
inline constexpr uint16_t kChunkBlack = 13;
inline constexpr uint16_t kChunkByteRun = 15;
inline constexpr uint16_t kChunkCopy = 16;

inline uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void Write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Write32(uint8_t* p, uint32_t v) {
  Write16(p, static_cast<uint16_t>(v));
  Write16(p + 2, static_cast<uint16_t>(v >> 16));
}

// The image a frame is decoded into: width x height visible pixels in rows
// of pitch bytes, with at least height rows.
struct FrameTarget {
  uint8_t* image;
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
};

// Applies the chunk_count chunks held in data (a frame's bytes after its
// 16-byte header) to target and palette (768 bytes). Chunks are walked by
// their sizes and every read stays inside data, every write inside the
// visible image; a chunk that lies about its size ends the walk. Returns
// true when a palette chunk was applied.
bool DecodeFrameChunks(const uint8_t* data, size_t size, uint32_t chunk_count, const FrameTarget& target,
                       uint8_t* palette);

}  // namespace zelk::flic
