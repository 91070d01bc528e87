#pragma once
// Reads and converts the next input frame on a thread of its own while the
// caller encodes the current one, so that parsing the input and converting
// it to pixels overlap the encoder's work instead of adding to it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/qelvideo/encode_session.h"

namespace qelvideo {

class FramePrefetcher {
 public:
  // Reads at most `limit` frames (never one the caller will not ask for,
  // which on a pipe might not come). `ahead` false reads each frame on the
  // caller's thread when asked (no thread is started).
  FramePrefetcher(EncodeSession& session, size_t frameBytes, uint32_t limit, bool ahead);
  ~FramePrefetcher();
  FramePrefetcher(const FramePrefetcher&) = delete;
  FramePrefetcher& operator=(const FramePrefetcher&) = delete;

  // The next frame's pixels, valid until the following call. After kEnd or
  // kError every later call gives the same result.
  EncodeSession::Result Next(const uint8_t** pixels, std::string* error);

 private:
  struct Slot {
    std::vector<uint8_t> pixels;
    EncodeSession::Result result = EncodeSession::Result::kFrame;
    std::string error;
    bool filled = false;
  };
  void ReadLoop();

  EncodeSession& session_;
  uint32_t limit_;
  Slot slots_[2];
  uint32_t taken_ = 0;     // frames handed to the caller
  bool holding_ = false;   // the caller still uses slot (taken_ - 1) % 2
  bool finished_ = false;  // an end or error has been handed out
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread reader_;
};

}  // namespace qelvideo
