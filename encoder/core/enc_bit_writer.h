#pragma once
// WordBitWriter: appends bit fields to a stream of 32-bit little-endian
// words, each word filled from bit 0 upward, the first bit of a field in
// its least significant position -- the order in which the plane decoder
// reads them. Stores stop at the end of the buffer instead of running past
// it; overflowed() then reports that the output is cut short.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zelk::enc {

class WordBitWriter {
 public:
  WordBitWriter() = default;
  // Writes into [buffer, buffer + capacityBytes); only whole words are
  // stored, so a capacity that is not a multiple of 4 leaves its tail alone.
  WordBitWriter(uint8_t* buffer, size_t capacityBytes)
      : start_(buffer), cursor_(buffer), end_(buffer + (capacityBytes & ~size_t{3})) {}

  // Appends the low n bits of v (0 <= n <= 32).
  inline void Put(uint32_t v, uint32_t n) {
    if (n == 0) return;
    if (n < 32) v &= (1u << n) - 1;
    bitCount_ += n;
    const uint64_t merged = static_cast<uint64_t>(pending_) | (static_cast<uint64_t>(v) << pendingBits_);
    pendingBits_ += n;
    if (pendingBits_ >= 32) {
      StoreWord(static_cast<uint32_t>(merged));
      pendingBits_ -= 32;
      pending_ = static_cast<uint32_t>(merged >> 32);
    } else {
      pending_ = static_cast<uint32_t>(merged);
    }
  }
  inline void PutBit(uint32_t bit) { Put(bit & 1u, 1); }

  // Appends `count` bits of a word stream in the same order, starting at
  // bit `from` of it, shifting them into place.
  void PutBitRange(const uint32_t* words, uint64_t from, uint64_t count) {
    words += from / 32;
    const uint32_t skip = static_cast<uint32_t>(from % 32);
    while (count) {
      uint64_t pair = words[0];
      if (skip && count > 32 - skip) pair |= static_cast<uint64_t>(words[1]) << 32;
      const uint32_t n = count < 32 ? static_cast<uint32_t>(count) : 32;
      Put(static_cast<uint32_t>(pair >> skip), n);
      count -= n;
      ++words;
    }
  }

  // Stores a partly filled word padded with zero bits.
  void Close() {
    if (pendingBits_) {
      StoreWord(pending_);
      pending_ = 0;
      pendingBits_ = 0;
    }
  }

  // Bits appended so far (including any that did not fit).
  uint64_t bitCount() const { return bitCount_; }
  // Bytes stored: up to and including the last stored word.
  size_t bytesStored() const { return static_cast<size_t>(cursor_ - start_); }
  bool overflowed() const { return overflowed_; }

 private:
  inline void StoreWord(uint32_t w) {
    if (cursor_ >= end_) {
      overflowed_ = true;
      return;
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    std::memcpy(cursor_, &w, 4);
    cursor_ += 4;
  }

  uint8_t* start_ = nullptr;
  uint8_t* cursor_ = nullptr;
  uint8_t* end_ = nullptr;
  uint32_t pending_ = 0;
  uint32_t pendingBits_ = 0;
  uint64_t bitCount_ = 0;
  bool overflowed_ = false;
};

// Counts the bits a writer would append (for pricing candidates).
class BitCounter {
 public:
  inline void Put(uint32_t, uint32_t n) { bits_ += n; }
  inline void PutBit(uint32_t) { ++bits_; }
  uint32_t bits() const { return bits_; }

 private:
  uint32_t bits_ = 0;
};

// A growable word stream in the writer's bit order, for block data records
// that are written while blocks are decided and copied into the plane later.
class BitRecordStream {
 public:
  inline void Put(uint32_t v, uint32_t n) {
    if (n == 0) return;
    if (n < 32) v &= (1u << n) - 1;
    const uint32_t used = static_cast<uint32_t>(bits_ % 32);
    if (used == 0) words_.push_back(0);
    words_.back() |= v << used;
    if (used + n > 32) words_.push_back(v >> (32 - used));
    bits_ += n;
  }
  inline void PutBit(uint32_t bit) { Put(bit & 1u, 1); }
  void Clear() {
    words_.clear();
    bits_ = 0;
  }
  uint64_t bits() const { return bits_; }
  const uint32_t* words() const { return words_.data(); }

 private:
  std::vector<uint32_t> words_;
  uint64_t bits_ = 0;
};

}  // namespace zelk::enc
