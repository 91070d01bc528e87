#pragma once
// Bit reading for Morvel trees, video payloads and sound chunks: fields are
// taken least significant bit first from consecutive bytes (the same order
// as little-endian 32-bit words read from bit 0). Past the end of its data
// the reader yields zero bits and counts them, so a damaged stream can be
// decoded to its end without reading outside the buffer.

#include <cstdint>
#include <cstring>

namespace zelk::morvel {

class BitReader {
 public:
  BitReader(const uint8_t* data, const uint8_t* end) : p_(data), end_(end) { Refill(); }

  // The next `n` bits (n <= 32) without consuming them; at least 57 bits
  // are held after a refill.
  uint32_t Peek(uint32_t n) const { return static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1)); }
  void Skip(uint32_t n) {
    bits_ >>= n;
    count_ -= n;
    if (count_ < 32) Refill();
  }
  uint32_t Get(uint32_t n) {
    const uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  uint32_t Bit() { return Get(1); }
  // Bits taken from beyond the end of the data (read as zeros).
  uint64_t Overrun() const {
    const uint64_t phantomHeld = phantom_ * 8;
    const uint64_t held = static_cast<uint64_t>(count_);
    return phantomHeld > held ? phantomHeld - held : 0;
  }
  bool Exhausted() const { return Overrun() > 0; }

 private:
  void Refill() {
    if (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      bits_ |= w << count_;
      p_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      uint64_t b = 0;
      if (p_ < end_) {
        b = *p_++;
      } else {
        ++phantom_;
      }
      bits_ |= b << count_;
      count_ += 8;
    }
  }

  uint64_t bits_ = 0;
  int count_ = 0;  // bits held in bits_
  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t phantom_ = 0;  // zero bytes fed after the end
};

}  // namespace zelk::morvel
