/* zelkmake: the Zelk encoder library.
 *
 * A caller hands the library 32-bit frames one by one (ZelkMakePutVideo) and
 * the library pulls each sound track's PCM through a callback. Frames wait in
 * a look-ahead queue, get a byte budget from their targets and complexities,
 * and are written into a temporary file (the output name followed by ".tmp")
 * that ZelkMakeClose renames over the output name. While the file is being
 * written it is a valid, playable Zelk file up to the last header patch. */
#ifndef ZELK_ZELKMAKE_H
#define ZELK_ZELKMAKE_H

#include "zelk/platform_features.h"
#include "zelk/zelk_api.h"

/* The encoding job. Callers (including callbacks) may read these leading
 * fields; the library's private state follows them and the record must
 * never be copied or written by the caller. */
typedef struct EncoderJob {
  uint32_t failed;        /* 1 after a write error or a failed frame compression */
  uint32_t plannedFrames; /* frame count given to ZelkMake (the index capacity) */
  uint32_t framesWritten; /* frames whose packets are in the file */
  uint32_t fileBytes;     /* file size after the last written frame (low 32 bits) */
  int32_t progressFrame;  /* frame of the last progress callback; -1 during plane stages */
  char outputName[256];   /* final file name */
  char tempName[256];     /* outputName followed by ".tmp" */
  uint32_t width, height; /* frame size in pixels */
  uint32_t rateNum, rateDen; /* frame rate in lowest terms */
  uint32_t flags;         /* 0x20000 grayscale, 0x100000 alpha plane */
} EncoderJob;

/* Status callback. Code 1 is progress (text names the stage); a non-zero
 * return cancels the job after the frame under way. Code 2 is an error or
 * warning message for the user; the return value is ignored. `job` may be
 * NULL for code 2 when no job exists yet. */
typedef int (*EncoderCallback)(uint32_t code, EncoderJob* job, const char* text);

/* Fills `buffer` with up to `bytes` bytes of the track's interleaved PCM
 * sound and returns the number delivered; fewer than asked means the sound
 * has ended. */
typedef uint32_t (*SoundReadCallback)(EncoderJob* job, void* userData, void* buffer, uint32_t bytes);

/* One sound track to write. */
typedef struct SoundTrackDesc {
  uint32_t trackId;       /* the identifier stored in the file (players select by it) */
  uint32_t sampleRate;    /* samples per second */
  uint32_t bitsPerSample; /* 8 or 16 */
  uint32_t channels;      /* 1 or 2 */
  uint32_t compression;   /* below 100: DCT variant, quality = value;
                             100 and above: DFT variant, quality = value mod 100 */
  void* userData;         /* passed back to readSound */
  SoundReadCallback readSound;
} SoundTrackDesc;

/* Starts a job writing `outputName`. Frames are `width` x `height` pixels of
 * 32 bits (bytes B, G, R, A in memory), rows `pitch` bytes apart (negative
 * for bottom-up images). `plannedFrames` frames at most are accepted; it
 * sizes the frame index. `keyInterval` (0 = never) forces a key frame at
 * least that often. `mode`: mode % 100 is the display option stored in the
 * header (0..6), (mode / 100) % 10 != 0 makes a grayscale file, mode / 1000
 * != 0 adds an alpha plane taken from the pixels' A bytes. `lookahead` (2..64,
 * clamped) is the number of frames gathered before compression. `tracks`
 * holds `trackCount` descriptors (up to 256). `callback` may be NULL.
 * Returns the job, or NULL after reporting the reason through the callback
 * (code 2). */
ZELK_API EncoderJob* ZelkMake(const char* outputName, int32_t pitch, uint32_t width, uint32_t height,
                              uint32_t plannedFrames, uint32_t keyInterval, uint32_t mode, uint32_t rateNum,
                              uint32_t rateDen, uint32_t trackCount, const SoundTrackDesc* tracks,
                              uint32_t lookahead, EncoderCallback callback);

/* Queues one frame. `target` is the byte size wanted for this frame's
 * packet (sound included), `maximum` the largest video budget it may get.
 * A non-zero `forceKey` makes it a key frame; the first frame must be passed
 * with forceKey set. Ignored for a NULL job, once plannedFrames frames have
 * been taken, or after cancelling. The pixels are copied before returning. */
ZELK_API void ZelkMakePutVideo(EncoderJob* job, uint32_t target, uint32_t maximum, uint32_t forceKey,
                               const void* pixels);

/* Brings the file's header and index up to date with the frames written so
 * far and flushes it to disk, so that another process can play it. May be
 * called from another thread while frames are being put. Returns 1 on
 * success, 0 when the update could not get in within 250 ms. */
ZELK_API uint32_t ZelkMakeFlush(EncoderJob* job);

/* Finishes the job: with `discard` == 0 (and a job that has not failed) the
 * queued frames are compressed, the header is finalised and the temporary
 * file replaces outputName; otherwise the temporary file is deleted. Frees
 * the job. Returns the size of the file written (0 for a NULL job). */
ZELK_API uint64_t ZelkMakeClose(EncoderJob* job, uint32_t discard);

/* Sets the number of threads (the caller's included) that analysis stages
 * use, shared by all jobs of the process. Values 1..32 set it; other values
 * only query. Returns the count in force before the call. */
ZELK_API uint32_t ZelkMakeSetMaxCPUs(uint32_t count);

/* Decision sets for ZelkMakeSetTuning. Both write the same format; they
 * differ only in how the encoder shares out the bytes. ZELK_TUNING_DOCUMENTED
 * is the default of every new job and gives the files this library has
 * always written; ZELK_TUNING_IMPROVED gives key frames, which every later
 * frame builds on, a larger share of the look-ahead's bytes. */
#define ZELK_TUNING_DOCUMENTED 0u
#define ZELK_TUNING_IMPROVED 1u

/* Chooses the decision set of `job` for the frames compressed from now on.
 * Returns the set in force before the call, or 0xFFFFFFFF (and changes
 * nothing) for a NULL job or an unknown set. */
ZELK_API uint32_t ZelkMakeSetTuning(EncoderJob* job, uint32_t tuning);

/* Rewrites the Zelk file `inputName` (its data starting `inputOffset`
 * bytes into the file) as `outputName` with new sound, copying the video
 * and every untouched sound track byte for byte. Each descriptor of
 * `tracks` whose trackId matches an input track replaces that track's
 * sound (with a readSound) or removes the track (readSound NULL); the
 * others, when they have a readSound, are added after the input's tracks.
 * rateNum / rateDen, when both are non-zero, become the file's frame rate.
 * `delay` puts silence before every new sound: n > 0 gives n - 1 frames,
 * n < 0 gives -n milliseconds, 0 none. The output may name the input file
 * (it is replaced when the mix succeeds). Callbacks receive, as their job,
 * a ZelkMixRecord (cast the pointer) naming the frame being rewritten;
 * code 1 with "" once per frame, where a non-zero answer cancels; code 2
 * with error messages. Returns the size of the file written, or 0 when
 * nothing was written: trackCount 0, an error, or a cancelled mix (whose
 * temporary file is deleted). */
typedef struct ZelkMixRecord {
  uint32_t frame; /* frames already rewritten */
} ZelkMixRecord;
ZELK_API uint32_t ZelkMix(const char* inputName, const char* outputName, uint32_t inputOffset, uint32_t rateNum,
                          uint32_t rateDen, int32_t delay, uint32_t trackCount, const SoundTrackDesc* tracks,
                          EncoderCallback callback);

#endif
