#pragma once
// Chunk encoders of the FLC writer. Each appends a chunk's data (without
// its 6-byte chunk header) to out; images are width x height bytes in rows
// of width. The delta encoders give up (returning false, out unspecified)
// once their output reaches limit bytes, so the caller can fall back to a
// key frame.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::flic {

// Palette packets (type 4) for the entries of palette that differ from
// previous; previous == nullptr writes all 256 entries as one packet.
// Appends nothing when no entry changed.
void EncodePalette(const uint8_t* previous, const uint8_t* palette, std::vector<uint8_t>& out);

// Byte-run key frame (type 15).
bool EncodeByteRun(const uint8_t* image, uint32_t width, uint32_t height, size_t limit, std::vector<uint8_t>& out);

// Byte-oriented delta (type 12) from previous to image; at most 64000 bytes.
bool EncodeByteDelta(const uint8_t* previous, const uint8_t* image, uint32_t width, uint32_t height, size_t limit,
                     std::vector<uint8_t>& out);

// Word-oriented delta (type 7) from previous to image; width must be even.
bool EncodeWordDelta(const uint8_t* previous, const uint8_t* image, uint32_t width, uint32_t height, size_t limit,
                     std::vector<uint8_t>& out);

}  // namespace zelk::flic
