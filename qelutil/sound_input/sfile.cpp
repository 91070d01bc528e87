// Sound input: wave files (parsed or raw), Zelk tracks, lists and numbered
// patterns, delivered as PCM in the asked rate, bits and channels.

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "playback/stream.h"
#include "qelutil/frame_input/gfile_internal.h"
#include "qelutil/frame_input/list_reader.h"
#include "qelutil/media_readers/media_reader.h"
#include "qelutil/morvel_input/morvel_sound.h"
#include "qelutil/sound_input/wave.h"
#include "zelk/playback.h"
#include "zelk/qelutil.h"

namespace qelutil {

// Declared ahead so SoundReader's function pointers can take it.
struct SFileImpl;

// One sound source kind: `open` probes the path and fills the source
// format, `total` and `remaining`; `read` fills up to `bytes` of source PCM
// and returns the count (0 at the end).
struct SoundReader {
  // Copied into the SFile's kind when this reader is chosen.
  uint32_t kind;
  const char* kind_name;
  // Given to WithDefaultExtension while probing. The list reader has none and is never probed.
  const char* default_extension;
  bool (*open)(SFileImpl* s, const char* path);
  uint32_t (*read)(SFileImpl* s, uint8_t* destination, uint32_t bytes);
  void (*reset)(SFileImpl* s);
  void (*close)(SFileImpl* s);
  bool has_video;  // negative limits count frames of the source's video
};

// Adds reader state to the public SFile, whose fields (source and output format, total, remaining,
// counters) are used throughout. Every reader's functions work on the fields of their own section.
struct SFileImpl : SFile {
  const SoundReader* reader = nullptr;
  QelStatusCallback callback = nullptr;
  std::string path;
  // Nonzero means a headerless file. Bit 0 means stereo, bit 1 means 16-bit, and the rate sits in
  // bits 3 and up; for example 44100 << 3 | 3 = 352803 is 44100 Hz, 16-bit stereo.
  uint32_t raw_format = 0;
  uint64_t raw_offset = 0;
  uint32_t track = 0;
  // Milliseconds when 0 or more, video frames when negative (see ApplyRange).
  int32_t start = 0, end = 0;
  uint32_t video_rate_num = 0, video_rate_den = 0;
  // skip holds source bytes still to be dropped after reading. skip_at_start is ApplyRange's
  // value, which Restart restores.
  uint64_t skip = 0, skip_at_start = 0, remaining_at_start = 0;
  bool first_get = true;
  bool reported = false;  // a probe already told the caller why it failed

  // Staging buffer of source bytes.
  std::vector<uint8_t> staging;
  // staging_fill is the number of valid bytes in staging, and staging_read is how many of them
  // Fetch has used.
  size_t staging_fill = 0, staging_read = 0;
  bool source_done = false;

  // Conversion state (signed 16-bit scale; interpolation in 1/1024 units).
  bool primed = false;
  // Interpolated samples in 1/1024 units. 32767 × 1024 still fits in int32_t.
  int32_t value[2] = {}, increment[2] = {};

  // Wave and raw files.
  QelFile* wave = nullptr;
  uint64_t data_offset = 0;
  // Zelk.
  ZelkStream* zelk = nullptr;
  ZelkTrackReader* zelk_track = nullptr;
  // The last frame loaded. ReadZelkSound increments it before loading, so frames are loaded from
  // 1.
  uint32_t zelk_frame = 0;
  // Morvel.
  MorvelSound* morvel = nullptr;
  // Lists.
  std::unique_ptr<ListReader> list;
  // The open entry of a list. It already delivers output-format bytes.
  SFile* child = nullptr;
  // AVI, QuickTime and other media (qelutil/media_readers).
  const zelk::media::MediaReaderOps* media_ops = nullptr;
  zelk::media::MediaSound* media_sound = nullptr;
};

namespace {

// Both the default staging size and the buffer size given to QelFileOpen.
constexpr uint32_t kStagingBytes = 16384;

uint8_t SReport(const SFileImpl* s, int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Returns the callback's answer, or 0 without a callback. Messages longer than the buffer are cut
// by vsnprintf.
uint8_t SReport(const SFileImpl* s, int32_t level, const char* format, ...) {
  if (!s->callback) return 0;
  char text[1400];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return s->callback(text, level);
}

// Only regular files count, so a directory of the same name does not.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- Wave files -----------------------------------------------------------------

bool OpenWave(SFileImpl* s, const char* path) {
  QelFile* f = QelFileOpen(static_cast<int32_t>(kStagingBytes), path, QEL_FILE_READ);
  if (!f) return false;
  const uint64_t size = QelFileSize(f);
  // A header is parsed only when no raw format was asked for. ParseWave reads through the lambda,
  // which seeks before every read.
  if (s->raw_format == 0) {
    WaveFormat w;
    auto read = [f](uint64_t position, void* destination, uint32_t bytes) {
      QelFileSetPos(f, position);
      return QelFileGetNB(f, destination, bytes);
    };
    if (!ParseWave(read, size, &w)) {
      QelFileClose(f);
      return false;
    }
    s->src_rate = w.rate;
    s->src_bits = w.bits;
    s->src_channels = w.channels;
    s->data_offset = w.data_offset;
    s->total = w.data_bytes;
  } else {
    if (size == 0) {
      QelFileClose(f);
      return false;
    }
    s->src_rate = s->raw_format >> 3;
    s->src_channels = (s->raw_format & 1) ? 2 : 1;
    s->src_bits = (s->raw_format & 2) ? 16 : 8;
    // Clamping keeps at least one data byte. For size 100 and raw_offset 500, the offset is 99 and
    // total is 1.
    s->data_offset = std::min(s->raw_offset, size - 1);
    s->total = size - s->data_offset;
    if (s->src_rate == 0) {
      QelFileClose(f);
      return false;
    }
  }
  s->wave = f;
  // The first ReadWave continues from this position; Restart moves it on by the range's skip.
  QelFileSetPos(f, s->data_offset);
  return true;
}

uint32_t ReadWave(SFileImpl* s, uint8_t* destination, uint32_t bytes) { return QelFileGetNB(s->wave, destination, bytes); }
void ResetWave(SFileImpl* s) { QelFileSetPos(s->wave, s->data_offset); }
void CloseWave(SFileImpl* s) {
  QelFileClose(s->wave);
  s->wave = nullptr;
}

// ---- Zelk tracks -------------------------------------------------------------------

bool OpenZelkSound(SFileImpl* s, const char* path) {
  ZelkStream* z = ZelkStreamOpen(path, ZelkOpenNoFrameBuffers | ZelkOpenNoThread);
  if (!z) return false;
  uint32_t number = z->trackCount;
  for (uint32_t t = 0; t < z->trackCount; ++t) {
    // number stays trackCount when no track matches, so no reader is opened below.
    if (z->trackIds[t] == s->track && (z->trackFormats[t] & 0x90000000u)) {
      number = t;
      break;
    }
  }
  ZelkTrackReader* r = number < z->trackCount ? ZelkTrackReaderOpen(z, number) : nullptr;
  if (!r) {
    ZelkStreamClose(z);
    SReport(s, 2, "No sound found in the Zelk file.");
    s->reported = true;
    return false;
  }
  s->zelk = z;
  s->zelk_track = r;
  s->zelk_frame = 0;
  s->src_rate = r->sampleRate;
  s->src_bits = r->bits;
  s->src_channels = r->channels;
  s->video_rate_num = z->fileRateNum;
  s->video_rate_den = z->fileRateDen;
  const uint64_t bps = uint64_t{r->sampleRate} * r->bits / 8 * r->channels;
  // total is bytes per second times the video's duration, rounded down to a multiple of 4. For
  // 44100 Hz 16-bit stereo (176400 bytes per second) over 250 frames at 25/1, that is 1,764,000
  // bytes.
  s->total = z->fileRateNum ? bps * z->frameCount * z->fileRateDen / z->fileRateNum / 4 * 4 : 0;
  // ReadZelkSound writes a whole packet, so staging is sized to the track's packet limit instead
  // of kStagingBytes.
  s->staging.assign(std::max(r->packetLimit, 4u), 0);
  return true;
}

uint32_t ReadZelkSound(SFileImpl* s, uint8_t* destination, uint32_t bytes) {
  // One packet's sound per call; the staging buffer is the track's size.
  (void)bytes;
  // Frames without sound for this track are passed over. A frame that fails to load ends the
  // stream.
  while (s->zelk_frame < s->zelk->frameCount) {
    ++s->zelk_frame;
    if (!ZelkLoadFrame(s->zelk, s->zelk_frame)) return 0;
    const uint32_t n = ZelkTrackReaderRead(s->zelk_track, destination);
    if (n > 0) return n;
  }
  return 0;
}

void ResetZelkSound(SFileImpl* s) {
  // A fresh reader: each packet's sound blends into the one before.
  const uint32_t number = s->zelk_track->trackNumber;
  ZelkTrackReaderClose(s->zelk_track);
  s->zelk_track = ZelkTrackReaderOpen(s->zelk, number);
  s->zelk_frame = 0;
}

void CloseZelkSound(SFileImpl* s) {
  ZelkTrackReaderClose(s->zelk_track);
  ZelkStreamClose(s->zelk);
  s->zelk_track = nullptr;
  s->zelk = nullptr;
}

// ---- Morvel tracks -----------------------------------------------------------------

bool OpenMorvelSound(SFileImpl* s, const char* path) {
  MorvelSoundFormat f;
  bool noTrack = false;
  // noTrack is set when the file opened but had no such track, and only that case gets its own
  // message.
  s->morvel = MorvelSoundOpen(path, s->track, &f, &noTrack);
  if (s->morvel == nullptr) {
    if (noTrack) {
      SReport(s, 2, "No sound found in the Morvel file.");
      s->reported = true;
    }
    return false;
  }
  s->src_rate = f.rate;
  s->src_bits = f.bits;
  s->src_channels = f.channels;
  s->video_rate_num = f.videoRateNum;
  s->video_rate_den = f.videoRateDen;
  s->total = f.totalBytes;
  return true;
}

uint32_t ReadMorvelSound(SFileImpl* s, uint8_t* destination, uint32_t bytes) {
  return MorvelSoundRead(s->morvel, destination, bytes);
}
void ResetMorvelSound(SFileImpl* s) { MorvelSoundReset(s->morvel); }
void CloseMorvelSound(SFileImpl* s) {
  MorvelSoundClose(s->morvel);
  s->morvel = nullptr;
}

// ---- Lists ---------------------------------------------------------------------------

SFile* OpenListEntry(SFileImpl* s, const ListEntry& e) {
  // The entry's /S and /E are frame numbers; generated names are whole files.
  const int32_t start = !e.generated && e.start > 0 ? -e.start : 0;
  const int32_t end = !e.generated && e.end > 0 ? -e.end : 0;
  // The child gets the parent's output format, no range, track 0 and no callback, so its bytes can
  // be copied out unchanged.
  return SFileOpen(e.name.c_str(), s->out_rate, s->out_bits, s->out_channels, start, end, 0, 0, 0, 0, nullptr);
}

// Entries that fail to open are passed over, and an exhausted entry is closed before the next. The
// list returns 0 only when it has no entries left.
uint32_t ReadList(SFileImpl* s, uint8_t* destination, uint32_t bytes) {
  for (;;) {
    if (!s->child) {
      ListEntry e;
      if (!s->list->Next(&e)) return 0;
      s->child = OpenListEntry(s, e);
      if (!s->child) continue;
    }
    const uint32_t n = SFileGet(s->child, destination, bytes);
    if (n > 0) return n;
    SFileClose(s->child);
    s->child = nullptr;
  }
}

void ResetList(SFileImpl* s) {
  SFileClose(s->child);
  s->child = nullptr;
  s->list->Rewind();
}

void CloseList(SFileImpl* s) {
  SFileClose(s->child);
  s->child = nullptr;
  s->list.reset();
}

// Every entry is opened once to learn its length, up to 100000 entries. An entry's bytes become
// seconds through its source rate and block, then output bytes; for example, 88200 bytes at 22050
// Hz 16-bit mono are 2 s, which is 352,800 bytes of 44100 Hz 16-bit stereo.
bool OpenListTotal(SFileImpl* s, std::unique_ptr<ListReader> list) {
  ListEntry e;
  uint64_t total = 0;
  size_t entries = 0;
  while (list->Next(&e) && entries++ < 100000) {
    SFile* c = OpenListEntry(s, e);
    if (!c) continue;
    // The list's format is the first entry's where the caller left it open.
    if (s->out_rate == 0) s->out_rate = c->out_rate;
    if (s->out_bits == 0) s->out_bits = c->out_bits;
    if (s->out_channels == 0) s->out_channels = c->out_channels;
    const uint64_t entry_rate_block = uint64_t{c->src_rate} * c->src_block;
    if (entry_rate_block)
      total += c->total * s->out_rate * s->out_bits * s->out_channels / 8 / entry_rate_block;
    SFileClose(c);
  }
  // A list whose entries all failed or were empty fails the open.
  if (total == 0) {
    SReport(s, 2, "No files in the list file.");
    return false;
  }
  // The list delivers output-format bytes already.
  s->src_rate = s->out_rate;
  s->src_bits = s->out_bits;
  s->src_channels = s->out_channels;
  s->total = total;
  s->list = std::move(list);
  return true;
}

// ---- AVI, QuickTime and other media ------------------------------------------------------

bool OpenMediaSound(SFileImpl* s, const char* path, zelk::media::MediaKind kind, uint32_t track) {
  const zelk::media::MediaReaderOps& ops = zelk::media::DefaultMediaReader();
  // The callback goes to the media reader so it can report its own failures.
  zelk::media::MediaSound* m = ops.open_sound(kind, path, track, s->callback);
  if (m == nullptr) return false;
  const zelk::media::SoundInfo& info = *ops.sound_info(m);
  s->media_ops = &ops;
  s->media_sound = m;
  s->src_rate = info.rate;
  s->src_bits = info.bits;
  s->src_channels = info.channels;
  s->total = info.total_bytes;
  s->video_rate_num = info.video_rate_num;
  s->video_rate_den = info.video_rate_den;
  return true;
}

// AVI takes the caller's audio stream number; a movie its sound track; the
// other media their first sound.
bool OpenAviSound(SFileImpl* s, const char* path) { return OpenMediaSound(s, path, zelk::media::MediaKind::Avi, s->track); }
bool OpenQuickTimeSound(SFileImpl* s, const char* path) {
  return OpenMediaSound(s, path, zelk::media::MediaKind::QuickTime, s->track);
}
bool OpenAnyMediaSound(SFileImpl* s, const char* path) { return OpenMediaSound(s, path, zelk::media::MediaKind::Any, 0); }

uint32_t ReadMediaSound(SFileImpl* s, uint8_t* destination, uint32_t bytes) {
  return s->media_ops->get_sound(s->media_sound, destination, bytes);
}
void ResetMediaSound(SFileImpl* s) { s->media_ops->seek_sound(s->media_sound, 0); }
void CloseMediaSound(SFileImpl* s) {
  if (s->media_sound != nullptr) s->media_ops->close_sound(s->media_sound);
  s->media_sound = nullptr;
}

// The list kind is set by SFileOpen after OpenListTotal and is not in the probe order.
bool CannotOpen(SFileImpl*, const char*) { return false; }

const SoundReader kWaveSound = {1, "Wave", ".wav", OpenWave, ReadWave, ResetWave, CloseWave, false};
const SoundReader kZelkSound = {6, "", ".zlk", OpenZelkSound, ReadZelkSound, ResetZelkSound, CloseZelkSound, true};
const SoundReader kListSound = {4, "List", nullptr, CannotOpen, ReadList, ResetList, CloseList, false};
// The kinds whose readers live in their own folders (Morvel, the media
// readers on GStreamer), in the probe list below.
const SoundReader kMorvelSound = {2, "Morvel", ".mrv", OpenMorvelSound, ReadMorvelSound, ResetMorvelSound,
                                  CloseMorvelSound, true};
const SoundReader kQuickTimeSound = {5, "QuickTime", ".mov", OpenQuickTimeSound, ReadMediaSound, ResetMediaSound,
                                     CloseMediaSound, true};
const SoundReader kMediaSound = {7, "DirectShow", ".avi", OpenAnyMediaSound, ReadMediaSound, ResetMediaSound,
                                 CloseMediaSound, true};
const SoundReader kAviSound = {3, "AVI", ".avi", OpenAviSound, ReadMediaSound, ResetMediaSound, CloseMediaSound, true};

// The probe order.
const SoundReader* const kSoundProbeOrder[] = {&kWaveSound,      &kMorvelSound, &kZelkSound,
                                               &kQuickTimeSound, &kMediaSound,  &kAviSound};

// A path with an extension must exist as given. Otherwise each reader tries the path as
// WithDefaultExtension gives it for that reader, and the first open that succeeds wins.
bool ProbeSound(SFileImpl* s, const std::string& path) {
  if (HasExtension(path.c_str()) && !Exists(path)) return false;
  for (const SoundReader* r : kSoundProbeOrder) {
    // A raw (headerless) request reads the file as PCM: only the wave probe.
    if (s->raw_format != 0 && r != &kWaveSound) continue;
    const std::string p = WithDefaultExtension(path, r->default_extension);
    if (!Exists(p)) continue;
    if (r->open(s, p.c_str())) {
      s->reader = r;
      s->kind = r->kind;
      s->kind_name = r->kind_name;
      s->path = p;
      return true;
    }
    // A reader that already explained its failure stops the probe, and SFileOpen then skips its
    // general message.
    if (s->reported) return false;
  }
  return false;
}

// ---- Fetching and converting -----------------------------------------------------------

// The next source sample frame on a signed 16-bit scale; false at the end.
bool Fetch(SFileImpl* s, int32_t* left, int32_t* right) {
  for (;;) {
    // The loop refills until at least one whole source frame is buffered.
    if (s->staging_fill - s->staging_read >= s->src_block) break;
    if (s->source_done || s->remaining == 0) return false;
    // Keep a partial sample frame at the front, refill behind it.
    const size_t keep = s->staging_fill - s->staging_read;
    std::memmove(s->staging.data(), s->staging.data() + s->staging_read, keep);
    s->staging_fill = keep;
    s->staging_read = 0;
    // The request is capped by remaining. For readers other than wave, remaining includes the
    // range's skipped bytes, which are dropped after reading.
    uint64_t want = std::min<uint64_t>(s->staging.size() - keep, s->remaining);
    const uint32_t got = s->reader->read(s, s->staging.data() + keep, static_cast<uint32_t>(want));
    if (got == 0) {
      s->source_done = true;
      return false;
    }
    // The min keeps remaining from wrapping when a reader returns more than asked, as a Zelk
    // packet can.
    s->remaining -= std::min<uint64_t>(got, s->remaining);
    s->staging_fill += got;
    // Bytes before the range's start are dropped from the first reads.
    if (s->skip > 0) {
      // Only the newly read bytes are dropped, never the kept partial frame in front of them.
      const size_t drop = static_cast<size_t>(std::min<uint64_t>(s->skip, s->staging_fill - keep));
      std::memmove(s->staging.data() + keep, s->staging.data() + keep + drop, s->staging_fill - keep - drop);
      s->staging_fill -= drop;
      s->skip -= drop;
    }
  }
  // 16-bit samples are little-endian signed. 8-bit samples are unsigned around 128, scaled by 256,
  // so 0x00 → -32768 and 0xFF → 32512. A mono source copies left to right.
  const uint8_t* p = s->staging.data() + s->staging_read;
  s->staging_read += s->src_block;
  ++s->src_samples;
  if (s->src_bits == 16) {
    *left = static_cast<int16_t>(p[0] | p[1] << 8);
    *right = s->src_channels == 2 ? static_cast<int16_t>(p[2] | p[3] << 8) : *left;
  } else {
    *left = (int32_t{p[0]} - 128) * 256;
    *right = s->src_channels == 2 ? (int32_t{p[1]} - 128) * 256 : *left;
  }
  return true;
}

void Store(SFileImpl* s, uint8_t* out, int32_t left, int32_t right) {
  // Mono output averages the two sides. Stereo output from a mono source gets equal sides from
  // Fetch.
  if (s->out_channels == 1 && left != right) left = (left + right) / 2;
  const int32_t values[2] = {left, right};
  for (uint32_t c = 0; c < s->out_channels; ++c) {
    // Values are clamped before packing. In 8-bit output, -32768 becomes 0 and 32767 becomes 255.
    const int32_t v = std::clamp(values[c], -32768, 32767);
    if (s->out_bits == 16) {
      out[0] = static_cast<uint8_t>(v & 255);
      out[1] = static_cast<uint8_t>((v >> 8) & 255);
      out += 2;
    } else {
      *out++ = static_cast<uint8_t>(v / 256 + 128);
    }
  }
}

// One output sample frame; false when the source has nothing more.
bool NextOutput(SFileImpl* s, int32_t* left, int32_t* right) {
  if (s->out_rate == s->src_rate) return Fetch(s, left, right);
  if (s->out_rate < s->src_rate) {
    // Averaging down: the source frames up to this output frame's time.
    int64_t sum_l = 0, sum_r = 0, n = 0;
    const uint64_t target = s->out_samples + 1;
    do {
      int32_t l, r;
      if (!Fetch(s, &l, &r)) break;
      sum_l += l;
      sum_r += r;
      ++n;
    } while (uint64_t{s->out_rate} * s->src_samples / s->src_rate < target);
    // n is 0 only when the first fetch failed, which means the source is exhausted.
    if (n == 0) return false;
    *left = static_cast<int32_t>(sum_l / n);
    *right = static_cast<int32_t>(sum_r / n);
    return true;
  }
  // Linear interpolation up, in steps kept with 10 fractional bits.
  if (!s->primed) {
    int32_t l, r;
    if (!Fetch(s, &l, &r)) return false;
    s->value[0] = l * 1024;
    s->value[1] = r * 1024;
    s->increment[0] = s->increment[1] = 0;
    s->primed = true;
  }
  // Source frames fetched beyond the first mark how far the output may run.
  const uint64_t reach = uint64_t{s->out_rate} * (s->src_samples - 1) / s->src_rate;
  if (s->out_samples >= reach) {
    int32_t l, r;
    if (Fetch(s, &l, &r)) {
      const uint64_t next_reach = uint64_t{s->out_rate} * (s->src_samples - 1) / s->src_rate;
      // steps is at least 1, so the division is defined even when the rates give no gap.
      const int64_t steps = std::max<int64_t>(1, static_cast<int64_t>(next_reach - s->out_samples));
      s->increment[0] = static_cast<int32_t>((int64_t{l} * 1024 - s->value[0]) / steps);
      s->increment[1] = static_cast<int32_t>((int64_t{r} * 1024 - s->value[1]) / steps);
    } else {
      // The last source frame holds until the output has its full length.
      s->increment[0] = s->increment[1] = 0;
      // With 2 source frames at 22050 → 44100 Hz, output stops after 44100 × 2 / 22050 = 4 frames.
      if (s->out_samples >= uint64_t{s->out_rate} * s->src_samples / s->src_rate) return false;
    }
  }
  *left = s->value[0] / 1024;
  *right = s->value[1] / 1024;
  s->value[0] += s->increment[0];
  s->value[1] += s->increment[1];
  return true;
}

void ApplyRange(SFileImpl* s) {
  int64_t start = s->start, end = s->end;
  // Negative limits are video frames: through the video's frame time when
  // there is video, else taken as milliseconds.
  auto to_ms = [&](int64_t v, bool is_start) -> int64_t {
    if (v >= 0) return v;
    // A negative start -N is the start of frame N - 1 (frames count from 1), and a negative end -N
    // is the end of frame N. At 25/1 fps, start -1 gives 0 ms and end -50 gives 2000 ms. Without
    // video, -N is N ms.
    const int64_t frame = -v - (is_start ? 1 : 0);
    if (s->reader && s->reader->has_video && s->video_rate_num)
      return frame * 1000 * s->video_rate_den / s->video_rate_num;
    return -v;
  };
  start = to_ms(start, true);
  end = to_ms(end, false);
  s->skip = 0;
  // Both values are 0 or more here, so a zero sum means no range was asked for.
  if (start + end == 0) return;
  const uint64_t bps = uint64_t{s->src_rate} * s->src_block;
  // The skip is rounded down to whole frames. At 176400 bytes per second, 1500 ms is 264600 bytes.
  const uint64_t skip = bps * static_cast<uint64_t>(start) / 1000 / s->src_block * s->src_block;
  // A start beyond the data is ignored, and the whole source plays.
  if (skip < s->total) {
    s->total -= skip;
    s->skip = skip;
  }
  // An end before the start, including 0, keeps everything after the start.
  if (start <= end) {
    const uint64_t length = bps * static_cast<uint64_t>(end - start) / 1000 / s->src_block * s->src_block;
    if (length < s->total) s->total = length;
  }
}

// Assumes the SFile came from SFileOpen.
SFileImpl* Impl(SFile* f) { return static_cast<SFileImpl*>(f); }

void Restart(SFileImpl* s) {
  // Resets every conversion counter and the staging buffer so the next get starts from the range's
  // first byte.
  s->remaining = s->total;
  s->staging_fill = s->staging_read = 0;
  s->source_done = false;
  s->primed = false;
  s->out_samples = 0;
  s->src_samples = 0;
  s->first_get = true;
  s->skip = s->skip_at_start;
  // A wave file goes to the range's start at once.
  if (s->wave) {
    QelFileSetPos(s->wave, s->data_offset + s->skip);
    s->skip = 0;
  }
  // An empty range ends the file before the first get.
  s->at_end = s->total == 0 ? 1 : 0;
}

}  // namespace
}  // namespace qelutil

using namespace qelutil;

extern "C" {

SFile* SFileOpen(const char* path, uint32_t out_rate, uint32_t out_bits, uint32_t out_channels, int32_t start,
                 int32_t end, uint32_t track, uint32_t raw_format, uint32_t raw_offset_low, uint32_t raw_offset_high,
                 QelStatusCallback callback) {
  if (!path) return nullptr;
  auto* s = new SFileImpl();
  s->callback = callback;
  s->raw_format = raw_format;
  s->raw_offset = uint64_t{raw_offset_high} << 32 | raw_offset_low;
  s->track = track;
  s->start = start;
  s->end = end;
  s->kind_name = "";
  std::snprintf(s->input_name, sizeof s->input_name, "%s", path);
  s->out_rate = out_rate;
  // Unsupported bits or channels become 0, which below means the source's value, as does an
  // out_rate of 0.
  s->out_bits = out_bits == 8 || out_bits == 16 ? out_bits : 0;
  s->out_channels = out_channels == 1 || out_channels == 2 ? out_channels : 0;

  // The first name this reader gives for the path is what gets probed. A pattern path, or a first
  // name ending in .lst, is read as a list instead.
  std::unique_ptr<ListReader> single = ListReader::ForPath(path);
  ListEntry entry;
  const bool any = single->Next(&entry);
  bool ok = false;
  if (ListReader::IsPattern(path)) {
    ok = OpenListTotal(s, ListReader::ForPath(path));
  } else if (any && ExtensionIs(entry.name, ".lst")) {
    std::unique_ptr<ListReader> list = ListReader::OpenFile(entry.name);
    ok = list && OpenListTotal(s, std::move(list));
  } else if (any) {
    ok = ProbeSound(s, entry.name);
    if (!ok && !s->reported) SReport(s, 2, "Error opening the audio input file.");
  }
  if (ok && s->list) {
    s->reader = &kListSound;
    s->kind = 4;
    s->kind_name = "List";
  }
  if (!ok) {
    delete s;
    return nullptr;
  }
  // src_block is the bytes per source frame (16-bit stereo is 4). The minimum of 1 keeps
  // ApplyRange's division and Fetch's refill test defined.
  s->src_block = s->src_bits / 8 * s->src_channels;
  if (s->src_block == 0) s->src_block = 1;
  if (s->staging.empty()) s->staging.assign(kStagingBytes, 0);
  // ApplyRange runs on the source format, before the output format's defaults are filled in.
  ApplyRange(s);
  s->skip_at_start = s->skip;
  if (s->out_rate == 0) s->out_rate = s->src_rate;
  if (s->out_bits == 0) s->out_bits = s->src_bits;
  if (s->out_channels == 0) s->out_channels = s->src_channels;
  // out_block is the bytes per output frame; 8-bit mono gives 1.
  s->out_block = s->out_bits * s->out_channels / 8;
  Restart(s);
  // Readers other than wave files pass the skipped bytes too.
  if (!s->wave) s->remaining = s->total + s->skip;
  return s;
}

uint32_t SFileGet(SFile* file, void* destination, uint32_t bytes) {
  if (!file) return 0;
  SFileImpl* s = Impl(file);
  if (s->at_end) return 0;
  if (s->callback) {
    // Progress counts source bytes consumed against total. Level 1 marks the first report and 0
    // the later ones.
    const uint64_t delivered = s->total - std::min(s->total, s->remaining);
    const int percent = s->total ? static_cast<int>(delivered * 100 / s->total) : 100;
    SReport(s, s->first_get ? 1 : 0, "Processing sound data (%i%%)...", percent);
  }
  s->first_get = false;
  auto* out = static_cast<uint8_t*>(destination);
  // Only whole output frames are written. With 1023 bytes and 4-byte frames, 255 frames (1020
  // bytes) are returned.
  const uint32_t frames = bytes / s->out_block;
  uint32_t done = 0;
  for (; done < frames; ++done) {
    int32_t l, r;
    if (!NextOutput(s, &l, &r)) {
      // Once at_end is set, every later call returns 0 until SFileReset.
      s->at_end = 1;
      break;
    }
    Store(s, out + size_t{done} * s->out_block, l, r);
    ++s->out_samples;
  }
  return done * s->out_block;
}

void SFileReset(SFile* file) {
  if (!file) return;
  SFileImpl* s = Impl(file);
  // The reader rewinds its own state first. For a wave file, Restart then seeks on past the
  // range's skip.
  s->reader->reset(s);
  Restart(s);
  if (!s->wave) s->remaining = s->total + s->skip;
}

void SFileClose(SFile* file) {
  if (!file) return;
  SFileImpl* s = Impl(file);
  // reader stays null only when no reader was chosen, so there is nothing to close.
  if (s->reader) s->reader->close(s);
  delete s;
}

}  // extern "C"
