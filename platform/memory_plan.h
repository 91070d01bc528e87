#pragma once
// Plans several pieces into one allocation. Each piece is rounded up to 32
// bytes and then padded so that consecutive pieces start on different cache
// line offsets (0 to 992 bytes of padding), which keeps buffers that are
// walked in step from evicting each other.

#include <cstddef>
#include <cstdint>

namespace zelk::mem {

class MemoryPlan {
 public:
  // Plans a piece of `bytes` and returns its offset from the start of the
  // planned area (which itself starts after the main record).
  size_t Add(size_t bytes) {
    const size_t rounded = RoundUp32(bytes);
    const size_t offset = total_;
    // Unsigned wrap then mod 32 gives the mathematical mod of the difference.
    const uint32_t step = static_cast<uint32_t>(total_ / 32) - static_cast<uint32_t>(rounded / 32) + 1u;
    total_ += rounded + 32 * (step & 31u);
    return offset;
  }
  size_t total() const { return total_; }
  // Size of the one allocation holding a main record of `record_bytes`
  // followed by the planned pieces.
  size_t AllocationSize(size_t record_bytes) const { return RoundUp32(record_bytes) + total_; }
  // Where a planned piece lands in an allocation made with AllocationSize.
  static uint8_t* Piece(void* block, size_t record_bytes, size_t offset) {
    return static_cast<uint8_t*>(block) + RoundUp32(record_bytes) + offset;
  }
  static constexpr size_t RoundUp32(size_t n) { return (n + 31) & ~size_t{31}; }

 private:
  size_t total_ = 0;
};

}  // namespace zelk::mem
