// Platform media readers: AVI, QuickTime and "anything the machine can
// decode", delivered to frame input and sound input through one table of
// operations. Frames come out as 32-bit pixels (blue, green, red, alpha byte
// order, top row first, pitch = width × 4; the fourth byte is alpha when
// has_alpha is set, else filler); sound as interleaved PCM
// (unsigned 8-bit or signed 16-bit little-endian, left before right).
//
// Back-ends: the GStreamer reader running in this process, the same reader
// run in a helper process (so a decoder that faults costs a frame, not the
// process), and a null reader that opens nothing. Every operation of every
// back-end returns within a bounded time.
#ifndef ZELK_QELUTIL_MEDIA_READERS_MEDIA_READER_H
#define ZELK_QELUTIL_MEDIA_READERS_MEDIA_READER_H

#include <cstdint>

namespace zelk::media {

// The input kind codes frame input uses for these readers.
enum class MediaKind : int32_t {
  Avi = 32,        // avidemux and the decoders the machine has
  QuickTime = 33,  // qtdemux (.mov, .qt, .mp4)
  Any = 34,        // decodebin: anything else the machine can decode
};

// Status callback of frame and sound input: text and level (0 progress,
// 1 new progress line, 2 error, 4 warning to acknowledge).
using StatusFn = uint8_t (*)(const char* text, int32_t level);

struct VideoInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t pitch = 0;  // bytes per row of the delivered image
  int32_t bits = 32;
  uint32_t frame_count = 0;  // at least 1
  uint32_t rate_num = 0;     // frames per second as a fraction
  uint32_t rate_den = 1;
  bool has_alpha = false;
  bool has_sound = false;
  uint64_t file_size = 0;
  uint32_t frame_bytes = 0;  // file size / frame count
};

struct SoundInfo {
  uint32_t rate = 0;
  uint32_t bits = 0;      // 8 or 16
  uint32_t channels = 0;  // 1 or 2
  uint32_t block = 0;     // bytes per sample frame
  uint64_t total_bytes = 0;
  // Frame rate of the file's video (for frame-numbered limits); 0/1 when
  // the file has no video.
  uint32_t video_rate_num = 0;
  uint32_t video_rate_den = 1;
};

// What a frame request produced.
enum class FrameResult : int32_t {
  Delivered = 0,  // the image holds the requested frame (or the last one past the end)
  Kept = 1,       // reading failed: the image is the previous one
  Crashed = 2,    // the decoder faulted: the image is the previous one
};

struct MediaVideo;
struct MediaSound;

// One back-end. Open functions return null on failure (after any message
// to the callback). Handles are used by one thread at a time.
struct MediaReaderOps {
  const char* name;
  const char* description;
  // default_rate: the caller's rate when the file has no regular frame
  // time (0/0 = none).
  MediaVideo* (*open_video)(MediaKind kind, const char* path, uint32_t default_rate_num,
                            uint32_t default_rate_den, StatusFn status);
  const VideoInfo* (*video_info)(const MediaVideo* video);
  // Makes the image hold frame `index` (0-based) and returns it:
  // pitch × height bytes owned by the reader, valid until the next call or
  // close. Never null for an open reader (the image starts black).
  const uint8_t* (*get_frame)(MediaVideo* video, uint32_t index, FrameResult* result);
  void (*close_video)(MediaVideo* video);

  // track: 0 and 1 both mean the first audio stream, n the n-th.
  MediaSound* (*open_sound)(MediaKind kind, const char* path, uint32_t track, StatusFn status);
  const SoundInfo* (*sound_info)(const MediaSound* sound);
  // Copies the next PCM bytes in order (whole sample frames, never beyond
  // total_bytes); after the end of the stream the rest up to the total is
  // zero-filled; a failure gives a short count.
  uint32_t (*get_sound)(MediaSound* sound, void* destination, uint32_t bytes);
  // The next get_sound starts at this byte position (whole sample frames).
  void (*seek_sound)(MediaSound* sound, uint64_t byte_position);
  void (*close_sound)(MediaSound* sound);
};

extern const MediaReaderOps kGstMediaReader;      // in this process
extern const MediaReaderOps kGuardedMediaReader;  // in a helper process
extern const MediaReaderOps kNullMediaReader;     // opens nothing

// The back-end frame and sound input use: the guarded reader when its
// helper program can be found, else the in-process one.
const MediaReaderOps& DefaultMediaReader();

// The text frame input shows once per process when a reader of this kind
// faults.
const char* CrashMessage(MediaKind kind);

}  // namespace zelk::media

#endif
