/* qelutil, input half: string, switch and path utilities, frame input
 * (GFile) and sound input (SFile). Included by zelk/qelutil.h. */
#ifndef ZELK_QELUTIL_INPUT_H
#define ZELK_QELUTIL_INPUT_H

#include <stdbool.h>
#include <stddef.h>

#include "zelk/zelk_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Switches ------------------------------------------------------------
 *
 * A switch is a slash and one letter ("/S12"); callers pass the letter in
 * upper case and the text's letter is compared after upper-casing. A slash
 * counts as a switch only at the start of the text or after a blank (a byte
 * whose signed value is at most 32), so that a path such as "clips/S1.png"
 * never hides a /S1. Every extractor edits the text in place, removing what
 * it matched; values are never longer than the text they came from. */

/* The first /L followed by the end, a blank or a character 33..47: removes
 * the two characters and returns true. */
ZELK_API bool GetSwitch(char* text, char letter);
/* The first /L followed by a digit or a minus sign and a digit: returns the
 * signed decimal value and removes it; `fallback` when none matches. */
ZELK_API int32_t GetSwitchNum(char* text, char letter, int32_t fallback);
ZELK_API int32_t GetSwitchNumPtr(char* text, char letter, int32_t fallback);
/* The first /L followed by a non-blank: a value in double quotes runs to the
 * closing quote (quotes removed), otherwise to the next blank or slash. The
 * value goes to `destination` (room for strlen(text) + 1 bytes); without a
 * match `destination` receives `fallback` (may be NULL for "") and the
 * result is false. */
ZELK_API bool GetSwitchStr(char* text, char letter, char* destination, const char* fallback);
/* The first /L followed by a digit or a minus sign and a digit, parsed with
 * atofr; otherwise the defaults are stored. */
ZELK_API void GetSwitchFractional(char* text, char letter, int32_t* numerator, int32_t* denominator,
                                  int32_t default_numerator, int32_t default_denominator);
/* Applies every cancelling switch "/-L": earlier /L switches and their
 * values go, then the cancelling switch itself. A "/-" at the very end ends
 * the text at its slash. */
ZELK_API void RemoveMinusSwitches(char* text);

/* ---- Text ---------------------------------------------------------------- */

ZELK_API void Trim(char* text);      /* leading and trailing blanks */
ZELK_API void TrimAscii(char* text); /* the same; bytes 0x80-0xFF count as blanks */
ZELK_API void TrimL(char* text);     /* leading blanks only */
/* Takes the first word of `text` (with the blanks and one comma after it)
 * into `destination` (room for strlen(text) + 1), trailing blanks trimmed;
 * returns destination. */
ZELK_API char* GetAndRemoveFirst(char* destination, char* text);
/* As GetAndRemoveFirst; a word in double quotes runs to the closing quote
 * and the quotes are dropped. */
ZELK_API char* GetAndRemoveFirstQuoted(char* destination, char* text);
/* Trims, then drops a pair of enclosing double quotes. */
ZELK_API void RemoveQuotes(char* text);
ZELK_API char* findchar(const char* text, char character);
/* Decimal digits of value; returns the terminating NUL's address. */
ZELK_API char* U32toa(char* destination, uint32_t value);
ZELK_API uint32_t atoU32(const char* text);
/* 1234567 -> "1,234,567" (destination: 27 bytes). */
ZELK_API char* CommaNum(char* destination, uint64_t value);
/* "2 hours 1 minute" and the like (destination: 40 bytes). */
ZELK_API char* GetElapsedTime(char* destination, uint32_t milliseconds);

/* ---- Numbers ------------------------------------------------------------- */

/* Parses "-12.5", "29.97" or "30000;1001" into a reduced fraction; returns
 * the position after the parsed characters. Unparsable text gives 0/1. */
ZELK_API const char* atofr(const char* text, int32_t* numerator, int32_t* denominator);
/* Divides both by their greatest common divisor (nothing when either is 0). */
ZELK_API void GCDNums(int32_t* numerator, int32_t* denominator);
/* A rate value from a frame time: 0 -> 0, below -1500 -> its negation,
 * -1500..-1 -> negation x 100, positive -> 100000 / value; at least 5. */
ZELK_API int32_t MakeFrameRate(int32_t value);
/* 1 for a 32-bit process on a 64-bit system: always 0 in this build. */
ZELK_API int32_t is_64bit(void);

/* ---- Paths and files ------------------------------------------------------
 *
 * Paths are "/"-separated; path buffers hold at least 768 bytes and full
 * paths are at most 764 characters. */

ZELK_API void ExpandFileName(char* path);
/* Trims; a non-empty path not ending in "/" gets one. */
ZELK_API void AddBackslash(char* path);
/* The last dot of the final component, or NULL. */
ZELK_API char* HasExtension(const char* path);
/* Expands path in place; returns '/' (the root of the one tree). */
ZELK_API char GetDrive(char* path);
/* Normalises path in place and tells whether it names a directory; with
 * `stay` the process stays in it. */
ZELK_API bool IsDirectory(char* path, uint8_t stay);
/* Rebuilds path from the pieces asked for (drive, directory, name,
 * extension); a directory gets "/" and the match-all name "*" and keeps no name or extension. */
ZELK_API void GetFilePieces(char* path, uint8_t keep_drive, uint8_t keep_dir, uint8_t keep_name, uint8_t keep_ext);
/* directory followed by an 8.3 name made from prefix and number. */
ZELK_API char* GetTempName(char* destination, const char* directory, const char* prefix, uint32_t number);
ZELK_API uint64_t qelfilesize(const char* name);
/* 1 to go ahead (no such file, or the user said yes), 0 otherwise. */
ZELK_API uint8_t overwrite(const char* name, int32_t use_message_box);
/* False (after telling the user) when both names are the same file name. */
ZELK_API bool CheckForDup(const char* input_name, const char* output_name);
/* There are no window messages here: does nothing and returns 0. */
ZELK_API intptr_t CopyData(void* window, intptr_t sender, uint32_t tag, uint32_t bytes, const void* data);
/* Appends text to the named file (created when missing). */
ZELK_API void LogString(const char* name, const char* text);

/* ---- Status callback ------------------------------------------------------
 *
 * Frame and sound input report through the caller's callback: level 0
 * replaces the progress line, 1 starts a new one, 2 is an error, 4 a warning
 * the user must acknowledge. A non-zero answer to a progress call cancels. */
typedef uint8_t (*QelStatusCallback)(const char* text, int32_t level);

/* ---- Frame input ----------------------------------------------------------
 *
 * One open input, created by GFileOpen and freed by GFileClose. The caller
 * may read these fields; the library's private state follows them. Pixels
 * of 32-bit output are B, G, R, A bytes; rows are out_pitch bytes apart. */

#define GFILE_MAX_TRACKS 256

typedef struct GFile {
  char input_name[1024];
  const char* kind_name;
  uint32_t true_color;  /* 1: 32-bit output; 0: 8-bit palette indices */
  uint32_t keep_alpha;
  uint32_t kind;
  uint32_t out_width, out_height;
  uint32_t src_width, src_height;
  uint32_t has_sound, has_alpha;
  uint32_t flags;
  int32_t frame_time; /* negative, in 10-microsecond units */
  uint32_t out_rate_num, out_rate_den;
  uint32_t src_rate_num, src_rate_den;
  uint32_t file_rate_num, file_rate_den;
  uint32_t frame_count, out_frame_count;
  uint32_t scaled_width, scaled_height;
  int32_t size_args[2];
  uint32_t resample_mode;
  uint32_t src_bits;
  uint8_t* out_pixels;
  uint32_t out_pitch;
  uint64_t file_size;
  int32_t crop_x, crop_y;
  uint8_t palette[768];
  uint8_t source_palette[768];
  uint32_t frames_read, first_frame;
  uint32_t out_frames_done;  /* output frames delivered since open or reset */
  uint32_t track_count;      /* Zelk sound tracks recorded at open */
  uint32_t track_ids[GFILE_MAX_TRACKS];
  uint32_t track_rates[GFILE_MAX_TRACKS];
} GFile;

/* Input kinds (GFile.kind). */
#define GFILE_KIND_BMP 3u
#define GFILE_KIND_GIF 4u
#define GFILE_KIND_TIF 5u
#define GFILE_KIND_JPEG 6u
#define GFILE_KIND_TGA 7u
#define GFILE_KIND_PNG 8u
#define GFILE_KIND_PCX 9u
#define GFILE_KIND_AVI 32u
#define GFILE_KIND_QUICKTIME 33u
#define GFILE_KIND_MEDIA 34u
#define GFILE_KIND_FLIC 128u
#define GFILE_KIND_MORVEL 129u
#define GFILE_KIND_RAW 130u
#define GFILE_KIND_ZELK 131u
#define GFILE_KIND_RLA 132u
#define GFILE_KIND_LIST 256u
#define GFILE_KIND_SOUND_ONLY 512u

/* Flags of GFileOpen. */
#define GFILE_PALETTE_MASK 0x7u        /* 0: 32-bit output; 1-7: 8-bit, palette mode value - 1 */
#define GFILE_KEEP_ALPHA 0x100u
#define GFILE_HALF_HEIGHT 0x200u
#define GFILE_HALF_WIDTH 0x400u
#define GFILE_DEINTERLACE_1 0x800u
#define GFILE_DEINTERLACE_2 0x1000u
#define GFILE_DEINTERLACE_BLEND 0x2000u
#define GFILE_RESAMPLE_1 0x4000u
#define GFILE_RESAMPLE_2 0x8000u
#define GFILE_PREMULTIPLY 0x10000u
#define GFILE_UNPREMULTIPLY 0x20000u

/* Opens `path` (an input, a ".lst" list or a numbered "?" pattern, which may
 * carry /S, /E and /L). Rates: in_rate overrides the file's rate when
 * in_num != 0; out_rate is used when both are non-zero. Size: 0 source
 * size, -1 keep aspect, -2..-1000 multiples, below -1000 thousandths above
 * one. Crop width/height 0 = the scaled size. first/last are 1-based (0 =
 * whole range). The palette arguments serve 8-bit output. message (NULL:
 * "Processing") starts progress lines; callback may be NULL. Returns the
 * record (free with GFileClose) or NULL after reporting the reason. */
ZELK_API GFile* GFileOpen(const char* path, uint32_t flags, int32_t in_rate_num, int32_t in_rate_den,
                          int32_t out_rate_num, int32_t out_rate_den, int32_t width, int32_t height, int32_t crop_x,
                          int32_t crop_y, int32_t crop_width, int32_t crop_height, uint32_t first, uint32_t last,
                          uint32_t frames_per_palette, uint32_t palette_first, uint32_t palette_count,
                          uint32_t palette_reserve, uint32_t system_colours, uint32_t analysis_mode,
                          const char* palette_file, const char* message, QelStatusCallback callback);
/* Makes the next output frame in out_pixels (and palette). The filters:
 * 3x3 median, softening (low/high 16 bits: horizontal/vertical, 1/256 %),
 * levels, brightness in percent, gamma exponent, threshold. False when the
 * user cancelled or the palette could not be made. */
ZELK_API bool GFileGet(GFile* file, uint32_t median, uint32_t soften, uint32_t levels, int32_t brightness,
                       float gamma, int32_t threshold);
/* Back to the first frame of the range. */
ZELK_API void GFileReset(GFile* file);
/* Closes the reader and frees everything; NULL is ignored. */
ZELK_API void GFileClose(GFile* file);
/* Reads frame-input switches out of `text`; every pointer may be NULL. The
 * values line up with the arguments of GFileOpen and GFileGet. */
ZELK_API void GFileCommandLine(char* text, uint32_t* flags, int32_t* in_rate_num, int32_t* in_rate_den,
                               int32_t* out_rate_num, int32_t* out_rate_den, uint32_t* median, uint32_t* soften,
                               uint32_t* levels, int32_t* brightness, float* gamma, int32_t* threshold,
                               int32_t* width, int32_t* height, int32_t* crop_x, int32_t* crop_y, int32_t* crop_width,
                               int32_t* crop_height, uint32_t* first, uint32_t* last, uint32_t* frames_per_palette,
                               uint32_t* palette_first, uint32_t* palette_count, uint32_t* palette_reserve,
                               uint32_t* system_colours, uint32_t* analysis_mode, char* palette_file);

/* ---- Sound input ---------------------------------------------------------- */

typedef struct SFile {
  char input_name[1024];
  const char* kind_name; /* "Wave", "List", ... ; "" for Zelk */
  uint32_t at_end;
  uint32_t out_rate, out_bits, out_channels, out_block;
  uint64_t out_samples;
  uint32_t src_rate, src_bits, src_channels, src_block;
  uint64_t src_samples;
  uint32_t kind; /* 1 wave, 2 Morvel, 3 AVI, 4 list, 5 QuickTime, 6 Zelk, 7 other media */
  uint64_t remaining, total; /* source bytes */
} SFile;

/* Opens a sound source. out_rate 0, out_bits other than 8/16 and
 * out_channels other than 1/2 take the source's. start/end: positive
 * milliseconds, negative -(1-based video frame). track: the Zelk track
 * identifier. raw_format 0 parses a wave header; otherwise headerless PCM at
 * raw_format >> 3 Hz, bit 0 stereo, bit 1 16-bit, from the 64-bit offset
 * raw_offset_high:raw_offset_low. NULL after reporting the reason. */
ZELK_API SFile* SFileOpen(const char* path, uint32_t out_rate, uint32_t out_bits, uint32_t out_channels, int32_t start,
                          int32_t end, uint32_t track, uint32_t raw_format, uint32_t raw_offset_low,
                          uint32_t raw_offset_high, QelStatusCallback callback);
/* Fills destination with up to `bytes` (rounded down to whole sample
 * frames) of converted PCM; fewer at the end, 0 once at_end. */
ZELK_API uint32_t SFileGet(SFile* file, void* destination, uint32_t bytes);
ZELK_API void SFileReset(SFile* file);
ZELK_API void SFileClose(SFile* file);
/* Reads sound-input switches (R C B S E T Y D K); every pointer may be NULL. */
ZELK_API void SFileCommandLine(char* text, uint32_t* rate, uint32_t* bits, uint32_t* channels, int32_t* start,
                               int32_t* end, uint32_t* track, uint32_t* raw_format, uint64_t* raw_offset);

#ifdef __cplusplus
}
#endif

#endif
