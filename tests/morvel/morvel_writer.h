#pragma once
// A small Morvel file writer for the tests and the benchmark. Nothing in
// the tools writes Morvel files, so this one codes intended frames (8-bit
// pictures with palettes) and ready-made sound chunks into a file the
// reader must decode back to exactly those frames.
//
// Each 4x4 block is coded by what it holds: unchanged from the picture
// before, solid, two colours, or full (in "MRV4" files with the paired-row
// forms where a whole run allows them). Runs of one type are cut from the
// run-length table and may cross block rows. Palette chunks use keeps,
// copies from the previous palette and new entries. The trees come from
// the library's Huffman encoder.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::morvel::test {

struct Picture {
  std::vector<uint8_t> pixels;          // width x height, row by row
  std::array<uint8_t, 768> palette{};  // components of the form (c << 2) | (c >> 4)
};

struct TrackChunks {
  uint32_t format = 0;                     // the track's format word (0: no track)
  std::vector<std::vector<uint8_t>> chunks;  // per frame: the whole chunk, or empty for none
};

struct WriterOptions {
  uint32_t revision = 2;  // 2 or 4
  uint32_t width = 0, height = 0;
  int32_t frameRate = 40;  // the header's stored value
  bool ringFrame = false;
  uint32_t headerLineFlags = 0;  // header flag bits 1 and 2
  // Code the last run of each frame with a longer run than the blocks left.
  bool overlongLastRun = false;
  // Give every frame a palette chunk, even when nothing changed.
  bool paletteEveryFrame = false;
  // Never use the unchanged type (every block written each frame).
  bool noUnchanged = false;
  std::array<TrackChunks, 7> tracks;
};

struct WrittenFile {
  std::vector<uint8_t> bytes;
  // Where things are, for tests that damage them.
  uint32_t treeBlockOffset = 0, treeBlockBytes = 0;
  std::vector<uint32_t> frameOffsets;  // per entry, ring frame included
  std::vector<uint32_t> payloadOffsets;
  uint32_t blockTypesUsed = 0;  // bit t: block type t occurred
  uint32_t fullFormsUsed = 0;   // bit f: "MRV4" full form f occurred
  uint32_t paletteOpsUsed = 0;  // bit 0 keep, 1 copy, 2 new entry
};

// Codes the frames (all width x height) into a Morvel file.
WrittenFile WriteMorvel(const WriterOptions& options, const std::vector<Picture>& frames);

// The palette entry a 6-bit component stands for.
inline uint8_t Widen6(uint32_t c) { return static_cast<uint8_t>((c & 63) << 2 | (c & 63) >> 4); }

// Random frames with every kind of block: solid areas, two-colour blocks,
// full blocks (some in the paired-row shapes), unchanged areas, and palettes
// that change by keeps, copies and new entries.
std::vector<Picture> RandomFrames(uint32_t seed, uint32_t width, uint32_t height, uint32_t count);

// A temporary file name unique to this process.
std::string TempPath(const char* stem);

}  // namespace zelk::morvel::test
