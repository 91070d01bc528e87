/* qelutil: the platform media readers (AVI, QuickTime and anything else the
 * machine can decode), read through GStreamer. Included by qelutil.h. */
#ifndef ZELK_QELUTIL_MEDIA_H
#define ZELK_QELUTIL_MEDIA_H

#include "zelk/zelk_api.h"

/* Status callback: a text and a level (0 progress, 1 new progress line,
 * 2 error, 4 warning the user must acknowledge); non-zero means cancel. */
typedef uint8_t (*QelMediaStatus)(const char* text, int32_t level);

/* Prepare the media layer once per process (later calls do nothing). The
 * AVI and compression libraries of other platforms are both GStreamer
 * here. QelVICInit returns 1 the first time when GStreamer is usable, 0
 * when it is not, and 0 on later calls. */
ZELK_API void QelAVIInit(void);
ZELK_API int32_t QelVICInit(void);

/* A movie's video, read frame by frame. The fields are the caller's to
 * read, not to change. */
typedef struct QTFile {
  int32_t width, height;
  int32_t pitch; /* width × 4 */
  int32_t bits;  /* 32 */
  uint32_t frame_count;
  uint32_t rate_num, rate_den;
  int32_t has_alpha; /* the stream carries alpha */
  int32_t has_sound; /* the movie has a sound track */
  uint32_t frame_index; /* the frame the next QTFileGet delivers */
  /* The last frame read: pitch × height bytes, pixels in blue, green, red,
   * alpha byte order (alpha only when has_alpha, else filler), top row first. Owned by the file;
   * NULL before the first read; changes with each QTFileGet. */
  const uint8_t* pixels;
  struct QTFileState* state;
} QTFile;

/* Opens the first video track of a QuickTime movie (.mov, .qt, .mp4). The
 * rate is used when the track has no regular frame time (0 = 15/1).
 * Returns NULL when the file cannot be opened or decoded; free with
 * QTFileClose. */
ZELK_API QTFile* QTFileOpen(const char* name, uint32_t rate_num, uint32_t rate_den, QelMediaStatus status);
/* Reads frame frame_index into pixels and advances frame_index. Returns 1
 * when the frame was read (past the end the last frame stays), 0 when
 * reading failed and pixels keep the previous image. */
ZELK_API int32_t QTFileGet(QTFile* file);
/* The next QTFileGet delivers frame `index` (0-based). */
ZELK_API void QTFileGoto(QTFile* file, uint32_t index);
ZELK_API void QTFileClose(QTFile* file);

/* A movie's sound track as PCM: unsigned 8-bit or signed 16-bit
 * little-endian, left before right. */
typedef struct QTSFile {
  uint32_t rate, bits, channels;
  uint32_t block;       /* bytes per sample frame */
  uint64_t total_bytes; /* the track's length */
  uint64_t position;    /* bytes delivered since the start */
  /* The movie's video frame rate, for frame-numbered limits (0/1 when the
   * movie has no video). */
  uint32_t video_rate_num, video_rate_den;
  struct QTSFileState* state;
} QTSFile;

/* Opens sound track `track` (0 and 1 = the first). NULL when there is
 * none or it cannot be decoded (with a warning at level 4 when a track
 * exists but cannot be decoded). Free with QTSFileClose. */
ZELK_API QTSFile* QTSFileOpen(const char* name, uint32_t track, QelMediaStatus status);
/* Copies up to `bytes` (rounded down to whole sample frames, never beyond
 * total_bytes) of PCM into destination and returns the count. When nothing
 * at all can be delivered, 16 bytes of silence are (0 for 16-bit, 0x80 for
 * 8-bit, no more than asked). */
ZELK_API uint32_t QTSFileGet(QTSFile* file, void* destination, uint32_t bytes);
/* Moves to milliseconds × bytes per second / 1000. */
ZELK_API void QTSFileGoto(QTSFile* file, uint32_t milliseconds);
ZELK_API void QTSFileClose(QTSFile* file);

/* Releases the media layer's process-wide state (nothing is left open by
 * the readers; safe to call more than once). */
ZELK_API void QelQTShutdown(void);

#endif
