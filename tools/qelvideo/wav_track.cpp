/*
 * Connects a WAV file to the encoder library's sound-track callback. OpenWavTrack opens the file,
 * stacks a stdio source and a WavReader on it and reads the header; WavTrackDesc gives the library
 * the WavTrack pointer as user data together with ReadTrack, which answers each request through
 * Read16. The descriptor holds only that raw pointer, and the WavTrack closes its file when
 * destroyed.
 */
#include "tools/qelvideo/wav_track.h"

#include <cerrno>
#include <cstring>

#include "tools/qelvideo/console.h"

namespace qelvideo {
namespace {

uint32_t ReadTrack(EncoderJob*, void* user, void* buffer, uint32_t bytes) {
  return static_cast<WavTrack*>(user)->reader->Read16(static_cast<uint8_t*>(buffer), bytes);
}

}  // namespace

WavTrack::~WavTrack() {
  // Runs also for a track dropped on a failed header read, so the file opened there is closed.
  if (file != nullptr) std::fclose(file);
}

std::unique_ptr<WavTrack> OpenWavTrack(const std::string& path) {
  auto t = std::make_unique<WavTrack>();
  t->file = std::fopen(path.c_str(), "rb");
  if (t->file == nullptr) {
    Error("%s: %s", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  t->source = std::make_unique<StdioSource>(t->file);
  t->reader = std::make_unique<WavReader>(*t->source);
  std::string error;
  if (!t->reader->ReadHeader(&error)) {
    Error("%s: %s", path.c_str(), error.c_str());
    return nullptr;
  }
  return t;
}

SoundTrackDesc WavTrackDesc(WavTrack* track, uint32_t id, uint32_t compression) {
  const WavInfo& w = track->reader->info();
  return SoundTrackDesc{id, w.sampleRate, 16, w.channels, compression, track, ReadTrack};
}

}  // namespace qelvideo
