#pragma once
// The I/O back-end of a stream and the file back-end with its read-ahead
// ring. The ring holds file data ahead of the frame being played in 128 KB
// slots that stay aligned with the file's 128 KB blocks; a service thread
// tops it up one chunk at a time while the player copies frames out of it.
//
// Who touches what:
//  - `fill` and `free` change on both sides and only through atomic adds.
//  - The caller's side copies buffered data without the lock and takes the
//    lock only to seek or read directly; everything else (file position,
//    write pointer, statistics of service reads) changes under the lock.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zelk/playback.h"

namespace zelk::io {

inline constexpr uint32_t kChunkBytes = 131072;  // one ring slot, one service read
inline constexpr uint32_t kRingAlign = 4096;

// Lock hooks installed by stream open. Before they are installed (while the
// stream is being opened) locking is a no-op.
struct LockHooks {
  void (*lock)(void* context) = nullptr;
  bool (*tryLock)(void* context) = nullptr;
  void (*unlock)(void* context) = nullptr;
  void (*yield)(void* context) = nullptr;
  void* context = nullptr;
};

// Time source of the back-end; tests substitute a fake clock. `pause` waits
// about `ms` milliseconds (the read-speed simulation's wait).
struct Clock {
  uint32_t (*now)() = nullptr;
  void (*pause)(uint32_t ms) = nullptr;
};
Clock SystemClock();

}  // namespace zelk::io

struct ZelkIO {
  const ZelkIOOps* ops = nullptr;
  void* user = nullptr;  // a replacement back-end's own state

  int file = -1;
  bool ownsFile = false;
  int64_t baseOffset = 0;  // the descriptor's position at open

  uint64_t filePos = 0;  // next byte the file delivers
  uint64_t readPos = 0;  // next byte the caller gets

  uint8_t* ringStart = nullptr;
  uint8_t* ringEnd = nullptr;
  uint32_t ringSize = 0;  // a multiple of kChunkBytes
  std::atomic<uint8_t*> readPtr{nullptr};
  std::atomic<uint8_t*> writePtr{nullptr};  // the slot the next chunk goes to
  std::atomic<int64_t> fill{0};             // buffered, not yet consumed
  std::atomic<int64_t> free{0};             // room left
  std::atomic<uint64_t> target{0};          // how much the ring should hold now

  // sizeMinus8 + 8; lowered by a background read that finds the file
  // shorter (read by the player thread too).
  std::atomic<uint64_t> totalSize{0};
  uint32_t readSpeed = 0;  // simulated bytes per second, 0 = off
  int64_t speedDebt = 0;   // milliseconds

  std::atomic<bool> errorFlag{false};
  std::atomic<int> suspended{0};
  std::atomic<int> inRead{0};
  std::atomic<bool> callerBusy{false};

  zelk::io::LockHooks hooks;
  zelk::io::Clock clock;

  // Statistics.
  std::atomic<uint64_t> bytesRead{0};
  std::atomic<uint32_t> readTime{0};       // ms in file reads
  std::atomic<uint32_t> frameReadTime{0};  // ms in ReadFrame, waiting included
  std::atomic<uint32_t> idleReadTime{0};   // service reads while the player idled
  std::atomic<uint32_t> busyReadTime{0};   // service reads during a playback call
  std::atomic<int64_t> highestFill{0};

  // Message a back-end left while being opened (ZelkIOSetError).
  char openError[255] = {};
};

namespace zelk::io {

// The file back-end's operations and the do-nothing back-end that memory
// sources carry (every read delivers nothing).
const ZelkIOOps& FileOps();
const ZelkIOOps& NullOps();

// Opens the file back-end: with ZelkOpenFileHandle `source` is a descriptor
// (cast to a pointer) whose current position becomes offset 0 and which is
// never closed by us; otherwise a file name. Returns false when the source
// cannot be opened.
bool OpenFileIO(ZelkIO* io, const void* source, uint32_t flags);

// Bytes the source holds from offset 0 (for a descriptor, its position at
// open) on, or UINT64_MAX when the back-end cannot tell (replacement
// back-ends, sources that are not regular files).
uint64_t SourceBytes(const ZelkIO* io);

// The buffer size rule of the file back-end: the request rounded up to
// whole chunks, plus 4096 for page alignment; at least two chunks.
uint32_t AdjustBufferSize(uint32_t requested);

// Sets the error flag and returns 0 (a read that went wrong).
uint32_t Fail(ZelkIO* io);

}  // namespace zelk::io
