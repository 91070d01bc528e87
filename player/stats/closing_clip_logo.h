// The picture of the closing clip: the Zelk logo, drawn in code so that the
// clip can be made again with the encoder at any time.
#pragma once

#include <cstdint>

namespace zelk::player {

inline constexpr uint32_t kClosingClipWidth = 224;
inline constexpr uint32_t kClosingClipHeight = 252;
inline constexpr uint32_t kClosingClipRateNum = 10, kClosingClipRateDen = 1;

// Draws the logo into `pixels`: kClosingClipWidth x kClosingClipHeight
// words 0xAARRGGBB (bytes B, G, R, A in memory), rows packed.
void DrawClosingLogo(uint32_t* pixels);

}  // namespace zelk::player
