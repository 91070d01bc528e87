/*
 * Parses YUV4MPEG2 streams and turns their frames into packed 32-bit pixels. ReadHeader must run
 * before ReadFrame: it reads the text header line, takes size, rate and colour space from its
 * tokens and derives the chroma plane sizes and frameBytes, which ReadFrame then uses to read each
 * FRAME line and its planes into the caller's buffer. Y4mToPixels works apart from the reader,
 * taking a Y4mInfo and one frame's planes and converting them with integer studio-range BT.601
 * arithmetic.
 */
#include "tools/qelvideo/y4m_input.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qelvideo {
namespace {

constexpr size_t kMaxHeaderLine = 4096;
constexpr uint32_t kMaxDimension = 32767;

// Parses a decimal number that fills `text` entirely; false otherwise.
bool ParseNumber(const std::string& text, uint64_t limit, uint32_t* out) {
  // Ten digits cover any 32-bit value and keep v far below 64-bit overflow before the limit test;
  // "4294967296" passes the length check but exceeds 0xFFFFFFFF and is refused.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > limit) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Frame rate as "num:den", such as "30000:1001"; "30" with no colon fails.
bool ParseRatio(const std::string& text, uint32_t* num, uint32_t* den) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return ParseNumber(text.substr(0, colon), 0xFFFFFFFFu, num) &&
         ParseNumber(text.substr(colon + 1), 0xFFFFFFFFu, den);
}

}  // namespace

// True only at a newline, which is not stored. False at the end of input, with atEnd set only when
// nothing was read, or once the line would pass `limit`, leaving the rest of that line unread.
bool Y4mReader::ReadLine(std::string& line, size_t limit, bool* atEnd) {
  line.clear();
  *atEnd = false;
  char c = 0;
  while (true) {
    if (source_.Read(&c, 1) != 1) {
      *atEnd = line.empty();
      return false;
    }
    if (c == '\n') return true;
    if (line.size() >= limit) return false;
    line.push_back(c);
  }
}

bool Y4mReader::ReadHeader(std::string* error) {
  std::string line;
  bool atEnd = false;
  // compare also fails on lines shorter than ten bytes, so a bare "YUV4MPEG2" is refused.
  if (!ReadLine(line, kMaxHeaderLine, &atEnd) || line.compare(0, 10, "YUV4MPEG2 ") != 0) {
    *error = atEnd ? "empty input (expected a YUV4MPEG2 stream)" : "not a YUV4MPEG2 stream";
    return false;
  }
  bool haveRate = false;
  std::string colour = "420";
  size_t at = 10;
  while (at < line.size()) {
    // Tokens are split on single spaces; doubled spaces give empty tokens, skipped below.
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    const std::string token = line.substr(at, end - at);
    at = end + 1;
    if (token.empty()) continue;
    // The value is the token less its one-letter tag: "W640" gives "640".
    const std::string value = token.substr(1);
    switch (token[0]) {
      case 'W':
        if (!ParseNumber(value, kMaxDimension, &info_.width) || info_.width == 0) {
          *error = "bad width '" + value + "' (1 to 32767)";
          return false;
        }
        break;
      case 'H':
        if (!ParseNumber(value, kMaxDimension, &info_.height) || info_.height == 0) {
          *error = "bad height '" + value + "' (1 to 32767)";
          return false;
        }
        break;
      case 'F':
        if (!ParseRatio(value, &info_.rateNum, &info_.rateDen) || info_.rateNum == 0 || info_.rateDen == 0) {
          *error = "bad frame rate '" + value + "'";
          return false;
        }
        haveRate = true;
        break;
      case 'C':
        // Kept as text and checked after the loop, so a later C token overrides an earlier one,
        // and 420 applies when none is given.
        colour = value;
        break;
      default:  // interlacing, aspect ratio and extensions do not matter here
        break;
    }
  }
  if (info_.width == 0 || info_.height == 0) {
    *error = "the stream header gives no frame size";
    return false;
  }
  if (!haveRate) {
    info_.rateNum = 30;  // the usual default when a writer leaves it out
    info_.rateDen = 1;
  }
  if (colour == "420" || colour == "420jpeg" || colour == "420paldv" || colour == "420mpeg2") {
    info_.chroma = Y4mChroma::k420;
    // Rounded up so an odd size keeps a chroma sample for its last column: width 641 gives 321.
    info_.chromaWidth = (info_.width + 1) / 2;
    info_.chromaHeight = (info_.height + 1) / 2;
  } else if (colour == "444") {
    info_.chroma = Y4mChroma::k444;
    info_.chromaWidth = info_.width;
    info_.chromaHeight = info_.height;
  } else if (colour == "mono") {
    // Chroma sizes stay at their zero defaults, so frameBytes below counts the Y plane only.
    info_.chroma = Y4mChroma::kMono;
  } else {
    *error = "unsupported colour space 'C" + colour + "' (accepted: 420, 444, mono, 8 bits)";
    return false;
  }
  // For 640 x 480 4:2:0: 307200 + 2 x 320 x 240 = 460800 bytes.
  info_.frameBytes = static_cast<size_t>(info_.width) * info_.height +
                     2 * static_cast<size_t>(info_.chromaWidth) * info_.chromaHeight;
  return true;
}

Y4mReader::Result Y4mReader::ReadFrame(std::vector<uint8_t>& planes, std::string* error) {
  std::string line;
  bool atEnd = false;
  if (!ReadLine(line, kMaxHeaderLine, &atEnd)) {
    if (atEnd) return Result::kEnd;
    *error = "damaged frame header after frame " + std::to_string(frames_);
    return Result::kError;
  }
  // Accepts "FRAME" alone or followed by a space and parameters, which are ignored; "FRAMES" is
  // refused.
  if (line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' ')) {
    *error = "damaged frame header after frame " + std::to_string(frames_);
    return Result::kError;
  }
  // Grow the buffer as the bytes arrive, so a header claiming a huge frame
  // costs memory only when the data is really there.
  constexpr size_t kStep = size_t{1} << 22;
  size_t have = 0;
  // Only shrinks here; the loop grows the buffer, so after a whole frame planes.size() equals
  // frameBytes.
  if (planes.size() > info_.frameBytes) planes.resize(info_.frameBytes);
  while (have < info_.frameBytes) {
    const size_t want = std::min(kStep, info_.frameBytes - have);
    if (planes.size() < have + want) planes.resize(have + want);
    const size_t got = source_.Read(planes.data() + have, want);
    have += got;
    // A short read means the stream ended mid-frame; the message counts from 1 so it names the
    // frame being read, and planes holds a partial frame.
    if (got != want) {
      *error = "frame " + std::to_string(frames_ + 1) + " is cut short";
      return Result::kError;
    }
  }
  // Counts only complete frames, which the error messages use.
  ++frames_;
  return Result::kFrame;
}

// Built for AVX2 as well (chosen at load time): the per-pixel arithmetic is
// 32-bit, which plain SSE2 cannot multiply in vectors.
__attribute__((target_clones("avx2", "default"))) void Y4mToPixels(const Y4mInfo& info, const uint8_t* planes,
                                                                   const uint8_t* alphaPlanes, uint8_t* pixels) {
  const uint32_t w = info.width, h = info.height;
  const uint8_t* yPlane = planes;
  const uint8_t* cbPlane = planes + static_cast<size_t>(w) * h;
  const uint8_t* crPlane = cbPlane + static_cast<size_t>(info.chromaWidth) * info.chromaHeight;
  const bool sub = info.chroma == Y4mChroma::k420;
  // Studio-range BT.601, the inverse of the library's own conversion. The
  // colour terms of a row (rounding included) are worked out once per
  // colour row and then added to each pixel's luma term.
  std::vector<int32_t> terms(size_t{w} * 3, 128);
  int32_t* blue = terms.data();
  int32_t* green = blue + w;
  int32_t* red = green + w;
  std::vector<uint32_t> rowPixels(w);
  uint32_t* row = rowPixels.data();
  for (uint32_t y = 0; y < h; ++y) {
    // For 4:2:0 the terms are recomputed only on even rows; the odd row below shares the same
    // chroma row and reuses them.
    if (info.chroma != Y4mChroma::kMono && (!sub || y % 2 == 0)) {
      const size_t chromaRow = static_cast<size_t>(sub ? y / 2 : y) * info.chromaWidth;
      for (uint32_t x = 0; x < w; ++x) {
        const size_t at = chromaRow + (sub ? x / 2 : x);
        const int32_t d = static_cast<int32_t>(cbPlane[at]) - 128;
        const int32_t e = static_cast<int32_t>(crPlane[at]) - 128;
        // Fixed point with 8 fraction bits; the +128 in each colour term makes the >> 8 below
        // round to nearest.
        blue[x] = 516 * d + 128;
        green[x] = -100 * d - 208 * e + 128;
        red[x] = 409 * e + 128;
      }
    }
    const uint8_t* luma = yPlane + static_cast<size_t>(y) * w;
    const uint8_t* alpha = alphaPlanes != nullptr ? alphaPlanes + static_cast<size_t>(y) * w : nullptr;
    uint8_t* out = pixels + static_cast<size_t>(y) * w * 4;
    for (uint32_t x = 0; x < w; ++x) {
      // With neutral chroma, luma 235 gives c = 298 x 219 = 65262, and (65262 + 128) >> 8 = 255;
      // luma 16 gives 0.
      const int32_t c = 298 * (static_cast<int32_t>(luma[x]) - 16);
      // Saturated colours overshoot: luma 235 with Cb 240 gives d = 112, blue 57920, and (65262 +
      // 57920) >> 8 = 481, clamped to 255.
      const uint32_t b = static_cast<uint32_t>(std::clamp((c + blue[x]) >> 8, 0, 255));
      const uint32_t g = static_cast<uint32_t>(std::clamp((c + green[x]) >> 8, 0, 255));
      const uint32_t r = static_cast<uint32_t>(std::clamp((c + red[x]) >> 8, 0, 255));
      const uint32_t a = alpha != nullptr ? alpha[x] : 255u;
      row[x] = b | g << 8 | r << 16 | a << 24;  // B, G, R, A in memory order
    }
    // The row is built as 32-bit words and copied out whole, so `pixels` needs no 4-byte
    // alignment.
    std::memcpy(out, row, size_t{w} * 4);
  }
}

}  // namespace qelvideo
