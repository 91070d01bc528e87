// QelFile: one buffered, bit-level file object over a POSIX descriptor.
//
// The buffer serves one direction at a time. Reading, it holds bytes
// [file_pos - limit, file_pos) of the file and cursor is the next one to
// hand out; writing, it holds bytes [file_pos, file_pos + cursor) not yet
// written. Transfers use pread/pwrite at file_pos, so file_pos is the only
// "operating system position" there is and a seek is just an assignment.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/allocator.h"
#include "qelutil/fileio/qelfile_record.h"

namespace zelk::qelfile {
namespace {

constexpr uint32_t kModeReadOnly = 250;
constexpr uint32_t kModeReadWrite = 251;
constexpr uint32_t kMinimumCapacity = 4096;
constexpr uint32_t kBufferAlignment = 4096;
constexpr size_t kNameBytes = sizeof(QelFile::name);
// Linux moves at most this much per read or write call.
constexpr size_t kLargestTransfer = 0x7FFFF000;
constexpr uint64_t kLargestOffset = static_cast<uint64_t>(INT64_MAX);

bool IsOpen(const QelFile* f) { return f != nullptr && f->handle >= 0; }

uint32_t LowBitsMask(uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

// Reads until count bytes, the end of the file or an error; returns the
// bytes read.
uint32_t ReadAt(int fd, uint8_t* destination, uint32_t count, uint64_t offset) {
  uint32_t done = 0;
  while (done < count) {
    const uint64_t at = offset + done;
    if (at >= kLargestOffset) break;
    const size_t chunk = std::min<size_t>(count - done, kLargestTransfer);
    const ssize_t got = pread(fd, destination + done, chunk, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<uint32_t>(got);
  }
  return done;
}

// Writes until count bytes or an error; returns the bytes written.
uint32_t WriteAt(int fd, const uint8_t* source, uint32_t count, uint64_t offset) {
  uint32_t done = 0;
  while (done < count) {
    const uint64_t at = offset + done;
    if (at >= kLargestOffset) break;
    const size_t chunk = std::min<size_t>(count - done, kLargestTransfer);
    const ssize_t put = pwrite(fd, source + done, chunk, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<uint32_t>(put);
  }
  return done;
}

// Writes to the disk; a short write sets write_error and file_pos only
// moves by what actually arrived.
uint32_t WriteThrough(QelFile* f, const uint8_t* source, uint32_t count) {
  const uint32_t written = WriteAt(f->handle, source, count, f->file_pos);
  if (written < count) f->write_error = 1;
  f->file_pos += written;
  return written;
}

// Allocates the buffer the first time a transfer needs it. When that fails
// the file runs unbuffered: capacity, limit and cursor are 0 from then on.
void EnsureBuffer(QelFile* f) {
  if (f->buffer != nullptr || f->capacity == 0) return;
  auto* block = static_cast<uint8_t*>(mem::Allocate(size_t{f->capacity} + (kBufferAlignment - 1)));
  if (block == nullptr) {
    f->capacity = f->limit = f->cursor = 0;
    return;
  }
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t aligned = (start + (kBufferAlignment - 1)) & ~uintptr_t{kBufferAlignment - 1};
  f->buffer_block = block;
  f->buffer = block + (aligned - start);
}

uint64_t LogicalPosition(const QelFile* f) {
  if (f->mode == kReading) {
    // limit >= cursor always; subtracting the difference avoids wrapping
    // through file_pos - limit while the buffer is empty.
    return f->file_pos - (f->limit - f->cursor) - (f->bit_count != 0 ? 1 : 0);
  }
  return f->file_pos + f->cursor;
}

// Marks the reading buffer empty. limit goes back to capacity (rather than
// staying at the size of the last fill, which is 0 after a fill at the end
// of the file) so that the next small read fills the buffer again instead of
// every later read going straight to the disk.
void EmptyReadBuffer(QelFile* f) { f->limit = f->cursor = f->capacity; }

void Flush(QelFile* f, bool force);
uint64_t SetPos(QelFile* f, uint64_t position);
uint32_t PutNB(QelFile* f, const uint8_t* source, uint32_t count);

void SwitchToReading(QelFile* f) {
  if (f->mode == kReading) return;
  const uint64_t position = LogicalPosition(f);
  Flush(f, false);
  f->mode = kReading;
  f->cursor = f->limit;  // limit is capacity while writing: the buffer is empty
  SetPos(f, position);
}

// A write after reading starts at the reading position (a partly read byte
// is overwritten) with an empty write buffer.
void SwitchToWriting(QelFile* f) {
  if (f->mode == kWriting) return;
  const uint64_t position = LogicalPosition(f);
  f->cursor = 0;
  f->bit_count = 0;
  f->mode = kWriting;
  f->limit = f->capacity;
  SetPos(f, position);
}

void Flush(QelFile* f, bool force) {
  if (f->mode == kWriting) {
    if (f->bit_count != 0) {
      const uint8_t last = static_cast<uint8_t>(f->bit_buffer);
      f->bit_count = 0;
      f->bit_buffer = 0;
      PutNB(f, &last, 1);
    }
    if (f->cursor != 0) {
      WriteThrough(f, f->buffer, f->cursor);
      f->cursor = 0;
    }
  } else {
    f->bit_count = 0;
  }
  // Committing is asked for in either mode: bytes written before a switch to
  // reading have already left the buffer but may not be on the disk yet.
  if (force) fsync(f->handle);
}

uint64_t SetPos(QelFile* f, uint64_t position) {
  const uint64_t current = LogicalPosition(f);
  if (current == position) return current;
  if (f->known_size != kSizeUnknown && current > f->known_size) f->known_size = current;
  if (f->mode == kWriting) {
    Flush(f, false);
  } else {
    if (f->cursor < f->limit && position < f->file_pos && position >= f->file_pos - f->limit) {
      f->cursor = f->limit - static_cast<uint32_t>(f->file_pos - position);
      return current;
    }
    EmptyReadBuffer(f);
  }
  // Transfers go to file_pos directly; a position beyond what the system
  // accepts shows up as failed transfers there.
  f->file_pos = position;
  f->bit_count = 0;
  return current;
}

uint32_t GetNB(QelFile* f, uint8_t* destination, uint32_t count) {
  EnsureBuffer(f);
  SwitchToReading(f);
  uint32_t total = 0;
  for (;;) {
    const uint32_t from_buffer = std::min(count, f->limit - f->cursor);
    if (from_buffer != 0) {
      std::memcpy(destination, f->buffer + f->cursor, from_buffer);
      f->cursor += from_buffer;
      destination += from_buffer;
      count -= from_buffer;
      total += from_buffer;
    }
    if (count == 0) return total;
    if (count >= f->limit) {
      // Large requests (and every request once a fill came back empty) go
      // straight into the caller's memory.
      const uint32_t got = ReadAt(f->handle, destination, count, f->file_pos);
      f->file_pos += got;
      return total + got;
    }
    const uint32_t filled = ReadAt(f->handle, f->buffer, f->capacity, f->file_pos);
    f->limit = filled;
    f->file_pos += filled;
    f->cursor = 0;
  }
}

uint32_t PutNB(QelFile* f, const uint8_t* source, uint32_t count) {
  EnsureBuffer(f);
  SwitchToWriting(f);
  uint32_t total = 0;
  do {
    if (f->cursor < f->limit && (f->cursor != 0 || count <= f->limit)) {
      const uint32_t into_buffer = std::min(count, f->limit - f->cursor);
      std::memcpy(f->buffer + f->cursor, source, into_buffer);
      f->cursor += into_buffer;
      source += into_buffer;
      count -= into_buffer;
      total += into_buffer;
    }
    if (count == 0) return total;
    if (f->cursor != 0) WriteThrough(f, f->buffer, f->cursor);
    f->cursor = 0;
  } while (count < f->limit);
  // What is left is at least a buffer's worth: bypass the buffer.
  return total + WriteThrough(f, source, count);
}

uint32_t Get(QelFile* f, uint8_t* destination, uint32_t count) {
  const uint32_t got = GetNB(f, destination, count);
  const uint32_t shift = f->bit_count;  // read after GetNB: a switch from writing clears it
  if (shift == 0 || count == 0) return got;
  uint32_t carry = f->bit_buffer >> shift;
  if (got != 0) f->bit_buffer = destination[got - 1];
  for (uint32_t i = 0; i < got; ++i) {
    const uint32_t raw = destination[i];
    destination[i] = static_cast<uint8_t>((raw << (8 - shift)) | carry);
    carry = raw >> shift;
  }
  // Short at the end of the file: the partly read byte is used up too, so
  // the position reaches the end instead of staying on the last byte.
  if (got < count) f->bit_count = 0;
  return got;
}

uint32_t Put(QelFile* f, const uint8_t* source, uint32_t count) {
  SwitchToWriting(f);
  const uint32_t shift = f->bit_count;
  if (shift == 0) return PutNB(f, source, count);
  // Each byte merges with the pending bits; the merged bytes go out in
  // chunks, which writes exactly what one PutNB per byte would.
  uint8_t merged[1024];
  uint32_t pending = f->bit_buffer;
  uint32_t total = 0;
  while (count != 0) {
    const uint32_t n = std::min<uint32_t>(count, sizeof(merged));
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t word = (uint32_t{source[i]} << shift) | pending;
      merged[i] = static_cast<uint8_t>(word);
      pending = (word >> 8) & 0xFF;
    }
    total += PutNB(f, merged, n);
    source += n;
    count -= n;
  }
  f->bit_buffer = pending;
  return total;
}

template <uint32_t N>
uint32_t GetLittleEndian(QelFile* f) {
  if (f->mode == kReading && f->bit_count == 0 && f->buffer != nullptr && f->limit - f->cursor >= N) {
    const uint8_t* p = f->buffer + f->cursor;
    f->cursor += N;
    uint32_t value = 0;
    for (uint32_t i = 0; i < N; ++i) value |= uint32_t{p[i]} << (8 * i);
    return value;
  }
  uint8_t bytes[N] = {};
  Get(f, bytes, N);
  uint32_t value = 0;
  for (uint32_t i = 0; i < N; ++i) value |= uint32_t{bytes[i]} << (8 * i);
  return value;
}

template <uint32_t N>
void PutLittleEndian(QelFile* f, uint32_t value) {
  if (f->mode == kWriting && f->bit_count == 0 && f->buffer != nullptr && f->limit - f->cursor >= N) {
    uint8_t* p = f->buffer + f->cursor;
    for (uint32_t i = 0; i < N; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
    f->cursor += N;
    return;
  }
  uint8_t bytes[N];
  for (uint32_t i = 0; i < N; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  Put(f, bytes, N);
}

uint32_t GetBits(QelFile* f, uint32_t count) {
  if (count == 0) return 0;
  count = ((count - 1) % 32) + 1;
  const uint32_t whole_bytes = count / 8;
  const uint32_t d = count % 8;
  uint32_t value = 0;
  switch (whole_bytes) {
    case 4: return GetLittleEndian<4>(f);
    case 3: value = GetLittleEndian<3>(f); break;
    case 2: value = GetLittleEndian<2>(f); break;
    case 1: value = GetLittleEndian<1>(f); break;
    default: break;
  }
  if (d == 0) return value;
  SwitchToReading(f);
  const uint32_t taken = f->bit_count;
  const uint32_t available = (8 - taken) % 8;
  const uint32_t rest = taken != 0 ? f->bit_buffer >> taken : 0;
  uint32_t bits;
  if (available < d) {
    uint8_t next = 0;
    if (GetNB(f, &next, 1) == 1) {
      f->bit_buffer = next;
      bits = (rest | (uint32_t{next} << available)) & LowBitsMask(d);
      f->bit_count = (taken + d) % 8;
    } else {
      // Nothing left to fetch: whatever remained of the current byte is
      // used up and the position stays at the end of the file.
      bits = rest & LowBitsMask(d);
      f->bit_count = 0;
      f->bit_buffer = 0;
    }
  } else {
    bits = rest & LowBitsMask(d);
    f->bit_count = (taken + d) % 8;
  }
  return value | (bits << (8 * whole_bytes));
}

void PutBits(QelFile* f, uint32_t value, uint32_t count) {
  if (count == 0) return;
  count = ((count - 1) % 32) + 1;
  const uint32_t whole_bytes = count / 8;
  const uint32_t d = count % 8;
  switch (whole_bytes) {
    case 4: PutLittleEndian<4>(f, value); return;
    case 3: PutLittleEndian<3>(f, value); break;
    case 2: PutLittleEndian<2>(f, value); break;
    case 1: PutLittleEndian<1>(f, value); break;
    default: break;
  }
  if (d == 0) return;
  value >>= 8 * whole_bytes;
  // Switch first: pending read state must not be mistaken for output bits.
  SwitchToWriting(f);
  const uint32_t pending = f->bit_count;
  const uint32_t accumulator = (pending != 0 ? f->bit_buffer : 0) | ((value & LowBitsMask(d)) << pending);
  const uint32_t filled = pending + d;
  if (filled >= 8) {
    const uint8_t out = static_cast<uint8_t>(accumulator);
    PutNB(f, &out, 1);
    f->bit_count = filled % 8;
    f->bit_buffer = (accumulator >> 8) & 0xFF;
  } else {
    f->bit_count = filled;
    f->bit_buffer = accumulator & 0xFF;
  }
}

uint64_t Size(QelFile* f) {
  if (f->known_size == kSizeUnknown) {
    const off_t end = lseek(f->handle, 0, SEEK_END);
    f->known_size = end < 0 ? 0 : static_cast<uint64_t>(end);
  }
  return std::max(f->known_size, LogicalPosition(f));
}

void ByteAlign(QelFile* f) {
  if (f->mode == kWriting) {
    if (f->bit_count != 0) {
      const uint8_t last = static_cast<uint8_t>(f->bit_buffer);
      f->bit_count = 0;
      f->bit_buffer = 0;
      PutNB(f, &last, 1);
    }
  } else {
    f->bit_count = 0;
  }
}

void Align(QelFile* f, uint32_t alignment) {
  ByteAlign(f);
  // 0 would divide by zero and 1 never moves: both only byte-align.
  if (alignment <= 1) return;
  const uint64_t position = LogicalPosition(f);
  const uint64_t r = position % alignment;
  if (r == 0) return;
  const uint64_t target = position + (alignment - r);
  if (target < position) return;  // beyond any representable offset
  const uint64_t end = Size(f);
  if (target <= end) {
    SetPos(f, target);
    return;
  }
  SetPos(f, end);
  static constexpr uint8_t kZeros[4096] = {};
  uint64_t gap = target - end;
  while (gap != 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(gap, sizeof(kZeros)));
    PutNB(f, kZeros, n);
    gap -= n;
  }
}

QelFile* NewRecord(int fd, const char* name, int32_t buffer_size) {
  auto* f = static_cast<QelFile*>(mem::AllocateZeroed(sizeof(QelFile)));
  if (f == nullptr) return nullptr;
  f->handle = fd;
  std::memcpy(f->name, name, std::strlen(name) + 1);
  // |buffer_size| without overflow for INT32_MIN.
  const uint32_t asked = buffer_size < 0 ? 0u - static_cast<uint32_t>(buffer_size) : static_cast<uint32_t>(buffer_size);
  f->capacity = std::max(asked, kMinimumCapacity);
  return f;
}

bool NameFits(const char* name) { return name != nullptr && std::strlen(name) < kNameBytes; }

QelFile* CreateOrTruncate(int32_t buffer_size, const char* name) {
  // Linux has no share modes: the "with read" variant differs only in
  // intent, other programs can always open the file.
  if (!NameFits(name)) return nullptr;
  const int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  QelFile* f = NewRecord(fd, name, buffer_size);
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  f->mode = kWriting;
  f->limit = f->capacity;
  f->known_size = 0;
  if (buffer_size == 0) EnsureBuffer(f);
  return f;
}

// 100 ns units between 1 January 1601 and 1 January 1970 (UTC).
constexpr uint64_t kUnixEpochIn100ns = 116444736000000000ull;
constexpr uint64_t k100nsPerSecond = 10000000;

uint64_t FileTimeFromTimespec(const timespec& t) {
  const int64_t seconds_since_1601 = static_cast<int64_t>(t.tv_sec) + static_cast<int64_t>(kUnixEpochIn100ns / k100nsPerSecond);
  if (seconds_since_1601 < 0) return 0;
  const uint64_t seconds = static_cast<uint64_t>(seconds_since_1601);
  if (seconds > (~uint64_t{0} - k100nsPerSecond) / k100nsPerSecond) return ~uint64_t{0};
  return seconds * k100nsPerSecond + static_cast<uint64_t>(t.tv_nsec) / 100;
}

timespec TimespecFromFileTime(uint64_t file_time) {
  timespec t{};
  if (file_time >= kUnixEpochIn100ns) {
    const uint64_t since = file_time - kUnixEpochIn100ns;
    t.tv_sec = static_cast<time_t>(since / k100nsPerSecond);
    t.tv_nsec = static_cast<long>((since % k100nsPerSecond) * 100);
  } else {
    // Before 1970: whole seconds round down, nanoseconds stay positive.
    const uint64_t before = kUnixEpochIn100ns - file_time;
    const uint64_t whole = (before + k100nsPerSecond - 1) / k100nsPerSecond;
    t.tv_sec = -static_cast<time_t>(whole);
    t.tv_nsec = static_cast<long>((whole * k100nsPerSecond - before) * 100);
  }
  return t;
}

}  // namespace
}  // namespace zelk::qelfile

using namespace zelk::qelfile;

QelFile* QelFileOpen(int32_t buffer_size, const char* name, uint32_t mode) {
  if (!NameFits(name) || (mode != kModeReadOnly && mode != kModeReadWrite)) return nullptr;
  const int fd = open(name, (mode == kModeReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  QelFile* f = NewRecord(fd, name, buffer_size);
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  f->mode = kReading;
  EmptyReadBuffer(f);
  f->known_size = kSizeUnknown;
  if (buffer_size == 0) EnsureBuffer(f);
  return f;
}

QelFile* QelFileCreate(int32_t buffer_size, const char* name) { return CreateOrTruncate(buffer_size, name); }

QelFile* QelFileCreateWithRead(int32_t buffer_size, const char* name) { return CreateOrTruncate(buffer_size, name); }

void QelFileClose(QelFile* file) {
  if (file == nullptr) return;
  if (file->handle >= 0) {
    Flush(file, false);
    close(file->handle);
    file->handle = -1;
  }
  zelk::mem::Free(file->buffer_block);
  zelk::mem::Free(file);
}

void QelFileFlush(QelFile* file, int32_t force) {
  if (IsOpen(file)) Flush(file, force != 0);
}

uint32_t QelFileGetNB(QelFile* file, void* destination, uint32_t count) {
  if (!IsOpen(file) || destination == nullptr) return 0;
  return GetNB(file, static_cast<uint8_t*>(destination), count);
}

uint32_t QelFileGet(QelFile* file, void* destination, uint32_t count) {
  if (!IsOpen(file) || destination == nullptr) return 0;
  return Get(file, static_cast<uint8_t*>(destination), count);
}

uint8_t QelFileGet8(QelFile* file) {
  return IsOpen(file) ? static_cast<uint8_t>(GetLittleEndian<1>(file)) : 0;
}

uint16_t QelFileGet16(QelFile* file) {
  return IsOpen(file) ? static_cast<uint16_t>(GetLittleEndian<2>(file)) : 0;
}

uint32_t QelFileGet32(QelFile* file) { return IsOpen(file) ? GetLittleEndian<4>(file) : 0; }

uint32_t QelFileGetBits(QelFile* file, uint32_t count) { return IsOpen(file) ? GetBits(file, count) : 0; }

uint32_t QelFilePutNB(QelFile* file, const void* source, uint32_t count) {
  if (!IsOpen(file) || source == nullptr) return 0;
  return PutNB(file, static_cast<const uint8_t*>(source), count);
}

uint32_t QelFilePut(QelFile* file, const void* source, uint32_t count) {
  if (!IsOpen(file) || source == nullptr) return 0;
  return Put(file, static_cast<const uint8_t*>(source), count);
}

uint8_t QelFilePut8(QelFile* file, uint8_t value) {
  if (!IsOpen(file)) return 0;
  PutLittleEndian<1>(file, value);
  return value;
}

uint16_t QelFilePut16(QelFile* file, uint16_t value) {
  if (!IsOpen(file)) return 0;
  PutLittleEndian<2>(file, value);
  return value;
}

uint32_t QelFilePut32(QelFile* file, uint32_t value) {
  if (!IsOpen(file)) return 0;
  PutLittleEndian<4>(file, value);
  return value;
}

void QelFilePutBits(QelFile* file, uint32_t value, uint32_t count) {
  if (IsOpen(file)) PutBits(file, value, count);
}

uint64_t QelFileGetPos(QelFile* file) { return IsOpen(file) ? LogicalPosition(file) : 0; }

uint64_t QelFileSetPos(QelFile* file, uint64_t position) { return IsOpen(file) ? SetPos(file, position) : 0; }

uint64_t QelFileSize(QelFile* file) { return IsOpen(file) ? Size(file) : 0; }

bool QelFileAtEnd(QelFile* file) {
  if (!IsOpen(file)) return true;
  // Asks for the size on first use: an unknown size must not read as
  // "never at the end" to a loop that reads until this turns true.
  Size(file);
  return LogicalPosition(file) >= file->known_size;
}

bool QelFileIsInBuffer(QelFile* file, uint64_t position) {
  if (!IsOpen(file) || file->mode != kReading || file->cursor >= file->limit) return false;
  return position < file->file_pos && position >= file->file_pos - file->limit;
}

uint64_t QelFileBitPos(QelFile* file) { return IsOpen(file) ? file->bit_count : 0; }

void QelFileByteAlign(QelFile* file) {
  if (IsOpen(file)) ByteAlign(file);
}

void QelFileAlign(QelFile* file, uint32_t alignment) {
  if (IsOpen(file)) Align(file, alignment);
}

char* QelFileGetName(QelFile* file, char* destination) {
  if (!IsOpen(file)) {
    if (destination != nullptr) destination[0] = '\0';
    return nullptr;
  }
  if (destination != nullptr) std::memcpy(destination, file->name, std::strlen(file->name) + 1);
  return file->name;
}

char* QelFileGetLine(QelFile* file, char* destination, uint32_t size) {
  if (destination == nullptr || size == 0) return destination;
  uint32_t stored = 0;
  if (IsOpen(file)) {
    while (stored < size - 1) {
      uint8_t c = 0;
      if (Get(file, &c, 1) != 1) break;
      destination[stored++] = static_cast<char>(c);
      if (c == '\n') break;
    }
  }
  while (stored != 0 && (destination[stored - 1] == '\r' || destination[stored - 1] == '\n')) --stored;
  destination[stored] = '\0';
  return destination;
}

uint32_t QelFileGetTime(QelFile* file) {
  if (!IsOpen(file)) return 0;
  struct stat info {};
  if (fstat(file->handle, &info) != 0) return 0;
  return static_cast<uint32_t>(FileTimeFromTimespec(info.st_mtim) >> 32);
}

void QelFileSetTime(QelFile* file, uint32_t time) {
  if (!IsOpen(file)) return;
  Flush(file, false);
  // Linux keeps no settable creation time; access and modification times
  // both take the value.
  const timespec t = TimespecFromFileTime(uint64_t{time} << 32);
  const timespec times[2] = {t, t};
  futimens(file->handle, times);
}

uint8_t QelFileErase(const char* name) {
  if (name == nullptr) return 2;
  if (unlink(name) == 0) return 0;
  return errno == ENOENT ? 1 : 2;
}

uint8_t QelFileRename(const char* new_name, const char* old_name) {
  if (new_name == nullptr || old_name == nullptr) return 2;
  // An existing file under the new name is kept, never replaced: callers
  // that mean to replace it erase it first.
  int rc = renameat2(AT_FDCWD, old_name, AT_FDCWD, new_name, RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without no-replace renames: check, then rename.
    struct stat info {};
    if (lstat(new_name, &info) == 0) {
      errno = EEXIST;
    } else {
      rc = rename(old_name, new_name);
    }
  }
  if (rc == 0) return 0;
  if (errno == ENOENT) {
    struct stat info {};
    if (lstat(old_name, &info) != 0 && errno == ENOENT) return 1;
  }
  return 2;
}
