/* The Zelk playback library: opening and decoding Zelk streams.
 * Linked into zelkplay and (without display and sound outputs) into qelutil. */
#ifndef ZELK_PLAYBACK_H
#define ZELK_PLAYBACK_H

#include "zelk/zelk_api.h"

/* ---- Library allocator ------------------------------------------------ */

/* Returns a 32-byte aligned block of at least `bytes` bytes, or NULL (sizes
 * 0 and 0xFFFFFFFF are refused). The caller owns the block and frees it
 * with ZelkFree. */
ZELK_API void* ZelkAllocate(uint32_t bytes);
/* Frees a block from ZelkAllocate; NULL is ignored. */
ZELK_API void ZelkFree(void* block);
/* Makes later allocations come from the application's pair (the allocate
 * function gets the full size including the library's header bytes). Blocks
 * remember the free function they were made with. NULL restores the
 * library's private heap. */
ZELK_API void ZelkInstallAllocator(void* (*allocate)(uint32_t bytes), void (*release)(void* block));

/* ---- Streams ------------------------------------------------------------ */

/* One open Zelk stream. Opaque: the library owns the record and every block
 * it allocates for it, and frees all of it in ZelkStreamClose. */
typedef struct ZelkStream ZelkStream;

/* Open flags. The same word, resolved, is kept as the stream's flags. */
#define ZelkOpenNoFrameBuffers 0x00000400u /* do not allocate decoded planes */
#define ZelkOpenFrameRate 0x00001000u      /* use the ZelkOverrideRate pair */
#define ZelkOpenPreload 0x00002000u        /* read all frame data at open */
#define ZelkOpenTrackList 0x00004000u      /* use the ZelkSelectTracks list */
#define ZelkOpenOldRevision 0x00008000u    /* set by open: revisions f, g, h */
#define ZelkOpenOldestRevision 0x00010000u /* set by open: revisions f, g */
#define ZelkOpenGrayscale 0x00020000u      /* decode luminance only */
#define ZelkOpenNeverSkip 0x00080000u      /* never skip late frames */
#define ZelkOpenAlpha 0x00100000u          /* decode and show the alpha plane */
#define ZelkOpenNoFill 0x00200000u         /* do not fill the read buffer at open */
#define ZelkOpenReadSpeed 0x00400000u      /* use the ZelkSimulateReadSpeed value */
#define ZelkOpenFileHandle 0x00800000u     /* source is an open file descriptor */
#define ZelkOpenBufferSize 0x01000000u     /* use the ZelkReadBufferBytes value */
#define ZelkOpenCustomIO 0x02000000u       /* use the ZelkInstallIO opener */
#define ZelkOpenFromMemory 0x04000000u     /* source is a complete file image */
#define ZelkOpenNoThread 0x08000000u       /* no background read thread */
/* Display option in bits 28-30: 0 none (or the file's default), 1 height
 * doubled, 2 height interlaced, 3 width doubled, 4 width and height doubled,
 * 5 width and height interlaced, 6 height interlaced at normal size, 7 force
 * none (ignores the file's default). */
#define ZelkOpenDisplayShift 28
#define ZelkOpenDisplayMask 0x70000000u

/* Opens a stream. `source` is a NUL-terminated file name; with
 * ZelkOpenFileHandle it is an open, readable, seekable POSIX descriptor cast
 * with (const void*)(intptr_t)fd, positioned at the start of the Zelk data
 * (all file offsets count from that position; the descriptor is never
 * closed by the library); with ZelkOpenFromMemory it is a complete file
 * image that must stay valid until the stream is closed. The image form
 * trusts the image's own header for its size, so use it only for images the
 * application made itself. Returns the stream, or NULL with the reason in
 * ZelkLastError. Consumes the parameters set by the setters below. */
ZELK_API ZelkStream* ZelkStreamOpen(const void* source, uint32_t flags);
/* Stops sound and background reading for the stream and frees everything it
 * holds. NULL is ignored. */
ZELK_API void ZelkStreamClose(ZelkStream* stream);
/* The reason the last failed open on this thread failed (at most 254
 * characters), or "" when the last open succeeded. The text belongs to the
 * library and stays valid until the next open on this thread. */
ZELK_API const char* ZelkLastError(void);

/* Loads frame `frame`'s packet (0 is taken as 1) into the stream's packet
 * buffer and makes it the current frame. Returns 1 when the packet is
 * there, 0 when the frame number is beyond the file or the read failed (the
 * stream's read error is then set and stays set). */
ZELK_API int ZelkLoadFrame(ZelkStream* stream, uint32_t frame);

/* ---- Open parameters ---------------------------------------------------- */
/* Process-wide values taken by the next ZelkStreamOpen (whatever its flags)
 * and then forgotten, so each applies to one open only. */

/* Frame-rate override used with ZelkOpenFrameRate; rateNum 0 plays as fast
 * as possible. rateDen 0 is refused (the call is ignored). */
ZELK_API void ZelkOverrideRate(uint32_t rateNum, uint32_t rateDen);
/* Track identifiers to play, in order, used with ZelkOpenTrackList. The
 * list is copied (at most 256 entries). Without the flag an open plays the
 * track with identifier 0. */
ZELK_API void ZelkSelectTracks(uint32_t count, const uint32_t* identifiers);
/* Read buffer size in bytes, used with ZelkOpenBufferSize. */
ZELK_API void ZelkReadBufferBytes(uint32_t bytes);
/* Simulated read speed in bytes per second, used with ZelkOpenReadSpeed. */
ZELK_API void ZelkSimulateReadSpeed(uint32_t bytesPerSecond);

/* ---- Replacement I/O back-ends ------------------------------------------ */

/* The I/O back-end of a stream. The library owns the record; a replacement
 * back-end keeps its own state behind ZelkIOUserData. */
typedef struct ZelkIO ZelkIO;

/* The seven operations of a back-end, in slot order. Offsets are bytes
 * from the start of the Zelk data; -1 means the current position.
 * - ReadHeader: reads `bytes` at `offset` straight from the source; returns
 *   the bytes read.
 * - ReadFrame: reads frame `frame`'s bytes at `offset`; returns the bytes
 *   delivered. A short count marks the stream as failed.
 * - AdjustBufferSize: the read buffer size to allocate for a request.
 * - SetBuffer: hands over the read buffer (owned by the stream; NULL when the
 *   stream preloads), the total size of the data and the simulated speed.
 * - ServiceRead: one background read; bytes read, 0 when nothing was
 *   needed, -1 when busy. Called from the read service thread.
 * - Close: releases the source (called once).
 * - Suspend: bit 0 pauses background reading, bit 1 resumes it; returns 1
 *   while suspended. */
typedef struct ZelkIOOps {
  uint32_t (*ReadHeader)(ZelkIO* io, int64_t offset, void* destination, uint32_t bytes);
  uint32_t (*ReadFrame)(ZelkIO* io, uint32_t frame, int64_t offset, void* destination, uint32_t bytes);
  uint32_t (*AdjustBufferSize)(ZelkIO* io, uint32_t requested);
  void (*SetBuffer)(ZelkIO* io, void* buffer, uint32_t bytes, uint64_t totalSize, uint32_t readSpeed);
  int32_t (*ServiceRead)(ZelkIO* io);
  void (*Close)(ZelkIO* io);
  uint32_t (*Suspend)(ZelkIO* io, uint32_t flags);
} ZelkIOOps;

/* Opens a replacement back-end for `source` (the pointer given to
 * ZelkStreamOpen) by calling ZelkIOSetBackEnd; returns nonzero on success.
 * On failure it may leave a message with ZelkIOSetError. */
typedef int (*ZelkIOOpener)(ZelkIO* io, const void* source, uint32_t flags);

/* Installs an opener for the next open with ZelkOpenCustomIO. The next open
 * forgets it whether or not it carries the flag. */
ZELK_API void ZelkInstallIO(ZelkIOOpener opener);
/* For openers: the operations table (kept by pointer, must outlive the
 * stream) and the back-end's own state. */
ZELK_API void ZelkIOSetBackEnd(ZelkIO* io, const ZelkIOOps* ops, void* user);
/* The state given to ZelkIOSetBackEnd. */
ZELK_API void* ZelkIOUserData(ZelkIO* io);
/* Marks the back-end as failed: reads stop and the stream ends. `text`
 * (may be NULL) becomes the open's error message when set while opening. */
ZELK_API void ZelkIOSetError(ZelkIO* io, const char* text);

/* ---- Pacing: the frame clock, lateness, advancing and seeking ----------- */
/* All pacing calls run on the player's thread. Times are milliseconds of
 * QelTimerRead. The player's loop per frame: ZelkShouldWait until it
 * answers 0; finish the decode started last time (ZelkFinishFrame);
 * ZelkAdvanceFrame; ZelkStartFrame + ZelkDecodePacket; ZelkCopyFrame. */

/* 1 while it is too early to show the next frame (feeds sound and tops up
 * the read buffer meanwhile); 0 when the frame is due, when nothing has
 * been shown yet or the stream failed. */
ZELK_API int ZelkShouldWait(ZelkStream* stream);
/* 1 when the current frame is so late that its blit should be skipped.
 * With countOnly nonzero only the late run is counted (nothing is marked
 * skipped). After three skipped blits in a row one is shown. */
ZELK_API int ZelkLateTest(ZelkStream* stream, int countOnly);
/* Loads the next frame's packet (frame 1 after the last), restarting the
 * sound first when it fell out of step. */
ZELK_API void ZelkAdvanceFrame(ZelkStream* stream);
/* Prepares decoding of the loaded packet: returns the stream, or NULL when
 * the packet was decoded already or the stream failed (the player takes
 * that as the end of the file). */
ZELK_API ZelkStream* ZelkStartFrame(ZelkStream* stream);
/* Part mask of ZelkDecodePacket. */
#define ZelkDecodeLuma 1u  /* the luma plane */
#define ZelkDecodeOther 2u /* sound, alpha and chroma */
/* Decodes the parts `partMask` of the packet prepared by ZelkStartFrame
 * into the spare plane set. Two calls with masks 1 and 2 may run at once on
 * two threads; mask 3 decodes everything. Returns the changed share of the
 * frame in percent. */
ZELK_API uint32_t ZelkDecodePacket(ZelkStream* stream, uint32_t partMask);
/* Completes the frame decoded since ZelkStartFrame (all parts done, at
 * time `now`): the plane set and block map the decoder wrote become the
 * ones copied, the statistics rings take the frame's times, framesShown
 * counts it. */
ZELK_API void ZelkFinishFrame(ZelkStream* stream, uint32_t now);
/* Pauses (nonzero) or resumes the clock and the sound; returns the paused
 * state. */
ZELK_API int ZelkSetPaused(ZelkStream* stream, int paused);
/* Switches the sound outputs on or off; returns 1 when any output is on. */
ZELK_API int ZelkSoundOnOff(ZelkStream* stream, int on);
/* Search flags of ZelkFindKeyFrame: the low 7 bits pick the direction. */
#define ZelkFindBackward 0u   /* nearest key frame before (frame 1 at worst) */
#define ZelkFindForward 1u    /* first key frame after (0 when none) */
#define ZelkFindNearest 2u    /* nearest either way, backward first (0 when none) */
#define ZelkFindExclude 0x80u /* the frame itself does not count */
/* Returns a key frame near `frame` (1-based), or 0. */
ZELK_API uint32_t ZelkFindKeyFrame(ZelkStream* stream, uint32_t frame, uint32_t searchFlags);
/* Seek flags of ZelkSeekFrame. */
#define ZelkSeekExact 1u     /* decode from this very frame, no key-frame search */
#define ZelkSeekNoPreroll 2u /* no second of sound before the frame */
/* Decodes up to frame `frame` (clamped to 1..frameCount) so that its
 * picture is in the current planes; returns the frame now loaded. */
ZELK_API uint32_t ZelkSeekFrame(ZelkStream* stream, uint32_t frame, uint32_t seekFlags);

/* Figures of the last second of playback (ZelkRecentStats). */
typedef struct ZelkRecent {
  uint32_t frame;           /* frame shown */
  uint32_t rateNum, rateDen;
  uint32_t window;          /* frames the figures below cover */
  uint32_t elapsed;         /* ms over those frames (at least 1) */
  uint32_t videoTime, audioTime, blitTime, readTime, idleReadTime, backgroundReadTime;
  uint32_t bufferTarget, bufferFill; /* read-ahead bytes */
  uint32_t dataRate;        /* bytes per second over the window */
} ZelkRecent;
ZELK_API void ZelkRecentStats(ZelkStream* stream, ZelkRecent* recent);

/* The playback summary (ZelkCollectSummary zeroes it first). */
typedef struct ZelkSummary {
  uint32_t width, height, frameCount, framesShown;
  uint32_t rateNum, rateDen, fileRateNum, fileRateDen;
  uint32_t skippedFrames, skippedBlits, soundSkips;
  uint32_t playTime, openTime;
  uint32_t videoTime, audioTime, blitTime, frameReadTime, idleReadTime, backgroundReadTime;
  uint32_t deviceSpeed;     /* bytes per second */
  uint32_t averageRate, averageFrameSize;
  uint32_t peakRate, peakFrame;
  uint32_t slowestTime, slowestFrame, secondSlowestTime, secondSlowestFrame;
  uint64_t memoryUsed;
  uint32_t inputMemory, highestInputMemory;
} ZelkSummary;
ZELK_API void ZelkCollectSummary(ZelkStream* stream, ZelkSummary* summary);

/* ---- Frame copy --------------------------------------------------------- */
/* Copy flags: the destination format code in bits 0-3, then: */
#define ZelkCopyShowAlpha 0x00000800u  /* show the alpha plane as the picture */
#define ZelkCopySwapChroma 0x00010000u /* set by the stream for the oldest revisions */
#define ZelkCopyGrayscale 0x00020000u  /* ignore chroma */
#define ZelkCopyAlphaPlane 0x00100000u /* write the alpha plane into formats with alpha */
#define ZelkCopyNoRead 0x00200000u     /* no read top-up during the copy */
#define ZelkCopyDisplayShift 28        /* display option, taken from the stream */
#define ZelkCopyFullFrame 0x80000000u  /* copy every block, not only changed ones */
/* Destination formats (copy flag bits 0-3). */
enum ZelkPixelFormat {
  ZelkPixelIndex332 = 0, ZelkPixelBGR24 = 1, ZelkPixelRGB24 = 2, ZelkPixelBGRX = 3, ZelkPixelRGBX = 4,
  ZelkPixelBGRA = 5, ZelkPixelRGBA = 6, ZelkPixelARGB4444 = 7, ZelkPixelARGB1555 = 8, ZelkPixelXRGB1555 = 9,
  ZelkPixelRGB565 = 10, ZelkPixelRGB655 = 11, ZelkPixelRGB664 = 12, ZelkPixelYUY2 = 13, ZelkPixelUYVY = 14,
  ZelkPixelYV12 = 15
};
/* Writes the current frame into the caller's buffer `destination`: `rows`
 * rows of |pitch| bytes (YV12: followed by its Cr and then its Cb plane,
 * each rows / 2 rows of |pitch| / 2 bytes). `width` x `height` is the
 * rectangle from the top-left corner in display pixels; it is scaled to the
 * planes and clipped to the picture, the pitch and the rows. A negative
 * pitch writes bottom-up: the top row goes to the buffer's last row,
 * destination + |pitch| x (rows - 1). The stream's display option,
 * grayscale and chroma order replace the caller's bits of those. While
 * fewer than 75 % of the frame changed only the changed 16x16 blocks are
 * converted (the rest keeps what the buffer shows), unless
 * ZelkCopyFullFrame. Returns 1 when the frame was late and the copy was
 * skipped (or late but copied under never-skip), else 0. */
ZELK_API int ZelkCopyFrame(ZelkStream* stream, void* destination, int32_t pitch, uint32_t rows, uint32_t width,
                           uint32_t height, uint32_t flags);
/* Makes the next ZelkCopyFrame copy the whole frame (after the buffer was
 * repainted, for example). */
ZELK_API void ZelkRedrawAll(ZelkStream* stream);

/* ---- Sound control ------------------------------------------------------ */
/* Volume 0-65536 and pan 0-65536 (32768 centre) of the stream's opened
 * track `track` (0-based in play order); forwarded to its output. */
ZELK_API void ZelkTrackVolume(ZelkStream* stream, uint32_t track, uint32_t volume);
ZELK_API void ZelkTrackPan(ZelkStream* stream, uint32_t track, uint32_t pan);

/* ---- Sound outputs ------------------------------------------------------- */

/* One opened sound track of a stream; owned by the stream. */
typedef struct ZelkSoundTrack ZelkSoundTrack;
/* Opens a track's output: (track, play rate in Hz, bits 8 or 16, channels
 * 1 or 2, stream flags, stream) -> nonzero on success. */
typedef int (*ZelkTrackOpenFunc)(ZelkSoundTrack* track, uint32_t playRate, uint32_t bits, uint32_t channels,
                                 uint32_t flags, ZelkStream* stream);
/* Returns the track-open function of an output, or NULL when the output is
 * not available. */
typedef ZelkTrackOpenFunc (*ZelkSoundInstaller)(void);
/* Installs the sound output used by every later open (NULL: no sound).
 * Returns 1, or 0 (and keeps the current one) while a track of the current
 * output is open. */
ZELK_API int ZelkInstallSound(ZelkSoundInstaller installer);

/* ---- Track sound reader ------------------------------------------------- */

/* Takes one track's sound out of a stream's loaded packets, decoded with a
 * decoder of the reader's own (for converting a file's sound rather than
 * playing it). The caller may read these fields; the library's private state
 * follows them. */
typedef struct ZelkTrackReader {
  uint32_t sampleRate;  /* Hz, from the track's format word */
  uint32_t bits;        /* 16, or 8 for an 8-bit track */
  uint32_t channels;    /* 1 or 2, interleaved */
  uint32_t packetLimit; /* most bytes one ZelkTrackReaderRead writes */
  uint32_t trackNumber; /* position in the file's track tables */
} ZelkTrackReader;

/* Opens a reader for track `trackNumber` (0-based position in the file's
 * tables, not its identifier). NULL when the number is out of range, the
 * track carries no sound or memory runs out. Close it before the stream. */
ZELK_API ZelkTrackReader* ZelkTrackReaderOpen(ZelkStream* stream, uint32_t trackNumber);
/* Decodes the track's sound block in the stream's loaded packet into
 * `destination` (room for packetLimit bytes): 16-bit samples as they are,
 * 8-bit tracks as one unsigned byte per sample. Returns the bytes written;
 * 0 for a missing, empty or damaged block. Call it for every packet in
 * order: each frame's sound blends into the previous one's. */
ZELK_API uint32_t ZelkTrackReaderRead(ZelkTrackReader* reader, void* destination);
/* Frees the reader and its decoder; NULL is ignored. */
ZELK_API void ZelkTrackReaderClose(ZelkTrackReader* reader);

#endif
