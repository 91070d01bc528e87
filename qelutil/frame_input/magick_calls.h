#pragma once
// GraphicsMagick behind a guard: see magick_calls.cpp.

#include <cstdint>
#include <string>
#include <vector>

#include "qelutil/frame_input/guarded_call.h"

namespace qelutil {

// What the information call found out about a still image.
struct StillImageInfo {
  char format[32] = {};
  uint32_t width = 0, height = 0;
  uint32_t depth = 0;   // bits per sample
  uint32_t bits = 0;    // bits per pixel
  uint32_t images = 0;  // images in the file
  uint32_t matte = 0;   // an alpha channel
  uint64_t file_size = 0;
};

// Pings the file in a decoder child. False when GraphicsMagick cannot read
// it; *crashed tells whether the child crashed on it (or stopped answering
// within the time limit and was ended).
bool Ping(const std::string& path, StillImageInfo* info, bool* crashed);

// Decodes the w x h picture into `pixels` (w x h B, G, R, A pixels), with
// a zero alpha byte when `clear_alpha`. A picture asked for ahead (see
// DecodeStillsAhead) is taken from there. kCrashed also stands for a child
// that stopped answering within the time limit; `pixels` is then unchanged.
GuardResult DecodeStill(const std::string& path, uint32_t w, uint32_t h, uint32_t* pixels, bool clear_alpha);

// A still picture that will be asked for soon, with its size from a ping.
struct StillAhead {
  std::string path;
  uint32_t width = 0, height = 0;
};
// Lets the decoder children decode the coming pictures (nearest first) while
// the caller works on the current one. Pictures decoded ahead that are not
// in `coming` any more are dropped. Returns at once.
void DecodeStillsAhead(const std::vector<StillAhead>& coming);

// The decoder children's settings, read from the environment once:
//   ZELK_STILL_DECODERS               number of decoder children (1 to 8)
//   ZELK_STILL_DECODE_TIMEOUT_MS      time limit of one answer; without it,
//                                     5 s plus 1 s per million pixels
//   ZELK_TEST_STILL_DECODER_FAULT     a file name (whole path or last part)
//                                     whose decode makes the child raise
//                                     SIGSEGV
//   ZELK_TEST_STILL_DECODER_HANG      a file name whose decode makes the
//                                     child stop answering
// The two test hooks imitate a decoder that faults or hangs on a damaged
// file. Tests in the same process set them with this (timeout 0: by size;
// empty names: none):
void SetStillDecoderTestHooks(int64_t timeout_ms, const std::string& fault_on, const std::string& hang_on);

}  // namespace qelutil
