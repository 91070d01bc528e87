// Chunk encoders of the FLC writer: palette packets, byte-run key frames and
// the byte- and word-oriented delta frames.

#include "qelutil/flic/flic_encode.h"

#include <algorithm>
#include <cstring>

namespace zelk::flic {
namespace {

// Turns images and palettes into FLC chunk bodies, appending to out from its current size:
// palettes as skip/count packets, key frames as byte runs, and later frames as byte-delta or
// word-delta lines against the previous image. Images are read as width bytes per row with no
// padding. Packet and line counts are first written as zero placeholders and patched once known.
// The image encoders check the bytes they appended against limit after each line and return false
// when it is reached, leaving the partial bytes in out. kMaxRun caps every run and literal because
// each count is a signed byte.
constexpr int kMaxRun = 127;

// Little-endian, low byte first.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Both images hold the same four bytes at x of a row (a stretch worth
// skipping rather than coding).
bool AgreeOnFour(const uint8_t* prev, const uint8_t* cur, uint32_t x, uint32_t width) {
  return x + 4 <= width && std::memcmp(prev + x, cur + x, 4) == 0;
}

// Returns -1 for an unchanged row, which callers treat as nothing to code.
int64_t LastChangedByte(const uint8_t* prev, const uint8_t* cur, uint32_t width) {
  for (int64_t x = int64_t{width} - 1; x >= 0; --x) {
    if (prev[x] != cur[x]) return x;
  }
  return -1;
}

}  // namespace

// With no previous palette, writes a single packet with skip 0 and count 0, covering all 256
// entries and 768 bytes.
void EncodePalette(const uint8_t* previous, const uint8_t* palette, std::vector<uint8_t>& out) {
  if (previous == nullptr) {
    Put16(out, 1);
    out.push_back(0);
    out.push_back(0);  // 0 stands for 256 entries
    out.insert(out.end(), palette, palette + 768);
    return;
  }
  const size_t count_at = out.size();
  Put16(out, 0);
  uint16_t packets = 0;
  int entry = 0;
  // Skips are relative to where the previous packet ended. Example: if entries 3-4 and 10 changed,
  // the packets are (3, 2, six bytes) and (10-5=5, 1, three bytes), with a count of 2.
  int after_last = 0;  // entry following the previous packet
  while (entry < 256) {
    if (std::memcmp(previous + entry * 3, palette + entry * 3, 3) == 0) {
      ++entry;
      continue;
    }
    int end = entry;
    while (end < 256 && std::memcmp(previous + end * 3, palette + end * 3, 3) != 0) ++end;
    out.push_back(static_cast<uint8_t>(entry - after_last));  // at most 255: a changed entry follows
    out.push_back(static_cast<uint8_t>(end - entry));         // 256 becomes 0
    out.insert(out.end(), palette + entry * 3, palette + end * 3);
    ++packets;
    after_last = end;
    entry = end;
  }
  // With an identical palette, everything written here, including the count, is removed, so
  // nothing is appended.
  if (packets == 0) {
    out.resize(count_at);
    return;
  }
  out[count_at] = static_cast<uint8_t>(packets);
  out[count_at + 1] = static_cast<uint8_t>(packets >> 8);
}

// Each row starts with a zero byte, then positive counts repeat the following byte and negative
// counts copy that many literal bytes. Example: row AAABCC gives (3,A), (-1,B), (2,C).
bool EncodeByteRun(const uint8_t* image, uint32_t width, uint32_t height, size_t limit, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = image + size_t{y} * width;
    out.push_back(0);  // the old packet count, ignored by readers
    uint32_t x = 0;
    while (x < width) {
      uint32_t run = 1;
      while (x + run < width && run < kMaxRun && row[x + run] == row[x]) ++run;
      if (run >= 2) {
        out.push_back(static_cast<uint8_t>(run));
        out.push_back(row[x]);
        x += run;
        continue;
      }
      // A literal stretch ends where two equal neighbours start a run.
      uint32_t n = 1;
      while (x + n < width && n < kMaxRun && !(x + n + 1 < width && row[x + n] == row[x + n + 1])) ++n;
      out.push_back(static_cast<uint8_t>(-static_cast<int>(n)));
      out.insert(out.end(), row + x, row + x + n);
      x += n;
    }
    // The limit is checked only after a whole row, so the output may pass it by one row before
    // false is returned.
    if (out.size() - start >= limit) return false;
  }
  return true;
}

bool EncodeByteDelta(const uint8_t* previous, const uint8_t* image, uint32_t width, uint32_t height, size_t limit,
                     std::vector<uint8_t>& out) {
  // Only rows first..last are coded; unchanged rows inside that range get a packet count of zero.
  limit = std::min<size_t>(limit, 64000);
  const size_t start = out.size();
  int64_t first = -1, last = -1;
  for (uint32_t y = 0; y < height; ++y) {
    if (std::memcmp(previous + size_t{y} * width, image + size_t{y} * width, width) != 0) {
      if (first < 0) first = y;
      last = y;
    }
  }
  if (first < 0) first = last = 0;  // unchanged: one empty line
  Put16(out, static_cast<uint16_t>(first));
  Put16(out, static_cast<uint16_t>(last - first + 1));
  for (int64_t y = first; y <= last; ++y) {
    const uint8_t* prev = previous + size_t(y) * width;
    const uint8_t* cur = image + size_t(y) * width;
    const int64_t end = LastChangedByte(prev, cur, width);
    const size_t count_at = out.size();
    out.push_back(0);
    unsigned packets = 0;
    int64_t x = 0;
    while (x <= end) {
      int64_t skip = 0;
      while (prev[x + skip] == cur[x + skip]) ++skip;  // stops at end at the latest
      // Count 0 copies nothing, so each such packet only moves x forward by 255.
      while (skip > 255) {  // a packet that only skips
        out.push_back(255);
        out.push_back(0);
        ++packets;
        skip -= 255;
        x += 255;
      }
      out.push_back(static_cast<uint8_t>(skip));
      x += skip;
      const uint8_t v = cur[x];
      int64_t fill = 1;
      while (fill < kMaxRun && x + fill <= end && cur[x + fill] == v &&
             !AgreeOnFour(prev, cur, static_cast<uint32_t>(x + fill), width)) {
        ++fill;
      }
      // Fills shorter than four bytes are coded as literals. The literal stops before four
      // unchanged bytes or four equal bytes, which a later packet codes more cheaply.
      if (fill >= 4) {
        out.push_back(static_cast<uint8_t>(-fill));
        out.push_back(v);
        x += fill;
      } else {
        int64_t n = 1;
        while (n < kMaxRun && x + n <= end && !AgreeOnFour(prev, cur, static_cast<uint32_t>(x + n), width) &&
               !(x + n + 4 <= width && cur[x + n] == cur[x + n + 1] && cur[x + n] == cur[x + n + 2] &&
                 cur[x + n] == cur[x + n + 3])) {
          ++n;
        }
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), cur + x, cur + x + n);
        x += n;
      }
      // The per-line packet count is one byte, so a line needing more than 255 packets makes the
      // frame fail.
      if (++packets > 255) return false;
    }
    out[count_at] = static_cast<uint8_t>(packets);
    if (out.size() - start >= limit) return false;
  }
  return true;
}

bool EncodeWordDelta(const uint8_t* previous, const uint8_t* image, uint32_t width, uint32_t height, size_t limit,
                     std::vector<uint8_t>& out) {
  const size_t start = out.size();
  const uint32_t words = width / 2;
  Put16(out, 0);
  uint32_t lines = 0;
  uint32_t skipped = 0;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* prev = previous + size_t{y} * width;
    const uint8_t* cur = image + size_t{y} * width;
    const int64_t last_byte = LastChangedByte(prev, cur, width);
    // Unchanged rows are only counted; they are written as skip words before the next changed
    // line, and unchanged rows at the bottom are never written.
    if (last_byte < 0) {
      ++skipped;
      continue;
    }
    while (skipped > 0) {  // one skip word holds at most 16384 lines
      const uint32_t n = std::min<uint32_t>(skipped, 16384);
      // The negated count keeps both top bits set (-16384 is 0xC000), which marks the word as a
      // line skip rather than a packet count.
      Put16(out, static_cast<uint16_t>(-static_cast<int32_t>(n)));
      skipped -= n;
    }
    const int64_t end = last_byte / 2;  // last changed word
    auto word_at = [cur](int64_t w) { return static_cast<uint16_t>(cur[2 * w] | (cur[2 * w + 1] << 8)); };
    auto word_same = [prev, cur](int64_t w) { return prev[2 * w] == cur[2 * w] && prev[2 * w + 1] == cur[2 * w + 1]; };
    const size_t count_at = out.size();
    Put16(out, 0);
    uint32_t packets = 0;
    int64_t w = 0;
    while (w <= end) {
      int64_t skip = 0;
      while (word_same(w + skip)) ++skip;
      // The skip byte counts bytes, so one packet can skip at most 127 words.
      while (skip > 127) {  // a packet that only skips 254 bytes
        out.push_back(254);
        out.push_back(0);
        ++packets;
        skip -= 127;
        w += 127;
      }
      out.push_back(static_cast<uint8_t>(skip * 2));
      w += skip;
      const uint16_t v = word_at(w);
      // A word that repeats in the next word, or the last changed word, becomes a run with a
      // negative count followed by the word. Otherwise a literal of whole words is written, ending
      // before unchanged bytes or a repeated pair.
      if (w == end || word_at(w + 1) == v) {
        int64_t n = 1;
        while (n < kMaxRun && w + n <= end && word_at(w + n) == v &&
               !AgreeOnFour(prev, cur, static_cast<uint32_t>(2 * (w + n)), width)) {
          ++n;
        }
        out.push_back(static_cast<uint8_t>(-n));
        Put16(out, v);
        w += n;
      } else {
        int64_t n = 1;
        while (n < kMaxRun && w + n <= end && !AgreeOnFour(prev, cur, static_cast<uint32_t>(2 * (w + n)), width) &&
               !(w + n + 1 < words && word_at(w + n) == word_at(w + n + 1))) {
          ++n;
        }
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), cur + 2 * w, cur + 2 * (w + n));
        w += n;
      }
      ++packets;
    }
    out[count_at] = static_cast<uint8_t>(packets);
    out[count_at + 1] = static_cast<uint8_t>(packets >> 8);
    ++lines;
    if (out.size() - start >= limit) return false;
  }
  // The line count covers only changed lines; the skip words between them are not counted.
  out[start] = static_cast<uint8_t>(lines);
  out[start + 1] = static_cast<uint8_t>(lines >> 8);
  return true;
}

}  // namespace zelk::flic
