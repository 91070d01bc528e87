// The player's text drawing: the shared bitmap font (ui/text_font.h) and the
// statistics line's colours.
#pragma once

#include <cstdint>

#include "ui/text_font.h"

namespace zelk::player {

using ui::DrawText;
using ui::FontCellPixel;
using ui::kFontCellHeight;
using ui::kFontCellWidth;
using ui::RenderTextStrip;
using ui::TextWidth;

// The statistics line's colours as ARGB8888 words (opaque yellow on opaque
// black). A caller with another pixel format passes its own words.
inline constexpr uint32_t kStatsInk = 0xFFFFFF00u;
inline constexpr uint32_t kStatsPaper = 0xFF000000u;

}  // namespace zelk::player
