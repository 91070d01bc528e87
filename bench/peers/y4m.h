#pragma once
// YUV4MPEG2 clips (8-bit 4:2:0) as read and written by the benchmark tools.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::bench {

// Largest picture side the benchmark tools accept; keeps every size product
// far from overflow and refuses absurd headers before anything is allocated.
inline constexpr int kMaxPictureSide = 16384;

struct ClipFormat {
  int width = 0;
  int height = 0;
  int fpsNum = 30;
  int fpsDen = 1;

  int ChromaWidth() const { return (width + 1) / 2; }
  int ChromaHeight() const { return (height + 1) / 2; }
  size_t FrameBytes() const {
    return static_cast<size_t>(width) * height +
           2 * static_cast<size_t>(ChromaWidth()) * ChromaHeight();
  }
  double FramesPerSecond() const { return static_cast<double>(fpsNum) / fpsDen; }
};

// A read-only view of one plane inside somebody else's buffer.
struct PlaneView {
  const uint8_t* data = nullptr;
  ptrdiff_t stride = 0;
  int width = 0;
  int height = 0;
};

// Y, Cb, Cr in that order (the order of a Y4M frame).
struct FrameView {
  PlaneView plane[3];
};

// One frame owned in memory, planes packed without padding.
struct Frame420 {
  ClipFormat format;
  std::vector<uint8_t> bytes;  // Y, then Cb, then Cr

  void Allocate(const ClipFormat& f) {
    format = f;
    bytes.assign(f.FrameBytes(), 0);
  }
  uint8_t* Plane(int index) {
    return bytes.data() + PlaneOffset(index);
  }
  const uint8_t* Plane(int index) const { return bytes.data() + PlaneOffset(index); }
  int PlaneWidth(int index) const { return index == 0 ? format.width : format.ChromaWidth(); }
  int PlaneHeight(int index) const { return index == 0 ? format.height : format.ChromaHeight(); }
  FrameView View() const;

 private:
  size_t PlaneOffset(int index) const {
    const size_t luma = static_cast<size_t>(format.width) * format.height;
    const size_t chroma = static_cast<size_t>(format.ChromaWidth()) * format.ChromaHeight();
    return index == 0 ? 0 : luma + (index - 1) * chroma;
  }
};

// False when `file` is seekable and holds fewer than `bytes` more bytes;
// lets readers refuse a damaged size before allocating for it.
bool StreamHasBytes(std::FILE* file, size_t bytes);

// Parses a stream header line (without its newline). Accepts only 8-bit
// 4:2:0 chroma tags; returns false with a reason otherwise.
bool ParseY4mHeader(std::string_view line, ClipFormat& format, std::string& error);
std::string FormatY4mHeader(const ClipFormat& format);

// Reads a clip frame by frame from a stdio stream it does not own.
class Y4mReader {
 public:
  // Reads and checks the stream header.
  bool Open(std::FILE* file, std::string& error);
  // Fills `frame`; returns false at the clean end of the stream (error
  // empty) or on damaged data (error set).
  bool ReadFrame(Frame420& frame, std::string& error);
  const ClipFormat& Format() const { return format_; }

 private:
  bool ReadLine(std::string& line, bool& atEnd);

  std::FILE* file_ = nullptr;
  ClipFormat format_;
};

// Opens `path` ("-" is not special) and reads the whole header; the caller
// closes the returned stream.
std::FILE* OpenY4m(const std::string& path, Y4mReader& reader, std::string& error);

class Y4mWriter {
 public:
  bool Open(std::FILE* file, const ClipFormat& format);
  bool WriteFrame(const FrameView& frame);

 private:
  std::FILE* file_ = nullptr;
  ClipFormat format_;
};

}  // namespace zelk::bench
