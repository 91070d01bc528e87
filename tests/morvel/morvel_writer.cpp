/*
 * Builds Morvel files in memory for the tests. WriteMorvel classifies every 4x4 block of each
 * frame with Classify, groups neighbouring blocks of one type into runs sized from kRunTable, and
 * records each frame's symbols in bit-stream order. The symbols pass through four Huffman encoders
 * twice, first for statistics and then for coding, into a temporary QelFile; its bytes are read
 * back and cut per frame at byte-aligned ends. Each frame's packet joins an optional PaletteChunk
 * result, the tracks' sound chunks and that payload, and the header, size table, type bytes, tree
 * block and packets are laid out last. RandomFrames makes seeded input for it.
 */
#include "morvel/morvel_writer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "zelk/qelutil.h"

namespace zelk::morvel::test {

namespace {

// Run lengths a type word can announce. A run takes the largest entry not above the blocks
// available: 70 equal blocks give index 58 (59 blocks), and the 11 left start a new run.
constexpr uint32_t kRunTable[64] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  13,  14,  15,  16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,  29,  30,  31,  32,
                                    33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,  45,  46,  47,  48,
                                    49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 128, 256, 512, 1024, 2048};

// The values are the low two bits of each type word and the bit numbers in blockTypesUsed.
enum BlockType : uint32_t { kTwoColour = 0, kFull = 1, kUnchanged = 2, kSolid = 3 };

// One 4x4 block, its 16 pixels row by row. Only the fields of its type are set; the rest stay zero
// from value-initialisation.
struct Block {
  uint8_t px[16];
  uint32_t type;
  // Palette index, placed in bits 8 and up of a solid run's type word.
  uint32_t colour;   // solid
  // c holds the first pixel's colour in the low byte and the other colour in the next; bit i of
  // mask is set where pixel i has the other colour.
  uint32_t c, mask;  // two-colour
};

// One coded symbol of a frame's bit stream, in order.
struct Symbol {
  // kTree values go through encoder number `tree`; kBit values are written raw as one bit.
  enum Kind : uint8_t { kTree, kBit } kind;
  // 0 two-colour masks, 1 colour pairs, 2 full-block pixel pairs, 3 type words.
  uint8_t tree;
  uint32_t value;
};

// Little-endian: 0x12345678 becomes 78 56 34 12.
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Empty when the file cannot be opened.
std::vector<uint8_t> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads block (bx, by) of a picture `width` pixels wide; columns and rows beyond the last multiple
// of 4 are never read. Unchanged wins over every other type, so an unchanged solid block is still
// coded as unchanged.
Block Classify(const Picture& pic, const Picture* before, uint32_t width, uint32_t bx, uint32_t by, bool noUnchanged) {
  Block b{};
  for (uint32_t r = 0; r < 4; ++r) {
    std::memcpy(b.px + 4 * r, pic.pixels.data() + size_t{by * 4 + r} * width + bx * 4, 4);
  }
  if (before != nullptr && !noUnchanged) {
    bool same = true;
    for (uint32_t r = 0; r < 4 && same; ++r) {
      same = std::memcmp(b.px + 4 * r, before->pixels.data() + size_t{by * 4 + r} * width + bx * 4, 4) == 0;
    }
    if (same) {
      b.type = kUnchanged;
      return b;
    }
  }
  // The first pixel fixes `lo`; `hi` becomes the first differing pixel, and any third value clears
  // `two`. Pixels 5 5 9 5 ... 9 give lo 5, hi 9, a two-colour block.
  uint8_t lo = b.px[0];
  int hi = -1;
  bool two = true;
  for (uint8_t p : b.px) {
    if (p == lo) continue;
    if (hi < 0) hi = p;
    if (p != hi) two = false;
  }
  if (hi < 0) {
    b.type = kSolid;
    b.colour = lo;
  } else if (two) {
    b.type = kTwoColour;
    b.c = lo | static_cast<uint32_t>(hi) << 8;
    // Bit i is set where pixel i equals hi, so pixel 0 is always a 0 bit.
    for (uint32_t i = 0; i < 16; ++i) b.mask |= (b.px[i] == hi ? 1u : 0u) << i;
  } else {
    b.type = kFull;
  }
  return b;
}

// Pixel pairs of a row in the plain full form: a = pixels 2, 3; b = 0, 1.
void PlainRow(const uint8_t* r, std::vector<Symbol>& out) {
  // Each symbol packs two pixels, the left one in the low byte; pixels 2 and 3 go before 0 and 1.
  out.push_back({Symbol::kTree, 2, static_cast<uint32_t>(r[2] | r[3] << 8)});
  out.push_back({Symbol::kTree, 2, static_cast<uint32_t>(r[0] | r[1] << 8)});
}

// Row 1 equals row 0 and row 3 equals row 2.
bool RowsPaired(const Block& b) {
  return std::memcmp(b.px, b.px + 4, 4) == 0 && std::memcmp(b.px + 8, b.px + 12, 4) == 0;
}
// Checks rows 0 and 2 only; with RowsPaired also true, pixels 0, 1, 8 and 9 fix the whole block.
bool RowsRepeat(const Block& b) { return b.px[0] == b.px[2] && b.px[1] == b.px[3] && b.px[8] == b.px[10] && b.px[9] == b.px[11]; }

// The palette chunk that turns `before` into `after`.
std::vector<uint8_t> PaletteChunk(const std::array<uint8_t, 768>& before, const std::array<uint8_t, 768>& after,
                                  uint32_t* opsUsed) {
  // Byte 0 is a placeholder for the chunk's length in 4-byte words, filled in at the end.
  std::vector<uint8_t> d{0};
  auto entry = [](const std::array<uint8_t, 768>& p, uint32_t i) { return p.data() + 3 * i; };
  uint32_t i = 0;
  // At each entry the ops are tried in turn: a keep of up to 128 equal entries, a copy of 2 to 64
  // entries, else one new entry.
  while (i < 256) {
    uint32_t keep = 0;
    while (i + keep < 256 && keep < 128 && std::memcmp(entry(before, i + keep), entry(after, i + keep), 3) == 0) ++keep;
    if (keep > 0) {
      // Ten unchanged entries give 0x89.
      d.push_back(static_cast<uint8_t>(0x80 | (keep - 1)));
      *opsUsed |= 1;
      i += keep;
      continue;
    }
    // The longest copy of at least two entries from elsewhere in the old
    // palette (never reading past entry 255).
    uint32_t bestLen = 0, bestFrom = 0;
    // The strictly greater test keeps the lowest source among equally long copies. A source at i
    // itself matches nothing, since entry i differs there.
    for (uint32_t from = 0; from < 256; ++from) {
      uint32_t n = 0;
      while (n < 64 && i + n < 256 && from + n < 256 &&
             std::memcmp(entry(before, from + n), entry(after, i + n), 3) == 0) {
        ++n;
      }
      if (n > bestLen) {
        bestLen = n;
        bestFrom = from;
      }
    }
    if (bestLen >= 2) {
      // A 5-entry copy from entry 40 gives 0x44 then 40.
      d.push_back(static_cast<uint8_t>(0x40 | (bestLen - 1)));
      d.push_back(static_cast<uint8_t>(bestFrom));
      *opsUsed |= 2;
      i += bestLen;
      continue;
    }
    // New entries store each component shifted down to 6 bits.
    for (int k = 0; k < 3; ++k) d.push_back(static_cast<uint8_t>(entry(after, i)[k] >> 2));
    *opsUsed |= 4;
    ++i;
  }
  while (d.size() % 4 != 0) d.push_back(0);
  // At most 1 + 256 * 3 = 769 bytes, padded to 772, so the count is at most 193 and fits the byte.
  d[0] = static_cast<uint8_t>(d.size() / 4);
  return d;
}

}  // namespace

// The process id separates processes and the atomic counter separates calls within one, from any
// thread.
std::string TempPath(const char* stem) {
  static std::atomic<uint32_t> counter{0};
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + stem + "_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++);
}

WrittenFile WriteMorvel(const WriterOptions& o, const std::vector<Picture>& framesIn) {
  WrittenFile out;
  // Copied so the ring frame can be appended; it is coded against the last real frame like any
  // other.
  std::vector<Picture> frames = framesIn;
  if (o.ringFrame && !frames.empty()) frames.push_back(frames[0]);
  const uint32_t perRow = o.width / 4;
  const uint32_t rows = o.height / 4;
  const uint32_t total = perRow * rows;

  // Symbols of every frame, in bit-stream order.
  std::vector<std::vector<Symbol>> streams(frames.size());
  for (size_t f = 0; f < frames.size(); ++f) {
    // The first frame has no picture before it, so it holds no unchanged blocks.
    const Picture* before = f == 0 ? nullptr : &frames[f - 1];
    std::vector<Block> blocks;
    for (uint32_t i = 0; i < total; ++i) {
      // Blocks are numbered row by row, so a run can continue from the end of one block row into
      // the next.
      blocks.push_back(Classify(frames[f], before, o.width, i % perRow, i / perRow, o.noUnchanged));
    }
    std::vector<Symbol>& s = streams[f];
    uint32_t at = 0;
    while (at < total) {
      const Block& first = blocks[at];
      uint32_t n = 1;
      // Solid blocks only join a run of the same colour; other types join on type alone.
      while (at + n < total && blocks[at + n].type == first.type &&
             (first.type != kSolid || blocks[at + n].colour == first.colour)) {
        ++n;
      }
      uint32_t index = 63;
      while (kRunTable[index] > n) --index;
      const uint32_t run = kRunTable[index];
      // The type value may announce more blocks than are left; the frame
      // ends the run.
      const uint32_t coded = o.overlongLastRun && at + run == total && index < 63 ? index + 1 : index;
      // Type in bits 0 and 1, run index in bits 2 to 7, solid colour from bit 8.
      s.push_back({Symbol::kTree, 3, first.type | coded << 2 | (first.type == kSolid ? first.colour << 8 : 0)});
      out.blockTypesUsed |= 1u << first.type;
      if (first.type == kTwoColour) {
        for (uint32_t k = 0; k < run; ++k) {
          s.push_back({Symbol::kTree, 1, blocks[at + k].c});
          s.push_back({Symbol::kTree, 0, blocks[at + k].mask});
        }
      } else if (first.type == kFull) {
        uint32_t form = 0;
        // The form is chosen once per run, so one block without paired rows makes the whole run
        // plain. Bits: form 1 writes 1, form 2 writes 0 then 1, form 0 writes 0 then 0; other
        // revisions write no bits and use form 0.
        if (o.revision == 4) {
          bool paired = true, repeat = true;
          for (uint32_t k = 0; k < run; ++k) {
            paired = paired && RowsPaired(blocks[at + k]);
            repeat = repeat && RowsRepeat(blocks[at + k]);
          }
          form = paired && repeat ? 1 : paired ? 2 : 0;
          s.push_back({Symbol::kBit, 0, form == 1 ? 1u : 0u});
          if (form != 1) s.push_back({Symbol::kBit, 0, form == 2 ? 1u : 0u});
          out.fullFormsUsed |= 1u << form;
        }
        for (uint32_t k = 0; k < run; ++k) {
          const uint8_t* px = blocks[at + k].px;
          if (form == 1) {
            // Form 1 codes only pixels 0, 1, 8 and 9, here with the left pixel in the high byte.
            s.push_back({Symbol::kTree, 2, static_cast<uint32_t>(px[1] | px[0] << 8)});
            s.push_back({Symbol::kTree, 2, static_cast<uint32_t>(px[9] | px[8] << 8)});
          } else if (form == 2) {
            // Form 2 codes rows 0 and 2; rows 1 and 3 repeat them.
            PlainRow(px, s);
            PlainRow(px + 8, s);
          } else {
            for (uint32_t r = 0; r < 4; ++r) PlainRow(px + 4 * r, s);
          }
        }
      }
      at += run;
    }
  }

  // Trees from the statistics of all frames, each frame starting afresh.
  const std::string path = TempPath("morvel_writer");
  QelFile* file = QelFileCreate(0, path.c_str());
  HuffEncoder* trees[4];
  for (HuffEncoder*& t : trees) {
    t = HuffOpen(0);
    HuffSetOutput(t, file);
    HuffInitStats(t);
  }
  for (const auto& s : streams) {
    // Reset at the start of each frame in both passes, at the same points, so the statistics are
    // gathered under the conditions they are later coded in.
    for (HuffEncoder* t : trees) HuffInitLasts(t);
    for (const Symbol& sym : s) {
      if (sym.kind == Symbol::kTree) HuffAddStat(trees[sym.tree], sym.value);
    }
  }
  uint32_t treeSizes[4];
  // All statistics must be in before this; the returned sizes go into the header.
  for (int t = 0; t < 4; ++t) treeSizes[t] = static_cast<uint32_t>(HuffStartEncode(trees[t]));
  // Aligned so the first frame's payload starts on a byte of its own.
  QelFileByteAlign(file);
  const auto treeBytes = static_cast<uint32_t>(QelFileGetPos(file));
  std::vector<uint64_t> payloadEnds;
  for (const auto& s : streams) {
    for (HuffEncoder* t : trees) HuffInitLasts(t);
    for (const Symbol& sym : s) {
      if (sym.kind == Symbol::kTree) {
        HuffEncode(trees[sym.tree], sym.value);
      } else {
        QelFilePutBits(file, sym.value, 1);
      }
    }
    QelFileByteAlign(file);
    // Cumulative file positions: frame f's payload is the bytes from the previous end, or
    // treeBytes, up to this one.
    payloadEnds.push_back(QelFileGetPos(file));
  }
  for (HuffEncoder* t : trees) HuffClose(t);
  QelFileClose(file);
  const std::vector<uint8_t> coded = ReadWhole(path);
  QelFileErase(path.c_str());

  // Packets: palette chunk, sound chunks, payload, padded to 4 bytes.
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> types;
  std::array<uint8_t, 768> palette{};
  uint64_t payloadStart = treeBytes;
  for (size_t f = 0; f < frames.size(); ++f) {
    std::vector<uint8_t> p;
    uint8_t type = 0;
    // The first frame always carries a palette chunk; it is coded against an all-zero palette.
    if (o.paletteEveryFrame || frames[f].palette != palette || f == 0) {
      const std::vector<uint8_t> chunk = PaletteChunk(palette, frames[f].palette, &out.paletteOpsUsed);
      p.insert(p.end(), chunk.begin(), chunk.end());
      palette = frames[f].palette;
      type |= 1;
    }
    for (uint32_t t = 0; t < 7; ++t) {
      const auto& chunks = o.tracks[t].chunks;
      if (f < chunks.size() && !chunks[f].empty()) {
        p.insert(p.end(), chunks[f].begin(), chunks[f].end());
        // Type bit 0 marks the palette chunk and bit t + 1 marks track t's sound chunk.
        type |= static_cast<uint8_t>(2u << t);
      }
    }
    // Relative to the packet here; made absolute once the packet's place in the file is known.
    out.payloadOffsets.push_back(static_cast<uint32_t>(p.size()));
    p.insert(p.end(), coded.begin() + static_cast<ptrdiff_t>(payloadStart),
             coded.begin() + static_cast<ptrdiff_t>(payloadEnds[f]));
    payloadStart = payloadEnds[f];
    while (p.size() % 4 != 0) p.push_back(0);
    packets.push_back(std::move(p));
    types.push_back(type);
  }

  std::vector<uint8_t>& b = out.bytes;
  b.insert(b.end(), {'M', 'R', 'V', static_cast<uint8_t>('0' + o.revision)});
  Put32(b, o.width);
  Put32(b, o.height);
  // Counts the frames given, without the ring frame that the packets include.
  Put32(b, static_cast<uint32_t>(framesIn.size()));
  Put32(b, static_cast<uint32_t>(o.frameRate));
  // Bit 0 says a ring frame follows the counted frames.
  Put32(b, (o.ringFrame ? 1u : 0u) | o.headerLineFlags);
  for (uint32_t t = 0; t < 7; ++t) {
    // The largest decoded chunk: plain PCM after its length, else the
    // decoded-size word.
    uint32_t largest = 0;
    // Chunks whose format has none of the mask's bits set count as plain PCM.
    const bool plain = (o.tracks[t].format & 0x8C000000u) == 0;
    for (const auto& c : o.tracks[t].chunks) {
      // Chunks under 8 bytes are skipped; for plain ones the size is the chunk minus its 4-byte
      // length word, so 1000 bytes give 996.
      if (c.size() < 8) continue;
      uint32_t decoded = static_cast<uint32_t>(c.size()) - 4;
      if (!plain) std::memcpy(&decoded, c.data() + 4, 4);
      largest = std::max(largest, decoded);
    }
    Put32(b, largest);
  }
  Put32(b, treeBytes);
  for (uint32_t s : treeSizes) Put32(b, s);
  for (uint32_t t = 0; t < 7; ++t) Put32(b, o.tracks[t].format);
  Put32(b, 0);
  // One size per packet, ring frame included, followed by one type byte each.
  for (const auto& p : packets) Put32(b, static_cast<uint32_t>(p.size()));
  b.insert(b.end(), types.begin(), types.end());
  out.treeBlockOffset = static_cast<uint32_t>(b.size());
  out.treeBlockBytes = treeBytes;
  b.insert(b.end(), coded.begin(), coded.begin() + treeBytes);
  for (size_t f = 0; f < packets.size(); ++f) {
    out.frameOffsets.push_back(static_cast<uint32_t>(b.size()));
    out.payloadOffsets[f] += static_cast<uint32_t>(b.size());
    b.insert(b.end(), packets[f].begin(), packets[f].end());
  }
  return out;
}

// The same seed, size and count always give the same frames, since every draw comes from one
// generator in a fixed order.
std::vector<Picture> RandomFrames(uint32_t seed, uint32_t width, uint32_t height, uint32_t count) {
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<Picture> frames;
  Picture pic;
  pic.pixels.assign(size_t{width} * height, 0);
  // Components are drawn as 6-bit values and widened, matching what the palette chunks can code.
  for (uint32_t i = 0; i < 768; ++i) pic.palette[i] = Widen6(pick(64));
  const uint32_t perRow = width / 4, rows = height / 4;
  for (uint32_t f = 0; f < count; ++f) {
    // Palette: change a few entries, move a stretch, or leave it.
    if (f > 0) {
      const uint32_t how = pick(3);
      if (how == 0) {
        // Up to four random components, not whole entries, get new values.
        for (uint32_t k = pick(5); k-- > 0;) pic.palette[pick(768)] = Widen6(pick(64));
      } else if (how == 1) {
        const uint32_t from = pick(200), to = pick(200), n = 2 + pick(50);
        // Copies from a snapshot, so overlapping source and target read the old entries.
        std::array<uint8_t, 768> old = pic.palette;
        for (uint32_t k = 0; k < n && from + k < 256 && to + k < 256; ++k) {
          std::memcpy(&pic.palette[3 * (to + k)], &old[3 * (from + k)], 3);
        }
      }
    }
    // Blocks: keep most of them after the first frame; rewrite the rest.
    const uint32_t area = pick(4);  // a solid band this frame
    for (uint32_t by = 0; by < rows; ++by) {
      for (uint32_t bx = 0; bx < perRow; ++bx) {
        // Three blocks in four are kept after the first frame and classify as unchanged.
        if (f > 0 && pick(4) != 0) continue;
        uint8_t px[16];
        const uint32_t kind = (by % 4 == area) ? 0 : pick(5);
        // Drawn for every rewritten block whatever its kind, so the kinds do not shift later
        // draws.
        const uint8_t a = static_cast<uint8_t>(pick(256)), c = static_cast<uint8_t>(pick(256));
        switch (kind) {
          case 0: std::memset(px, by % 4 == area ? 17 * area : a, 16); break;
          case 1:
            // Two-colour, or solid when a equals c or every draw picks one side.
            for (uint8_t& p : px) p = pick(2) ? a : c;
            break;
          case 2:  // rows in pairs, each row two repeated pixels
            for (uint32_t r = 0; r < 4; r += 2) {
              const uint8_t p0 = static_cast<uint8_t>(pick(256)), p1 = static_cast<uint8_t>(pick(256));
              const uint8_t row[4] = {p0, p1, p0, p1};
              std::memcpy(px + 4 * r, row, 4);
              std::memcpy(px + 4 * r + 4, row, 4);
            }
            break;
          case 3:  // rows in pairs
            for (uint32_t r = 0; r < 4; r += 2) {
              for (uint32_t k = 0; k < 4; ++k) px[4 * r + k] = px[4 * r + 4 + k] = static_cast<uint8_t>(pick(256));
            }
            break;
          default:
            for (uint8_t& p : px) p = static_cast<uint8_t>(pick(256));
            break;
        }
        for (uint32_t r = 0; r < 4; ++r) std::memcpy(&pic.pixels[size_t{by * 4 + r} * width + bx * 4], px + 4 * r, 4);
      }
    }
    frames.push_back(pic);
  }
  return frames;
}

}  // namespace zelk::morvel::test
