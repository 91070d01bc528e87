#include "codec/video/coefficients.h"

#include "codec/video/reconstruct.h"

namespace zelk::video {
namespace {

// An entry of the position list: kind in the top two bits, list index in
// the low six. Removed entries stay in place and are passed over.
enum EntryKind : uint8_t { kSingle = 0, kSquare = 1, kGroup = 2, kSpan = 3 };
constexpr uint8_t kRemoved = 0xFF;
constexpr uint8_t Entry(EntryKind kind, uint32_t p) { return static_cast<uint8_t>((kind << 6) | p); }

// Singles go in front of the head (at most 64 positions ever become
// singles), squares at the end (at most 15 entries from the initial head
// on), so 64 + 16 slots are enough for any stream.
class PositionList {
 public:
  static constexpr int kFront = 64;

  template <size_t N>
  explicit PositionList(const uint8_t (&initial)[N]) {
    for (size_t i = 0; i < N; ++i) entries_[tail_++] = initial[i];
  }

  // One pass from the head to the end (the end moves while squares are
  // appended). significant(p) is called when list index p becomes
  // significant and returns true to stop reading at once; Walk then
  // returns true.
  template <typename Significant>
  inline bool Walk(BitReader& r, Significant&& significant) {
    for (int i = head_; i < tail_; ++i) {
      for (;;) {
        const uint8_t e = entries_[i];
        if (e == kRemoved || !r.ReadBit()) break;
        const uint32_t p = e & 63u;
        switch (e >> 6) {
          case kSpan:
            entries_[i] = Entry(kGroup, p + 4);
            if (ReadSquare(r, p, significant)) return true;
            continue;  // examine the same entry again, now a group
          case kGroup:
            entries_[i] = Entry(kSquare, p);
            entries_[tail_++] = Entry(kSquare, p + 4);
            entries_[tail_++] = Entry(kSquare, p + 8);
            entries_[tail_++] = Entry(kSquare, p + 12);
            continue;  // now a square
          case kSquare:
            entries_[i] = kRemoved;
            if (ReadSquare(r, p, significant)) return true;
            break;
          default:  // single
            entries_[i] = kRemoved;
            if (significant(p)) return true;
            break;
        }
        break;
      }
    }
    return false;
  }

 private:
  template <typename Significant>
  inline bool ReadSquare(BitReader& r, uint32_t p, Significant& significant) {
    for (uint32_t j = p; j < p + 4; ++j) {
      if (r.ReadBit()) {
        entries_[--head_] = Entry(kSingle, j);  // first visited in the next pass
      } else if (significant(j)) {
        return true;
      }
    }
    return false;
  }

  uint8_t entries_[kFront + 16];
  int head_ = kFront;
  int tail_ = kFront;
};

}  // namespace

uint32_t ReadCoefficients(BitReader& reader, int16_t coeffs[64]) {
  static constexpr uint8_t kInitial[] = {Entry(kSpan, 4),   Entry(kSpan, 24),   Entry(kSpan, 44),
                                         Entry(kSingle, 1), Entry(kSingle, 2), Entry(kSingle, 3)};
  const uint32_t passes = reader.ReadBits(4);
  if (passes == 0) return 0;
  PositionList list(kInitial);
  for (uint32_t level = passes; level >= 1; --level) {
    const uint32_t top = 1u << (level - 1);
    list.Walk(reader, [&](uint32_t p) {
      int32_t v;
      if (level >= 2) {
        const uint32_t f = reader.ReadBits(level);
        v = static_cast<int32_t>((f & (top - 1)) | top);
        if (f & top) v = -v;
      } else {
        v = reader.ReadBit() ? -1 : 1;
      }
      coeffs[kListIndexToRaster[p]] = static_cast<int16_t>(v);
      return false;
    });
  }
  return passes;
}

void ReadResidue(BitReader& reader, uint32_t limit, int8_t residue[64]) {
  static constexpr uint8_t kInitial[] = {Entry(kSpan, 4), Entry(kSpan, 24), Entry(kSpan, 44), Entry(kSquare, 0)};
  PositionList list(kInitial);
  uint8_t significantList[64];
  uint32_t significantCount = 0;
  uint32_t events = 0;
  // Values by raster position, as bytes; arithmetic wraps modulo 256.
  uint8_t* value = reinterpret_cast<uint8_t*>(residue);
  const uint32_t t = reader.ReadBits(3);
  uint32_t mask = 1u << t;
  // True when this event was the last one the limit allows.
  auto event = [&]() {
    if (events == limit) return true;
    ++events;
    return false;
  };
  for (uint32_t pass = 0; pass <= t; ++pass, mask >>= 1) {
    const uint32_t known = significantCount;
    for (uint32_t i = 0; i < known; ++i) {
      if (!reader.ReadBit()) continue;
      uint8_t& v = value[significantList[i]];
      v = static_cast<uint8_t>((v & 0x80) ? v - mask : v + mask);
      if (event()) return;
    }
    const bool stopped = list.Walk(reader, [&](uint32_t p) {
      const uint8_t raster = kListIndexToRaster[p];
      significantList[significantCount++] = raster;
      value[raster] = static_cast<uint8_t>(reader.ReadBit() ? 0u - mask : mask);
      return event();
    });
    if (stopped) return;
  }
}

}  // namespace zelk::video
