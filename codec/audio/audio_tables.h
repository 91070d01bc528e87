#pragma once
// Constant tables of the sound codec.

#include <cstdint>

namespace zelk::audio {

// Critical band frequencies in Hz; the bands of a track are those whose
// frequency lies below half its (interleaved) sampling rate.
inline constexpr uint32_t kCriticalFrequency[25] = {
    0,    100,  200,  300,  400,  510,  630,  770,  920,  1080,  1270,  1480, 1720,
    2000, 2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500};

// Number of 8-coefficient groups a coded run covers, by its 4-bit index.
inline constexpr uint32_t kRunGroups[16] = {2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 32, 64};

inline constexpr uint32_t kQuantiserCount = 96;
inline constexpr uint32_t kLargestQuantiser = 95;

// Q(i) = 10^(0.0664 i), evaluated in double and rounded to single precision.
// The table is built on first use and never changes afterwards.
const float* QuantiserTable();

// Masking spread from a source band to a target band d = target - source
// bands away, for d = -3 ... 7 (index d + 3); zero outside.
inline constexpr int kSpreadLow = -3;
inline constexpr int kSpreadHigh = 7;
inline constexpr float kSpreading[11] = {0.0000038f, 0.0010497f, 0.13477009f, 1.0f,      0.07875f,  0.0146941f,
                                         0.0052495f, 0.0005273f, 0.0000507f,  0.0000048f, 0.0000004f};

}  // namespace zelk::audio
