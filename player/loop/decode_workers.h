#pragma once
// Decode workers of the player: one thread per slot (slot 1 only on a
// machine with more than one processor), each fed through a command queue
// and answering through a reply queue. A command names a stream and the
// parts of its packet to decode; with two workers slot 0 decodes the luma
// plane and slot 1 the sound, alpha and chroma planes at the same time.
//
// Queues are rings of 256 entries guarded by a counting semaphore. An entry
// is the stream's address with the low three bits used as tags (a stream
// record is at least 8-byte aligned): bit 0 names the worker's busy mark,
// bits 1-2 the part mask (1 luma, 2 the rest, 3 everything).

#include <cstdint>

#include "zelk/playback.h"

namespace zelk::player {

class DecodeWorkers {
 public:
  // Starts worker 0, and worker 1 when `processors` > 1.
  explicit DecodeWorkers(uint32_t processors);
  ~DecodeWorkers();  // ends and joins the workers
  DecodeWorkers(const DecodeWorkers&) = delete;
  DecodeWorkers& operator=(const DecodeWorkers&) = delete;

  uint32_t count() const { return count_; }
  bool busy() const { return busy_[0] || busy_[1]; }

  // Starts decoding the stream's loaded packet (ZelkStartFrame, then the
  // parts posted to the workers). Returns false when nothing was started:
  // work still outstanding, or nothing new to decode (the same frame again,
  // or a failed stream); the next Finish still completes the frame.
  bool Start(ZelkStream* stream);
  // Collects the replies of the decode started last; when every part is
  // done, completes the frame (ZelkFinishFrame) and returns true. With
  // `wait` the first reply of each busy worker is waited for.
  bool Finish(bool wait = true);

 private:
  struct Slot;
  static void Run(Slot* slot);

  Slot* slots_[2] = {};
  uint32_t count_ = 0;
  bool busy_[2] = {};
  ZelkStream* stream_ = nullptr;
};

}  // namespace zelk::player
