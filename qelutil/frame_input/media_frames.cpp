// AVI, QuickTime and other media for frame input, through the media
// readers' table (qelutil/media_readers): frames by absolute index.

#include <algorithm>
#include <cstring>

#include "qelutil/frame_input/gfile_internal.h"
#include "qelutil/media_readers/media_reader.h"

namespace qelutil {
namespace {

using zelk::media::DefaultMediaReader;
using zelk::media::FrameResult;
using zelk::media::MediaKind;

// Opens the file with the default media reader table, then copies its size, frame count, rate and
// the alpha and sound flags into g. The table and the handle are kept together so that ReadMedia
// and CloseMedia go through the same reader. Negative rate arguments are passed as 0.
bool OpenMedia(GFileImpl* g, const char* path, MediaKind kind) {
  const zelk::media::MediaReaderOps& ops = DefaultMediaReader();
  // The caller's input rate stands in when the file has no regular frame
  // time. Crash messages are frame input's own (ReportReaderCrash).
  zelk::media::MediaVideo* v = ops.open_video(kind, path, static_cast<uint32_t>(std::max(g->rate_args[0], 0)),
                                              static_cast<uint32_t>(std::max(g->rate_args[1], 0)), nullptr);
  // On failure g is left as it was.
  if (v == nullptr) return false;
  const zelk::media::VideoInfo& info = *ops.video_info(v);
  g->media_ops = &ops;
  g->media_video = v;
  g->src_width = static_cast<uint32_t>(info.width);
  g->src_height = static_cast<uint32_t>(info.height);
  // Frames arrive as 4 bytes per pixel, as the row copy in ReadMedia assumes.
  g->src_bits = 32;
  g->frame_count = info.frame_count;
  g->file_rate_num = info.rate_num;
  g->file_rate_den = info.rate_den;
  g->has_alpha = info.has_alpha ? 1 : 0;
  g->has_sound = info.has_sound ? 1 : 0;
  return true;
}

// The three openers differ only in the MediaKind they ask for.
bool OpenAvi(GFileImpl* g, const char* path) { return OpenMedia(g, path, MediaKind::Avi); }
bool OpenQuickTime(GFileImpl* g, const char* path) { return OpenMedia(g, path, MediaKind::QuickTime); }
bool OpenAnyMedia(GFileImpl* g, const char* path) { return OpenMedia(g, path, MediaKind::Any); }

// The result starts as Kept, so only a Delivered frame with a non-null image is copied. A crash is
// reported before false is returned.
bool ReadMedia(GFileImpl* g, uint32_t index) {
  if (g->media_video == nullptr) return false;
  FrameResult result = FrameResult::Kept;
  const uint8_t* image = g->media_ops->get_frame(g->media_video, index, &result);
  if (result == FrameResult::Crashed) ReportReaderCrash(g);
  if (result != FrameResult::Delivered || image == nullptr) return false;
  const zelk::media::VideoInfo& info = *g->media_ops->video_info(g->media_video);
  // Source rows are packed at width times 4 bytes, while the reader's rows lie info.pitch apart,
  // so the copy goes row by row. For example, width 100 gives 400 bytes per row whatever the pitch
  // is.
  const size_t row = size_t{g->src_width} * 4;
  for (uint32_t y = 0; y < g->src_height; ++y) {
    std::memcpy(reinterpret_cast<uint8_t*>(g->source.data()) + y * row, image + size_t(y) * info.pitch, row);
  }
  return true;
}

void ResetMedia(GFileImpl*) {}  // reading is by absolute index

// Clearing the handle makes a later ReadMedia return false and a second close do nothing.
void CloseMedia(GFileImpl* g) {
  if (g->media_video != nullptr) g->media_ops->close_video(g->media_video);
  g->media_video = nullptr;
}

}  // namespace

// Each descriptor holds the kind, the name, the extension, and then the open, read, reset and
// close functions.
const FrameReader kMediaReader = {GFILE_KIND_MEDIA, "DirectShow", ".wmv", OpenAnyMedia, ReadMedia, ResetMedia, CloseMedia};
const FrameReader kAviReader = {GFILE_KIND_AVI, "AVI", ".avi", OpenAvi, ReadMedia, ResetMedia, CloseMedia};
const FrameReader kQuickTimeReader = {GFILE_KIND_QUICKTIME, "QuickTime", ".mov", OpenQuickTime, ReadMedia, ResetMedia,
                                      CloseMedia};

}  // namespace qelutil
