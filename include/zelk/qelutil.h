/* qelutil: the Qel media utility library. */
#ifndef ZELK_QELUTIL_H
#define ZELK_QELUTIL_H

#include <stdbool.h>

#include "zelk/platform_features.h"
#include "zelk/qelutil_media.h"
#include "zelk/qelutil_morvel.h"
#include "zelk/qelutil_palette.h"
#include "zelk/qelutil_status.h"
#include "zelk/zelk_api.h"
#include "zelk/qelutil_input.h"

/* ---- Memory ------------------------------------------------------------ */

/* The library allocator (32-byte aligned blocks; sizes 0 and 0xFFFFFFFF are
 * refused and give NULL). Free with utilfree; NULL is ignored. */
ZELK_API void* utilmalloc(uint32_t bytes);
ZELK_API void utilfree(void* block);

/* ---- Buffered file I/O (QelFile) ----------------------------------------
 *
 * One buffered, bit-level file object per open file. It reads and writes
 * bytes, 16- and 32-bit little-endian values and bit fields on the same
 * file, switching between reading and writing at the current position by
 * itself. Bit fields are least significant bit first within each byte.
 * Positions are 64-bit; sizes and counts are 32-bit. A QelFile is used by
 * one thread at a time. Every function that takes a QelFile does nothing
 * and returns 0, false or an empty string when given NULL. */

typedef struct QelFile QelFile;

/* Modes for QelFileOpen. */
#define QEL_FILE_READ 250u       /* read only */
#define QEL_FILE_READ_WRITE 251u /* read and write */

/* Opens an existing file for reading (mode 250) or reading and writing
 * (251). buffer_size: its absolute value is the buffer size, at least 4096;
 * 0 allocates the buffer now, other values on the first transfer. Returns a
 * record owned by the caller (free it with QelFileClose), positioned at 0;
 * NULL for a NULL or over-long (260+ bytes) name, any other mode, a
 * directory, or a file that cannot be opened. */
ZELK_API QelFile* QelFileOpen(int32_t buffer_size, const char* name, uint32_t mode);
/* Creates or truncates a file for reading and writing; the record starts in
 * writing mode at position 0. NULL on failure. Free with QelFileClose. */
ZELK_API QelFile* QelFileCreate(int32_t buffer_size, const char* name);
/* As QelFileCreate; other programs may read the file while it is written. */
ZELK_API QelFile* QelFileCreateWithRead(int32_t buffer_size, const char* name);
/* Flushes pending bits and buffered bytes (not forced to disk), closes the
 * file and frees the record and its buffer. NULL is ignored. */
ZELK_API void QelFileClose(QelFile* file);
/* Writing: pads pending bits with zeros to a whole byte and writes the
 * buffered bytes. Reading: drops the rest of a partly read byte. force != 0
 * also commits the file to disk. */
ZELK_API void QelFileFlush(QelFile* file, int32_t force);

/* Reads up to count whole bytes into destination (caller's memory of at
 * least count bytes), ignoring any partly read byte. Returns the bytes read;
 * fewer than count means the end of the file. */
ZELK_API uint32_t QelFileGetNB(QelFile* file, void* destination, uint32_t count);
/* As QelFileGetNB, but the bytes continue the bit stream: with bits of a byte
 * already taken, each result byte is made of the next eight bits. */
ZELK_API uint32_t QelFileGet(QelFile* file, void* destination, uint32_t count);
/* The next 1, 2 or 4 bytes as a little-endian value, continuing the bit
 * stream. Bytes beyond the end of the file give unspecified bits; check
 * QelFileAtEnd. */
ZELK_API uint8_t QelFileGet8(QelFile* file);
ZELK_API uint16_t QelFileGet16(QelFile* file);
ZELK_API uint32_t QelFileGet32(QelFile* file);
/* The next count bits (count taken modulo 32, 32 for multiples of 32; 0
 * gives 0), the first bit read in bit 0 of the result. */
ZELK_API uint32_t QelFileGetBits(QelFile* file, uint32_t count);

/* Writes count whole bytes from source, ignoring pending bits. Returns the
 * bytes accepted; a short write to the disk is recorded in the file's write
 * error flag rather than reported here. */
ZELK_API uint32_t QelFilePutNB(QelFile* file, const void* source, uint32_t count);
/* Writes count bytes continuing the bit stream: the result is the same as
 * writing each byte with an 8-bit QelFilePutBits. Returns the bytes written. */
ZELK_API uint32_t QelFilePut(QelFile* file, const void* source, uint32_t count);
/* Write a 1-, 2- or 4-byte value little-endian, continuing the bit stream.
 * Return the value. */
ZELK_API uint8_t QelFilePut8(QelFile* file, uint8_t value);
ZELK_API uint16_t QelFilePut16(QelFile* file, uint16_t value);
ZELK_API uint32_t QelFilePut32(QelFile* file, uint32_t value);
/* Appends the count low bits of value (count as for QelFileGetBits; 0 does
 * nothing), bit 0 first, filling each byte from its lowest bit. */
ZELK_API void QelFilePutBits(QelFile* file, uint32_t value, uint32_t count);

/* The position in bytes. A partly read byte counts as not yet passed;
 * pending output bits are not counted. */
ZELK_API uint64_t QelFileGetPos(QelFile* file);
/* Moves to position and returns the position before the move. Byte-align
 * before moving: what happens to pending bits at a move is not defined. */
ZELK_API uint64_t QelFileSetPos(QelFile* file, uint64_t position);
/* The file size: the larger of the size on disk (asked for once) and the
 * current position, so a file being written reports its growing length. */
ZELK_API uint64_t QelFileSize(QelFile* file);
/* True for NULL or when the position is at or beyond the end of the file. */
ZELK_API bool QelFileAtEnd(QelFile* file);
/* True only while reading, when position lies in the bytes held in the
 * buffer and unread bytes remain there (a move to it costs no disk access). */
ZELK_API bool QelFileIsInBuffer(QelFile* file, uint64_t position);
/* The bits already taken from the current byte (reading) or pending for the
 * next byte (writing): 0..7. */
ZELK_API uint64_t QelFileBitPos(QelFile* file);
/* Writing: pads pending bits with zeros to a whole byte. Reading: drops the
 * rest of a partly read byte. */
ZELK_API void QelFileByteAlign(QelFile* file);
/* Byte-aligns, then moves forward to the next multiple of alignment; past
 * the end of the file the gap is written with zero bytes. Alignments 0 and
 * 1 only byte-align. */
ZELK_API void QelFileAlign(QelFile* file, uint32_t alignment);

/* Returns the record's own copy of the name (valid until QelFileClose) and,
 * when destination is not NULL, copies it there (at most 260 bytes with the
 * terminator). NULL file: destination gets "" and the result is NULL. */
ZELK_API char* QelFileGetName(QelFile* file, char* destination);
/* Reads one text line into destination (size bytes, terminator included):
 * up to and including a line feed, at most size - 1 bytes, then strips
 * trailing carriage returns and line feeds. A longer line continues with the
 * next call. Returns destination; "" at the end of the file or when size is
 * 1 (size 0 leaves destination untouched). */
ZELK_API char* QelFileGetLine(QelFile* file, char* destination, uint32_t size);
/* The upper 32 bits of the file's last-write time counted in 100 ns units
 * since 1 January 1601 UTC. */
ZELK_API uint32_t QelFileGetTime(QelFile* file);
/* Flushes (not forced), then sets the file's access and modification times
 * to time * 2^32 in the unit of QelFileGetTime. */
ZELK_API void QelFileSetTime(QelFile* file, uint32_t time);
/* Deletes a file: 0 done, 1 it did not exist, 2 any other failure. */
ZELK_API uint8_t QelFileErase(const char* name);
/* Renames old_name to new_name (note the order). An existing new_name is
 * not replaced. 0 done, 1 old_name did not exist, 2 any other failure
 * (including an existing new_name). */
ZELK_API uint8_t QelFileRename(const char* new_name, const char* old_name);

#include "zelk/qelutil_flic.h"
#include "zelk/qelutil_output.h"

#endif
