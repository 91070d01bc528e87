/*
 * Feeds the playback engine from a file through a ring buffer, which a service call fills one
 * chunk-sized slot at a time and frame reads drain. The ZelkIO block holds the shared state: the
 * atomic fill, free, readPtr, writePtr and target values, plus readPos (the next byte the consumer
 * takes) and filePos (the next byte to fetch from the file). A caller-supplied lock, wrapped by
 * HookLock, keeps service reads apart from repositioning and direct reads; the service read only
 * tries the lock and answers -1 when it is busy. An optional simulated device speed delays reads
 * through a carried time debt, and a second ops table answers every read with nothing.
 */
#include "playback/read_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/timer.h"

namespace zelk::io {
namespace {

// A wait of 0 or 1 ms only yields.
void SystemPause(uint32_t ms) {
  // Sleep for most of the wait and yield for the last millisecond, so the
  // simulated device costs no processor time yet ends close to on time.
  if (ms > 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms - 1));
  } else {
    std::this_thread::yield();
  }
}

uint32_t Now(const ZelkIO* io) { return io->clock.now(); }

// Wraps the optional lock hooks; a missing hook counts as success. held_ makes Take and TryTake
// idempotent, and the destructor unlocks only what this object took.
class HookLock {
 public:
  explicit HookLock(ZelkIO* io) : io_(io) {}
  ~HookLock() { Release(); }
  void Take() {
    if (held_) return;
    if (io_->hooks.lock != nullptr) io_->hooks.lock(io_->hooks.context);
    held_ = true;
  }
  bool TryTake() {
    if (held_) return true;
    if (io_->hooks.tryLock != nullptr && !io_->hooks.tryLock(io_->hooks.context)) return false;
    held_ = true;
    return true;
  }
  void Release() {
    if (!held_) return;
    if (io_->hooks.unlock != nullptr) io_->hooks.unlock(io_->hooks.context);
    held_ = false;
  }
  bool held() const { return held_; }

 private:
  ZelkIO* io_;
  bool held_ = false;
};

// Reads exactly `bytes` at file offset `offset` (relative to baseOffset)
// unless the file ends or fails first; returns the bytes read.
uint64_t ReadAt(ZelkIO* io, uint64_t offset, uint8_t* destination, uint64_t bytes) {
  uint64_t done = 0;
  if (io->file < 0) return 0;
  while (done < bytes) {
    const uint64_t position = static_cast<uint64_t>(io->baseOffset) + offset + done;
    // A position beyond INT64_MAX cannot be given as an off_t, so the read stops short there.
    if (position > static_cast<uint64_t>(INT64_MAX)) break;
    // Reads in pieces of at most 1 GiB, so each size fits size_t and pread.
    const size_t step = static_cast<size_t>(std::min<uint64_t>(bytes - done, 1u << 30));
    const ssize_t got = pread(io->file, destination + done, step, static_cast<off_t>(position));
    if (got < 0 && errno == EINTR) continue;
    // End of file (0) or an error other than EINTR ends the loop with a short count, which callers
    // treat as failure.
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  return done;
}

// Delays after a physical read of `bytes` that started at `started` so that
// reading runs at the simulated speed. Time beyond the simulated speed is
// kept as a negative debt and shortens later delays.
void ApplyReadSpeed(ZelkIO* io, uint64_t bytes, uint32_t started) {
  // A readSpeed of 0 turns the simulation off; otherwise it is taken as bytes per second.
  if (io->readSpeed == 0) return;
  const uint32_t now = Now(io);
  const uint64_t due = bytes * 1000u / io->readSpeed;
  // For example, 131072 bytes at 1048576 B/s are due in 125 ms. If the real read took 25 ms, the
  // debt grows by 100 and the loop waits 100 ms. If it took 200 ms, the debt becomes -75 and
  // shortens the next delay.
  io->speedDebt += static_cast<int64_t>(due) - static_cast<int32_t>(now - started);
  if (io->speedDebt <= 0) return;
  uint32_t elapsed = 0;
  // Pauses are repeated until the clock confirms the whole debt has passed; any overshoot is left
  // as negative debt.
  while (static_cast<int64_t>(elapsed) < io->speedDebt) {
    io->clock.pause(static_cast<uint32_t>(io->speedDebt - elapsed));
    elapsed = Now(io) - now;
  }
  io->speedDebt -= elapsed;
}

// Empties the ring and points both positions at the new offset, so the next service read fetches
// from there.
void ResetRing(ZelkIO* io, uint64_t offset) {
  io->filePos = offset;
  io->readPos = offset;
  io->fill.store(0, std::memory_order_relaxed);
  io->free.store(io->ringSize, std::memory_order_relaxed);
  io->readPtr.store(io->ringStart, std::memory_order_relaxed);
  io->writePtr.store(io->ringStart, std::memory_order_relaxed);
}

// Moves a ring pointer forward by `bytes`, wrapping at the ring's end.
uint8_t* Advance(const ZelkIO* io, uint8_t* p, uint64_t bytes) {
  // With no ring there is nowhere to move the pointer, and it also avoids a modulo by zero.
  if (io->ringSize == 0) return p;
  uint64_t at = static_cast<uint64_t>(p - io->ringStart) + bytes;
  at %= io->ringSize;
  return io->ringStart + at;
}

uint64_t Remaining(const ZelkIO* io, uint64_t position) {
  return position < io->totalSize ? io->totalSize - position : 0;
}

// Reads straight from the file under the lock, bypassing the ring. A negative offset continues at
// filePos, and a short read sets errorFlag.
uint32_t FileReadHeader(ZelkIO* io, int64_t offset, void* destination, uint32_t bytes) {
  HookLock lock(io);
  lock.Take();
  if (offset >= 0 && static_cast<uint64_t>(offset) != io->filePos) {
    io->filePos = static_cast<uint64_t>(offset);
  }
  const uint32_t started = Now(io);
  const uint64_t got = ReadAt(io, io->filePos, static_cast<uint8_t*>(destination), bytes);
  io->readTime.fetch_add(Now(io) - started, std::memory_order_relaxed);
  io->bytesRead.fetch_add(got, std::memory_order_relaxed);
  if (got < bytes) io->errorFlag.store(true, std::memory_order_release);
  io->filePos += got;
  io->readPos = io->filePos;
  io->target.store(std::min<uint64_t>(io->ringSize, Remaining(io, io->filePos)), std::memory_order_relaxed);
  return static_cast<uint32_t>(got);
}

// Returns the bytes delivered; a short count means the stream has failed.
uint32_t FileReadFrame(ZelkIO* io, uint32_t /*frame*/, int64_t offset, void* destination, uint32_t bytes) {
  if (io->errorFlag.load(std::memory_order_acquire)) return 0;
  const uint32_t started = Now(io);
  HookLock lock(io);
  auto* out = static_cast<uint8_t*>(destination);
  uint64_t remaining = bytes;

  if (offset >= 0 && static_cast<uint64_t>(offset) != io->readPos) {
    lock.Take();
    const uint64_t want = static_cast<uint64_t>(offset);
    // Bytes from readPos up to filePos are already in the ring. For example, with readPos 1000,
    // filePos 5000 and offset 3000, 2000 buffered bytes are dropped. An offset outside that span
    // empties the ring.
    if (want < io->readPos || want > io->filePos) {
      ResetRing(io, want);  // not buffered: reposition the file
    } else {
      const uint64_t skip = want - io->readPos;
      io->readPos = want;
      io->readPtr.store(Advance(io, io->readPtr.load(std::memory_order_relaxed), skip), std::memory_order_relaxed);
      io->fill.fetch_sub(static_cast<int64_t>(skip), std::memory_order_acq_rel);
      io->free.fetch_add(static_cast<int64_t>(skip), std::memory_order_acq_rel);
    }
  }

  // The first pass copies without the lock. If bytes are still missing, the lock is taken, which
  // waits out any service read in progress, and the ring is copied again. A second shortfall is
  // read straight from the file. When repositioning already took the lock, the first shortfall
  // goes directly to the file.
  while (true) {
    // Copy what the ring holds, in two pieces when it wraps.
    const int64_t buffered = io->fill.load(std::memory_order_acquire);
    uint64_t take = std::min<uint64_t>(buffered > 0 ? static_cast<uint64_t>(buffered) : 0, remaining);
    while (take > 0) {
      uint8_t* from = io->readPtr.load(std::memory_order_relaxed);
      const uint64_t piece = std::min<uint64_t>(take, static_cast<uint64_t>(io->ringEnd - from));
      std::memcpy(out, from, piece);
      out += piece;
      take -= piece;
      remaining -= piece;
      io->readPos += piece;
      io->readPtr.store(Advance(io, from, piece), std::memory_order_relaxed);
      io->fill.fetch_sub(static_cast<int64_t>(piece), std::memory_order_acq_rel);
      io->free.fetch_add(static_cast<int64_t>(piece), std::memory_order_acq_rel);
    }
    if (remaining == 0) break;
    if (lock.held()) {
      // The ring is dry and the service thread is locked out: read the
      // rest straight from the file.
      const uint32_t readStart = Now(io);
      const uint64_t got = ReadAt(io, io->filePos, out, remaining);
      io->readTime.fetch_add(Now(io) - readStart, std::memory_order_relaxed);
      if (got < remaining) io->errorFlag.store(true, std::memory_order_release);
      io->filePos += got;
      io->readPos += got;
      remaining -= got;
      io->bytesRead.fetch_add(got, std::memory_order_relaxed);
      if (got > 0) ApplyReadSpeed(io, got, readStart);
      break;
    }
    lock.Take();  // the service thread may finish a chunk meanwhile
  }

  io->frameReadTime.fetch_add(Now(io) - started, std::memory_order_relaxed);
  const uint64_t fill = static_cast<uint64_t>(std::max<int64_t>(io->fill.load(std::memory_order_acquire), 0));
  uint64_t target = std::min<uint64_t>(Remaining(io, io->readPos), io->ringSize);
  // For example, with 900 KB buffered in a 1 MB ring, 900 + 128 exceeds 1024, so the target equals
  // the fill and a waiter sees nothing to wait for.
  if (target < fill + kChunkBytes) target = fill;  // no service read until a whole chunk is missing
  io->target.store(target, std::memory_order_relaxed);
  return static_cast<uint32_t>(bytes - remaining);
}

uint32_t FileAdjustBufferSize(ZelkIO* /*io*/, uint32_t requested) { return AdjustBufferSize(requested); }

// The start is rounded up to kRingAlign and the size trimmed to whole chunks, so every slot is a
// whole chunk and writePtr wraps exactly at ringEnd. For example, 300000 usable bytes keep two 128
// KB chunks, 262144 bytes.
void FileSetBuffer(ZelkIO* io, void* buffer, uint32_t bytes, uint64_t totalSize, uint32_t readSpeed) {
  io->totalSize = totalSize;
  io->readSpeed = readSpeed;
  io->speedDebt = 0;
  // Without a ring, every service read answers 0.
  if (buffer == nullptr || bytes == 0) {
    io->ringStart = io->ringEnd = nullptr;
    io->ringSize = 0;
  } else {
    const uintptr_t raw = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t aligned = (raw + kRingAlign - 1) & ~uintptr_t{kRingAlign - 1};
    const uint64_t usable = bytes > aligned - raw ? bytes - (aligned - raw) : 0;
    io->ringStart = reinterpret_cast<uint8_t*>(aligned);
    io->ringSize = static_cast<uint32_t>(usable / kChunkBytes * kChunkBytes);
    io->ringEnd = io->ringStart + io->ringSize;
  }
  io->fill.store(0, std::memory_order_relaxed);
  io->free.store(io->ringSize, std::memory_order_relaxed);
  io->readPtr.store(io->ringStart, std::memory_order_relaxed);
  io->writePtr.store(io->ringStart, std::memory_order_relaxed);
  io->target.store(std::min<uint64_t>(io->ringSize, Remaining(io, io->filePos)), std::memory_order_relaxed);
}

// Returns the bytes read; 0 when there is nothing to do (error, suspended, ring full or at end of
// file); -1 when the lock is busy, which RestartSound retries after a yield.
int32_t FileServiceRead(ZelkIO* io) {
  if (io->errorFlag.load(std::memory_order_acquire) || io->suspended.load(std::memory_order_acquire) != 0) {
    return 0;
  }
  HookLock lock(io);
  if (!lock.TryTake()) {
    if (io->hooks.yield != nullptr) io->hooks.yield(io->hooks.context);
    return -1;
  }
  const bool busyAtEntry = io->callerBusy.load(std::memory_order_relaxed);
  // Lowering the target to the current fill tells waiters that no more is coming for now.
  if (io->ringSize == 0 || io->free.load(std::memory_order_acquire) < kChunkBytes || io->filePos >= io->totalSize) {
    io->target.store(static_cast<uint64_t>(std::max<int64_t>(io->fill.load(std::memory_order_acquire), 0)),
                     std::memory_order_relaxed);
    return 0;
  }
  const uint64_t chunk = std::min<uint64_t>(io->totalSize - io->filePos, kChunkBytes);
  uint64_t misalign = io->filePos % kChunkBytes;
  // Enter the slot at the file's position within its 128 KB block so that
  // slots stay aligned with the file's blocks (only after a reposition,
  // when the ring is empty).
  if (chunk < misalign || chunk == io->totalSize - io->filePos) misalign = 0;
  uint8_t* slot = io->writePtr.load(std::memory_order_relaxed);
  if (misalign > 0) {
    io->readPtr.store(Advance(io, io->readPtr.load(std::memory_order_relaxed), misalign), std::memory_order_relaxed);
  }
  const uint32_t started = Now(io);
  io->inRead.store(1, std::memory_order_relaxed);
  const uint64_t want = chunk - misalign;
  const uint64_t got = ReadAt(io, io->filePos, slot + misalign, want);
  io->inRead.store(0, std::memory_order_relaxed);
  // A file shorter than its header says ends where the read stopped: what
  // was read stays in the ring for the frames it holds, and the frame read
  // that needs more is the one that fails the stream.
  if (got < want) io->totalSize = io->filePos + got;
  if (got > 0) {
    io->bytesRead.fetch_add(got, std::memory_order_relaxed);
    io->filePos += got;
    uint8_t* next = slot + kChunkBytes;
    // The write pointer always moves a whole slot, matching the ring's whole-chunk size.
    io->writePtr.store(next >= io->ringEnd ? io->ringStart : next, std::memory_order_relaxed);
    io->free.fetch_sub(static_cast<int64_t>(got), std::memory_order_acq_rel);
    const int64_t fill = io->fill.fetch_add(static_cast<int64_t>(got), std::memory_order_acq_rel) +
                         static_cast<int64_t>(got);
    int64_t highest = io->highestFill.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads highest when it fails, and the loop stops once the stored peak
    // is at least this fill.
    while (fill > highest && !io->highestFill.compare_exchange_weak(highest, fill)) {
    }
    ApplyReadSpeed(io, got, started);
    const uint32_t spent = Now(io) - started;
    io->readTime.fetch_add(spent, std::memory_order_relaxed);
    // The read counts as busy time if the caller was busy when it started or when it ended.
    if (busyAtEntry || io->callerBusy.load(std::memory_order_relaxed)) {
      io->busyReadTime.fetch_add(spent, std::memory_order_relaxed);
    } else {
      io->idleReadTime.fetch_add(spent, std::memory_order_relaxed);
    }
  }
  return static_cast<int32_t>(got);
}

// Taking the lock ensures no service read is inside pread when the handle closes; only a handle
// opened here is closed.
void FileClose(ZelkIO* io) {
  HookLock lock(io);
  lock.Take();
  if (io->ownsFile && io->file >= 0) close(io->file);
  io->file = -1;
  io->ownsFile = false;
}

// Bit 0 suspends and bit 1 resumes. With the top bit set, a suspend waits for a read in progress
// to finish, and a resume starts a service read at once. Returns the suspended state.
uint32_t FileSuspend(ZelkIO* io, uint32_t flags) {
  if (flags & 1u) {
    io->suspended.store(1, std::memory_order_release);
    if (flags & 0x80000000u) {
      // Take and release the lock so that a read in progress has finished.
      HookLock lock(io);
      lock.Take();
    }
  }
  if (flags & 2u) {
    io->suspended.store(0, std::memory_order_release);
    if (flags & 0x80000000u) FileServiceRead(io);
  }
  return static_cast<uint32_t>(io->suspended.load(std::memory_order_acquire));
}

const ZelkIOOps kFileOps = {FileReadHeader, FileReadFrame, FileAdjustBufferSize, FileSetBuffer,
                            FileServiceRead, FileClose,     FileSuspend};

// Reads deliver nothing; the set-buffer call records only the total size.
uint32_t NullReadHeader(ZelkIO*, int64_t, void*, uint32_t) { return 0; }
uint32_t NullReadFrame(ZelkIO*, uint32_t, int64_t, void*, uint32_t) { return 0; }
void NullSetBuffer(ZelkIO* io, void*, uint32_t, uint64_t totalSize, uint32_t) { io->totalSize = totalSize; }
int32_t NullServiceRead(ZelkIO*) { return 0; }
void NullClose(ZelkIO*) {}
uint32_t NullSuspend(ZelkIO* io, uint32_t flags) {
  if (flags & 1u) io->suspended.store(1);
  if (flags & 2u) io->suspended.store(0);
  return static_cast<uint32_t>(io->suspended.load());
}

const ZelkIOOps kNullOps = {NullReadHeader,  NullReadFrame, FileAdjustBufferSize, NullSetBuffer,
                            NullServiceRead, NullClose,     NullSuspend};

}  // namespace

Clock SystemClock() { return Clock{zelk::timer::ReadMs, SystemPause}; }

const ZelkIOOps& FileOps() { return kFileOps; }
const ZelkIOOps& NullOps() { return kNullOps; }

// Rounds up to whole chunks, caps the result at 0xFFFE0000 and adds kRingAlign for FileSetBuffer's
// alignment. Anything below two chunks gets the minimum: for example, 100000 rounds to one 128 KB
// chunk, so the answer is two chunks plus the alignment.
uint32_t AdjustBufferSize(uint32_t requested) {
  // Capped so that the result still fits 32 bits.
  const uint64_t rounded =
      std::min<uint64_t>((uint64_t{requested} + kChunkBytes - 1) / kChunkBytes * kChunkBytes, 0xFFFE0000u);
  if (rounded > 262143) return static_cast<uint32_t>(rounded + kRingAlign);
  return 2 * kChunkBytes + kRingAlign;
}

uint64_t SourceBytes(const ZelkIO* io) {
  struct stat st {};
  // UINT64_MAX means the size is unknown: another ops table, no handle, or not a regular file.
  if (io->ops != &kFileOps || io->file < 0 || fstat(io->file, &st) != 0 || !S_ISREG(st.st_mode)) return UINT64_MAX;
  const auto size = static_cast<uint64_t>(st.st_size);
  const auto base = static_cast<uint64_t>(io->baseOffset);
  return size > base ? size - base : 0;
}

uint32_t Fail(ZelkIO* io) {
  io->errorFlag.store(true, std::memory_order_release);
  return 0;
}

// Installs the system clock only when none has been set.
bool OpenFileIO(ZelkIO* io, const void* source, uint32_t flags) {
  io->ops = &kFileOps;
  if (!io->clock.now) io->clock = SystemClock();
  if (flags & ZelkOpenFileHandle) {
    // In handle mode the descriptor arrives cast to a pointer. Its current position becomes
    // baseOffset, so every offset is relative to where the caller left it; a handle that cannot
    // seek is refused.
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(source));
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0) return false;
    io->file = fd;
    io->ownsFile = false;
    io->baseOffset = position;
    return true;
  }
  if (source == nullptr) return false;
  int fd;
  do {
    // open is retried when interrupted by a signal.
    fd = open(static_cast<const char*>(source), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  io->file = fd;
  io->ownsFile = true;
  io->baseOffset = 0;
  return true;
}

}  // namespace zelk::io
