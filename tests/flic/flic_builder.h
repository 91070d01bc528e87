/*
 * Builds FLIC file images in memory from a FlicRecipe so that tests can hand the reader files
 * whose sizes and counts are correct or deliberately false. BuildFlic writes a 128-byte header,
 * then each Frame as a 16-byte frame header followed by its Chunks. Each chunk is a 6-byte header
 * plus its raw data. Every size and count field comes either from the data or from an override.
 * Put16 and Put32 append little-endian values, and Set32 patches one in place.
 */
#pragma once
// Hand-made FLIC files for the reader's tests: a header and frames of raw
// chunks, with every size field settable so that it can lie.

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::flic_test {

struct Chunk {
  uint16_t type;
  std::vector<uint8_t> data;
  int64_t size_override = -1;  // written instead of the true size when >= 0
};

struct Frame {
  std::vector<Chunk> chunks;
  // Overrides for the frame record's byte size and chunk count. At -1 the true value is written,
  // so a size of 5 claims less than the 16-byte frame header.
  int64_t size_override = -1;
  int64_t count_override = -1;
};

struct FlicRecipe {
  uint16_t magic = 0xAF12;
  uint16_t width = 8;
  uint16_t height = 4;
  uint16_t depth = 8;
  uint32_t speed = 40;
  int32_t frame_time = 0;  // the private field at 26
  // When >= 0, this is written as the header's frame count instead of frames.size(), truncated to
  // 16 bits. Only the frames in `frames` are ever written.
  int64_t frames_override = -1;
  std::vector<Frame> frames;
};

inline void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
// Overwrites four bytes in place, so at + 4 must not exceed b.size(). Every call here targets the
// fixed 128-byte header.
inline void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<uint8_t> BuildFlic(const FlicRecipe& recipe) {
  std::vector<uint8_t> b(128, 0);
  b[4] = static_cast<uint8_t>(recipe.magic);
  b[5] = static_cast<uint8_t>(recipe.magic >> 8);
  const uint16_t frames = static_cast<uint16_t>(recipe.frames_override >= 0 ? recipe.frames_override : recipe.frames.size());
  b[6] = static_cast<uint8_t>(frames);
  b[7] = static_cast<uint8_t>(frames >> 8);
  b[8] = static_cast<uint8_t>(recipe.width);
  b[9] = static_cast<uint8_t>(recipe.width >> 8);
  b[10] = static_cast<uint8_t>(recipe.height);
  b[11] = static_cast<uint8_t>(recipe.height >> 8);
  b[12] = static_cast<uint8_t>(recipe.depth);
  Set32(b, 16, recipe.speed);
  Set32(b, 26, static_cast<uint32_t>(recipe.frame_time));
  // The field at 80 always points at 128, where the first frame record begins, even when the
  // recipe has no frames.
  Set32(b, 80, 128);
  for (const Frame& f : recipe.frames) {
    std::vector<uint8_t> body;
    for (const Chunk& c : f.chunks) {
      // A chunk's default size counts its 6-byte header: 32 data bytes give 38.
      Put32(body, static_cast<uint32_t>(c.size_override >= 0 ? c.size_override : c.data.size() + 6));
      Put16(body, c.type);
      body.insert(body.end(), c.data.begin(), c.data.end());
    }
    // The default frame size is the chunk bytes plus the 16-byte frame header. That header is the
    // size, the 0xF1FA type word, the chunk count and eight zero bytes.
    Put32(b, static_cast<uint32_t>(f.size_override >= 0 ? f.size_override : body.size() + 16));
    Put16(b, 0xF1FA);
    Put16(b, static_cast<uint16_t>(f.count_override >= 0 ? f.count_override : f.chunks.size()));
    for (int i = 0; i < 8; ++i) b.push_back(0);
    b.insert(b.end(), body.begin(), body.end());
  }
  // The total size is patched in last, once every frame is appended. A test that truncates the
  // result afterwards leaves this field stating the uncut size.
  Set32(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}

}  // namespace zelk::flic_test
