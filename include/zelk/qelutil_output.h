/* qelutil: output files. Frames from frame input leave as an AVI file, a
 * FLIC animation or a numbered sequence of still images. */
#ifndef ZELK_QELUTIL_OUTPUT_H
#define ZELK_QELUTIL_OUTPUT_H

#include <stdbool.h>

#include "zelk/zelk_api.h"

/* Status callback: level 0 replaces the progress line, 1 starts a new one,
 * 2 is an error, 3 without text means the user declined, 4 a warning the
 * user must acknowledge. (The same type frame input takes.) */
typedef uint8_t (*QelStatusCallback)(const char* text, int32_t level);

typedef struct OGFile OGFile;

/* OGFileCreate flags. */
#define OGFILE_ASK_IN_BOX 1u      /* ask in a message box; no unsupported-type message */
#define OGFILE_NEVER_ASK 2u       /* overwrite without asking */

/* Opens one output; the kind comes from the name's extension (case does not
 * matter): ".avi", ".flc" (8-bit output only), or still images ".bmp",
 * ".jpg", ".png", ".tga" (always 24-bit), ".tif", ".pcx" and ".gif" (8-bit
 * output only). A sequence of still images is numbered: "pic.bmp" with 150
 * frames gives pic000.bmp, pic001.bmp and so on; with one frame, pic.bmp.
 * format bits 0-2 = 0: frames are 32-bit pixels (B, G, R, unused) written as
 * 24-bit; otherwise 8-bit indices with a palette, written as 8-bit.
 * source_pitch is the row length of the frames in pixels. owner_window is
 * unused. Failures are reported through callback (level 2) and give NULL.
 * Free the result with OGFileClose. */
ZELK_API OGFile* OGFileCreate(void* owner_window, const char* name, uint32_t frame_count, uint32_t rate_num,
                              uint32_t rate_den, uint32_t width, uint32_t height, uint32_t source_pitch,
                              QelStatusCallback callback, uint32_t flags, uint32_t format);
/* Writes the next frame: height rows of source_pitch pixels (4 bytes each,
 * or 1 byte each for 8-bit frames); palette is 256 R, G, B triples for 8-bit
 * frames (ignored otherwise). The caller keeps both. */
ZELK_API void OGFilePut(OGFile* file, const void* pixels, const uint8_t* palette);
/* For AVI output: how many bytes of PCM (rate Hz, 8 or 16 bits, channels)
 * the sound track wants now; the first call creates the track. The sound
 * runs about three quarters of a second ahead of the pictures. 0 for other
 * outputs and on failure. */
ZELK_API uint32_t OGFilePutSoundAmount(OGFile* file, uint32_t rate, uint32_t bits, uint32_t channels);
/* Appends bytes of PCM to the AVI sound track; returns the bytes taken. */
ZELK_API uint32_t OGFilePutSound(OGFile* file, const void* data, uint32_t bytes);
/* Finishes and closes the output, frees the record and returns the total
 * bytes written (the file's size for AVI and FLIC). 0 for NULL. */
ZELK_API uint64_t OGFileClose(OGFile* file);

/* AVI codecs. The codec a new AVI output uses is chosen once for the
 * process (it stands for the compression dialog): "uncompressed" (the
 * default; 24-bit, or 8-bit with its palette for 8-bit output), "jpeg"
 * (Motion JPEG) or "vp8", when the machine offers them.
 *
 * OGFileCodecInfo gives the index-th codec the machine offers (index 0 is
 * always "uncompressed"): its name and a one-line description, both static
 * strings; false past the last one. */
ZELK_API bool OGFileCodecInfo(uint32_t index, const char** name, const char** description);
/* Chooses the codec for AVI outputs created from now on; NULL or "" gives
 * the default. False (choice unchanged) for a codec the machine does not
 * offer. */
ZELK_API bool OGFileChooseCodec(const char* name);

#endif
