// A small built-in bitmap font: printable ASCII in 5 x 9 glyphs (7 rows
// above the baseline, 2 below) on a fixed 6 x 12 cell, and drawing of text
// into 32-bit pixel buffers. Shared by the player's statistics line and
// closing clip and by qelutil's progress window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelk::ui {

inline constexpr uint32_t kFontCellWidth = 6;
inline constexpr uint32_t kFontCellHeight = 12;
// Rows of a cell above the baseline (the glyph's lowest non-descender row
// is row kFontBaseline - 1).
inline constexpr uint32_t kFontBaseline = 9;

// Width in pixels of `text` at scale 1 (one cell per byte).
inline uint32_t TextWidth(std::string_view text) { return static_cast<uint32_t>(text.size()) * kFontCellWidth; }

// Whether pixel (x, y) of character c's cell is inked. Bytes outside
// printable ASCII show as a hollow box; x, y outside the cell are never inked.
bool FontCellPixel(unsigned char c, uint32_t x, uint32_t y);

// Draws `text` with its first cell's top left at (x, y), each font pixel
// as a scale x scale square of `ink`. Only inked pixels are written; whatever
// falls outside the width x height buffer is clipped. `pitch` is in pixels
// (at least width).
void DrawText(std::string_view text, uint32_t* pixels, uint32_t width, uint32_t height, size_t pitch, int32_t x,
              int32_t y, uint32_t scale, uint32_t ink);

// Fills the width x height strip with `paper` and draws `text` in `ink`
// centred in it (text wider than the strip loses both ends alike).
void RenderTextStrip(std::string_view text, uint32_t* pixels, uint32_t width, uint32_t height, size_t pitch,
                     uint32_t ink, uint32_t paper);

}  // namespace zelk::ui
