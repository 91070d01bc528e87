// CSFileOpen: Morvel sound packets from a sound input (SFile).

#include <new>

#include "qelutil/sound_packets/csfile_source.h"
#include "zelk/qelutil.h"

namespace {

using zelk::csfile::SoundSource;
using zelk::csfile::SoundSourceOps;

uint32_t ReadSFile(void* context, uint8_t* destination, uint32_t bytes) {
  return SFileGet(static_cast<SFile*>(context), destination, bytes);
}
bool RestartSFile(void* context) {
  SFileReset(static_cast<SFile*>(context));
  return true;
}
void CloseSFile(void* context) { SFileClose(static_cast<SFile*>(context)); }

// The restart entry always reports success.
constexpr SoundSourceOps kSFileSource = {"sound input", ReadSFile, RestartSFile, CloseSFile};

}  // namespace

extern "C" CSFile* CSFileOpen(const char* name, uint32_t level, uint32_t loop_source, uint32_t repeat,
                              uint32_t silence_ms, uint32_t duration_ms, uint32_t rate, uint32_t bits,
                              uint32_t channels, int32_t start, int32_t end, uint32_t track, uint32_t raw_format,
                              uint32_t raw_offset, QelStatusCallback callback) {
  // Raw input takes its rate from the raw format; bits and channels then
  // come from the source.
  if (raw_format != 0) {
    // The low three bits are dropped: a raw_format of 176403 gives a rate of 22050.
    rate = raw_format >> 3;
    bits = 0;
    channels = 0;
  }
  SFile* in = SFileOpen(name, rate, bits, channels, start, end, track, raw_format, raw_offset, 0,
                        callback);
  if (in == nullptr) return nullptr;
  SoundSource source;
  source.ops = &kSFileSource;
  source.context = in;
  source.rate = in->out_rate;
  source.bits = in->out_bits;
  source.channels = in->out_channels;
  // The source's length in the output format, whole sample frames.
  const uint64_t srcFrames = in->src_block ? in->total / in->src_block : 0;
  const uint64_t outFrames = in->src_rate ? srcFrames * in->out_rate / in->src_rate : 0;
  source.lengthBytes = outFrames * in->out_block;
  // The writer takes over the sound input and closes it, even when it fails to open.
  return zelk::csfile::OpenPacketWriter(source, level, loop_source, repeat, silence_ms, duration_ms, raw_format != 0);
}

extern "C" void CSFileCommandline(char* text, uint32_t* level, uint32_t* pad, uint32_t* rate, uint32_t* bits,
                                  uint32_t* channels, int32_t* start, int32_t* end, uint32_t* track,
                                  uint32_t* raw_format, uint64_t* raw_offset) {
  // The L switch defaults to 104, and negative values become 0.
  const int32_t l = GetSwitchNum(text, 'L', 104);
  if (level != nullptr) *level = static_cast<uint32_t>(l < 0 ? 0 : l);
  const bool p = GetSwitch(text, 'P');
  if (pad != nullptr) *pad = p ? 1 : 0;
  // The remaining switches are left to SFileCommandLine.
  SFileCommandLine(text, rate, bits, channels, start, end, track, raw_format, raw_offset);
}
