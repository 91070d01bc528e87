#pragma once
// Bit reading and writing for sound frames: 32-bit little-endian words, each
// contributing its bits from bit 0 upwards; a field's first bit is its least
// significant bit. A frame starts on a word boundary and occupies whole
// words.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zelk::audio {

static_assert(std::endian::native == std::endian::little, "words are loaded with memcpy");

// Reads one frame, never past `end`. Words are loaded only when a field
// needs them, so after the frame Position() is the word following the last
// one read. Once a word would have to be loaded at or after `end` the reader
// is spent: it stays so (sticky) and every further field reads as 0. A last
// word cut short by `end` is read with its missing bytes as zeros.
class AudioBitReader {
 public:
  AudioBitReader(const uint8_t* start, const uint8_t* end) : pos_(start), end_(end) {}

  // n = 0 ... 32.
  uint32_t Read(unsigned n) {
    if (bits_ < n && !Refill()) return 0;
    const uint32_t value = static_cast<uint32_t>(cache_ & ((uint64_t{1} << n) - 1));
    cache_ >>= n;
    bits_ -= n;
    return value;
  }
  uint32_t ReadBit() { return Read(1); }

  bool spent() const { return spent_; }
  const uint8_t* Position() const { return pos_; }

 private:
  bool Refill() {
    if (spent_ || pos_ >= end_) {
      spent_ = true;
      cache_ = 0;
      bits_ = 0;
      return false;
    }
    uint32_t word = 0;
    const auto available = static_cast<size_t>(end_ - pos_);
    if (available >= 4) {
      std::memcpy(&word, pos_, 4);  // little-endian host
      pos_ += 4;
    } else {
      uint8_t bytes[4] = {0, 0, 0, 0};
      std::memcpy(bytes, pos_, available);
      std::memcpy(&word, bytes, 4);
      pos_ = end_;
    }
    cache_ |= static_cast<uint64_t>(word) << bits_;
    bits_ += 32;
    return true;
  }

  const uint8_t* pos_;
  const uint8_t* end_;
  uint64_t cache_ = 0;  // next bit in bit 0
  unsigned bits_ = 0;   // valid bits in cache_, below 64 after a refill
  bool spent_ = false;
};

// Writes a frame into a fixed buffer. Writing stops (sticky overflow) rather
// than run past the capacity, which the encoder sizes so it never happens.
class AudioBitWriter {
 public:
  AudioBitWriter(uint8_t* start, uint32_t capacity) : start_(start), capacity_(capacity & ~3u) {}

  // n = 0 ... 32; bits of `value` above n must be zero.
  void Write(uint32_t value, unsigned n) {
    cache_ |= static_cast<uint64_t>(value) << bits_;
    bits_ += n;
    if (bits_ >= 32) {
      PutWord(static_cast<uint32_t>(cache_));
      cache_ >>= 32;
      bits_ -= 32;
    }
  }
  // Pads with zero bits to the next word boundary and returns the bytes
  // written (a multiple of 4).
  uint32_t Finish() {
    if (bits_ > 0) {
      PutWord(static_cast<uint32_t>(cache_));
      cache_ = 0;
      bits_ = 0;
    }
    return size_;
  }
  bool overflowed() const { return overflowed_; }

 private:
  void PutWord(uint32_t word) {
    if (size_ + 4 > capacity_) {
      overflowed_ = true;
      return;
    }
    std::memcpy(start_ + size_, &word, 4);
    size_ += 4;
  }

  uint8_t* start_;
  uint32_t capacity_;
  uint32_t size_ = 0;
  uint64_t cache_ = 0;
  unsigned bits_ = 0;
  bool overflowed_ = false;
};

// 29-bit float: exponent e in bits 0-4, 23-bit mantissa m in bits 5-27,
// sign in bit 28; value m x 2^(e - 23). Writers use e = 0 ... 23; larger
// exponents are read as 2^(e - 23) too.
inline float ReadFloat29(AudioBitReader& reader) {
  const uint32_t bits = reader.Read(29);
  const int exponent = static_cast<int>(bits & 31u);
  const uint32_t mantissa = (bits >> 5) & 0x7FFFFFu;
  const float value = std::ldexp(static_cast<float>(mantissa), exponent - 23);
  return (bits >> 28) != 0 ? -value : value;
}

// e = number of binary digits of floor(|x|); m = |x| x 2^(23 - e) rounded.
// A mantissa rounding up to 2^23 moves to the next exponent; |x| is held
// below 2^23 (coefficients of 16-bit sound never get there).
inline uint32_t Float29Bits(float x) {
  const double a = std::min(std::abs(static_cast<double>(x)), 8388607.0);
  uint32_t e = a < 1.0 ? 0 : static_cast<uint32_t>(std::bit_width(static_cast<uint32_t>(a)));
  auto m = static_cast<uint32_t>(std::llround(std::ldexp(a, 23 - static_cast<int>(e))));
  if (m >= (1u << 23)) {
    if (e < 23) {
      ++e;
      m = 1u << 22;
    } else {
      m = (1u << 23) - 1;
    }
  }
  const uint32_t sign = x < 0.0f && m != 0 ? 1u : 0u;
  return e | (m << 5) | (sign << 28);
}

inline void WriteFloat29(AudioBitWriter& writer, float x) { writer.Write(Float29Bits(x), 29); }

}  // namespace zelk::audio
