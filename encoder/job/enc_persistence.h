#pragma once
// How long each block's picture lasts in the frames queued after it
// (improved decisions). A block whose content the next frames take over
// from the reference (a still background, the held picture of a fade, a
// pan's picture as it moves) pays back its bytes in every one of them, so
// its errors weigh more when a frame's budget is shared out.

#include <cstdint>
#include <vector>

#include "encoder/job/enc_job.h"

namespace zelk::enc {

// Error weights are in sixteenths: 16 leaves a block's errors as they are.
inline constexpr uint16_t kPersistenceUnit = 16;

// When a frame is queued (improved decisions): for each 8x8 luma block of
// `planes`, its SAD against the block the picture offset `offset` (as the
// decoder applies offsets) brings to it from `previous`, and its own
// activity (SAD from its mean), into `changes`. Where the offset would
// bring a block from outside the picture, the nearest block inside is
// compared. Runs on the stage threads.
void MeasureBlockChanges(const JobState& job, const uint8_t* planes, const uint8_t* previous, const int8_t offset[2],
                         BlockChanges& changes);

// The error weight of every block of every coded plane of queue slot
// `slot`, from the change maps of the frames queued after it: each frame
// keeps the share 1 - change / (activity + 64) of what reached it from the
// block (followed along the picture offsets, up to the next key frame),
// and the weight grows by 3/16 per frame's worth of kept content. Chroma
// blocks take the mean of the luma blocks they cover. `weights[p]` is
// resized to the plane's blocks; uncoded planes are left empty.
void PersistenceWeights(const JobState& job, uint32_t slot, std::vector<uint16_t> weights[kJobPlaneCount]);

}  // namespace zelk::enc
