#pragma once
// A sound track read from a PCM WAV file and handed to the encoder library
// (encode's --audio, mix's --add and --replace).

#include <cstdio>
#include <memory>
#include <string>

#include "tools/qelvideo/wav_input.h"
#include "zelk/zelkmake.h"

namespace qelvideo {

struct WavTrack {
  FILE* file = nullptr;
  std::unique_ptr<StdioSource> source;
  std::unique_ptr<WavReader> reader;
  ~WavTrack();
};

// Opens `path` and reads its header; null after printing
// "qelvideo: PATH: reason".
std::unique_ptr<WavTrack> OpenWavTrack(const std::string& path);
// The track's descriptor (16-bit: the reader delivers 16-bit samples).
SoundTrackDesc WavTrackDesc(WavTrack* track, uint32_t id, uint32_t compression);

}  // namespace qelvideo
