/*
 * Turns one file-list entry into an open stream. The player's options become library-wide
 * parameters and open flags just before the single open they apply to. The entry is then opened
 * through a descriptor from OpenEmbedded, or by its path, with the file-handle flag forced on or
 * off to match.
 */
#include "player/open_file.h"

#include <unistd.h>

#include <cstdint>

namespace zelk::player {

uint32_t HandOpenParameters(const PlayerOptions& o) {
  uint32_t flags = o.openFlags;
  if (o.rateNum != -1 && o.rateDen != -1) {
    ZelkOverrideRate(static_cast<uint32_t>(o.rateNum), o.rateNum == 0 ? 1u : static_cast<uint32_t>(o.rateDen));
  }
  if (o.soundTrack != 0) {
    uint32_t track = static_cast<uint32_t>(o.soundTrack);
    ZelkSelectTracks(1, &track);
  }
  if (o.readBufferSize >= 0) ZelkReadBufferBytes(static_cast<uint32_t>(o.readBufferSize));
  else flags &= ~ZelkOpenBufferSize;
  if (o.readSpeed > 0) ZelkSimulateReadSpeed(static_cast<uint32_t>(o.readSpeed));
  else flags &= ~ZelkOpenReadSpeed;
  return flags;
}

ZelkStream* OpenFileEntry(const PlayerOptions& options, const FileEntry& entry, int* embeddedFd, std::string* error,
                          const char* selfExe) {
  *embeddedFd = -1;
  error->clear();
  // The embedded forms first: when their file does not open, no parameters
  // are left behind for a later open.
  int fd = OpenEmbedded(entry, error, selfExe);
  // An embedded entry whose descriptor did not open stops here, before HandOpenParameters, so the
  // error left is the embedded form's message.
  if (entry.source != FileSource::kPath && fd < 0) return nullptr;
  uint32_t flags = HandOpenParameters(options);
  ZelkStream* stream;
  if (fd < 0) {
    stream = ZelkStreamOpen(entry.path.c_str(), flags & ~ZelkOpenFileHandle);
  } else {
    stream = ZelkStreamOpen(reinterpret_cast<const void*>(static_cast<intptr_t>(fd)), flags | ZelkOpenFileHandle);
    // The caller gets the descriptor only when the stream opened; otherwise it is closed here, so
    // no descriptor outlives a failed open.
    if (stream == nullptr) close(fd);
    else *embeddedFd = fd;
  }
  if (stream == nullptr) *error = ZelkLastError();
  return stream;
}

}  // namespace zelk::player
