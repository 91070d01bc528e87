#pragma once
// Sound blocks of a frame packet: each track's PCM is pulled through the
// caller's callback, coded by the track's audio encoder and written so that
// the track runs about 0.75 s ahead of the video.

#include <cstdint>

#include "encoder/job/enc_job.h"

namespace zelk::enc {

// Fills a fresh track state from the caller's descriptor for a file of
// `plannedFrames` frames at rateNum / rateDen frames per second.
void InitTrackState(SoundTrackState& track, const SoundTrackDesc& desc, uint32_t plannedFrames, uint32_t rateNum,
                    uint32_t rateDen);

// Creates the track's audio encoder; false when out of memory.
bool OpenTrackCoder(SoundTrackState& track);
void CloseTrackCoder(SoundTrackState& track);

// Writes the track's sound block for frame number `frameNumber` (frames
// already written) at the file's position; returns the block's length.
uint32_t WriteSoundBlock(JobState& job, SoundTrackState& track, uint32_t frameNumber);
// The same for any writer: `file` at the block's position, the frame rate
// the sound is timed against, and the record handed to readSound.
uint32_t WriteSoundBlock(JobFile& file, EncoderJob* callbackJob, uint32_t rateNum, uint32_t rateDen,
                         SoundTrackState& track, uint32_t frameNumber);

}  // namespace zelk::enc
