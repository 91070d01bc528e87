#pragma once
// Rate control: frame budgets from the look-ahead queue, the greedy sharing
// of a frame's budget over every block's hull, the merge of 16x16 areas,
// and the per-frame plane compression driver.

#include <cstdint>

#include "encoder/job/enc_job.h"

namespace zelk::enc {

// At the start of a batch: the complexity of every queued frame (as
// measured when it was queued), and the pool (bank plus the targets of all
// queued frames).
void StartBatch(JobState& job);

// The video budget in bytes of queue slot `slot` (updates the rate models).
uint32_t FrameBudget(JobState& job, uint32_t slot);

// After slot `slot`'s packet of `packetBytes` bytes was written.
void AfterPacket(JobState& job, uint32_t slot, uint32_t packetBytes);

// After a batch: the bank stays within +/- the targets of the batch's frames.
void ClampBank(JobState& job, uint64_t batchTargets);

// Entropy-based complexity of one queued frame; `previous` holds the planes
// of the frame before it (ignored for key frames). Counts on the stage
// threads. `offset`, when given, receives the whole-picture offset (x, y)
// the count used.
uint32_t FrameComplexity(const JobState& job, uint8_t* const planes[kJobPlaneCount],
                         uint8_t* const previous[kJobPlaneCount], bool keyFrame, int8_t* offset = nullptr);

// The plane compression driver: analysis, allocation, merge and writing of
// slot `slot` with `budget` bytes. The job's default FrameCoder.
bool CompressFramePlanes(JobState& job, uint32_t slot, uint32_t budget);

}  // namespace zelk::enc
