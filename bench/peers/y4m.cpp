/*
 * Parses and writes 8-bit 4:2:0 YUV4MPEG2 clips. Y4mReader::Open reads the stream header with
 * ReadLine and parses it into format_ with ParseY4mHeader. Each ReadFrame call then expects a
 * FRAME line followed by FrameBytes() raw bytes, and it reuses the caller's Frame420 buffer when
 * the size matches. Y4mWriter writes the header on Open and then writes each plane row by row
 * through its stride, so padded views come out packed. Neither class closes its stream; when
 * OpenY4m succeeds, the caller owns the stream it returns.
 */
#include "bench/peers/y4m.h"

#include <charconv>

namespace zelk::bench {
namespace {

constexpr std::string_view kMagic = "YUV4MPEG2";
// A header line longer than this is damage, not a clip.
constexpr size_t kMaxLineLength = 1024;

// The text must be consumed whole; an empty string, trailing characters, zero, negative values and
// values above limit all fail.
bool ParsePositive(std::string_view text, int limit, int& value) {
  int parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size() || parsed <= 0 || parsed > limit) {
    return false;
  }
  value = parsed;
  return true;
}

bool ParseRatio(std::string_view text, int& num, int& den) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // Each term of the frame rate may be up to 2^30, so a rate such as F30000:1001 parses.
  constexpr int kLimit = 1 << 30;
  return ParsePositive(text.substr(0, colon), kLimit, num) &&
         ParsePositive(text.substr(colon + 1), kLimit, den);
}

}  // namespace

bool StreamHasBytes(std::FILE* file, size_t bytes) {
  const long here = std::ftell(file);
  // If ftell or the seek fails, the stream is treated as unseekable and the check passes; the
  // later fread then catches short data.
  if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return true;  // a pipe: just read
  const long end = std::ftell(file);
  // The position is restored so the caller's next read starts where it left off.
  std::fseek(file, here, SEEK_SET);
  return end >= here && static_cast<size_t>(end - here) >= bytes;
}

FrameView Frame420::View() const {
  FrameView view;
  for (int p = 0; p < 3; ++p) {
    // The planes are packed, so each stride equals its width.
    view.plane[p] = {Plane(p), PlaneWidth(p), PlaneWidth(p), PlaneHeight(p)};
  }
  return view;
}

bool ParseY4mHeader(std::string_view line, ClipFormat& format, std::string& error) {
  // The magic must be followed by a space or the end of the line, so "YUV4MPEG2X" is refused.
  if (line.substr(0, kMagic.size()) != kMagic ||
      (line.size() > kMagic.size() && line[kMagic.size()] != ' ')) {
    error = "not a YUV4MPEG2 clip";
    return false;
  }
  ClipFormat parsed;
  bool haveWidth = false;
  bool haveHeight = false;
  size_t pos = kMagic.size();
  while (pos < line.size()) {
    if (line[pos] == ' ') {
      ++pos;
      continue;
    }
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view token = line.substr(pos, end - pos);
    // The token cannot be empty because spaces were skipped above, so token[0] is valid; value is
    // the text after the one-letter tag.
    const std::string_view value = token.substr(1);
    pos = end;
    switch (token[0]) {
      case 'W':
        if (!ParsePositive(value, kMaxPictureSide, parsed.width)) {
          error = "bad or too large width in clip header";
          return false;
        }
        haveWidth = true;
        break;
      case 'H':
        if (!ParsePositive(value, kMaxPictureSide, parsed.height)) {
          error = "bad or too large height in clip header";
          return false;
        }
        haveHeight = true;
        break;
      case 'F':
        if (!ParseRatio(value, parsed.fpsNum, parsed.fpsDen)) {
          error = "bad frame rate in clip header";
          return false;
        }
        break;
      case 'C':
        // Any other chroma tag, such as a 4:4:4 or high-bit-depth one, is refused because
        // FrameBytes assumes 8-bit 4:2:0.
        if (value != "420jpeg" && value != "420paldv" && value != "420mpeg2" && value != "420") {
          error = "only 8-bit 4:2:0 clips are supported (found C" + std::string(value) + ")";
          return false;
        }
        break;
      default:  // interlacing, aspect and extensions do not change the layout
        break;
    }
  }
  // A header without F keeps the default rate from ClipFormat.
  if (!haveWidth || !haveHeight) {
    error = "clip header lacks the picture size";
    return false;
  }
  // The format is written only on success, so a failed parse leaves the caller's format untouched.
  format = parsed;
  return true;
}

std::string FormatY4mHeader(const ClipFormat& format) {
  // The interlacing, aspect and chroma tags are always fixed, whatever header the source had.
  return std::string(kMagic) + " W" + std::to_string(format.width) + " H" +
         std::to_string(format.height) + " F" + std::to_string(format.fpsNum) + ":" +
         std::to_string(format.fpsDen) + " Ip A1:1 C420jpeg\n";
}

bool Y4mReader::ReadLine(std::string& line, bool& atEnd) {
  line.clear();
  atEnd = false;
  for (;;) {
    const int c = std::fgetc(file_);
    if (c == EOF) {
      // atEnd is set only when EOF comes before any byte, so a last line without a newline counts
      // as damage rather than a clean end.
      atEnd = line.empty();
      return false;
    }
    if (c == '\n') return true;
    // An overlong line fails without atEnd, so callers report it as damage.
    if (line.size() >= kMaxLineLength) return false;
    line.push_back(static_cast<char>(c));
  }
}

bool Y4mReader::Open(std::FILE* file, std::string& error) {
  file_ = file;
  std::string line;
  bool atEnd = false;
  if (!ReadLine(line, atEnd)) {
    error = atEnd ? "empty clip" : "clip header is damaged";
    return false;
  }
  return ParseY4mHeader(line, format_, error);
}

bool Y4mReader::ReadFrame(Frame420& frame, std::string& error) {
  error.clear();
  std::string line;
  bool atEnd = false;
  if (!ReadLine(line, atEnd)) {
    if (!atEnd) error = "frame header is damaged";
    return false;
  }
  // Parameters after FRAME are allowed and ignored.
  if (line.substr(0, 5) != "FRAME" || (line.size() > 5 && line[5] != ' ')) {
    error = "frame header is damaged";
    return false;
  }
  if (!StreamHasBytes(file_, format_.FrameBytes())) {
    error = "clip ends inside a frame";
    return false;
  }
  // Reallocating only when the size changes lets a read loop reuse one Frame420 without zeroing it
  // every frame.
  if (frame.format.width != format_.width || frame.format.height != format_.height ||
      frame.bytes.size() != format_.FrameBytes()) {
    frame.Allocate(format_);
  }
  frame.format = format_;
  if (std::fread(frame.bytes.data(), 1, frame.bytes.size(), file_) != frame.bytes.size()) {
    error = "clip ends inside a frame";
    return false;
  }
  return true;
}

std::FILE* OpenY4m(const std::string& path, Y4mReader& reader, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot open " + path;
    return nullptr;
  }
  if (!reader.Open(file, error)) {
    error = path + ": " + error;
    // On a failed header the stream is closed here, so the caller owns only the streams that are
    // returned.
    std::fclose(file);
    return nullptr;
  }
  return file;
}

bool Y4mWriter::Open(std::FILE* file, const ClipFormat& format) {
  file_ = file;
  format_ = format;
  const std::string header = FormatY4mHeader(format);
  return std::fwrite(header.data(), 1, header.size(), file_) == header.size();
}

bool Y4mWriter::WriteFrame(const FrameView& frame) {
  // Frame headers are written without parameters.
  if (std::fwrite("FRAME\n", 1, 6, file_) != 6) return false;
  for (const PlaneView& plane : frame.plane) {
    for (int y = 0; y < plane.height; ++y) {
      const uint8_t* row = plane.data + y * plane.stride;
      if (std::fwrite(row, 1, static_cast<size_t>(plane.width), file_) !=
          static_cast<size_t>(plane.width)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace zelk::bench
