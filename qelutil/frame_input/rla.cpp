/*
 * Decodes RLA images held whole in memory. RlaReadInfo checks the fixed header and works out, from
 * the program text, which auxiliary channels are stored and how many grey panels to add. RlaDecode
 * calls it, then reads each row through the big-endian offset table that follows the 740-byte
 * header. DecodeChannel unpacks the colour, matte and auxiliary channels into planes, which are
 * packed into B, G, R, A pixels with the first stored row at the bottom. The auxiliary channels
 * are drawn as grey panels to the right of the picture.
 */
#include "qelutil/frame_input/rla.h"

#include <algorithm>
#include <cstring>

namespace qelutil {
namespace {

constexpr size_t kHeaderBytes = 740;
constexpr uint32_t kMaxSide = 4096;
// A letter's position in this string is its bit in aux_mask.
constexpr char kAuxLetters[] = "ZEOUNRCBIGTVWM";

// Big-endian reads, the 16-bit one signed.
int16_t Be16(const uint8_t* p) { return static_cast<int16_t>(uint16_t(p[0] << 8 | p[1])); }
uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Decodes one run-length coded channel starting at `p` (with its 16-bit
// length in front) into `out` (n bytes). Returns the position after it, or
// nullptr when the channel's length runs past the end.
const uint8_t* DecodeChannel(const uint8_t* p, const uint8_t* end, uint8_t* out, size_t n) {
  if (end - p < 2) return nullptr;
  const size_t length = static_cast<uint16_t>(Be16(p));
  p += 2;
  if (static_cast<size_t>(end - p) < length) return nullptr;
  const uint8_t* q = p;
  const uint8_t* stop = p + length;
  size_t o = 0;
  while (q < stop && o < n) {
    const int8_t count = static_cast<int8_t>(*q++);
    if (count < 0) {
      size_t literal = static_cast<size_t>(-int{count});
      literal = std::min({literal, static_cast<size_t>(stop - q), n - o});
      std::memcpy(out + o, q, literal);
      q += literal;
      o += literal;
    } else {
      if (q >= stop) break;
      const uint8_t value = *q++;
      const size_t run = std::min(static_cast<size_t>(count) + 1, n - o);
      std::memset(out + o, value, run);
      o += run;
    }
  }
  return stop;
}

}  // namespace

bool RlaReadInfo(const uint8_t* data, size_t size, RlaInfo* info) {
  if (!data || size < kHeaderBytes) return false;
  const int left = Be16(data + 8), right = Be16(data + 10), bottom = Be16(data + 12), top = Be16(data + 14);
  const int channels = Be16(data + 20), mattes = Be16(data + 22), revision = Be16(data + 26);
  const int channel_bits = Be16(data + 658), matte_bits = Be16(data + 662), aux_bits = Be16(data + 666);
  // Only three 8-bit colour channels and one 8-bit matte are accepted.
  if (channels != 3 || channel_bits != 8 || mattes != 1 || matte_bits != 8) return false;
  if (revision != -2 && revision != -3) return false;
  // The bounds are inclusive, so left 0 and right 639 give width 640.
  const int width = right - left + 1, height = top - bottom + 1;
  if (width < 1 || height < 1 || width > static_cast<int>(kMaxSide) || height > static_cast<int>(kMaxSide))
    return false;
  info->width = static_cast<uint32_t>(width);
  info->height = static_cast<uint32_t>(height);
  // Auxiliary channels: the letters after the first "(" of the program text.
  info->aux_mask = 0;
  // The program text is a 64-byte field at offset 400. Each known letter after the first "(" sets
  // its bit, so "(ZU" gives mask 9, and scanning stops at a NUL byte.
  const char* program = reinterpret_cast<const char*>(data + 400);
  const char* open = static_cast<const char*>(std::memchr(program, '(', 64));
  if (open) {
    for (const char* c = open + 1; c < program + 64 && *c; ++c) {
      const char* at = std::strchr(kAuxLetters, *c);
      if (at && *c) info->aux_mask |= 1u << (at - kAuxLetters);
    }
  }
  // For example, 32 bits give 4 bytes per sample. Values outside 8 to 32 give 1.
  info->aux_bytes = aux_bits >= 8 && aux_bits <= 32 ? static_cast<uint32_t>(aux_bits / 8) : 1;
  const bool z = info->aux_mask & 1, u = info->aux_mask & 8, n = info->aux_mask & 16;
  // N, or both Z and U, gives 3 panels. Z alone gives 2 and U alone gives 1. With mask 9 the frame
  // is 4 times the width.
  info->panels = (n || (z && u)) ? 3 : z ? 2 : u ? 1 : 0;
  return true;
}

bool RlaDecode(const uint8_t* data, size_t size, std::vector<uint32_t>* pixels, RlaInfo* info) {
  if (!RlaReadInfo(data, size, info)) return false;
  const uint32_t w = info->width, h = info->height, fw = info->frame_width();
  // Zero-filled, so rows that are skipped stay black with alpha 0.
  pixels->assign(size_t{fw} * h, 0);
  // The offset table takes 4 bytes per row after the header. If it does not fit, the zeroed image
  // is returned as success.
  if (size - kHeaderBytes < size_t{h} * 4) return true;  // no offset table: black
  const uint8_t* end = data + size;
  const uint32_t aux_count = static_cast<uint32_t>(__builtin_popcount(info->aux_mask));
  // The buffer holds four w-byte planes, then each auxiliary channel at w times aux_bytes.
  std::vector<uint8_t> planes(size_t{w} * (4 + aux_count * info->aux_bytes));
  for (uint32_t row = 0; row < h; ++row) {
    const uint32_t offset = Be32(data + kHeaderBytes + size_t{row} * 4);
    // A row whose offset points into the header or past the file is skipped.
    if (offset < kHeaderBytes || offset >= size) continue;
    // Cleared for each row, so a channel that ends early leaves zeros rather than bytes from the
    // row before.
    std::fill(planes.begin(), planes.end(), 0);
    const uint8_t* p = data + offset;
    // Colour, matte, then each auxiliary channel in bit order.
    for (uint32_t c = 0; c < 4 && p; ++c) p = DecodeChannel(p, end, planes.data() + size_t{c} * w, w);
    for (uint32_t a = 0; a < aux_count && p; ++a)
      p = DecodeChannel(p, end, planes.data() + size_t{4} * w + size_t{a} * w * info->aux_bytes, size_t{w} * info->aux_bytes);
    // Rows are stored bottom first.
    uint32_t* out = pixels->data() + size_t{h - 1 - row} * fw;
    // The planes are taken as red, green, blue and matte, and packed with blue in the low byte and
    // the matte as alpha.
    const uint8_t *r = planes.data(), *g = r + w, *b = g + w, *m = b + w;
    for (uint32_t x = 0; x < w; ++x)
      out[x] = uint32_t{b[x]} | uint32_t{g[x]} << 8 | uint32_t{r[x]} << 16 | uint32_t{m[x]} << 24;
    // Panels: each shows one present auxiliary channel as grey, in bit
    // order; a depth channel of 32-bit floats maps 0..-1000 to 0..255.
    const uint8_t* aux = planes.data() + size_t{4} * w;
    for (uint32_t panel = 0; panel < info->panels; ++panel) {
      // Panel k starts at (1 + k) times the width along the output row.
      uint32_t* dst = out + size_t{w} * (1 + panel);
      // Panels beyond the stored auxiliary channels stay black. With only N present, for example,
      // there are 3 panels but 1 channel, so panels 1 and 2 stay zero.
      if (panel >= aux_count) continue;
      const uint8_t* ch = aux + size_t{panel} * w * info->aux_bytes;
      // Z is bit 0, so when present it is the first auxiliary channel. It is treated as depth only
      // with 4-byte samples.
      const bool depth = panel == 0 && (info->aux_mask & 1) && info->aux_bytes == 4;
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t v;
        if (depth) {
          const uint32_t bits = Be32(ch + size_t{x} * 4);
          float f;
          std::memcpy(&f, &bits, 4);
          // NaN becomes 0. A depth of -500 gives 127.5, which becomes 127, and positive depths
          // clamp to 0.
          const float t = f != f ? 0.0f : std::clamp(-f * 255.0f / 1000.0f, 0.0f, 255.0f);
          v = static_cast<uint32_t>(t);
        } else {
          // Only the first byte of each sample is shown.
          v = ch[size_t{x} * info->aux_bytes];
        }
        // The grey value goes into B, G and R with alpha 255.
        dst[x] = v | v << 8 | v << 16 | 0xFF000000u;
      }
    }
  }
  return true;
}

}  // namespace qelutil
