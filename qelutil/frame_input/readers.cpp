// The frame readers of our own (RLA, raw frame files, Zelk, sound-only)
// and the registry in probe order.

#include <cstring>

#include "playback/engine_clock.h"
#include "playback/stream.h"
#include "qelutil/flic/flic_reader.h"
#include "qelutil/frame_input/gfile_internal.h"
#include "qelutil/frame_input/rla.h"
#include "zelk/playback.h"

namespace qelutil {
namespace {

// Whole RLA files are held in memory, so larger files are refused before any buffer is sized. The
// limit also keeps the size within the 32-bit read count.
constexpr uint64_t kMaxRlaBytes = 256u << 20;
constexpr uint32_t kMaxRawSide = 16384;

// Compares the first n bytes with magic. n must be at most 16, the size of head. The size is
// reported even when the bytes differ.
bool FileStarts(const char* path, const char* magic, size_t n, uint64_t* size) {
  QelFile* f = QelFileOpen(4096, path, QEL_FILE_READ);
  if (!f) return false;
  char head[16] = {};
  const uint32_t got = QelFileGetNB(f, head, static_cast<uint32_t>(n));
  if (size) *size = QelFileSize(f);
  QelFileClose(f);
  return got == n && std::memcmp(head, magic, n) == 0;
}

// ---- RLA -------------------------------------------------------------------

bool LoadWhole(const char* path, std::vector<uint8_t>* bytes) {
  // The read succeeds only when the file is within kMaxRlaBytes and every byte arrives.
  QelFile* f = QelFileOpen(65536, path, QEL_FILE_READ);
  if (!f) return false;
  const uint64_t size = QelFileSize(f);
  bool ok = size <= kMaxRlaBytes;
  if (ok) {
    bytes->resize(size);
    ok = QelFileGetNB(f, bytes->data(), static_cast<uint32_t>(size)) == size;
  }
  QelFileClose(f);
  return ok;
}

// The extension is checked before the whole file is loaded. The bytes are kept for ReadRla, and
// the width includes the side panels through frame_width.
bool OpenRla(GFileImpl* g, const char* path) {
  if (!ExtensionIs(path, ".rla")) return false;
  std::vector<uint8_t> bytes;
  if (!LoadWhole(path, &bytes)) return false;
  RlaInfo info;
  if (!RlaReadInfo(bytes.data(), bytes.size(), &info)) return false;
  g->file_bytes = std::move(bytes);
  g->src_width = info.frame_width();
  g->src_height = info.height;
  g->src_bits = 32;
  g->has_alpha = 1;
  g->frame_count = 1;
  g->file_rate_num = 15;
  g->file_rate_den = 1;
  return true;
}

// The kept bytes are decoded again on each read. The decoded image must match the size of source,
// or false is returned and the old image stays.
bool ReadRla(GFileImpl* g, uint32_t) {
  RlaInfo info;
  std::vector<uint32_t> pixels;
  if (!RlaDecode(g->file_bytes.data(), g->file_bytes.size(), &pixels, &info)) return false;
  if (pixels.size() != g->source.size()) return false;
  g->source = std::move(pixels);
  return true;
}

void CloseRla(GFileImpl* g) { g->file_bytes.clear(); }

// ---- Raw frame files ("RAWB") -----------------------------------------------

bool OpenRaw(GFileImpl* g, const char* path) {
  // The 20-byte header holds "RAWB", then the frame count, width, height and rate word as
  // little-endian 32-bit values.
  QelFile* f = QelFileOpen(65536, path, QEL_FILE_READ);
  if (!f) return false;
  uint8_t head[20];
  if (QelFileGetNB(f, head, 20) != 20 || std::memcmp(head, "RAWB", 4) != 0) {
    QelFileClose(f);
    return false;
  }
  auto le32 = [&](int at) {
    return uint32_t{head[at]} | uint32_t{head[at + 1]} << 8 | uint32_t{head[at + 2]} << 16 |
           uint32_t{head[at + 3]} << 24;
  };
  const uint32_t frames = le32(4), width = le32(8), height = le32(12);
  const int32_t r = static_cast<int32_t>(le32(16));
  // Every failure path closes the file. On success the open file is kept for ReadRaw.
  if (width == 0 || height == 0 || width > kMaxRawSide || height > kMaxRawSide || frames == 0) {
    QelFileClose(f);
    return false;
  }
  g->raw_file = f;
  g->src_width = width;
  g->src_height = height;
  g->src_bits = 8;
  g->frame_count = frames;
  // A positive word counts 10-microsecond units, so r 6667 gives 100000/6667, about 15 frames per
  // second. A negative word counts milliseconds, so -40 gives 25. INT32_MIN is left out because
  // its negation overflows.
  if (r >= 1) {
    g->file_rate_num = 100000;
    g->file_rate_den = static_cast<uint32_t>(r);
  } else if (r < 0 && r != INT32_MIN) {
    g->file_rate_num = 1000;
    g->file_rate_den = static_cast<uint32_t>(-r);
  } else {
    // A rate word of 0 would divide by zero: such files play at 15 frames
    // per second like still images.
    g->file_rate_num = 15;
    g->file_rate_den = 1;
  }
  // Rows are padded to a multiple of 4 bytes, so width 10 gives pitch 12.
  g->raw_pitch = (width + 3) & ~3u;
  // The pixels and the palette start at zero, so frames are black until a palette record arrives.
  g->raw_pixels.assign(size_t{g->raw_pitch} * height, 0);
  std::memset(g->source_palette, 0, sizeof g->source_palette);
  return true;
}

// Reads one frame's records. The file ends early: the image stays as it was.
bool ReadRaw(GFileImpl* g, uint32_t) {
  QelFile* f = g->raw_file;
  const uint32_t w = g->src_width, h = g->src_height;
  bool changed = false;
  for (;;) {
    uint8_t tag_bytes[4];
    if (QelFileGetNB(f, tag_bytes, 4) != 4) break;
    const uint32_t tag = uint32_t{tag_bytes[0]} | uint32_t{tag_bytes[1]} << 8 | uint32_t{tag_bytes[2]} << 16 |
                         uint32_t{tag_bytes[3]} << 24;
    if (tag == 0) {
      uint8_t palette[768];
      if (QelFileGetNB(f, palette, 768) != 768) break;
      // The file holds R, G, B triples.
      std::memcpy(g->source_palette, palette, 768);
      g->palette_changed = true;
      continue;
    }
    if (tag == 1) {
      for (uint32_t y = 0; y < h; ++y) {
        if (QelFileGetNB(f, g->raw_pixels.data() + size_t{y} * g->raw_pitch, w) != w) break;
      }
      // True is returned only after a pixel record has begun.
      changed = true;
    }
    break;
  }
  // Look the indices up in the palette (always, as the palette may have
  // changed without new pixels).
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = g->raw_pixels.data() + size_t{y} * g->raw_pitch;
    uint32_t* out = g->source.data() + size_t{y} * w;
    for (uint32_t x = 0; x < w; ++x) {
      // Each index selects an R, G, B triple. Blue goes into the low byte, red into bits 16 to 23,
      // and alpha is left at 0.
      const uint8_t* c = g->source_palette + row[x] * 3;
      out[x] = uint32_t{c[2]} | uint32_t{c[1]} << 8 | uint32_t{c[0]} << 16;
    }
  }
  return changed;
}

// Seeks back just past the 20-byte header and clears the pixels and palette, so a replay starts as
// OpenRaw left things.
void ResetRaw(GFileImpl* g) {
  QelFileSetPos(g->raw_file, 20);
  std::fill(g->raw_pixels.begin(), g->raw_pixels.end(), 0);
  std::memset(g->source_palette, 0, sizeof g->source_palette);
}

void CloseRaw(GFileImpl* g) {
  QelFileClose(g->raw_file);
  g->raw_file = nullptr;
}

// ---- Zelk ---------------------------------------------------------------------

bool OpenZelkStream(GFileImpl* g, const char* path) {
  // Decoded as fast as asked (rate 0: no frame is ever late), with the
  // alpha plane, at the coded size (display option forced off).
  ZelkOverrideRate(0, 1);
  // Opening with these flags decodes on the caller's thread and never skips a frame.
  const uint32_t flags = ZelkOpenFrameRate | ZelkOpenNoThread | ZelkOpenNeverSkip | ZelkOpenAlpha |
                         (7u << ZelkOpenDisplayShift);
  g->zelk = ZelkStreamOpen(path, flags);
  g->zelk_frames_decoded = 0;
  return g->zelk != nullptr;
}

// FileStarts is used here only to open the file and get its size.
bool OpenZelk(GFileImpl* g, const char* path) {
  uint64_t size = 0;
  if (!FileStarts(path, "Zelk", 0, &size)) return false;
  if (!OpenZelkStream(g, path)) return false;
  const ZelkStream* s = g->zelk;
  g->src_width = s->width;
  g->src_height = s->height;
  g->src_bits = 32;
  g->frame_count = s->frameCount;
  g->file_rate_num = s->fileRateNum;
  g->file_rate_den = s->fileRateDen;
  // Bit 0x100000 of the video flags is taken as the presence of an alpha plane.
  g->has_alpha = (s->videoFlags & 0x100000u) ? 1 : 0;
  g->track_count = 0;
  // At most GFILE_MAX_TRACKS tracks are kept. A track counts as sound when its format has one of
  // the 0x90000000 bits set, and the low 16 bits of the format are stored as its rate.
  for (uint32_t t = 0; t < s->trackCount && t < GFILE_MAX_TRACKS; ++t) {
    const uint32_t format = s->trackFormats[t];
    if ((format & 0x90000000u) == 0) continue;  // a track without sound
    g->track_ids[g->track_count] = s->trackIds[t];
    g->track_rates[g->track_count] = format & 0xFFFF;
    ++g->track_count;
  }
  g->has_sound = g->track_count > 0;
  // A stream with no frames is closed before false is returned, so no handle stays open.
  if (g->frame_count == 0) {
    ZelkStreamClose(g->zelk);
    g->zelk = nullptr;
    return false;
  }
  return true;
}

// Decodes the next frame in order and copies it to 32-bit pixels.
bool ReadZelk(GFileImpl* g, uint32_t) {
  ZelkStream* s = g->zelk;
  if (g->zelk_frames_decoded >= s->frameCount) return false;
  // The first call decodes the frame the stream opened on, and each later call moves one frame on
  // first.
  if (g->zelk_frames_decoded > 0) ZelkAdvanceFrame(s);
  if (ZelkStartFrame(s) == nullptr) return false;
  ZelkDecodePacket(s, ZelkDecodeLuma | ZelkDecodeOther);
  ZelkFinishFrame(s, zelk::engine_clock::Now());
  ++g->zelk_frames_decoded;
  uint32_t copy = ZelkPixelBGRA | ZelkCopyFullFrame;
  if (g->has_alpha) copy |= ZelkCopyAlphaPlane;
  // The destination pitch is the packed source row, width times 4 bytes.
  ZelkCopyFrame(s, g->source.data(), static_cast<int32_t>(g->src_width * 4), g->src_height, g->src_width,
                g->src_height, copy);
  return true;
}

// Decoding only goes forward, so a reset closes the stream and opens it again, which also sets the
// decoded count back to 0.
void ResetZelk(GFileImpl* g) {
  ZelkStreamClose(g->zelk);
  OpenZelkStream(g, g->path.c_str());
}

void CloseZelk(GFileImpl* g) {
  ZelkStreamClose(g->zelk);
  g->zelk = nullptr;
}

// ---- Sound-only inputs -----------------------------------------------------------

bool OpenSoundOnly(GFileImpl* g, const char* path) {
  // The frame count is the duration at 15 frames per second plus one. For example, 44100 Hz times
  // a 4-byte block is 176400 bytes per second, so 1764000 bytes give 10 s, or 151 frames. A zero
  // rate or block gives 1 frame, and the count is capped at 0xFFFFFF.
  SFile* s = SFileOpen(path, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
  if (!s) return false;
  const uint64_t bytes_per_second = uint64_t{s->src_rate} * s->src_block;
  const uint64_t frames = bytes_per_second ? s->total * 15 / bytes_per_second + 1 : 1;
  SFileClose(s);
  // The picture is a 4 x 4, 8-bit placeholder.
  g->src_width = g->src_height = 4;
  g->src_bits = 8;
  g->frame_count = static_cast<uint32_t>(frames > 0xFFFFFF ? 0xFFFFFF : frames);
  g->file_rate_num = 15;
  g->file_rate_den = 1;
  g->has_sound = 1;
  return true;
}

// Sound-only inputs have no picture to read, so every frame reports success and leaves the pixels
// as they are.
bool ReadBlank(GFileImpl*, uint32_t) { return true; }
void Nothing(GFileImpl*) {}



// A ".wav" file is a sound-only input however the other probes would see it.
bool OpenWaveAsSound(GFileImpl* g, const char* path) {
  // True only for "RIFF" at the start and "WAVE" at byte 8, followed by a successful sound open.
  uint64_t size;
  if (!FileStarts(path, "RIFF", 4, &size)) return false;
  QelFile* f = QelFileOpen(4096, path, QEL_FILE_READ);
  char head[12] = {};
  const bool wave = f && QelFileGetNB(f, head, 12) == 12 && std::memcmp(head + 8, "WAVE", 4) == 0;
  QelFileClose(f);
  return wave && OpenSoundOnly(g, path);
}

}  // namespace

// ---- FLI and FLC animations -------------------------------------------------

bool OpenFlic(GFileImpl* g, const char* path) {
  QelFlic* f = QelFlicOpen(path);  // fails fast on anything that is not FLI or FLC
  if (f == nullptr) return false;
  g->flic = f;
  g->src_width = f->width;
  g->src_height = f->height;
  g->src_bits = 8;
  g->frame_count = f->frame_count;  // the ring frame is not counted
  g->file_size = f->file_size;
  // Frame times are negative counts of 10-microsecond units.
  if (f->frame_time < 0 && f->frame_time != INT32_MIN) {
    g->file_rate_num = 100000;
    g->file_rate_den = static_cast<uint32_t>(-f->frame_time);
  } else {
    g->file_rate_num = 5;
    g->file_rate_den = 1;
  }
  // The 8-bit work image uses the reader's pitch and rows, not the picture width.
  g->flic_image.assign(size_t{f->pitch} * f->rows, 0);
  std::memcpy(g->source_palette, QelFlicGetPalette(f), 768);
  return true;
}

// A seek happens only when index is not the reader's current frame, and then the next frame is
// decoded. A 0 from either call fails the read, and a 2 from either reloads the palette and flags
// the change.
bool ReadFlic(GFileImpl* g, uint32_t index) {
  QelFlic* f = g->flic;
  uint8_t status = 1;
  if (index != f->current_frame) status = QelFlicGoto(f, index, g->flic_image.data());
  if (status == 0) return false;
  const uint8_t next = QelFlicGetNext(f, g->flic_image.data());
  if (next == 0) return false;
  if (status == 2 || next == 2) {
    std::memcpy(g->source_palette, QelFlicGetPalette(f), 768);
    g->palette_changed = true;
  }
  const uint32_t w = g->src_width, h = g->src_height;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = g->flic_image.data() + size_t{y} * f->pitch;
    uint32_t* out = g->source.data() + size_t{y} * w;
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* c = g->source_palette + row[x] * 3;
      // The indices are turned into B, G, R with alpha 0, as in ReadRaw.
      out[x] = uint32_t{c[2]} | uint32_t{c[1]} << 8 | uint32_t{c[0]} << 16;
    }
  }
  return true;
}

// Going back to frame 0 lets the next read start from the beginning.
void ResetFlic(GFileImpl* g) { QelFlicGoto(g->flic, 0, g->flic_image.data()); }

void CloseFlic(GFileImpl* g) {
  QelFlicClose(g->flic);
  g->flic = nullptr;
}

const FrameReader kFlicReader = {GFILE_KIND_FLIC, "Flic", ".flc", OpenFlic, ReadFlic, ResetFlic, CloseFlic};

// The plug-in points. Each reader built elsewhere replaces its stand-in here
// with its own descriptor: one line each.
const FrameReader* MediaFrameReader() { return &kMediaReader; }
const FrameReader* AviFrameReader() { return &kAviReader; }
const FrameReader* QuickTimeFrameReader() { return &kQuickTimeReader; }
// MorvelFrameReader: qelutil/morvel_input/morvel_input.cpp
const FrameReader* FlicFrameReader() { return &kFlicReader; }

// The single RLA frame is decoded again on each read, so it needs no reset. The raw reader has an
// empty name, and the first sound-only descriptor has no extension.
const FrameReader kRlaReader = {GFILE_KIND_RLA, "RLA still image", ".rla", OpenRla, ReadRla, Nothing, CloseRla};
const FrameReader kRawReader = {GFILE_KIND_RAW, "", ".raw", OpenRaw, ReadRaw, ResetRaw, CloseRaw};
const FrameReader kZelkReader = {GFILE_KIND_ZELK, "Zelk", ".zlk", OpenZelk, ReadZelk, ResetZelk, CloseZelk};
const FrameReader kSoundOnlyReader = {GFILE_KIND_SOUND_ONLY, "Sound-only", nullptr, OpenSoundOnly, ReadBlank, Nothing, Nothing};
const FrameReader kWaveSoundReader = {GFILE_KIND_SOUND_ONLY, "Sound-only", ".wav", OpenWaveAsSound, ReadBlank, Nothing, Nothing};

}  // namespace qelutil
