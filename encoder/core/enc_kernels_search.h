#pragma once
// The full motion search's walk over the rows of one block's window (the
// fullSearch kernel, enc_kernels.h) as a template over the row kernel, so
// that a kernel file can build it around its own row with the block held
// in registers. Everything here is in an unnamed namespace: each file that
// includes it gets its own copy, compiled with its own instruction set.

#include <cstdint>

#include "encoder/core/enc_kernels.h"

namespace zelk::enc {
namespace {

// Rows in the search's visiting order: dy = 0 upward to hiY, then the
// negatives from loY. `row(ref, limit)` answers as motionRow does for the
// row at ref. Before the best's own row an equal SAD still wins (it is
// visited earlier), after it only a smaller one; once the best is 0 and its
// row has been passed, nothing can change it.
template <class Row>
void SearchRowsWith(const FullSearch& job, Row&& row, MotionBest* best) {
  const int32_t rows = job.hiY - job.loY + 1;
  for (int32_t step = 0; step < rows; ++step) {
    if (best->sad == 0 && step > best->step) break;
    const int32_t dy = step <= job.hiY ? step : job.loY + (step - job.hiY - 1);
    const uint32_t limit = step <= best->step ? best->sad + 1 : best->sad;
    const uint32_t found = row(job.top + (dy - job.loY) * job.pitch, limit);
    if (found == UINT32_MAX || found / 256 >= limit) continue;
    best->sad = found / 256;
    best->x = job.loX + static_cast<int32_t>(found % 256);
    best->y = dy;
    best->step = step;
  }
}

}  // namespace
}  // namespace zelk::enc
