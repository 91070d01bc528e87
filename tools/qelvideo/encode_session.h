#pragma once
// The video input of `qelvideo encode`: the YUV4MPEG2 stream (a file, or
// standard input spooled to a temporary file so its frames can be counted
// first), an optional second stream whose luma becomes the alpha plane, and
// the conversion of each frame into 32-bit pixels.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/qelvideo/byte_source.h"
#include "tools/qelvideo/y4m_input.h"

namespace qelvideo {

class EncodeSession {
 public:
  enum class Result { kFrame, kEnd, kError };

  EncodeSession() = default;
  ~EncodeSession();
  EncodeSession(const EncodeSession&) = delete;
  EncodeSession& operator=(const EncodeSession&) = delete;

  // Opens the input ("-" is standard input) and the alpha stream (empty for
  // none) and settles the number of frames to encode: all of them, or at
  // most `maxFrames` when that is not 0. With standard input and maxFrames
  // given, frames are read as they come (the stream may end earlier).
  bool OpenVideo(const std::string& input, const std::string& alphaInput, uint32_t maxFrames, std::string* error);
  const Y4mInfo& info() const { return video_.reader->info(); }
  uint32_t plannedFrames() const { return planned_; }
  // The next frame as width x height B, G, R, A pixels (rows 4 x width apart).
  Result NextFrame(uint8_t* pixels, std::string* error);

 private:
  struct Stream {
    FILE* file = nullptr;
    bool ownsFile = false;
    std::string name;
    std::unique_ptr<StdioSource> source;
    std::unique_ptr<Y4mReader> reader;
    std::vector<uint8_t> planes;
  };
  bool Open(Stream& s, const std::string& name, bool allowStdin, std::string* error);
  bool Count(Stream& s, uint32_t limit, uint32_t* frames, std::string* error);
  bool Rewind(Stream& s, std::string* error);
  static void Close(Stream& s);

  Stream video_;
  Stream alpha_;
  bool hasAlpha_ = false;
  uint32_t planned_ = 0;
};

}  // namespace qelvideo
