#pragma once
// Conversion of the caller's 32-bit pixels (bytes B, G, R, A in memory) into
// the coded planes: luma and alpha at the padded size, Cr and Cb from each
// 2x2 group at half size, padded by repeating the last column and row.

#include <cstdint>

#include "encoder/core/enc_colour.h"  // LumaOf, CrOfSums, CbOfSums

namespace zelk::enc {

struct PlaneGeometry {
  uint32_t width = 0, height = 0;              // image size in pixels
  uint32_t paddedWidth = 0, paddedHeight = 0;  // luma and alpha planes (multiples of 8)
  uint32_t chromaWidth = 0, chromaHeight = 0;  // colour planes (multiples of 8)

  static PlaneGeometry For(uint32_t width, uint32_t height) {
    PlaneGeometry g;
    g.width = width;
    g.height = height;
    g.paddedWidth = (width + 7) & ~7u;
    g.paddedHeight = (height + 7) & ~7u;
    g.chromaWidth = (((width + 1) / 2) + 7) & ~7u;
    g.chromaHeight = (((height + 1) / 2) + 7) & ~7u;
    return g;
  }
  uint32_t LumaBytes() const { return paddedWidth * paddedHeight; }
  uint32_t ChromaBytes() const { return chromaWidth * chromaHeight; }
};

// Destination planes; a null pointer skips that plane. Each plane's pitch is
// its width (paddedWidth for Y and alpha, chromaWidth for Cr and Cb).
struct PlaneTargets {
  uint8_t* y = nullptr;
  uint8_t* cr = nullptr;
  uint8_t* cb = nullptr;
  uint8_t* alpha = nullptr;
};

void ConvertPixels(const PlaneGeometry& geometry, const uint8_t* pixels, int32_t pitch, const PlaneTargets& out);

// The same in pieces, so that bands of rows can be converted on different
// threads: the chroma rows [firstChromaRow, endChromaRow) together with the
// image rows 2 cy and 2 cy + 1 of luma and alpha; then the padding, once
// every row is in place.
void ConvertPixelRows(const PlaneGeometry& geometry, const uint8_t* pixels, int32_t pitch, const PlaneTargets& out,
                      uint32_t firstChromaRow, uint32_t endChromaRow);
void PadPlanes(const PlaneGeometry& geometry, const PlaneTargets& out);

}  // namespace zelk::enc
