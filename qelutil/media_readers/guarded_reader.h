// The guarded back-end: the GStreamer reader runs in a helper process, so
// a decoder that faults on a damaged file ends that process instead of the
// caller's. GStreamer decodes on its own streaming threads, where no guard
// on the calling thread could catch a fault; a process boundary can.
//
// Frames travel through a shared memory file cut into image slots (see
// frame_slots.h): the helper's decoder or colour conversion writes frames
// straight into them, and the helper tells which slot holds the frame. The
// slot the caller shows is held by the helper until the caller has moved
// on to the next, so a helper that dies mid-frame leaves the previous
// image intact. Sound and control travel over a socket. Every wait on the helper has a time limit; a helper that
// dies or stops answering is killed, the request counts as crashed, and a
// new helper takes over at the next request.
#ifndef ZELK_QELUTIL_MEDIA_READERS_GUARDED_READER_H
#define ZELK_QELUTIL_MEDIA_READERS_GUARDED_READER_H

#include <string>

#include "qelutil/media_readers/media_reader.h"

namespace zelk::media {

// The helper program: $ZELK_MEDIA_READER_HELPER, else "zelk-media-reader"
// beside the library, else the one of the build tree. Empty when none
// exists.
std::string GuardedReaderHelperPath();
bool GuardedReaderAvailable();

// The helper's side: serves one reader over the socket on descriptor
// `socket_fd` with the shared image file on `image_fd`. Returns the exit
// status. The hooks, when given, run before each frame request and before
// each sound request (with the byte position the request starts at and its
// length); a test helper uses them to fault on a chosen frame or sound byte.
struct ServeHooks {
  void (*before_frame)(uint32_t index) = nullptr;
  void (*before_sound)(uint64_t byte_position, uint32_t bytes) = nullptr;
};
int ServeMediaReader(int socket_fd, int image_fd, const ServeHooks& hooks = {});

// Shows a sound decode failure the way the kind's reader reports it.
void ReportSoundDecodeFailure(MediaKind kind, int error, StatusFn status);

}  // namespace zelk::media

#endif
