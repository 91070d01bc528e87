#pragma once
// Sound track decoding for `qelvideo decode`: the --track and --all-tracks
// options and writing each chosen track's sound, decoded over the whole
// file, as a PCM WAV file (16-bit, or 8-bit for 8-bit tracks) at the track's
// rate and channel count.

#include <cstdint>
#include <string>
#include <vector>

namespace qelvideo {

struct SoundTrackRequest {
  uint32_t id = 0;     // track identifier
  std::string output;  // WAV file to write
};

struct SoundDecodeOptions {
  std::vector<SoundTrackRequest> tracks;  // --track ID -o OUT.wav, in order
  std::string allTracksDir;               // --all-tracks DIR: every track with sound
  bool Wanted() const { return !tracks.empty() || !allTracksDir.empty(); }
};

// Option lines for the decode command's --help.
extern const char kSoundDecodeHelp[];

// Takes a sound option at argv[*i]: `--track ID` (or --track=ID) followed by
// `-o OUT.wav` (or --output OUT.wav), or `--all-tracks DIR`. Returns 1 and
// moves *i to the option's last word when it took one, 0 when argv[*i] is not
// a sound option, -1 after reporting a usage error.
int ParseSoundOption(int argc, char** argv, int* i, SoundDecodeOptions* options);

// Decodes the requested tracks of `file` into their WAV files. Errors are
// reported as `qelvideo: FILE: reason`; a track identifier the file lacks
// gives "no such track" with the identifiers it has. Returns the exit
// status: 0 when every file was written, 1 otherwise (a file that could not
// be completed is removed).
int DecodeSoundTracks(const char* file, const SoundDecodeOptions& options);

}  // namespace qelvideo
