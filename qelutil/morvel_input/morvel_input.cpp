// Morvel files as frame input (kind 129) and as sound input (kind 2).

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "morvel/morv_stream.h"
#include "qelutil/frame_input/gfile_internal.h"
#include "qelutil/morvel_input/morvel_sound.h"

namespace qelutil {

using zelk::morvel::MorvReader;
using zelk::morvel::MorvSource;

// Owns the Morvel reader for frame input. GFileImpl holds it through the raw morvel pointer, which
// OpenMorvelFrames sets and CloseMorvelFrames deletes.
struct MorvelInput {
  std::unique_ptr<MorvReader> reader;
};

namespace {

std::unique_ptr<MorvReader> OpenReader(const char* path, bool withVideo) {
  MorvSource src;
  src.name = path;
  // Frame input passes true for withVideo and sound input passes false; no other options are
  // given.
  return MorvReader::Open(src, 0, nullptr, withVideo);
}

bool IsMorvel(const char* path) {
  QelFile* f = QelFileOpen(4096, path, QEL_FILE_READ);
  if (f == nullptr) return false;
  char head[4] = {};
  // Only the first three bytes are compared with "MRV". A file shorter than four bytes counts as
  // not Morvel even if it starts with them.
  const bool yes = QelFileGetNB(f, head, 4) == 4 && std::memcmp(head, "MRV", 3) == 0;
  QelFileClose(f);
  return yes;
}

bool OpenMorvelFrames(GFileImpl* g, const char* path) {
  // A missing signature returns false with no message. A matching file that fails to open, or
  // reports zero frames, width or height, gets a level-2 error.
  if (!IsMorvel(path)) return false;
  auto reader = OpenReader(path, true);
  if (reader == nullptr || reader->frameCount() == 0 || reader->width() == 0 || reader->height() == 0) {
    Report(g, 2, "Couldn't open the Morvel file %s.", path);
    return false;
  }
  g->src_width = reader->width();
  g->src_height = reader->height();
  // Source pixels are 8-bit palette indices; ReadMorvelFrame expands them to 32 bits.
  g->src_bits = 8;
  g->frame_count = reader->frameCount();
  // When the file's rate numerator is 0, 15/1 is used. The denominator is taken from the file only
  // alongside a nonzero numerator, so a rate with a zero numerator never reaches the caller.
  g->file_rate_num = reader->rateNumerator() ? reader->rateNumerator() : 15;
  g->file_rate_den = reader->rateNumerator() ? reader->rateDenominator() : 1;
  g->track_count = 0;
  // Collects open tracks in file order and stops at whichever limit is reached first. track_ids
  // maps list positions back to file track numbers, so unopened tracks leave no gaps.
  for (uint32_t t = 0; t < zelk::morvel::kMaxTracks && g->track_count < GFILE_MAX_TRACKS; ++t) {
    if (!reader->trackOpen(t)) continue;
    g->track_ids[g->track_count] = t;
    g->track_rates[g->track_count] = reader->track(t).rate;
    ++g->track_count;
  }
  g->has_sound = g->track_count > 0;
  // Cleared so that ReadMorvelFrame compares the first decoded palette against zeros.
  std::memset(g->source_palette, 0, sizeof g->source_palette);
  g->morvel = new MorvelInput{std::move(reader)};
  return true;
}

// Decodes frame index and expands each 8-bit pixel through the frame's 256-entry RGB palette (768
// bytes) into g->source. That buffer must hold width × height values.
bool ReadMorvelFrame(GFileImpl* g, uint32_t index) {
  MorvReader& r = *g->morvel->reader;
  if (!r.DecodeFrame(index)) return false;
  // palette_changed is only ever set here; something else has to clear it.
  if (std::memcmp(g->source_palette, r.palette(), 768) != 0) {
    std::memcpy(g->source_palette, r.palette(), 768);
    g->palette_changed = true;
  }
  const uint32_t w = r.width(), h = r.height();
  const uint8_t* pal = r.palette();
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = r.pixels8() + size_t{y} * w;
    uint32_t* out = g->source.data() + size_t{y} * w;
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* c = pal + 3 * row[x];
      // Palette entries are stored red, green, blue. The output puts blue in the low byte and red
      // in bits 16–23, with the top byte zero: entry (10, 20, 30) becomes 0x000A141E.
      out[x] = uint32_t{c[2]} | uint32_t{c[1]} << 8 | uint32_t{c[0]} << 16;
    }
  }
  return true;
}

void ResetMorvelFrames(GFileImpl* g) {
  // Rewinds the reader and clears the palette copy, so the next frame is again compared against
  // zeros.
  if (g->morvel != nullptr) g->morvel->reader->Rewind();
  std::memset(g->source_palette, 0, sizeof g->source_palette);
}

void CloseMorvelFrames(GFileImpl* g) {
  // Deleting MorvelInput also frees the reader through its unique_ptr. Resetting the pointer makes
  // a second close harmless.
  delete g->morvel;
  g->morvel = nullptr;
}

const FrameReader kMorvelReader = {GFILE_KIND_MORVEL, "Morvel", ".mrv", OpenMorvelFrames, ReadMorvelFrame,
                                   ResetMorvelFrames, CloseMorvelFrames};

}  // namespace

const FrameReader* MorvelFrameReader() { return &kMorvelReader; }

// ---- Sound -------------------------------------------------------------------

struct MorvelSound {
  std::unique_ptr<MorvReader> reader;
  uint32_t track = 0;
  // The next frame whose sound is decoded. pending holds one frame's sound, and pendingAt is how
  // much of it has been delivered.
  uint32_t nextFrame = 0;
  std::vector<uint8_t> pending;  // decoded but not yet delivered
  size_t pendingAt = 0;
};

MorvelSound* MorvelSoundOpen(const char* path, uint32_t track, MorvelSoundFormat* format, bool* noTrack) {
  *noTrack = false;
  if (!IsMorvel(path)) return nullptr;
  auto reader = OpenReader(path, false);
  if (reader == nullptr) return nullptr;
  // kMaxTracks serves as "no track chosen".
  uint32_t chosen = zelk::morvel::kMaxTracks;
  // The requested track is used if it is open. A request for 0 that is not open falls back to the
  // lowest open track. Any other unavailable request sets *noTrack.
  if (track < zelk::morvel::kMaxTracks && reader->trackOpen(track)) {
    chosen = track;
  } else if (track == 0) {
    for (uint32_t t = 0; t < zelk::morvel::kMaxTracks && chosen == zelk::morvel::kMaxTracks; ++t) {
      if (reader->trackOpen(t)) chosen = t;
    }
  }
  if (chosen == zelk::morvel::kMaxTracks) {
    *noTrack = true;
    return nullptr;
  }
  const zelk::morvel::MorvTrackInfo info = reader->track(chosen);
  format->rate = info.rate;
  format->bits = info.bits;
  format->channels = info.channels;
  format->videoRateNum = reader->rateNumerator();
  format->videoRateDen = reader->rateDenominator();
  // The total comes from the stream's track data up front, not from decoding every frame.
  format->totalBytes = zelk::morvel::MorvTrackBytes(reader->stream(), chosen);
  auto* s = new MorvelSound;
  s->reader = std::move(reader);
  s->track = chosen;
  return s;
}

uint32_t MorvelSoundRead(MorvelSound* s, uint8_t* destination, uint32_t bytes) {
  // Decodes further frames until one leaves undelivered sound in pending. Running past the last
  // frame and a decode failure both return 0, and the caller cannot tell them apart.
  while (s->pendingAt >= s->pending.size()) {
    if (s->nextFrame >= s->reader->frameCount()) return 0;
    if (!s->reader->DecodeFrame(s->nextFrame++)) return 0;
    s->reader->TrackSound(s->track, &s->pending);
    s->pendingAt = 0;
  }
  // At most the rest of one frame's sound per call, so a call can return fewer bytes than asked
  // before the end.
  const auto n = static_cast<uint32_t>(std::min<size_t>(bytes, s->pending.size() - s->pendingAt));
  std::memcpy(destination, s->pending.data() + s->pendingAt, n);
  s->pendingAt += n;
  return n;
}

void MorvelSoundReset(MorvelSound* s) {
  // Rewinding the reader alone is not enough: the frame counter and buffered sound must also
  // restart, or old bytes would be delivered first.
  s->reader->Rewind();
  s->nextFrame = 0;
  s->pending.clear();
  s->pendingAt = 0;
}

// Deleting MorvelSound releases its reader through the unique_ptr.
void MorvelSoundClose(MorvelSound* s) { delete s; }

}  // namespace qelutil
