// The GStreamer reader itself, used in this process by the in-process
// back-end and in the helper process by the guarded one.
#ifndef ZELK_QELUTIL_MEDIA_READERS_GST_READER_H
#define ZELK_QELUTIL_MEDIA_READERS_GST_READER_H

#include <cstdint>

#include "qelutil/media_readers/media_reader.h"

namespace zelk::media {

// Initialises GStreamer and loads the plug-ins a reader of the kind uses
// (for decodebin's files, every type finder's).
void GstWarmUp(MediaKind kind);

struct GstVideoReader;
struct GstSoundReader;
class FrameSlots;

// Null when the file cannot be opened, has no video stream or none the
// machine can decode. slots, when given, are offered to the pipeline as
// the memory to write frames into (they must outlive the reader).
GstVideoReader* GstVideoOpen(MediaKind kind, const char* path, uint32_t default_rate_num,
                             uint32_t default_rate_den, FrameSlots* slots = nullptr);
const VideoInfo* GstVideoInfoOf(const GstVideoReader* reader);
const uint8_t* GstVideoGet(GstVideoReader* reader, uint32_t index, FrameResult* result);
// Whether the last get made a new image.
bool GstVideoChanged(const GstVideoReader* reader);
void GstVideoClose(GstVideoReader* reader);

// Keeps the image GstVideoGet last returned from being reused (its memory
// stays as it is) until the hold is released, even past later gets and
// after the reader is closed. Null when the image is the reader's own.
struct GstImageHold;
GstImageHold* GstVideoHoldImage(GstVideoReader* reader);
void GstImageRelease(GstImageHold* hold);

// Null when there is no such audio stream or it cannot be decoded;
// *error_code is then non-zero when an audio stream exists but decoding
// failed (the pipeline's error code, or -1).
GstSoundReader* GstSoundOpen(MediaKind kind, const char* path, uint32_t track, int* error_code);
const SoundInfo* GstSoundInfoOf(const GstSoundReader* reader);
uint32_t GstSoundGet(GstSoundReader* reader, void* destination, uint32_t bytes);
void GstSoundSeek(GstSoundReader* reader, uint64_t byte_position);
void GstSoundClose(GstSoundReader* reader);

}  // namespace zelk::media

#endif
