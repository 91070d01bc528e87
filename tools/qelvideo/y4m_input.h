#pragma once
// Reader of YUV4MPEG2 streams (8-bit 4:2:0, 4:4:4 and mono) and their
// conversion into the 32-bit B, G, R, A pixels the encoder library takes.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qelvideo/byte_source.h"

namespace qelvideo {

enum class Y4mChroma { k420, k444, kMono };

struct Y4mInfo {
  uint32_t width = 0, height = 0;
  uint32_t rateNum = 0, rateDen = 0;
  Y4mChroma chroma = Y4mChroma::k420;
  uint32_t chromaWidth = 0, chromaHeight = 0;  // 0 for mono
  size_t frameBytes = 0;                       // Y plane plus both colour planes
};

class Y4mReader {
 public:
  enum class Result { kFrame, kEnd, kError };

  explicit Y4mReader(ByteSource& source) : source_(source) {}
  // Parses the stream header; false with a message on anything unusable.
  bool ReadHeader(std::string* error);
  const Y4mInfo& info() const { return info_; }
  // Reads the next frame's planes (info().frameBytes bytes: Y, then Cb, then
  // Cr). kEnd at a clean end of the stream; kError for a damaged frame.
  Result ReadFrame(std::vector<uint8_t>& planes, std::string* error);
  uint32_t framesRead() const { return frames_; }

 private:
  bool ReadLine(std::string& line, size_t limit, bool* atEnd);
  ByteSource& source_;
  Y4mInfo info_;
  uint32_t frames_ = 0;
};

// Converts one frame's planes to width x height pixels of 32 bits (B, G, R,
// A bytes, rows 4 x width bytes apart). When `alpha` is given, its Y plane
// (same size) becomes the A bytes; otherwise A is 255.
// Uses the AVX2 build of the conversion where the processor has it.
void Y4mToPixels(const Y4mInfo& info, const uint8_t* planes, const uint8_t* alphaPlanes, uint8_t* pixels);
// The plain build, the same results.
void Y4mToPixelsPlain(const Y4mInfo& info, const uint8_t* planes, const uint8_t* alphaPlanes, uint8_t* pixels);

}  // namespace qelvideo
