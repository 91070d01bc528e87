// The Morvel container: header and table checks, buffering, the play order
// with the ring frame, palette chunks and per-track sound.

#include "morvel/morv_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <numeric>

#include "codec/audio/sound_block.h"
#include "platform/profile.h"
#include "platform/timer.h"

namespace zelk::morvel {

namespace {

// Window refills start at a multiple of this. The window is allocated one block larger than
// planned, and packets longer than the window minus one block are read separately, so a packet
// that starts anywhere in a window's first block always ends inside it.
constexpr uint32_t kBlock = 4096;
// The smallest window the automatic plan chooses, and the size it uses when the file has no frame
// time.
constexpr uint32_t kMinAutoBuffer = 0x3000;
// The smallest window any plan chooses, a requested size of zero included.
constexpr uint32_t kMinBuffer = 8192;
// Width or height above this refuses the file before anything is allocated from the header.
constexpr uint32_t kMaxDimension = 16384;
constexpr uint32_t kMaxSoundChunk = 16u << 20;  // the largest PCM a chunk may announce

// Process-wide settings replaced by MorvSetSettings. readSpeed is read on every ReadAt and
// frameTime10us at each open, so a change reaches streams that are already open.
MorvSettings g_settings;

// memcpy avoids an unaligned load; the value is in host byte order.
uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The "Debug" key of the "Morvel" profile section: 1 writes the open and
// close texts to the diagnostic output. Read at every open, so a changed
// profile takes effect without a restart.
bool DebugSetting() { return profile::GetInt("Morvel", "Debug", 0) == 1; }

// Writes the text exactly as given; callers add the "\r\n".
void Debug(bool on, const std::string& text) {
  if (on) std::fputs(text.c_str(), stderr);
}

// Per-track state. Only transform-coded tracks get a decoder; the other codings are decoded
// without state.
struct TrackState {
  bool open = false;
  MorvTrackInfo info;
  audio::ZelkAudioDecoder* decoder = nullptr;
};

}  // namespace

// One open Morvel stream. Load points packet, payload and the chunk pointers into `image`,
// `window` or `direct`. The next Bytes call may move the window or overwrite `direct`, so these
// pointers hold only until another packet is read.
struct MorvStream {
  MorvHeader header{};
  // Line-mode bits are normalised by MorvOpen, and a track's bit is cleared when that track failed
  // to open.
  uint32_t flags = 0;  // open flags, track bits only for tracks that opened
  // header.frames plus one when the header has the ring-frame flag.
  uint32_t entries = 0;
  // Stored packet sizes; FrameBytes drops their two low bits.
  std::vector<uint32_t> frameSizes;
  std::vector<uint8_t> frameTypes;
  MorvTrees trees;
  // Frame time from the header, or from the settings under kOpenRateOverride; 0 stands for no
  // frame time.
  uint32_t frameTime = 0;  // 10-microsecond units, 0: none
  // Length in frames of the sliding window used for the peak-second statistic, at least 1.
  uint32_t framesPerSecond = 0;
  // File offset of frame 0's packet, just after the header, the size and type tables and the tree
  // block.
  uint64_t dataStart = 0;
  // Sum of every entry's packet size, the ring frame included.
  uint64_t totalBytes = 0;

  // Current frame.
  uint32_t index = 0;
  uint64_t position = 0;  // file offset of the current packet
  // ~0u until a frame is loaded. Load raises paletteChanged only when the frame differs from this,
  // so reloading the same frame does not report its palette again.
  uint32_t lastPrepared = ~0u;
  uint8_t palette[768] = {};
  bool paletteChanged = false;
  const uint8_t* packet = nullptr;
  const uint8_t* packetEnd = nullptr;
  const uint8_t* paletteChunk = nullptr;
  const uint8_t* trackChunk[kMaxTracks] = {};
  uint32_t trackChunkBytes[kMaxTracks] = {};
  const uint8_t* payload = nullptr;
  // Set when a packet cannot be read. Decoding then stops, and only MorvReader::Rewind clears it.
  bool failed = false;

  // Input.
  int fd = -1;
  // Only a descriptor opened here by name is closed; a caller's handle stays the caller's.
  bool ownsFd = false;
  // The handle's position at open. Every offset in the stream is relative to it.
  uint64_t fdBase = 0;
  uint64_t fileBytes = 0;
  const uint8_t* image = nullptr;  // the whole file (a caller's image or `loaded`)
  std::vector<uint8_t> loaded;
  std::vector<uint8_t> window;  // buffered reading: file bytes [windowStart, windowStart + windowBytes)
  uint64_t windowStart = 0;
  uint32_t windowBytes = 0;
  // Grows to the largest oversized packet read so far and never shrinks.
  std::vector<uint8_t> direct;  // packets larger than the window
  bool simulateSpeed = false;

  // Output.
  bool hasDestination = false;
  // Kept so the colour table can be rebuilt when a later frame's palette changes.
  uint32_t destinationKind = 0;
  MorvDestination destination;

  TrackState tracks[kMaxTracks];
  MorvStatistics stats;
  uint32_t openedAt = 0;
  bool debug = false;

  // Reads n bytes at file offset `at` into dst; returns the bytes read.
  uint64_t ReadAt(uint64_t at, uint8_t* dst, uint64_t n) {
    // Loops because pread may return fewer bytes than asked; EINTR retries, while end of file or
    // another error stops the loop with a short count.
    const uint32_t began = timer::ReadMs();
    uint64_t got = 0;
    while (got < n) {
      const ssize_t r = pread(fd, dst + got, n - got, static_cast<off_t>(fdBase + at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<uint64_t>(r);
    }
    // readSpeed is in bytes per second: 65536 bytes at 1048576 are due after 62 ms. The busy wait
    // counts from the start of the read, so the actual read time is included.
    if (simulateSpeed && g_settings.readSpeed != 0) {
      const uint64_t due = got * 1000 / g_settings.readSpeed;
      while (timer::ReadMs() - began < due) {
      }
    }
    stats.readMs += timer::ReadMs() - began;
    return got;
  }

  // The n bytes of the packet at file offset `at`, or nullptr when they
  // cannot all be read.
  const uint8_t* Bytes(uint64_t at, uint32_t n) {
    // The bounds test is written as at <= fileBytes and n <= fileBytes - at, so at + n cannot
    // overflow.
    if (image != nullptr) {
      return at <= fileBytes && n <= fileBytes - at ? image + at : nullptr;
    }
    if (at >= windowStart && at + n <= windowStart + windowBytes) return window.data() + (at - windowStart);
    // Too big to fit the window after the block-aligned start, so the packet is read into `direct`
    // without moving the window.
    if (n > window.size() - kBlock) {
      if (direct.size() < n) direct.resize(n);
      return ReadAt(at, direct.data(), n) == n ? direct.data() : nullptr;
    }
    // Refill from the block boundary at or below the packet.
    windowStart = at & ~uint64_t{kBlock - 1};
    // Near the end of the file fewer bytes arrive than the window holds; the following test then
    // decides.
    windowBytes = static_cast<uint32_t>(ReadAt(windowStart, window.data(), window.size()));
    return at + n <= windowStart + windowBytes ? window.data() + (at - windowStart) : nullptr;
  }

  // Out-of-range indices give 0. For example, a stored 0x1003 gives 0x1000.
  uint32_t FrameBytes(uint32_t i) const { return i < entries ? frameSizes[i] & ~3u : 0; }

  // Reads frame `i` at `position` and splits its packet into chunks.
  void Load() {
    packet = packetEnd = payload = paletteChunk = nullptr;
    std::fill(std::begin(trackChunk), std::end(trackChunk), nullptr);
    paletteChanged = false;
    if (index >= entries) return;
    const uint32_t n = FrameBytes(index);
    const uint8_t* p = Bytes(position, n);
    if (p == nullptr) {
      failed = true;
      return;
    }
    packet = p;
    packetEnd = p + n;
    const uint8_t type = frameTypes[index];
    // A length byte of 5 gives a 20-byte chunk, 19 of them palette data. A byte of 0 is clamped up
    // to 1 so that p still moves, and the length never passes the packet end.
    if ((type & 1) != 0 && p < packetEnd) {
      // The length byte counts 4-byte units, itself included.
      const uint32_t len = std::clamp<uint32_t>(p[0] * 4u, 1, static_cast<uint32_t>(packetEnd - p));
      paletteChunk = p;
      ApplyPaletteChunk(p + 1, p + len, palette);
      paletteChanged = index != lastPrepared;
      p += len;
    }
    for (uint32_t t = 0; t < kMaxTracks; ++t) {
      if ((type & (2u << t)) == 0) continue;
      const auto left = static_cast<uint32_t>(packetEnd - p);
      // With under 4 bytes left this track and every later track stay without a chunk.
      if (left < 4) break;
      // The minimum of 4 keeps p moving on a damaged length: a stored 2 advances 4 bytes.
      const uint32_t len = std::clamp<uint32_t>(Load32(p), 4, left);
      trackChunk[t] = p;
      trackChunkBytes[t] = len;
      p += len;
    }
    payload = p;
    lastPrepared = index;
  }

  // Transform decoders carry state from chunk to chunk and must restart whenever play jumps back
  // to frame 0.
  void ResetTracks() {
    for (TrackState& t : tracks) {
      if (t.decoder != nullptr) audio::ZelkAudioReset(t.decoder);
    }
  }

  // Frame 0, as far as the play order is concerned.
  void GoToStart() {
    index = 0;
    position = dataStart;
    ResetTracks();
    Load();
  }
};

// Requires "MRV2" or "MRV4". The header is read as 26 host-order 32-bit words, word 0 being the
// magic: 6..12 are the seven track sizes, 14..17 the four tree sizes and 18..24 the seven track
// formats.
bool ParseHeader(const uint8_t* b, MorvHeader* h) {
  if (std::memcmp(b, "MRV", 3) != 0 || (b[3] != '2' && b[3] != '4')) return false;
  std::memcpy(h->magic, b, 4);
  uint32_t w[26];
  std::memcpy(w, b, sizeof w);
  h->width = w[1];
  h->height = w[2];
  h->frames = w[3];
  h->frameRate = static_cast<int32_t>(w[4]);
  h->flags = w[5];
  std::copy(w + 6, w + 13, h->trackSizes);
  h->treeBlockSize = w[13];
  std::copy(w + 14, w + 18, h->treeSizes);
  std::copy(w + 18, w + 25, h->trackFormats);
  h->reserved = w[25];
  return true;
}

// Returns 0 to mean load all the data. A request of -1 plans automatically: the peak second's
// bytes, capped at a quarter of the data and floored at 0x3000. Peak 300000 with 10000000 bytes in
// total stays 300000 and rounds up to 303104.
uint32_t PlanReadBuffer(int32_t requested, uint64_t peakSecondBytes, bool hasRate, uint64_t totalBytes) {
  uint64_t size;
  if (requested == -1) {
    size = hasRate ? peakSecondBytes : kMinAutoBuffer;
    size = std::min<uint64_t>(size, totalBytes / 4);
    size = std::max<uint64_t>(size, kMinAutoBuffer);
  } else {
    // Other requests are taken as given, with negatives counting as zero.
    size = static_cast<uint32_t>(std::max(requested, 0));
  }
  size = (size + kBlock - 1) & ~uint64_t{kBlock - 1};
  size = std::max<uint64_t>(size, kMinBuffer);
  // A window of at least four fifths of the data is not worth it, so all the data is loaded. An
  // empty file (0 >= 0) is always loaded.
  if (size * 5 >= totalBytes * 4) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(size, 1u << 30));
}

// Compares against a copy of the palette as it stood before the chunk, so copy codes read old
// colours even where this chunk already overwrote them. Bit 7 set skips (b & 0x7F) + 1 entries.
// Bit 6 set copies (b & 0x3F) + 1 old entries starting at the next byte's index, wrapping at 256.
// Otherwise three 6-bit components follow.
void ApplyPaletteChunk(const uint8_t* p, const uint8_t* end, uint8_t palette[768]) {
  uint8_t previous[768];
  std::memcpy(previous, palette, 768);
  uint32_t entry = 0;
  while (entry < 256 && p < end) {
    const uint8_t b = *p++;
    if ((b & 0x80) != 0) {
      entry += (b & 0x7Fu) + 1;
    } else if ((b & 0x40) != 0) {
      // Truncated data ends the chunk; the entries already written stay.
      if (p >= end) break;
      uint32_t from = *p++;
      const uint32_t count = std::min<uint32_t>((b & 0x3Fu) + 1, 256 - entry);
      for (uint32_t i = 0; i < count; ++i, ++entry, from = (from + 1) & 0xFF) {
        std::memcpy(palette + 3 * entry, previous + 3 * from, 3);
      }
    } else {
      if (end - p < 2) break;
      const uint8_t c[3] = {b, p[0], p[1]};
      p += 2;
      for (int k = 0; k < 3; ++k) {
        const uint32_t v = c[k] & 0x3Fu;
        // Spreads 6 bits to 8 so that 63 gives 255 and 32 gives 130.
        palette[3 * entry + k] = static_cast<uint8_t>(v << 2 | v >> 4);
      }
      ++entry;
    }
  }
}

// The transform bits alone make a track present, and a rate of 0 never does. Transform coding
// always decodes to 16 bits. Without the transform or compressed bits, the coding is
// MorvTrackInfo's default.
MorvTrackInfo DescribeTrack(uint32_t f) {
  MorvTrackInfo info;
  info.rate = f & kTrackRateMask;
  info.channels = (f & kTrackStereo) ? 2 : 1;
  info.bits = (f & kTrack16Bit) ? 16 : 8;
  const bool transform = (f & (kTrackTransformFirst | kTrackTransformSecond)) != 0;
  info.present = ((f & kTrackPresent) != 0 || transform) && info.rate != 0;
  if (transform) {
    info.coding = MorvTrackInfo::Coding::kTransform;
    info.bits = 16;
  } else if ((f & kTrackCompressed) != 0) {
    info.coding = MorvTrackInfo::Coding::kDelta;
  }
  return info;
}

void MorvSetSettings(const MorvSettings& settings) { g_settings = settings; }

namespace {

// Clears debug first so MorvClose prints no close text for a stream that never opened. MorvClose
// returns at once when s is null.
MorvStream* Fail(bool debug, MorvStream* s, const char* text, std::string* failure) {
  Debug(debug, std::string(text) + "\r\n");
  if (failure != nullptr) *failure = text;
  if (s != nullptr) s->debug = false;  // a failed open is not a close
  MorvClose(s);
  return nullptr;
}

}  // namespace

// Order: source, header, size checks, tables and trees, statistics, buffering, tracks, line modes,
// then frame 0 is loaded. Every failure goes through Fail, which frees what was built.
MorvStream* MorvOpen(const MorvSource& source, uint32_t flags, int32_t bufferSize, std::string* failure) {
  const uint32_t began = timer::ReadMs();
  const bool debug = DebugSetting();
  if ((flags & kOpenImage) != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "MorvOpen - file: %p\r\n", static_cast<const void*>(source.image));
    Debug(debug, text);
  } else if ((flags & kOpenHandle) != 0) {
    Debug(debug, "MorvOpen - file handle: " + std::to_string(source.handle) + "\r\n");
  } else {
    Debug(debug, std::string("MorvOpen - file: ") + (source.name ? source.name : "") + "\r\n");
  }
  auto* s = new (std::nothrow) MorvStream;
  if (s == nullptr) return Fail(debug, nullptr, "Couldn't allocate Morv structure", failure);
  s->openedAt = began;
  s->debug = debug;
  s->simulateSpeed = (flags & kOpenReadSpeed) != 0;

  if ((flags & kOpenImage) != 0) {
    if (source.image == nullptr) return Fail(debug, s, "Couldn't open the Morvel file", failure);
    s->image = source.image;
    s->fileBytes = source.imageBytes;
    // The caller's image is used in place, so the buffering step below is skipped.
    flags |= kOpenLoadAll;
  } else {
    if ((flags & kOpenHandle) != 0) {
      s->fd = source.handle;
      // A failed lseek gives -1, and the base is then taken as 0.
      const off_t here = lseek(s->fd, 0, SEEK_CUR);
      s->fdBase = here > 0 ? static_cast<uint64_t>(here) : 0;
    } else if (source.name != nullptr) {
      s->fd = open(source.name, O_RDONLY | O_CLOEXEC);
      s->ownsFd = s->fd >= 0;
      if (s->fd >= 0) posix_fadvise(s->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    struct stat st{};
    // A directory opens but cannot be read as a file, so it is refused here.
    if (s->fd < 0 || fstat(s->fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      return Fail(debug, s, "Couldn't open the Morvel file", failure);
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    s->fileBytes = size > s->fdBase ? size - s->fdBase : 0;
  }

  uint8_t head[kHeaderBytes];
  if (s->fileBytes < kHeaderBytes) return Fail(debug, s, "Wasn't a Morvel file", failure);
  if (s->image != nullptr) {
    std::memcpy(head, s->image, kHeaderBytes);
  } else if (s->ReadAt(0, head, kHeaderBytes) != kHeaderBytes) {
    return Fail(debug, s, "Couldn't open the Morvel file", failure);
  }
  MorvHeader& h = s->header;
  if (!ParseHeader(head, &h)) return Fail(debug, s, "Wasn't a Morvel file", failure);

  // Sizes that cannot be right for the file's length are refused before
  // anything is allocated from them.
  const bool ring = (h.flags & kHeaderRingFrame) != 0;
  // Each entry takes 5 table bytes, a 4-byte size and a type byte: 100 frames with a ring frame
  // need 505 bytes plus the tree block. 64-bit arithmetic keeps a huge frame count from wrapping
  // before the comparison.
  const uint64_t entries = uint64_t{h.frames} + (ring ? 1 : 0);
  const uint64_t tablesEnd = kHeaderBytes + entries * 5 + h.treeBlockSize;
  if (h.width > kMaxDimension || h.height > kMaxDimension || tablesEnd > s->fileBytes) {
    return Fail(debug, s, "Wasn't a Morvel file", failure);
  }
  s->entries = static_cast<uint32_t>(entries);
  s->dataStart = tablesEnd;

  // Frame time in 10-microsecond units.
  int64_t frameTime = h.frameRate > 0 ? int64_t{h.frameRate} * 100 : -int64_t{h.frameRate};
  if ((flags & kOpenRateOverride) != 0) frameTime = std::max(g_settings.frameTime10us, 0);
  s->frameTime = static_cast<uint32_t>(std::min<int64_t>(frameTime, 0xFFFFFFFF));
  // A frame time longer than a second would give 0 frames per second, so it becomes 1.
  s->framesPerSecond = s->frameTime == 0 ? 100000 : std::max<uint32_t>(1, 100000 / s->frameTime);

  std::vector<uint8_t> tables;
  try {
    s->frameSizes.resize(s->entries);
    s->frameTypes.resize(s->entries);
    tables.resize(entries * 5 + h.treeBlockSize);
  } catch (const std::bad_alloc&) {
    return Fail(debug, s, "Couldn't allocate track table", failure);
  }
  // (A file may have no frames and no trees: nothing to copy then.)
  if (tables.empty()) {
  } else if (s->image != nullptr) {
    std::memcpy(tables.data(), s->image + kHeaderBytes, tables.size());
  } else if (s->ReadAt(kHeaderBytes, tables.data(), tables.size()) != tables.size()) {
    return Fail(debug, s, "Couldn't open the Morvel file", failure);
  }
  if (entries != 0) {
    // The table holds every size first, then every type.
    std::memcpy(s->frameSizes.data(), tables.data(), entries * 4);
    std::memcpy(s->frameTypes.data(), tables.data() + entries * 4, entries);
  }
  if (!MorvReadTrees(tables.data() + entries * 5, h.treeBlockSize, h.treeSizes, &s->trees)) {
    return Fail(debug, s, "Wasn't a Morvel file", failure);
  }

  // Sizes: total, largest, average and the peak over one second's frames.
  MorvStatistics& st = s->stats;
  // A sliding sum over the last framesPerSecond packets. With a strict comparison, ties keep the
  // earliest peak, and peakFrame names the window's last frame.
  uint64_t windowSum = 0;
  for (uint32_t i = 0; i < s->entries; ++i) {
    const uint32_t n = s->FrameBytes(i);
    s->totalBytes += n;
    st.largestFrame = std::max(st.largestFrame, n);
    windowSum += n;
    if (i >= s->framesPerSecond) windowSum -= s->FrameBytes(i - s->framesPerSecond);
    if (windowSum > st.peakSecondBytes) {
      st.peakSecondBytes = windowSum;
      st.peakFrame = i;
    }
  }
  st.averageFrame = s->entries ? static_cast<uint32_t>(s->totalBytes / s->entries) : 0;

  // Buffering: the whole data, or a window of the planned size.
  if (s->image == nullptr) {
    const uint32_t plan = (flags & kOpenLoadAll) != 0
                              ? 0
                              : PlanReadBuffer(bufferSize, st.peakSecondBytes, s->frameTime != 0, s->totalBytes);
    try {
      if (plan == 0) {
        // Only the header, tables and packets are kept, cut to the file's actual length. The
        // loaded size becomes fileBytes for Bytes' bounds checks.
        s->loaded.resize(std::min(s->fileBytes, s->dataStart + s->totalBytes));
      } else {
        s->window.resize(uint64_t{plan} + kBlock);
      }
    } catch (const std::bad_alloc&) {
      return Fail(debug, s, plan == 0 ? "Couldn't allocate I/O buffer" : "Couldn't allocate input buffer", failure);
    }
    if (plan == 0) {
      s->ReadAt(0, s->loaded.data(), s->loaded.size());
      s->image = s->loaded.data();
      s->fileBytes = s->loaded.size();
    } else if ((flags & kOpenFillBuffer) != 0) {
      // kOpenFillBuffer reads the first window now instead of on the first Load.
      s->windowStart = s->dataStart & ~uint64_t{kBlock - 1};
      s->windowBytes = static_cast<uint32_t>(s->ReadAt(s->windowStart, s->window.data(), s->window.size()));
    }
    st.memoryInUse = s->loaded.size() + s->window.size();
  }
  st.memoryInUse += tables.size() + sizeof(MorvStream);
  st.memoryPeak = st.memoryInUse;

  // Tracks that cannot be opened are dropped from the stored flags.
  for (uint32_t t = 0; t < kMaxTracks; ++t) {
    const uint32_t bit = kOpenTrack0 << t;
    if ((flags & bit) == 0) continue;
    TrackState& track = s->tracks[t];
    track.info = DescribeTrack(h.trackFormats[t]);
    bool ok = track.info.present;
    if (ok && track.info.coding == MorvTrackInfo::Coding::kTransform) {
      // The second transform bit selects the DCT variant; otherwise the real DFT one is used.
      const auto variant = (h.trackFormats[t] & kTrackTransformSecond) ? audio::Variant::kDct : audio::Variant::kRealDft;
      track.decoder = audio::ZelkAudioOpen(track.info.rate, track.info.channels, variant);
      ok = track.decoder != nullptr;
    }
    track.open = ok;
    if (!ok) flags &= ~bit;
  }

  // Line modes: the open flags override the header's bits 1 and 2 (each
  // counting only alone).
  uint32_t lineBits = h.flags & (kHeaderAlternateLines | kHeaderDoubledLines);
  switch (flags & kOpenLineModeMask) {
    case kOpenAlternateLines: lineBits = kHeaderAlternateLines; break;
    case kOpenDoubledLines: lineBits = kHeaderDoubledLines; break;
    case kOpenLineModeMask: lineBits = 0; break;
    default: break;
  }
  flags &= ~kOpenLineModeMask;
  if (lineBits == kHeaderAlternateLines) flags |= kOpenAlternateLines;
  if (lineBits == kHeaderDoubledLines) flags |= kOpenDoubledLines;
  s->flags = flags;

  // Leaves frame 0 current, with its palette chunk applied.
  s->GoToStart();
  st.openMs = timer::ReadMs() - began;
  char text[64];
  std::snprintf(text, sizeof text, "MorvOpen returned: %p\r\n", static_cast<void*>(s));
  Debug(debug, text);
  return s;
}

// Visits every track slot, so each decoder that was opened is closed. A caller's handle is left
// open.
void MorvClose(MorvStream* s) {
  if (s == nullptr) return;
  char text[64];
  std::snprintf(text, sizeof text, "MorvClose: %p\r\n", static_cast<void*>(s));
  Debug(s->debug, text);
  for (TrackState& t : s->tracks) audio::ZelkAudioClose(t.decoder);
  if (s->ownsFd) close(s->fd);
  delete s;
}

// A null buffer detaches the destination and succeeds. The whole frame must fit: 320 pixels at x 0
// in 16-bit need a pitch of at least 640 bytes, and y plus MorvFrameHeight must not exceed
// `height`. The pitch is always positive; bottom-up order comes from kind bit 0.
bool MorvSetDestination(MorvStream* s, uint32_t x, uint32_t y, int32_t pitch, uint32_t height, uint8_t* buffer,
                        uint32_t kind) {
  s->hasDestination = false;
  if (buffer == nullptr) return true;
  const bool wide = kind >= 0x40000000u;
  // 16-bit kinds must be exactly 5-5-5 or 5-6-5, apart from the bottom-up bit.
  if (wide && (kind & ~kKindBottomUp) != kKind555 && (kind & ~kKindBottomUp) != kKind565) return false;
  MorvDestination& d = s->destination;
  d.pixelSize = wide ? 2 : 1;
  d.revision4 = s->header.magic[3] == '4';
  d.lineMode = (s->flags & kOpenAlternateLines) ? LineMode::kAlternate
               : (s->flags & kOpenDoubledLines) ? LineMode::kDoubled
                                                : LineMode::kNormal;
  const uint32_t memoryHeight = MorvFrameHeight(s);
  const uint64_t rowBytes = uint64_t{x + s->header.width} * d.pixelSize;
  if (pitch <= 0 || rowBytes > static_cast<uint32_t>(pitch) || uint64_t{y} + memoryHeight > height) return false;
  // The payload works in 4x4 blocks, so columns and rows beyond a multiple of 4 are not covered.
  d.blocksPerRow = s->header.width / 4;
  d.blockRows = s->header.height / 4;
  const bool bottomUp = (kind & kKindBottomUp) != 0;
  const intptr_t line = bottomUp ? -intptr_t{pitch} : intptr_t{pitch};
  const uint32_t firstLine = bottomUp ? height - 1 - y : y;
  d.firstPixel = buffer + intptr_t{pitch} * firstLine + intptr_t{x} * d.pixelSize;
  // In alternate and doubled modes each decoded row spans two lines. secondLine reaches the row's
  // second line in doubled mode.
  d.lineStep = d.lineMode == LineMode::kNormal ? line : 2 * line;
  d.secondLine = line;
  s->destinationKind = kind;
  if (wide) BuildColourTable(s->palette, kind, d.colourTable);
  s->hasDestination = true;
  return true;
}

// Decodes the current frame without advancing and always returns 0. Without a destination it
// decodes nothing but still counts the frame in the statistics. Only 2-byte destinations need the
// colour table rebuilt; 8-bit ones store palette indices.
uint32_t MorvDecodeFrame(MorvStream* s) {
  if (s->failed || s->packet == nullptr) return 0;
  const uint32_t began = timer::ReadMs();
  if (s->hasDestination) {
    if (s->paletteChanged && s->destination.pixelSize == 2) {
      BuildColourTable(s->palette, s->destinationKind, s->destination.colourTable);
    }
    MorvDecodeVideo(s->payload, s->packetEnd, s->trees, s->destination);
  }
  const uint32_t ms = timer::ReadMs() - began;
  MorvStatistics& st = s->stats;
  st.decodeMs += ms;
  ++st.framesDecoded;
  // Keeps the two slowest frames; a new slowest pushes the old one down to second.
  if (ms > st.slowestMs) {
    st.secondSlowestMs = st.slowestMs;
    st.secondSlowestFrame = st.slowestFrame;
    st.slowestMs = ms;
    st.slowestFrame = s->index;
  } else if (ms > st.secondSlowestMs) {
    st.secondSlowestMs = ms;
    st.secondSlowestFrame = s->index;
  }
  return 0;
}

// Without a ring frame, play wraps from the last frame to frame 0, resetting the tracks. With one,
// 3 frames play 0, 1, 2, ring, 1, 2, ring, and so on. Frame 1 follows the ring frame with no track
// reset, and a 1-frame file goes back to frame 0.
void MorvAdvance(MorvStream* s) {
  if (s->entries == 0) return;
  s->position += s->FrameBytes(s->index);
  ++s->index;
  const uint32_t frames = s->header.frames;
  if (s->index < frames) {
    s->Load();
  } else if ((s->header.flags & kHeaderRingFrame) == 0) {
    s->GoToStart();
  } else if (s->index == frames) {
    s->Load();  // the ring frame, which leads back to frame 1
  } else {
    s->index = frames > 1 ? 1 : 0;
    s->position = s->dataStart + (frames > 1 ? s->FrameBytes(0) : 0);
    s->Load();
  }
}

// Reloads the current frame at the current position, resetting the track decoders only when that
// frame is 0.
void MorvSeekCurrent(MorvStream* s) {
  if (s->index == 0) s->ResetTracks();
  s->Load();
}

// `out` is cleared first, and an open track whose frame has no chunk yields 0 bytes. PCM chunks
// return their bytes after the length word. Transform blocks are passed on from the size word, and
// the decoder's output is appended.
uint32_t MorvTrackSound(MorvStream* s, uint32_t t, std::vector<uint8_t>* out) {
  out->clear();
  if (t >= kMaxTracks || !s->tracks[t].open || s->trackChunk[t] == nullptr) return 0;
  const TrackState& track = s->tracks[t];
  const uint8_t* chunk = s->trackChunk[t];
  const uint32_t len = s->trackChunkBytes[t];
  if (track.info.coding == MorvTrackInfo::Coding::kPcm) {
    out->assign(chunk + 4, chunk + len);
    return len - 4;
  }
  // Compressed: the decoded size, then the data. 0 and all ones mark a
  // chunk without sound.
  if (len < 8) return 0;
  const uint32_t unpacked = Load32(chunk + 4);
  if (unpacked == 0 || unpacked == 0xFFFFFFFFu) return 0;
  if (track.info.coding == MorvTrackInfo::Coding::kTransform) {
    const audio::SoundSink append = [](void* context, const uint8_t* bytes, uint32_t count) {
      auto* v = static_cast<std::vector<uint8_t>*>(context);
      v->insert(v->end(), bytes, bytes + count);
    };
    audio::DecodeSoundBlock(track.decoder, chunk + 4, len - 4, append, out);
    return static_cast<uint32_t>(out->size());
  }
  // The header names the track's largest decoded chunk; a chunk announcing
  // more is damaged and is cut there.
  const uint32_t largest = s->header.trackSizes[t] != 0 ? s->header.trackSizes[t] : kMaxSoundChunk;
  const uint32_t bytes = std::min({unpacked, largest, kMaxSoundChunk});
  out->resize(bytes);
  // The output vector itself is the ring, written from its start, so it never wraps.
  MorvDecodeSound(chunk + 8, chunk + len, bytes, out->data(), out->data() + bytes, out->data());
  return bytes;
}

const MorvHeader& MorvGetHeader(const MorvStream* s) { return s->header; }
uint32_t MorvCurrentIndex(const MorvStream* s) { return s->index; }
const uint8_t* MorvPalette(const MorvStream* s) { return s->palette; }
bool MorvPaletteChanged(const MorvStream* s) { return s->paletteChanged; }
bool MorvFailed(const MorvStream* s) { return s->failed; }
uint32_t MorvStoredFlags(const MorvStream* s) { return s->flags; }
uint32_t MorvFrameTime10us(const MorvStream* s) { return s->frameTime; }
// Alternate and doubled lines take two memory lines for each decoded row.
uint32_t MorvFrameHeight(const MorvStream* s) {
  return s->header.height * ((s->flags & (kOpenAlternateLines | kOpenDoubledLines)) ? 2 : 1);
}
const MorvStatistics& MorvGetStatistics(const MorvStream* s) { return s->stats; }
uint64_t MorvFileBytes(const MorvStream* s) { return s->fileBytes; }

// Reads every packet that has a chunk for the track (the ring frame excluded) and walks its chunks
// the way Load does. Unreadable packets count nothing. Compressed chunks count their announced
// size, capped only by kMaxSoundChunk and not by the header's track size.
uint64_t MorvTrackBytes(MorvStream* s, uint32_t t) {
  if (t >= kMaxTracks || !s->tracks[t].open) return 0;
  const bool pcm = s->tracks[t].info.coding == MorvTrackInfo::Coding::kPcm;
  uint64_t total = 0;
  uint64_t at = s->dataStart;
  for (uint32_t i = 0; i < s->header.frames; ++i) {
    const uint32_t n = s->FrameBytes(i);
    const uint8_t type = s->frameTypes[i];
    const uint8_t* p = (type & (2u << t)) ? s->Bytes(at, n) : nullptr;
    at += n;
    if (p == nullptr) continue;
    const uint8_t* end = p + n;
    if ((type & 1) != 0 && p < end) p += std::clamp<uint32_t>(p[0] * 4u, 1, static_cast<uint32_t>(end - p));
    for (uint32_t k = 0; k <= t; ++k) {
      if ((type & (2u << k)) == 0) continue;
      const auto left = static_cast<uint32_t>(end - p);
      if (left < 4) break;
      const uint32_t len = std::clamp<uint32_t>(Load32(p), 4, left);
      if (k == t) {
        if (pcm) {
          total += len - 4;
        } else if (len >= 8) {
          const uint32_t unpacked = Load32(p + 4);
          if (unpacked != 0 && unpacked != 0xFFFFFFFFu) total += std::min(unpacked, kMaxSoundChunk);
        }
      }
      p += len;
    }
  }
  // The packet reads above may have moved the window or overwritten `direct`, which the current
  // frame's pointers use.
  s->Load();  // the window may have moved: point at the current frame again
  return total;
}

// ---- MorvReader -------------------------------------------------------------

std::unique_ptr<MorvReader> MorvReader::Open(const MorvSource& source, uint32_t extraFlags, std::string* failure,
                                              bool withVideo) {
  uint32_t flags = extraFlags;
  // Asks for every track; those that cannot open are dropped by MorvOpen.
  for (uint32_t t = 0; t < kMaxTracks; ++t) flags |= kOpenTrack0 << t;
  MorvStream* s = MorvOpen(source, flags, -1, failure);
  if (s == nullptr) return nullptr;
  std::unique_ptr<MorvReader> r(new (std::nothrow) MorvReader);
  if (r == nullptr) {
    MorvClose(s);
    if (failure != nullptr) *failure = "Couldn't allocate Morv structure";
    return nullptr;
  }
  r->stream_ = s;
  // Without video no frame buffer or destination exists, and DecodeFrame only steps through
  // packets.
  if (!withVideo) return r;
  const uint32_t w = s->header.width;
  const uint32_t h = MorvFrameHeight(s);
  try {
    // One byte per pixel, with the row length equal to the width. On failure the reader's
    // destructor closes the stream.
    r->frame_.assign(size_t{w} * h, 0);
  } catch (const std::bad_alloc&) {
    if (failure != nullptr) *failure = "Couldn't allocate I/O buffer";
    return nullptr;
  }
  if (w != 0 && h != 0) MorvSetDestination(s, 0, 0, static_cast<int32_t>(w), h, r->frame_.data(), 0);
  return r;
}

MorvReader::~MorvReader() { MorvClose(stream_); }

uint32_t MorvReader::width() const { return stream_->header.width; }
uint32_t MorvReader::height() const { return MorvFrameHeight(stream_); }
uint32_t MorvReader::frameCount() const { return stream_->header.frames; }
// 100000 / frameTime reduced to lowest terms: 4000 gives 25/1, while 3333 shares no factor with
// 100000 and stays 100000/3333.
uint32_t MorvReader::rateNumerator() const { return stream_->frameTime ? 100000 / std::gcd(100000u, stream_->frameTime) : 0; }
uint32_t MorvReader::rateDenominator() const {
  return stream_->frameTime ? stream_->frameTime / std::gcd(100000u, stream_->frameTime) : 1;
}
uint32_t MorvReader::revision() const { return stream_->header.magic[3] == '4' ? 4 : 2; }
bool MorvReader::trackOpen(uint32_t t) const { return t < kMaxTracks && stream_->tracks[t].open; }
// Read from the header even for tracks that did not open.
MorvTrackInfo MorvReader::track(uint32_t t) const {
  return t < kMaxTracks ? DescribeTrack(stream_->header.trackFormats[t]) : MorvTrackInfo{};
}

// Frames build on earlier ones, so each frame up to n is decoded in order. After frame 4 was
// decoded, asking for 7 advances and decodes 5, 6, then 7; asking for 2 rewinds and decodes 0, 1,
// then 2. n stays below the frame count, so the ring frame is never reached.
bool MorvReader::DecodeFrame(uint32_t n) {
  if (n >= frameCount()) return false;
  // next_ - 1 is the frame decoded last (the stream's current frame).
  if (next_ != 0 && n == next_ - 1) return !stream_->failed;
  // The stream cannot step backwards, so going back starts over from frame 0.
  if (next_ != 0 && n < next_ - 1) Rewind();
  if (next_ != 0) MorvAdvance(stream_);
  while (stream_->index < n && !stream_->failed) {
    MorvDecodeFrame(stream_);
    MorvAdvance(stream_);
  }
  MorvDecodeFrame(stream_);
  next_ = n + 1;
  return !stream_->failed;
}

const uint8_t* MorvReader::pixels8() const { return frame_.data(); }
const uint8_t* MorvReader::palette() const { return stream_->palette; }

// Expands the 8-bit frame through the palette of the last loaded frame into B, G, R, 255 pixels.
// `destination` must hold height rows of `pitch` bytes, each at least 4 * width bytes long.
void MorvReader::CopyFrame32(uint8_t* destination, uint32_t pitch) const {
  const uint32_t w = width();
  const uint32_t h = height();
  const uint8_t* pal = stream_->palette;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* src = frame_.data() + size_t{y} * w;
    uint8_t* dst = destination + size_t{y} * pitch;
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* c = pal + 3 * src[x];
      dst[4 * x] = c[2];
      dst[4 * x + 1] = c[1];
      dst[4 * x + 2] = c[0];
      dst[4 * x + 3] = 0xFF;
    }
  }
}

uint32_t MorvReader::TrackSound(uint32_t t, std::vector<uint8_t>* out) { return MorvTrackSound(stream_, t, out); }

// Pixels and palette are zeroed because later frames and palette chunks build on them. Resetting
// lastPrepared makes frame 0's palette count as changed, and clearing failed lets decoding go on.
void MorvReader::Rewind() {
  std::fill(frame_.begin(), frame_.end(), 0);
  std::memset(stream_->palette, 0, sizeof stream_->palette);
  stream_->lastPrepared = ~0u;
  stream_->failed = false;
  stream_->GoToStart();
  next_ = 0;
}

}  // namespace zelk::morvel
