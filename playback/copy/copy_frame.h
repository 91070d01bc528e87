#pragma once
// Frame copy internals: ZelkCopyFrame with the converter forms limited to a
// processor mask, so tests and benchmarks can run the plain, SSE2 and AVX2
// forms side by side (ZelkCopyFrame passes zelk::cpu::Mask()).

#include <cstdint>

#include "zelk/playback.h"

namespace zelk::copy {

int CopyFrame(ZelkStream* s, void* destination, int32_t pitch, uint32_t rows, uint32_t width, uint32_t height,
              uint32_t flags, uint32_t cpuMask);

}  // namespace zelk::copy
