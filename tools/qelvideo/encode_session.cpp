/*
 * Opens the YUV4MPEG2 inputs for encoding and settles how many frames will be encoded before the
 * real reading starts. OpenVideo normally reads the video through to count its frames and then
 * rewinds. The exception is standard input with a frame limit: the limit becomes the plan and
 * frames are read as they arrive. An alpha stream is then opened, its size checked against the
 * video, and its frames counted up to the plan. NextFrame reads one frame from each stream in step
 * and converts them to pixels, taking alpha from the alpha stream's first plane.
 */
#include "tools/qelvideo/encode_session.h"

#include <cerrno>
#include <cstring>

namespace qelvideo {

EncodeSession::~EncodeSession() {
  Close(video_);
  Close(alpha_);
}

// Only files this session opened are closed, so stdin stays open.
void EncodeSession::Close(Stream& s) {
  if (s.file != nullptr && s.ownsFile) std::fclose(s.file);
  s.file = nullptr;
}

bool EncodeSession::Open(Stream& s, const std::string& name, bool spoolStdin, std::string* error) {
  s.name = name == "-" ? "standard input" : name;
  if (name == "-") {
    if (!spoolStdin) {
      s.file = stdin;
    } else {
      // Spool standard input so its frames can be counted before encoding.
      s.file = std::tmpfile();
      if (s.file == nullptr) {
        *error = "cannot create a temporary file to hold standard input: " + std::string(std::strerror(errno));
        return false;
      }
      s.ownsFile = true;
      // Copies in 1 MiB chunks until fread returns 0, which happens both at the end and on a read
      // error.
      std::vector<char> chunk(1 << 20);
      size_t n = 0;
      while ((n = std::fread(chunk.data(), 1, chunk.size(), stdin)) > 0) {
        if (std::fwrite(chunk.data(), 1, n, s.file) != n) {
          *error = "cannot spool standard input: " + std::string(std::strerror(errno));
          return false;
        }
      }
      std::rewind(s.file);
    }
  } else {
    s.file = std::fopen(name.c_str(), "rb");
    if (s.file == nullptr) {
      *error = name + ": " + std::strerror(errno);
      return false;
    }
    s.ownsFile = true;
  }
  s.source = std::make_unique<StdioSource>(s.file);
  s.reader = std::make_unique<Y4mReader>(*s.source);
  if (!s.reader->ReadHeader(error)) {
    *error = s.name + ": " + *error;
    return false;
  }
  return true;
}

bool EncodeSession::Count(Stream& s, uint32_t limit, uint32_t* frames, std::string* error) {
  uint32_t n = 0;
  // A limit of 0 counts to the end of the stream.
  while (limit == 0 || n < limit) {
    const Y4mReader::Result r = s.reader->ReadFrame(s.planes, error);
    if (r == Y4mReader::Result::kEnd) break;
    if (r == Y4mReader::Result::kError) {
      *error = s.name + ": " + *error;
      return false;
    }
    ++n;
  }
  *frames = n;
  return true;
}

// Builds a new source and reader over the rewound file and reads the header again, so the next
// ReadFrame yields the first frame.
bool EncodeSession::Rewind(Stream& s, std::string* error) {
  std::rewind(s.file);
  s.source = std::make_unique<StdioSource>(s.file);
  s.reader = std::make_unique<Y4mReader>(*s.source);
  if (!s.reader->ReadHeader(error)) {
    *error = s.name + ": " + *error;
    return false;
  }
  return true;
}

bool EncodeSession::OpenVideo(const std::string& input, const std::string& alphaInput, uint32_t maxFrames,
                              std::string* error) {
  // Only standard input with a frame limit is read directly; without a limit it is spooled so it
  // can be counted and rewound.
  const bool streamStdin = input == "-" && maxFrames != 0;
  if (!Open(video_, input, !streamStdin, error)) return false;
  if (streamStdin) {
    planned_ = maxFrames;
  } else {
    if (!Count(video_, maxFrames, &planned_, error) || !Rewind(video_, error)) return false;
  }
  if (planned_ == 0) {
    *error = video_.name + ": the stream holds no frames";
    return false;
  }
  if (planned_ > 1000000) {
    *error = video_.name + ": more than 1,000,000 frames; use --frames to encode part of it";
    return false;
  }
  if (!alphaInput.empty()) {
    if (alphaInput == "-" && input == "-") {
      *error = "the video and the alpha stream cannot both come from standard input";
      return false;
    }
    // The alpha stream is always opened with spooling, so an alpha stream on standard input can
    // also be counted and rewound.
    if (!Open(alpha_, alphaInput, true, error)) return false;
    const Y4mInfo& a = alpha_.reader->info();
    if (a.width != info().width || a.height != info().height) {
      *error = alpha_.name + ": the alpha stream is " + std::to_string(a.width) + "x" + std::to_string(a.height) +
               ", the video " + std::to_string(info().width) + "x" + std::to_string(info().height);
      return false;
    }
    uint32_t alphaFrames = 0;
    // Counting stops at the plan, so a longer alpha stream is accepted. With directly read video a
    // shorter one also passes here, and NextFrame fails if it runs out.
    if (!Count(alpha_, planned_, &alphaFrames, error) || !Rewind(alpha_, error)) return false;
    if (alphaFrames < planned_ && !streamStdin) {
      *error = alpha_.name + ": the alpha stream has " + std::to_string(alphaFrames) + " frames, the video " +
               std::to_string(planned_);
      return false;
    }
    hasAlpha_ = true;
  }
  return true;
}

EncodeSession::Result EncodeSession::NextFrame(uint8_t* pixels, std::string* error) {
  const Y4mReader::Result r = video_.reader->ReadFrame(video_.planes, error);
  if (r == Y4mReader::Result::kEnd) return Result::kEnd;
  if (r == Y4mReader::Result::kError) {
    *error = video_.name + ": " + *error;
    return Result::kError;
  }
  const uint8_t* alphaPlane = nullptr;
  if (hasAlpha_) {
    const Y4mReader::Result ar = alpha_.reader->ReadFrame(alpha_.planes, error);
    // Any result but a frame fails, including an alpha stream that ends before the video.
    if (ar != Y4mReader::Result::kFrame) {
      *error = alpha_.name + ": " + (ar == Y4mReader::Result::kEnd ? std::string("ends before the video") : *error);
      return Result::kError;
    }
    alphaPlane = alpha_.planes.data();  // its luma plane comes first
  }
  Y4mToPixels(info(), video_.planes.data(), alphaPlane, pixels);
  return Result::kFrame;
}

}  // namespace qelvideo
