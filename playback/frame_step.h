#pragma once
// Frame stepping for tools: decode the loaded packet's video part into the
// plane set after the current one, against the current one as reference,
// and make it current. Pacing, skipping and sound belong to the playback
// engine; this is the plain decode step it and the tools share.

#include <cstdint>

#include "playback/stream.h"

namespace zelk::stream {

// The loaded packet's video part: what follows the sound blocks of all
// tracks. A sound size that runs past the packet leaves no video part.
struct VideoPart {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};
VideoPart FindVideoPart(const ZelkStream* s);

// Decodes the loaded packet into the destination set (the other set, or the
// only one) and makes it current. extraFlags may add video::kDecodeSkipLuma.
// Returns the changed share of the frame in percent, or -1 when the stream
// has no decoded planes.
int DecodeLoadedFrame(ZelkStream* s, uint32_t extraFlags = 0);

// Loads frame `frame` (ZelkLoadFrame) and decodes it. Returns false when the
// packet could not be loaded (nothing is decoded then).
bool StepToFrame(ZelkStream* s, uint32_t frame, int* changedShare = nullptr);

}  // namespace zelk::stream
