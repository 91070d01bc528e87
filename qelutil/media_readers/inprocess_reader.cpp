// The in-process and null back-ends, the choice between back-ends, and the
// messages shared by all of them.

#include <cstdio>

#include "qelutil/media_readers/gst_reader.h"
#include "qelutil/media_readers/guarded_reader.h"
#include "qelutil/media_readers/media_reader.h"

namespace zelk::media {
namespace {

// GStreamer stands where the document's platform decoders stood; a failed
// sound decode tells the user what to install.
constexpr const char* kSoundDecodeFailed =
    "GStreamer was not able to decompress the audio track (error %i)!\n\n"
    "This means either the GStreamer plug-ins for it aren't installed,\n"
    "or your input file uses an obscure or broken audio codec.\n\n"
    "In either case, this means you can't export the audio in your movies.";

// Ignores the status callback and offers no frame slots, so the GStreamer reader writes frames
// into memory of its own. A null reader from GstVideoOpen is passed straight on as the open's
// failure.
MediaVideo* InOpenVideo(MediaKind kind, const char* path, uint32_t num, uint32_t den, StatusFn) {
  return reinterpret_cast<MediaVideo*>(GstVideoOpen(kind, path, num, den));
}
const VideoInfo* InVideoInfo(const MediaVideo* v) {
  return GstVideoInfoOf(reinterpret_cast<const GstVideoReader*>(v));
}
const uint8_t* InGetFrame(MediaVideo* v, uint32_t index, FrameResult* result) {
  return GstVideoGet(reinterpret_cast<GstVideoReader*>(v), index, result);
}
void InCloseVideo(MediaVideo* v) { GstVideoClose(reinterpret_cast<GstVideoReader*>(v)); }

MediaSound* InOpenSound(MediaKind kind, const char* path, uint32_t track, StatusFn status) {
  // error starts at zero, so the message appears only when an audio stream exists but its decoding
  // failed. A file with no such stream returns null silently.
  int error = 0;
  GstSoundReader* r = GstSoundOpen(kind, path, track, &error);
  if (r == nullptr && error != 0) ReportSoundDecodeFailure(kind, error, status);
  return reinterpret_cast<MediaSound*>(r);
}
const SoundInfo* InSoundInfo(const MediaSound* s) {
  return GstSoundInfoOf(reinterpret_cast<const GstSoundReader*>(s));
}
uint32_t InGetSound(MediaSound* s, void* dst, uint32_t bytes) {
  return GstSoundGet(reinterpret_cast<GstSoundReader*>(s), dst, bytes);
}
void InSeekSound(MediaSound* s, uint64_t position) { GstSoundSeek(reinterpret_cast<GstSoundReader*>(s), position); }
void InCloseSound(MediaSound* s) { GstSoundClose(reinterpret_cast<GstSoundReader*>(s)); }

// Every open fails, so the remaining null functions return empty answers for whatever handle they
// get.
MediaVideo* NullOpenVideo(MediaKind, const char*, uint32_t, uint32_t, StatusFn) { return nullptr; }
const VideoInfo* NullVideoInfo(const MediaVideo*) { return nullptr; }
// Still writes Kept when a result is asked for, so a caller reading it after the call sees a
// defined value even though no frame exists.
const uint8_t* NullGetFrame(MediaVideo*, uint32_t, FrameResult* result) {
  if (result != nullptr) *result = FrameResult::Kept;
  return nullptr;
}
void NullCloseVideo(MediaVideo*) {}
MediaSound* NullOpenSound(MediaKind, const char*, uint32_t, StatusFn) { return nullptr; }
const SoundInfo* NullSoundInfo(const MediaSound*) { return nullptr; }
uint32_t NullGetSound(MediaSound*, void*, uint32_t) { return 0; }
void NullSeekSound(MediaSound*, uint64_t) {}
void NullCloseSound(MediaSound*) {}

}  // namespace

void ReportSoundDecodeFailure(MediaKind kind, int error, StatusFn status) {
  // Only QuickTime files get the message, and only when a status callback exists; other kinds fail
  // silently. Level 4 matches the level NoteCrash gives its crash message. The text fits in 512
  // bytes with room for the error digits, and snprintf would truncate rather than overrun.
  if (kind != MediaKind::QuickTime || status == nullptr) return;
  char text[512];
  std::snprintf(text, sizeof text, kSoundDecodeFailed, error);
  status(text, 4);
}

const MediaReaderOps kGstMediaReader = {
    "gstreamer", "GStreamer pipelines in this process",
    InOpenVideo, InVideoInfo, InGetFrame, InCloseVideo,
    InOpenSound, InSoundInfo, InGetSound, InSeekSound, InCloseSound,
};

const MediaReaderOps kNullMediaReader = {
    "null", "opens nothing",
    NullOpenVideo, NullVideoInfo, NullGetFrame, NullCloseVideo,
    NullOpenSound, NullSoundInfo, NullGetSound, NullSeekSound, NullCloseSound,
};

const MediaReaderOps& DefaultMediaReader() {
  // GuardedReaderAvailable caches its first helper lookup, so the back-end chosen here stays fixed
  // for the whole process. With no helper executable, readers run in this process. The null
  // back-end is never chosen here.
  return GuardedReaderAvailable() ? kGuardedMediaReader : kGstMediaReader;
}

const char* CrashMessage(MediaKind kind) {
  // Any, and any value outside the enum, falls through to the text that names no container.
  switch (kind) {
    case MediaKind::Avi:
      return "GStreamer crashed while reading this AVI file (possibly corrupted)!!\n\n"
             "The Qel Video Tools will attempt to work around the crash.";
    case MediaKind::QuickTime:
      return "GStreamer crashed while reading this QuickTime file (possibly corrupted)!!\n\n"
             "The Qel Video Tools will attempt to work around the crash.";
    case MediaKind::Any:
      break;
  }
  return "GStreamer crashed while reading this file (possibly corrupted)!!\n\n"
         "The Qel Video Tools will attempt to work around the crash.";
}

}  // namespace zelk::media
