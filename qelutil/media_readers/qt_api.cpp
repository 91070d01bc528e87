// The exported entry points: QuickTime movies through the media reader
// table, and the once-per-process initialisation calls.

#include <gst/gst.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "qelutil/media_readers/media_reader.h"
#include "zelk/qelutil_media.h"

using zelk::media::DefaultMediaReader;
using zelk::media::FrameResult;
using zelk::media::MediaKind;
using zelk::media::MediaReaderOps;
using zelk::media::MediaSound;
using zelk::media::MediaVideo;

// Records which back-end opened the video, so that QTFileGet and QTFileClose go through the same
// operations table. QTFileOpen creates it and QTFileClose deletes it.
struct QTFileState {
  const MediaReaderOps* ops;
  MediaVideo* video;
};

// The sound counterpart of QTFileState, with the same ownership: QTSFileOpen creates it and
// QTSFileClose deletes it.
struct QTSFileState {
  const MediaReaderOps* ops;
  MediaSound* sound;
};

namespace {

bool MediaLayerUsable() {
  // The function-local static runs gst_init_check once, on the first call. Every later call
  // returns that first result and never retries.
  static const bool ok = gst_init_check(nullptr, nullptr, nullptr);
  return ok;
}

}  // namespace

// Only triggers the one-time GStreamer initialisation; its outcome is not reported here.
void QelAVIInit(void) { MediaLayerUsable(); }

// Returns 1 only on the first call, and only when initialisation succeeded. Every later call
// returns 0 whatever that outcome was.
int32_t QelVICInit(void) {
  static bool first = true;
  if (!first) return 0;
  first = false;
  return MediaLayerUsable() ? 1 : 0;
}

void QelQTShutdown(void) {
  // GStreamer cannot be started again once shut down in a process, and no
  // reader holds anything between opens: nothing to do.
}

QTFile* QTFileOpen(const char* name, uint32_t rate_num, uint32_t rate_den, QelMediaStatus status) {
  if (name == nullptr) return nullptr;
  const MediaReaderOps& ops = DefaultMediaReader();
  // The file is always opened as a QuickTime movie. The caller's rate is passed on as the fallback
  // for files without a regular frame time.
  MediaVideo* video = ops.open_video(MediaKind::QuickTime, name, rate_num, rate_den, status);
  if (video == nullptr) return nullptr;
  // Both allocations are nothrow, so failure shows up as null. The cleanup below handles either or
  // both being null (delete on null does nothing) and closes the reader so it does not stay open.
  auto* file = new (std::nothrow) QTFile{};
  auto* state = new (std::nothrow) QTFileState{&ops, video};
  if (file == nullptr || state == nullptr) {
    ops.close_video(video);
    delete file;
    delete state;
    return nullptr;
  }
  // Copies the reader's description into the public fields; file_size and frame_bytes are not
  // carried over.
  const zelk::media::VideoInfo* info = ops.video_info(video);
  file->width = info->width;
  file->height = info->height;
  file->pitch = info->pitch;
  file->bits = info->bits;
  file->frame_count = info->frame_count;
  file->rate_num = info->rate_num;
  file->rate_den = info->rate_den;
  file->has_alpha = info->has_alpha ? 1 : 0;
  file->has_sound = info->has_sound ? 1 : 0;
  file->state = state;
  return file;
}

// Reads the frame at frame_index and then advances the index whether or not the read worked, so
// repeated calls step through the file. Only Delivered returns 1; Kept and Crashed return 0.
int32_t QTFileGet(QTFile* file) {
  if (file == nullptr || file->state == nullptr) return 0;
  FrameResult result = FrameResult::Kept;
  const uint8_t* pixels = file->state->ops->get_frame(file->state->video, file->frame_index, &result);
  // The image stays owned by the reader and is valid only until the next get or close on this
  // file.
  if (pixels != nullptr) file->pixels = pixels;
  ++file->frame_index;
  return result == FrameResult::Delivered ? 1 : 0;
}

void QTFileGoto(QTFile* file, uint32_t index) {
  // Only sets the index the next QTFileGet will read; the reader is not called here.
  if (file != nullptr) file->frame_index = index;
}

void QTFileClose(QTFile* file) {
  if (file == nullptr) return;
  if (file->state != nullptr) {
    file->state->ops->close_video(file->state->video);
    delete file->state;
  }
  delete file;
}

QTSFile* QTSFileOpen(const char* name, uint32_t track, QelMediaStatus status) {
  if (name == nullptr) return nullptr;
  const MediaReaderOps& ops = DefaultMediaReader();
  MediaSound* sound = ops.open_sound(MediaKind::QuickTime, name, track, status);
  if (sound == nullptr) return nullptr;
  auto* file = new (std::nothrow) QTSFile{};
  auto* state = new (std::nothrow) QTSFileState{&ops, sound};
  if (file == nullptr || state == nullptr) {
    ops.close_sound(sound);
    delete file;
    delete state;
    return nullptr;
  }
  const zelk::media::SoundInfo* info = ops.sound_info(sound);
  file->rate = info->rate;
  file->bits = info->bits;
  file->channels = info->channels;
  file->block = info->block;
  file->total_bytes = info->total_bytes;
  file->video_rate_num = info->video_rate_num;
  file->video_rate_den = info->video_rate_den;
  file->state = state;
  return file;
}

uint32_t QTSFileGet(QTSFile* file, void* destination, uint32_t bytes) {
  if (file == nullptr || file->state == nullptr || destination == nullptr || file->block == 0) return 0;
  // Rounds the request down to whole sample frames. For example, with block 4 a request of 1023
  // bytes asks for 1020, and a request smaller than one block returns 0.
  bytes -= bytes % file->block;
  if (bytes == 0) return 0;
  uint32_t got = file->state->ops->get_sound(file->state->sound, destination, bytes);
  // If the reader gives nothing, up to 16 bytes of silence are reported instead, so the caller's
  // position still moves. 0x80 is the midpoint of unsigned 8-bit PCM; 0 is silence for signed
  // 16-bit.
  if (got == 0) {
    // Nothing at all could be read: a short stretch of silence instead.
    got = std::min<uint32_t>(16, bytes);
    std::memset(destination, file->bits == 8 ? 0x80 : 0, got);
  }
  // position counts every byte handed out, including substituted silence.
  file->position += got;
  return got;
}

void QTSFileGoto(QTSFile* file, uint32_t milliseconds) {
  if (file == nullptr || file->state == nullptr || file->block == 0) return;
  // The product is computed in 64 bits. For example, 1500 ms at 44100 Hz with block 4 gives 1500 ×
  // 44100 × 4 / 1000 = 264600 bytes.
  uint64_t position = static_cast<uint64_t>(milliseconds) * file->rate * file->block / 1000;
  // Rounds down to a whole sample frame (with block 4, 1003 becomes 1000). Clamping to total_bytes
  // makes a time past the end seek to the end.
  position -= position % file->block;
  position = std::min(position, file->total_bytes);
  file->state->ops->seek_sound(file->state->sound, position);
  file->position = position;
}

void QTSFileClose(QTSFile* file) {
  if (file == nullptr) return;
  if (file->state != nullptr) {
    // The reader is closed through the table that opened it, before its state is freed.
    file->state->ops->close_sound(file->state->sound);
    delete file->state;
  }
  delete file;
}
