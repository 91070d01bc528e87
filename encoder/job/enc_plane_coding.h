#pragma once
// The job's call into the plane writer: one plane of one frame, coded from
// the block decisions into the plane output buffer, with the new
// reconstruction written beside it.

#include <cstddef>
#include <cstdint>

#include "encoder/core/enc_analysis.h"

namespace zelk::enc {

struct PlaneCodingJob {
  PlaneView source;
  PlaneView reference;             // the previous reconstruction
  uint8_t* reconstruction = nullptr;  // same size and pitch as the source
  const BlockRecord* blocks = nullptr;
  bool keyFrame = false;
  uint8_t* output = nullptr;
  uint32_t outputCapacity = 0;
  uint8_t* workArea = nullptr;  // the frame's byte area for list chunks and data records
  size_t workAreaBytes = 0;
};

// Codes the plane; false when it could not be coded.
bool CodePlaneForJob(const PlaneCodingJob& job, uint32_t* bytes, ListTotals* totals);

}  // namespace zelk::enc
