/* qelutil: FLIC animations (Autodesk Animator FLI and FLC, 8 bits per pixel
 * with a 256-colour palette), read as frame input and written as output. */
#ifndef ZELK_QELUTIL_FLIC_H
#define ZELK_QELUTIL_FLIC_H

#include <stdbool.h>

#include "zelk/zelk_api.h"

/* ---- Reader ----------------------------------------------------------- */

typedef struct QelFlic QelFlic;

/* Opens a FLI or FLC file; a name without an extension is tried with ".flc"
 * and then ".fli". Returns a reader owned by the caller (free it with
 * QelFlicClose), ready to decode the first frame, or NULL for a missing
 * file, a short header, an unknown magic, a zero or oversized size (above
 * 8192) or a depth other than 8. */
ZELK_API QelFlic* QelFlicOpen(const char* name);
/* Decodes the next frame into image, the caller's buffer of pitch x rows
 * bytes (width and height rounded up to 4; see the reader's record), which
 * must be the same buffer on every call since later frames are deltas.
 * After the last frame the reader starts again at the first. Returns 0 when
 * the frame could not be read, 1 when decoded, 2 when decoded and the
 * palette changed. Padding columns and rows stay 0. */
ZELK_API uint8_t QelFlicGetNext(QelFlic* flic, uint8_t* image);
/* Positions the reader so that the next QelFlicGetNext delivers frame index
 * (clamped to the frame count), decoding the frames before it into image
 * and rewinding first when index lies behind. Returns 0 on a failed frame,
 * 2 when any palette changed on the way, else 1. */
ZELK_API uint8_t QelFlicGoto(QelFlic* flic, uint32_t index, uint8_t* image);
/* The current palette: 256 R, G, B triples, 8 bits per component, owned by
 * the reader. */
ZELK_API const uint8_t* QelFlicGetPalette(QelFlic* flic);
/* The opened file's name (owned by the reader), also copied to destination
 * (at least 260 bytes) when it is not NULL. NULL for a NULL reader. */
ZELK_API const char* QelFlicGetName(QelFlic* flic, char* destination);
/* Closes the file and frees the reader. NULL is ignored. */
ZELK_API void QelFlicClose(QelFlic* flic);

/* ---- Writer ----------------------------------------------------------- */

typedef struct QelOFlic QelOFlic;

/* Creates an FLC file (".flc" is appended to a name without an extension)
 * and writes its header. width must be even. frame_time is the frame
 * duration as a negative count of 10-microsecond units (kept exactly in
 * the header), or a non-negative speed in milliseconds. Returns a writer
 * owned by the caller (finish it with QelOFlicClose) or NULL. */
ZELK_API QelOFlic* QelOFlicCreate(const char* name, uint32_t width, uint32_t height, int32_t frame_time);
/* Appends one frame: pixels are height rows of width palette indices;
 * palette is 256 R, G, B triples or NULL to keep the previous one. Returns
 * false once any write to the file came up short (the frame may be lost). */
ZELK_API bool QelOFlicPutNext(QelOFlic* writer, const uint8_t* pixels, const uint8_t* palette);
/* Appends the ring frame (back to the first frame), completes the header,
 * closes the file, frees the writer and returns the file size (0 for NULL). */
ZELK_API uint32_t QelOFlicClose(QelOFlic* writer);

#endif
