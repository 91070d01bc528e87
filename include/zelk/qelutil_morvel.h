/* qelutil: the Huffman encoder and the Morvel sound packets. Included by
 * zelk/qelutil.h. */
#ifndef ZELK_QELUTIL_MORVEL_H
#define ZELK_QELUTIL_MORVEL_H

#include <stdint.h>

#include "zelk/zelk_api.h"

typedef struct QelFile QelFile;

/* ---- Huffman encoder (HuffEncoder) --------------------------------------
 *
 * Codes 8-bit or 16-bit values with a tree built from their statistics and
 * writes the tree in the Morvel tree format through a QelFile's bit writer.
 * A 16-bit encoder codes each tree leaf's value through two 8-bit
 * sub-encoders (low and high byte) and keeps the three most recent values,
 * any of which it may send as a reserved escape symbol when that is
 * shorter. Calling order: HuffOpen, HuffSetOutput, HuffInitStats,
 * HuffAddStat for every value, HuffStartEncode, HuffEncode for the same
 * values in the same order, HuffClose. One tree is built at a time in the
 * process. */

typedef struct HuffEncoder HuffEncoder;

/* eight_bit != 0: an 8-bit encoder; 0: a 16-bit encoder. NULL when memory
 * runs out. Free with HuffClose. */
ZELK_API HuffEncoder* HuffOpen(uint32_t eight_bit);
/* Sets where the tree and the codes go (also for the sub-encoders). The
 * file stays the caller's. */
ZELK_API void HuffSetOutput(HuffEncoder* encoder, QelFile* output);
/* Forgets all statistics and the recent values. Returns 0. */
ZELK_API uint32_t HuffInitStats(HuffEncoder* encoder);
/* Forgets the recent values only (between independent runs of values that
 * the decoder also starts afresh). Returns 0. */
ZELK_API uint32_t HuffInitLasts(HuffEncoder* encoder);
/* Counts one value (its low 8 or 16 bits). */
ZELK_API void HuffAddStat(HuffEncoder* encoder, uint32_t value);
/* Builds the tree and writes it. Returns the size in bytes of the decoding
 * table the tree needs (12 when there were no statistics, 20 for a single
 * value, else 16 + 8 per branch), or -1 when a code would be longer than
 * 30 bits or the tree too large: the encoder must then not be used for
 * this stream. Also forgets the recent values. */
ZELK_API int32_t HuffStartEncode(HuffEncoder* encoder);
/* Writes one value's code. */
ZELK_API void HuffEncode(HuffEncoder* encoder, uint32_t value);
/* Frees the encoder and its sub-encoders. NULL is ignored. */
ZELK_API void HuffClose(HuffEncoder* encoder);

/* ---- Morvel sound packets (CSFile) --------------------------------------
 *
 * Turns a sound input into compressed Morvel sound packets, one per
 * CSFilePut, written at the output's current position: delta-coded PCM with
 * Huffman trees (lossless at quality 0), transform-coded blocks (16-bit
 * sound of 16000 Hz or more when the level is 100 or more) or plain PCM for
 * raw input. Leading silence, a fixed duration, looping of a short source
 * and repetition of the whole track are handled here. */

typedef struct CSFile CSFile;

/* The front end's status callback (as declared with the frame input). */
typedef uint8_t (*QelStatusCallback)(const char* text, int32_t level);

/* Opens the sound input `name` (rate, bits, channels, start, end, track,
 * raw_format, raw_offset and callback as for the sound input's open) and
 * returns the packet writer, or NULL when the input cannot be opened.
 * level: below 100 the delta coding quality (level mod 100: tens pick the
 * mask, units step the error threshold; 0 is lossless); 100 and above asks
 * for the transform codec, 200 and above its second variant. silence_ms of
 * silence come first; duration_ms (0: the source's length) fixes the
 * track's length; loop_source restarts a source that ends early; repeat
 * starts the whole track again once it is complete. Free with
 * CSFileClose. */
ZELK_API CSFile* CSFileOpen(const char* name, uint32_t level, uint32_t loop_source, uint32_t repeat,
                            uint32_t silence_ms, uint32_t duration_ms, uint32_t rate, uint32_t bits,
                            uint32_t channels, int32_t start, int32_t end, uint32_t track, uint32_t raw_format,
                            uint32_t raw_offset, QelStatusCallback callback);
/* Sets the file the packets go to (the caller's; it stays open). */
ZELK_API void CSFileSetOutput(CSFile* file, QelFile* output);
/* Writes one packet with the next `bytes` bytes of sound (rounded down to
 * whole sample frames and, unless the track repeats, to what is left of
 * it). Returns the packet's size in bytes. */
ZELK_API uint32_t CSFilePut(CSFile* file, uint32_t bytes);
/* Closes the input and frees the record. NULL is ignored. */
ZELK_API void CSFileClose(CSFile* file);
/* Reads the packet switches out of `text`: /L the level (default 104), /P a
 * flag for the front end, then the sound input's switches (as
 * SFileCommandLine). Every pointer may be NULL. */
ZELK_API void CSFileCommandline(char* text, uint32_t* level, uint32_t* pad, uint32_t* rate, uint32_t* bits,
                                uint32_t* channels, int32_t* start, int32_t* end, uint32_t* track,
                                uint32_t* raw_format, uint64_t* raw_offset);

#endif
