// Palette reduction for 8-bit output: the colour histogram of a run of
// frames in an 18-bit colour space (6 bits a channel), colours chosen by
// recursive box splitting, the fixed system colours, an arrangement of the
// new colours in the slots that changes the colours already on screen as
// little as possible, and the mapping of pixels to the palette.
//
// The builder reads its frames through AnalysisSource, a table of
// operations: frame input provides one over its analysis GFile (with the
// frame filters applied), tests provide their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::palette {

inline constexpr uint32_t kColourSpace = 1u << 18;
inline constexpr uint32_t kEndOfInput = 0x10000;

// 18-bit colour of an 8-bit R, G, B: red in bits 12-17, green 6-11, blue 0-5.
inline uint32_t Colour18(uint32_t r, uint32_t g, uint32_t b) { return (r >> 2) << 12 | (g >> 2) << 6 | (b >> 2); }
// 6-bit channel value widened to 8 bits (63 becomes 255).
inline uint32_t Expand6(uint32_t c) { return 4 * c + c / 16; }

// The fixed system colours (R, G, B) of slots 0-9 and 246-255.
extern const uint8_t kSystemColours[20][3];
// Writes the system colours into the slots of [first, first + count) that
// overlap 0-9 and 246-255; returns how many it wrote.
uint32_t SetSystemColours(uint8_t palette[768], uint32_t first, uint32_t count);

// One frame of the analysis input as the builder sees it: the picture
// (3 bytes B, G, R or 4 bytes B, G, R, X a pixel) and how many pixels of the
// output window it leaves uncovered (they count as black).
struct AnalysisFrame {
  const uint8_t* pixels = nullptr;
  ptrdiff_t pitch = 0;
  uint32_t width = 0, height = 0;
  uint32_t bytesPerPixel = 4;
  uint64_t uncovered = 0;
  bool paletteChanged = false;  // the source palette changed at this frame
};

// The palette request of the analysis input.
struct PaletteRequest {
  uint32_t first = 0;   // first slot to fill
  uint32_t count = 256; // slots to fill
  uint32_t framesPerPalette = 0x10000;
  int mode = 0;             // palette mode: 0, or 2 = a source palette change ends the run
  int systemColours = 0;    // 0: fixed colours when analysing, 1: also when passing through, 2: never
};

struct AnalysisSource {
  void* self = nullptr;
  PaletteRequest request;
  uint32_t sourceBits = 32;             // bits per pixel of the source
  const uint8_t* sourcePalette = nullptr;  // 768 bytes R, G, B (8-bit sources)
  const char* message = "Processing";   // the input's text for progress lines
  uint32_t lastFrame = 0;               // for "frame %li of %li"
  // The frame read ahead and not yet analysed; false at the end of input.
  bool (*current)(void* self, AnalysisFrame* frame) = nullptr;
  // Reads the next frame; false at the end of input.
  bool (*advance)(void* self) = nullptr;
  // The 1-based number of the frame read ahead.
  uint32_t (*frameNumber)(void* self) = nullptr;
  // The status callback: level 0 replaces the progress line, 1 starts one;
  // non-zero means the user cancelled. May be null.
  uint8_t (*report)(void* self, const char* text, int32_t level) = nullptr;
};

// The 8-bit frame on screen, whose slots should change least: width x
// height picture pixels at (offsetX, offsetY) of a window (width + borderX)
// x (height + borderY) pixels of `pitch` bytes a row starting at `pixels`;
// the window outside the picture counts as index 0.
struct CurrentImage {
  const uint8_t* pixels = nullptr;
  uint32_t width = 0, height = 0, pitch = 0;
  uint32_t offsetX = 0, offsetY = 0, borderX = 0, borderY = 0;
};

// Builds the palette into the slots [first, first + count) of `palette`
// (768 bytes R, G, B; its current contents are the colours on screen).
// Returns the number of frames analysed, kEndOfInput when the input ended,
// 0 when the user cancelled.
uint32_t BuildBestPalette(const AnalysisSource& source, uint8_t palette[768], const CurrentImage* current);

// ---- The steps, for tests ------------------------------------------------

using Histogram = std::vector<uint32_t>;  // kColourSpace counters

// Adds the picture's pixels and `uncovered` black pixels (saturating).
void AddToHistogram(Histogram& histogram, const AnalysisFrame& frame);

struct ChosenColours {
  std::vector<std::array<uint8_t, 3>> colours;  // R, G, B
  bool stopped = false;                         // the user stopped it
};
// Chooses at most `target` colours from the histogram by box splitting.
// `report` (may be null) gets the progress lines; non-zero stops.
ChosenColours ChooseColours(const Histogram& histogram, uint32_t target,
                            uint8_t (*report)(void* self, const char* text, int32_t level), void* self);

// Assigns new colours to slots so that the colours on screen change least:
// `slotColours` are the slots' old colours (R, G, B), `usage` how many
// pixels on screen use each slot, `firstSlot` the palette number of the
// first of them. Two greedy assignments (slots or colours in the outer
// scan) each pair the free slot and colour of smallest usage x cost
// (cost = 100 x the colours' distance); the cheaper total wins, the second
// on equality. Returns for each colour its index into `slotColours`.
std::vector<uint32_t> ArrangeColours(const std::vector<std::array<uint8_t, 3>>& slotColours,
                                     const std::vector<uint64_t>& usage,
                                     const std::vector<std::array<uint8_t, 3>>& colours, uint32_t firstSlot);

// ---- Mapping pixels to the palette --------------------------------------

// For 8-bit sources: each source index to the slot of [first, first + count)
// with the smallest 256 x (dR^2 + dG^2 + dB^2) + |slot - index|.
std::array<uint8_t, 256> MapSourcePalette(const uint8_t sourcePalette[768], const uint8_t palette[768],
                                          uint32_t first, uint32_t count);

// For deeper sources: nearest slot by squared 6-bit differences, through a
// cache of one entry per 18-bit colour, cleared by SetPalette.
class NearestColourCache {
 public:
  NearestColourCache();
  void SetPalette(const uint8_t palette[768], uint32_t first, uint32_t count);
  uint8_t Map(uint32_t colour18);
  // Maps `count` 32-bit pixels (B, G, R, X bytes) to slots.
  void MapRow(const uint32_t* pixels, uint8_t* out, uint32_t count);
  // The uncached search.
  uint8_t Search(uint32_t colour18) const;

 private:
  static constexpr uint16_t kEmpty = 0xFFFF;
  std::vector<uint16_t> cache_;
  uint8_t window_[256][3] = {};  // the window's colours in 6 bits
  uint32_t first_ = 0, count_ = 0;
};

}  // namespace zelk::palette
