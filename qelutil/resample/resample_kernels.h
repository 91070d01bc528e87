// The resampler's inner loops in their plain and AVX2 forms, as one table
// chosen by the processor's features when a resampler is created. Both forms
// do the same double operations in the same order, so their results agree
// bit for bit (the AVX2 form keeps a pixel's four channels in one vector).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelutil/resample/resampler.h"

namespace zelk::resample {

// Output columns are filtered a few at a time: the horizontal sums of every
// source row for these columns, then the vertical pass over them.
inline constexpr uint32_t kStripColumns = 8;

ResampleKernels PlainResampleKernels();
#if defined(ZELK_RESAMPLE_AVX2)
ResampleKernels Avx2ResampleKernels();
#endif
// The fastest form the mask allows (see codec/common/cpu_features.h).
ResampleKernels SelectResampleKernels(uint32_t cpuMask);

}  // namespace zelk::resample
