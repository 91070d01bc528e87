#pragma once
// Sound tracks of a stream as far as stream open and close need them: the
// track record, the output's table of operations, opening the selected
// tracks through the installed output and closing them again. Feeding
// decoded sound to the outputs builds on this.

#include <atomic>
#include <cstdint>

#include "zelk/playback.h"

namespace zelk::sound {

// Operations of a sound output, in slot order. An output's track-open
// function fills `ops` and `output` of the track record.
struct OutputOps {
  bool (*Ready)(ZelkSoundTrack* track);
  // Destination for the next submission and its size in bytes.
  uint8_t* (*GetBuffer)(ZelkSoundTrack* track, uint32_t* bytes);
  void (*Submit)(ZelkSoundTrack* track, uint32_t bytes);
  void (*SetVolume)(ZelkSoundTrack* track, uint32_t volume);
  void (*SetPan)(ZelkSoundTrack* track, uint32_t pan);
  void (*Pause)(ZelkSoundTrack* track, bool paused);
  bool (*OnOff)(ZelkSoundTrack* track, bool on);
  void (*Close)(ZelkSoundTrack* track);
  // Multi-channel outputs only (may be null).
  void (*SetSpeakers)(ZelkSoundTrack* track, uint32_t count, const uint32_t* speakers);
  void (*SetChannelVolumes)(ZelkSoundTrack* track, uint32_t count, const uint32_t* volumes);
};

// A stream plans this many bytes per track record.
inline constexpr uint32_t kTrackRecordBytes = 388;
// Records sit at this stride inside the plan, so that their pointers stay
// naturally aligned.
inline constexpr uint32_t kTrackRecordStride = (kTrackRecordBytes + 7) & ~7u;

bool CarriesSound(uint32_t format);

// Opens the tracks in the stream's track order through the installed
// output, dropping any that cannot be opened; returns the count opened.
uint32_t OpenTracks(ZelkStream* stream);
// Pauses and closes every opened track and frees its ring.
void PauseTracks(ZelkStream* stream);
void CloseTracks(ZelkStream* stream);
// Moves decoded sound to the outputs. FeedSound is the player thread's
// feed (loading, waiting, advancing): it also publishes the frame state the
// sound service thread feeds by. ServiceFeed is the service thread's feed
// (run with the sound lock held); it reads only the published state.
void FeedSound(ZelkStream* stream);
void ServiceFeed(ZelkStream* stream);
// Decodes the loaded packet's sound blocks of the opened tracks into their
// rings (run by the decode of a packet's sound part).
void AppendPacketSound(ZelkStream* stream);
// The outputs' side of switching sound on and off (ZelkSoundOnOff): on
// re-bases the stream's clock once; off empties each ring and puts the
// pre-fill silence before the read position. Returns whether any output is
// on. Takes the sound lock (waiting for it).
bool SoundOnOff(ZelkStream* stream, bool on);

// Ring arithmetic: bytes between read and write (the ring never fills
// completely, so read == write means empty).
uint32_t RingBuffered(const ZelkSoundTrack* track);

}  // namespace zelk::sound

// One opened sound track (part of the stream's block).
struct ZelkSoundTrack {
  // Ring of decoded 16-bit PCM.
  uint8_t* ringStart;
  uint8_t* ringEnd;
  uint8_t* ringRead;
  uint8_t* ringWrite;
  uint32_t ringSize;
  void* decoder;  // the track's audio decoder (zelk::audio::ZelkAudioDecoder)
  uint32_t trackNumber;  // position in the file's track tables
  uint32_t sampleRate;
  uint32_t playRate;
  uint32_t bits;
  uint32_t channels;
  uint32_t outputChunk;
  // Alignment mask of the final partial chunks. All ones: the audio
  // decoder delivers whole samples and asks for no coarser alignment.
  uint32_t blockMask;
  uint32_t latency;
  uint32_t prefill;
  // From this frame on the feeder flushes partial chunks. At least 0: a
  // file shorter than the 0.75 s lead flushes from its first frame.
  uint32_t lastPrefillFrame;
  // Set by the output when it ran dry (on the feeding thread, under the
  // sound lock); read and cleared by pacing on the player thread.
  std::atomic<bool> underrun;
  bool eightBit;
  bool open;
  const zelk::sound::OutputOps* ops;
  void* output;  // the output's own state
  ZelkStream* stream;
};
static_assert(sizeof(ZelkSoundTrack) <= zelk::sound::kTrackRecordStride);
