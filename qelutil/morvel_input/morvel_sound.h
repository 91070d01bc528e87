#pragma once
// A Morvel file's sound track as a sound input source: PCM in the track's
// own format, one frame's chunk after another.

#include <cstdint>

namespace qelutil {

struct MorvelSound;

struct MorvelSoundFormat {
  uint32_t rate = 0, bits = 0, channels = 0;
  uint64_t totalBytes = 0;  // the whole track's PCM
  uint32_t videoRateNum = 0, videoRateDen = 1;
};

// Opens track `track` (0 to 6; 0 also stands for the first track the file
// has). nullptr when the file is not a Morvel file; *noTrack is set when
// it is one but has no such track.
MorvelSound* MorvelSoundOpen(const char* path, uint32_t track, MorvelSoundFormat* format, bool* noTrack);
// Up to `bytes` bytes of the track's PCM; 0 at the end.
uint32_t MorvelSoundRead(MorvelSound* sound, uint8_t* destination, uint32_t bytes);
void MorvelSoundReset(MorvelSound* sound);
void MorvelSoundClose(MorvelSound* sound);

}  // namespace qelutil
