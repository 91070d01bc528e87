#pragma once
// The merge of multi-resolution planes: after the 8x8 blocks have their
// codings, every aligned 16x16 area may replace its four blocks by one
// scaled block when that buys more error reduction per bit.

#include <cstdint>
#include <span>

#include "encoder/core/enc_analysis.h"

namespace zelk::enc {

struct MergePlane {
  BlockRecord* blocks = nullptr;  // blocksAcross x blocksDown, raster order
  BlockRecord* areas = nullptr;   // (blocksAcross / 2) x (blocksDown / 2)
  uint32_t blocksAcross = 0, blocksDown = 0;
};

// Adds each area's "keep the four blocks" entry, allocates `budget` bytes
// (less what blocks outside every area spend) over all areas of all planes,
// greedily or by slope bands, and marks the blocks of each area that becomes
// a scaled block.
void MergeScaledAreas(uint32_t budget, std::span<const MergePlane> planes, bool bySlopeBands = false);

}  // namespace zelk::enc
