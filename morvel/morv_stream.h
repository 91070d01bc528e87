#pragma once
// The Morvel container reader: an open Morvel file (".mrv"), stepped frame
// by frame with its palettes, its ring frame and up to seven sound tracks.
//
// Two levels of interface:
// - the stream calls (MorvOpen, MorvDecodeFrame, MorvAdvance,
//   MorvSeekCurrent, MorvTrackSound, MorvSetDestination, MorvClose) that
//   follow the play order, ring frame included;
// - MorvReader below, the small interface a frame or sound input adapter
//   calls: frame count and rate, frame n as 8-bit pixels with a palette or
//   as 32-bit pixels, a track's sound for the current frame, rewind.
// Everything here is used from one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "morvel/morv_decode.h"

namespace zelk::morvel {

// Open flags.
inline constexpr uint32_t kOpenImage = 0x10;            // the source is the whole file in memory
inline constexpr uint32_t kOpenRateOverride = 0x80;     // use the library's frame time
inline constexpr uint32_t kOpenFillBuffer = 0x100;      // fill the read buffer before returning
inline constexpr uint32_t kOpenLoadAll = 0x200;         // load the whole file
inline constexpr uint32_t kOpenReadSpeed = 0x800;       // simulate the library's read speed
inline constexpr uint32_t kOpenHandle = 0x1000;         // the source is an open descriptor
inline constexpr uint32_t kOpenTrack0 = 0x2000;         // << n opens sound track n
inline constexpr uint32_t kOpenAlternateLines = 0x100000;
inline constexpr uint32_t kOpenDoubledLines = 0x200000;
inline constexpr uint32_t kOpenLineModeMask = 0x300000;  // both bits: neither mode
inline constexpr uint32_t kMaxTracks = 7;

// Header flag bits.
inline constexpr uint32_t kHeaderRingFrame = 1;
inline constexpr uint32_t kHeaderAlternateLines = 2;
inline constexpr uint32_t kHeaderDoubledLines = 4;

// Track format word bits.
inline constexpr uint32_t kTrackCompressed = 0x80000000u;
inline constexpr uint32_t kTrackPresent = 0x40000000u;
inline constexpr uint32_t kTrack16Bit = 0x20000000u;
inline constexpr uint32_t kTrackStereo = 0x10000000u;
inline constexpr uint32_t kTrackTransformSecond = 0x04000000u;  // bit 26: the transform codec's second variant
inline constexpr uint32_t kTrackTransformFirst = 0x08000000u;   // bit 27: its first variant
inline constexpr uint32_t kTrackRateMask = 0x00FFFFFFu;

inline constexpr uint32_t kHeaderBytes = 104;

// Where a file comes from: a name, an open descriptor (read from its
// current position, not closed by MorvClose) or a memory image (the
// caller's; it must outlive the stream).
struct MorvSource {
  const char* name = nullptr;
  int handle = -1;
  const uint8_t* image = nullptr;
  uint64_t imageBytes = 0;
};

// Library-wide settings for open flags 0x80 and 0x800.
struct MorvSettings {
  int32_t frameTime10us = 0;  // replacing frame time, 10-microsecond units
  uint32_t readSpeed = 0;     // simulated read speed, bytes per second (0: none)
};
void MorvSetSettings(const MorvSettings& settings);

struct MorvHeader {
  char magic[4];
  uint32_t width, height, frames;
  int32_t frameRate;
  uint32_t flags;
  uint32_t trackSizes[kMaxTracks];
  uint32_t treeBlockSize;
  uint32_t treeSizes[4];
  uint32_t trackFormats[kMaxTracks];
  uint32_t reserved;
};

// Parses and checks the 104-byte header (magic "MRV2" or "MRV4").
bool ParseHeader(const uint8_t* bytes, MorvHeader* header);

// The read buffer size of the open rules: `requested` or, when -1, the
// peak one-second size (12288 without a frame rate) capped at a quarter of
// the total, at least 12288; rounded up to 4096, at least 8192. Returns 0
// when the whole file should be loaded (the size reaches 80 % of it).
uint32_t PlanReadBuffer(int32_t requested, uint64_t peakSecondBytes, bool hasRate, uint64_t totalBytes);

// Applies a palette chunk's data to `palette` (768 bytes). Keeps and copies
// read the palette as it was before the chunk; a chunk that ends early
// leaves the remaining entries unchanged.
void ApplyPaletteChunk(const uint8_t* data, const uint8_t* end, uint8_t palette[768]);

struct MorvStatistics {
  uint32_t framesDecoded = 0;
  uint32_t openMs = 0, readMs = 0, idleReadMs = 0, decodeMs = 0;
  uint32_t slowestMs = 0, slowestFrame = 0, secondSlowestMs = 0, secondSlowestFrame = 0;
  uint64_t peakSecondBytes = 0;
  uint32_t peakFrame = 0;
  uint32_t largestFrame = 0;
  uint32_t averageFrame = 0;
  uint64_t memoryInUse = 0, memoryPeak = 0;
};

struct MorvStream;

// Opens a file; nullptr on failure with the reason (one of the reader's
// message texts, without its line end) in *failure when given.
MorvStream* MorvOpen(const MorvSource& source, uint32_t flags, int32_t bufferSize, std::string* failure = nullptr);
void MorvClose(MorvStream* stream);

// Gives the frame buffer video is decoded into: the frame's top-left pixel
// at (x, y) of a buffer of `height` lines of `pitch` bytes. Kind 0 is 8-bit
// pixels, kKind555 / kKind565 16-bit ones, bit 0 bottom-up. False (and no
// destination) when the frame does not fit or the kind is unknown; a null
// buffer removes the destination.
bool MorvSetDestination(MorvStream* stream, uint32_t x, uint32_t y, int32_t pitch, uint32_t height, uint8_t* buffer,
                        uint32_t kind);
// Decodes the current frame into the destination. Returns 0 (the caller
// never needs to skip ahead here).
uint32_t MorvDecodeFrame(MorvStream* stream);
// Moves to the next frame in play order (ring frame, then frame 1).
void MorvAdvance(MorvStream* stream);
// Re-reads the current frame; at index 0 it also resets the tracks.
void MorvSeekCurrent(MorvStream* stream);
// Copies the current frame's sound of track n, decoded to PCM, into *out.
// Returns the byte count (0 when the frame has none for the track).
uint32_t MorvTrackSound(MorvStream* stream, uint32_t track, std::vector<uint8_t>* out);

// What callers may read.
const MorvHeader& MorvGetHeader(const MorvStream* stream);
uint32_t MorvCurrentIndex(const MorvStream* stream);
const uint8_t* MorvPalette(const MorvStream* stream);  // 768 bytes
bool MorvPaletteChanged(const MorvStream* stream);
bool MorvFailed(const MorvStream* stream);             // a read came up short
uint32_t MorvStoredFlags(const MorvStream* stream);
uint32_t MorvFrameTime10us(const MorvStream* stream);  // 0: no rate
uint32_t MorvFrameHeight(const MorvStream* stream);    // in memory (doubled in a line mode)
const MorvStatistics& MorvGetStatistics(const MorvStream* stream);
// The PCM bytes all frames' chunks of track n decode to, from the chunks'
// sizes (no sound is decoded; the current frame stays as it is).
uint64_t MorvTrackBytes(MorvStream* stream, uint32_t track);
uint64_t MorvFileBytes(const MorvStream* stream);

// ---- The adapter interface ------------------------------------------------

struct MorvTrackInfo {
  bool present = false;  // the file may carry the track
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
  enum class Coding : uint8_t { kPcm, kDelta, kTransform } coding = Coding::kPcm;
};
MorvTrackInfo DescribeTrack(uint32_t formatWord);

// Frame and sound access for conversion: frames are taken in order from 0
// to frameCount() - 1; asking for an earlier frame rewinds.
class MorvReader {
 public:
  // Opens with every track that can be opened. nullptr on failure, with the
  // reason in *failure. Without video, frames are only stepped through (for
  // their sound).
  static std::unique_ptr<MorvReader> Open(const MorvSource& source, uint32_t extraFlags, std::string* failure,
                                          bool withVideo = true);
  ~MorvReader();
  MorvReader(const MorvReader&) = delete;
  MorvReader& operator=(const MorvReader&) = delete;

  uint32_t width() const;
  uint32_t height() const;  // in memory: doubled in a line mode
  uint32_t frameCount() const;
  // Frames per second as a fraction; 0/1 when the file has no rate.
  uint32_t rateNumerator() const;
  uint32_t rateDenominator() const;
  uint32_t revision() const;  // 2 or 4
  bool trackOpen(uint32_t track) const;
  MorvTrackInfo track(uint32_t track) const;

  // Decodes frame n (rewinding when n is before the current frame). False
  // past the end or on a failed read. The 8-bit picture (pitch = width)
  // and palette stay valid until the next call.
  bool DecodeFrame(uint32_t n);
  const uint8_t* pixels8() const;
  const uint8_t* palette() const;  // 768 bytes, 8 bits per component
  // The decoded frame as 32-bit pixels, bytes B, G, R, 0xFF, `pitch` bytes
  // per line.
  void CopyFrame32(uint8_t* destination, uint32_t pitch) const;
  // The sound of the frame last decoded for an open track.
  uint32_t TrackSound(uint32_t track, std::vector<uint8_t>* out);
  // Back to frame 0 with a blank picture and palette, as at open.
  void Rewind();

  MorvStream* stream() { return stream_; }

 private:
  MorvReader() = default;
  MorvStream* stream_ = nullptr;
  std::vector<uint8_t> frame_;
  uint32_t next_ = 0;  // the frame DecodeFrame reads next
};

}  // namespace zelk::morvel
