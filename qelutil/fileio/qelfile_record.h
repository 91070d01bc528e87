#pragma once
// The QelFile record. Callers outside the library only see an opaque
// pointer; code inside qelutil and zelkmake may read write_error (the FLIC
// writer and the encoder check it after a batch of writes).

#include <cstdint>

#include "zelk/qelutil.h"

struct QelFile {
  int handle;              // POSIX descriptor; -1 marks a closed record
  uint32_t write_error;    // 1 once any write moved fewer bytes than asked; never cleared
  char name[260];          // the name given to open or create
  uint8_t* buffer_block;   // allocation holding the buffer (null until it exists)
  uint8_t* buffer;         // buffer_block rounded up to a 4096-byte boundary
  uint32_t capacity;       // buffer size; 0 when the buffer could not be allocated
  uint32_t limit;          // reading: valid bytes of the last fill; writing: capacity
  uint32_t cursor;         // index of the next byte in the buffer
  uint64_t file_pos;       // reading: offset just past the filled bytes; writing: offset of buffer[0]
  uint64_t known_size;     // file size as far as known; all ones until first asked
  uint32_t bit_count;      // 0..7; reading: bits taken from bit_buffer; writing: bits pending
  uint32_t bit_buffer;     // reading: the whole current byte; writing: the pending low bits
  uint32_t mode;           // kReading (0) or kWriting (1) below
};

namespace zelk::qelfile {

inline constexpr uint32_t kReading = 0;
inline constexpr uint32_t kWriting = 1;
inline constexpr uint64_t kSizeUnknown = ~uint64_t{0};

// True once a write to the operating system came up short on this file.
inline bool WriteFailed(const QelFile* file) { return file != nullptr && file->write_error != 0; }

}  // namespace zelk::qelfile
