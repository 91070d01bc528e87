/* Processor features and the shared millisecond timer. Both zelkmake and
 * qelutil export these two functions, each from its own copy. */
#ifndef ZELK_PLATFORM_FEATURES_H
#define ZELK_PLATFORM_FEATURES_H

#include "zelk/zelk_api.h"

/* Feature bits of the mask. The first call detects the processor and makes
 * the detected set the mask in force; bit 31 marks detection as done. */
#define ZELK_FEATURE_MMX 0x1u
#define ZELK_FEATURE_3DNOW 0x2u
#define ZELK_FEATURE_SSE 0x4u
#define ZELK_FEATURE_SSE2 0x8u
#define ZELK_FEATURE_AVX2 0x10u /* our addition: 256-bit integer SIMD */
#define ZELK_FEATURE_AVX512 0x20u /* our addition: AVX-512 F, BW, DQ and VL together */
#define ZELK_FEATURE_DETECTED 0x80000000u

/* Sets mask = ((enable & detected) | mask) & ~(disable & detected) and
 * returns the mask now in force. Features the processor lacks can never be
 * enabled. ZelkControlPlatformFeatures(0, 0) just reads the mask. Turning a
 * SIMD feature off makes the codec use its plain code paths; output does not
 * depend on the mask. */
ZELK_API uint32_t ZelkControlPlatformFeatures(uint32_t enable, uint32_t disable);

/* Milliseconds on a monotonic clock since the first call in this process
 * (which returns 0). Results never step backwards; they wrap after ~49 days. */
ZELK_API uint32_t QelTimerRead(void);

#endif
