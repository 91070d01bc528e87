#pragma once
// Reading of transform coefficients and residues: both walk a list of
// positions (spans, groups of sixteen, 2x2 squares and single positions)
// bit by bit, one pass per magnitude level, and place each value through
// kListIndexToRaster.

#include <cstdint>

#include "codec/video/bit_reader.h"

namespace zelk::video {

// Fills coeffs[1..63] (raster order; the caller has put the DC into
// coeffs[0] and zeroed the rest). Returns the pass count n read first (0
// means every AC coefficient is 0).
uint32_t ReadCoefficients(BitReader& reader, int16_t coeffs[64]);

// Reads a residue with event limit `limit` (0..127) into residue[64]
// (raster order; zeroed by the caller). Values are two's complement bytes.
void ReadResidue(BitReader& reader, uint32_t limit, int8_t residue[64]);

}  // namespace zelk::video
