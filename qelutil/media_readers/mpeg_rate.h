// Frame rate of MPEG-1/MPEG-2 video from its sequence header.
#ifndef ZELK_QELUTIL_MEDIA_READERS_MPEG_RATE_H
#define ZELK_QELUTIL_MEDIA_READERS_MPEG_RATE_H

#include <cstddef>
#include <cstdint>

namespace zelk::media {

// The standard frame_rate_code table: code 1..8 gives a rate; any other
// code gives false.
bool MpegFrameRateFromCode(uint32_t code, uint32_t* num, uint32_t* den);

// Looks for a sequence header (00 00 01 B3) in bytes and reads its
// frame_rate_code. False when there is no complete header or its code is
// not in the table.
bool MpegFrameRateFromSequenceHeader(const uint8_t* bytes, size_t size, uint32_t* num, uint32_t* den);

}  // namespace zelk::media

#endif
