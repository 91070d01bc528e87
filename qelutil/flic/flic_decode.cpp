// Frame decoding of FLI and FLC chunks into an 8-bit image.
//
// Every source read goes through Cursor, which turns running past the
// frame's data into a sticky failure; every store is clipped to the visible
// width and height, so damaged counts and skips cannot reach the padding or
// memory beyond the image.

#include <algorithm>
#include <cstring>

#include "qelutil/flic/flic_format.h"

namespace zelk::flic {
namespace {

class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Has(size_t n) const { return ok_ && static_cast<size_t>(end_ - p_) >= n; }
  bool ok() const { return ok_; }
  uint8_t U8() {
    if (!Has(1)) return Fail();
    return *p_++;
  }
  uint16_t U16() {
    if (!Has(2)) return Fail();
    const uint16_t v = Read16(p_);
    p_ += 2;
    return v;
  }
  // The next n bytes, or null (and the cursor failed) when fewer remain.
  const uint8_t* Take(size_t n) {
    if (!Has(n)) {
      Fail();
      return nullptr;
    }
    const uint8_t* at = p_;
    p_ += n;
    return at;
  }

 private:
  uint8_t Fail() {
    ok_ = false;
    p_ = end_;
    return 0;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

// Stores into one row with clipping at the visible width.
struct Row {
  uint8_t* row;
  uint32_t width;
  void Copy(int64_t x, const uint8_t* src, int64_t n) const {
    if (x < 0 || x >= width || n <= 0) return;
    const int64_t m = std::min<int64_t>(n, width - x);
    std::memcpy(row + x, src, static_cast<size_t>(m));
  }
  void Fill(int64_t x, uint8_t value, int64_t n) const {
    if (x < 0 || x >= width || n <= 0) return;
    std::memset(row + x, value, static_cast<size_t>(std::min<int64_t>(n, width - x)));
  }
  void FillWord(int64_t x, uint8_t lo, uint8_t hi, int64_t words) const {
    for (int64_t i = 0; i < words && x < width; ++i, x += 2) {
      if (x >= 0) row[x] = lo;
      if (x + 1 >= 0 && x + 1 < width) row[x + 1] = hi;
    }
  }
};

class Decoder {
 public:
  Decoder(const FrameTarget& t, uint8_t* palette) : t_(t), palette_(palette) {}

  bool InRows(int64_t y) const { return y >= 0 && y < t_.height; }
  Row RowAt(int64_t y) const { return Row{t_.image + static_cast<size_t>(y) * t_.pitch, t_.width}; }

  // Types 4 and 11: packets of (skip, count) with 3 bytes per entry.
  void Palette(Cursor& in, bool six_bit) {
    const uint32_t packets = in.U16();
    uint32_t entry = 0;
    for (uint32_t i = 0; i < packets && in.ok(); ++i) {
      entry += in.U8();
      uint32_t count = in.U8();
      if (count == 0) count = 256;
      const uint8_t* src = in.Take(size_t{count} * 3);
      if (src == nullptr) return;
      for (uint32_t k = 0; k < count && entry < 256; ++k, ++entry) {
        for (int c = 0; c < 3; ++c) {
          uint8_t v = src[k * 3 + c];
          if (six_bit) {
            v &= 63;
            v = static_cast<uint8_t>(4 * v + v / 16);
          }
          palette_[entry * 3 + c] = v;
        }
      }
    }
  }

  // Type 7: lines of word packets, with skip and last-pixel words.
  void WordDelta(Cursor& in) {
    const uint32_t lines = in.U16();
    int64_t y = 0;
    for (uint32_t line = 0; line < lines && in.ok(); ++line) {
      uint32_t packets = 0;
      for (;;) {
        const uint16_t w = in.U16();
        if (!in.ok()) return;
        if ((w & 0xC000) == 0xC000) {
          y += -static_cast<int16_t>(w);
        } else if ((w & 0xC000) == 0x8000) {
          if (InRows(y) && t_.width > 0) RowAt(y).row[t_.width - 1] = static_cast<uint8_t>(w);
        } else {
          packets = w;
          break;
        }
        if (y >= t_.height) return;
      }
      int64_t x = 0;
      const bool visible = InRows(y);
      for (uint32_t k = 0; k < packets && in.ok(); ++k) {
        x += in.U8();
        const int8_t count = static_cast<int8_t>(in.U8());
        if (count >= 0) {
          const uint8_t* src = in.Take(size_t(count) * 2);
          if (src != nullptr && visible) RowAt(y).Copy(x, src, count * 2);
          x += count * 2;
        } else {
          const uint8_t* src = in.Take(2);
          if (src != nullptr && visible) RowAt(y).FillWord(x, src[0], src[1], -count);
          x += -count * 2;
        }
      }
      ++y;
    }
  }

  // Type 12: a first line and lines of byte packets.
  void ByteDelta(Cursor& in) {
    int64_t y = in.U16();
    const uint32_t lines = in.U16();
    for (uint32_t line = 0; line < lines && in.ok(); ++line, ++y) {
      const uint32_t packets = in.U8();
      const bool visible = InRows(y);
      int64_t x = 0;
      for (uint32_t k = 0; k < packets && in.ok(); ++k) {
        x += in.U8();
        const int8_t count = static_cast<int8_t>(in.U8());
        if (count >= 0) {
          const uint8_t* src = in.Take(size_t(count));
          if (src != nullptr && visible) RowAt(y).Copy(x, src, count);
          x += count;
        } else {
          const uint8_t v = in.U8();
          if (in.ok() && visible) RowAt(y).Fill(x, v, -count);
          x += -count;
        }
      }
    }
  }

  // Type 15: per line an ignored byte, then runs until the line is full.
  void ByteRun(Cursor& in) {
    for (uint32_t y = 0; y < t_.height && in.ok(); ++y) {
      in.U8();
      const Row row = RowAt(y);
      int64_t x = 0;
      while (x < t_.width && in.ok()) {
        const int8_t count = static_cast<int8_t>(in.U8());
        if (count < 0) {
          const uint8_t* src = in.Take(size_t(-count));
          if (src != nullptr) row.Copy(x, src, -count);
          x += -count;
        } else {
          const uint8_t v = in.U8();
          if (in.ok()) row.Fill(x, v, count);
          x += count;
        }
      }
    }
  }

  void Black() {
    for (uint32_t y = 0; y < t_.height; ++y) std::memset(RowAt(y).row, 0, t_.width);
  }

  void CopyAll(Cursor& in) {
    for (uint32_t y = 0; y < t_.height; ++y) {
      const uint8_t* src = in.Take(t_.width);
      if (src == nullptr) return;
      std::memcpy(RowAt(y).row, src, t_.width);
    }
  }

 private:
  FrameTarget t_;
  uint8_t* palette_;
};

}  // namespace

bool DecodeFrameChunks(const uint8_t* data, size_t size, uint32_t chunk_count, const FrameTarget& target,
                       uint8_t* palette) {
  Decoder decoder(target, palette);
  bool palette_changed = false;
  size_t at = 0;
  for (uint32_t i = 0; i < chunk_count; ++i) {
    if (size - at < kChunkHeaderBytes) break;
    const uint32_t chunk_size = Read32(data + at);
    const uint16_t type = Read16(data + at + 4);
    if (chunk_size < kChunkHeaderBytes) break;
    // The chunk's data may be read up to the end of the frame's data.
    Cursor in(data + at + kChunkHeaderBytes, size - at - kChunkHeaderBytes);
    switch (type) {
      case kChunkColor256:
      case kChunkColor64:
        decoder.Palette(in, type == kChunkColor64);
        palette_changed = true;
        break;
      case kChunkWordDelta:
        decoder.WordDelta(in);
        break;
      case kChunkByteDelta:
        decoder.ByteDelta(in);
        break;
      case kChunkBlack:
        decoder.Black();
        break;
      case kChunkByteRun:
        decoder.ByteRun(in);
        break;
      case kChunkCopy:
        decoder.CopyAll(in);
        break;
      default:
        break;
    }
    if (chunk_size > size - at) break;
    at += chunk_size;
  }
  return palette_changed;
}

}  // namespace zelk::flic
