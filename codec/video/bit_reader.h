#pragma once
// Reading of the video bit stream: 32-bit little-endian words, each giving
// its bits from bit 0 upward; an n-bit field takes the next n bits with the
// first bit as its least significant bit.
//
// The reader keeps up to 63 bits in a 64-bit cache and loads a new word
// whenever fewer than 32 remain, so every read of up to 32 bits needs one
// test. The format's position rule (a word counts as loaded only once a bit
// of it has been consumed) is recovered from the cache fill: see WordPos().
// That position decides where the next chroma plane starts and when a list
// refill has run past the end of the data, so it must be exact.
//
// Memory safety: bytes at or beyond `end` are never touched; a word that
// reaches past it reads the missing bytes as zero. A damaged stream can make
// the reader run on for as long as the decoder keeps asking; it then yields
// zero bits.

#include <cstdint>
#include <cstring>

namespace zelk::video {

class BitReader {
 public:
  BitReader() = default;
  // Reads from base + start. Bytes from base + end on read as zero; `limit`
  // is the offset against which guarded loads test the word position (the
  // end of the frame's video data plus 4).
  BitReader(const uint8_t* base, uint32_t start, uint32_t end, uint32_t limit)
      : base_(base), wordOffset_(start), end_(end), limit_(limit) {}

  // The next n bits (1 <= n <= 32) as an n-bit field.
  inline uint32_t ReadBits(uint32_t n) {
    Fill();
    const uint32_t v = static_cast<uint32_t>(cache_ & ((uint64_t{1} << n) - 1));
    cache_ >>= n;
    cacheBits_ -= n;
    return v;
  }
  inline uint32_t ReadBit() {
    Fill();
    const uint32_t v = static_cast<uint32_t>(cache_ & 1);
    cache_ >>= 1;
    cacheBits_ -= 1;
    return v;
  }
  // The next n bits (n <= 32) without consuming them.
  inline uint32_t PeekBits(uint32_t n) {
    Fill();
    return static_cast<uint32_t>(cache_ & ((uint64_t{1} << n) - 1));
  }
  // Consumes n bits; only after a PeekBits of at least n.
  inline void SkipBits(uint32_t n) {
    cache_ >>= n;
    cacheBits_ -= n;
  }

  // Offset of the format's word position: just past the last word from
  // which a bit has been consumed. Bits in the cache beyond the current word
  // belong to words the format has not loaded yet.
  inline uint32_t WordPos() const { return wordOffset_ - 4 * (cacheBits_ >> 5); }
  // True when a read of n bits would load a new word (in the format's sense)
  // while the word position is at or beyond the limit: the test of a guarded
  // load. The format holds the unconsumed rest of its current word, which is
  // our fill modulo 32.
  inline bool GuardedLoadFails(uint32_t n) const {
    return (cacheBits_ & 31) < n && WordPos() >= limit_;
  }
  inline bool AtOrPastLimit() const { return WordPos() >= limit_; }

  const uint8_t* base() const { return base_; }
  uint32_t limit() const { return limit_; }
  uint32_t end() const { return end_; }

 private:
  inline void Fill() {
    if (cacheBits_ < 32) {
      uint32_t w;
      if (end_ >= 4 && wordOffset_ <= end_ - 4) {
        std::memcpy(&w, base_ + wordOffset_, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        w = __builtin_bswap32(w);
#endif
      } else {
        w = TailWord();
      }
      cache_ |= static_cast<uint64_t>(w) << cacheBits_;
      cacheBits_ += 32;
      wordOffset_ += 4;
    }
  }
  // A word that reaches past the end: the bytes before the end, zeros after.
  uint32_t TailWord() const {
    uint32_t w = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      const uint64_t at = uint64_t{wordOffset_} + i;
      if (at < end_) w |= uint32_t{base_[at]} << (8 * i);
    }
    return w;
  }

  const uint8_t* base_ = nullptr;
  uint32_t wordOffset_ = 0;  // next word to load into the cache
  uint32_t end_ = 0;
  uint32_t limit_ = 0;
  uint64_t cache_ = 0;  // unconsumed bits, next bit in bit 0
  uint32_t cacheBits_ = 0;
};

// Reads a 32-bit little-endian value at base + offset with the same rule
// for bytes past the end.
inline uint32_t ReadWordAt(const uint8_t* base, uint64_t offset, uint32_t end) {
  uint32_t w = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (offset + i < end) w |= uint32_t{base[offset + i]} << (8 * i);
  }
  return w;
}

}  // namespace zelk::video
