// The whole path a player takes with a hostile file: opens arbitrary bytes
// as a Zelk file, then loads and decodes every frame and reads every sound
// track of every packet, as `qelvideo decode` does. The file's last byte
// also chooses how it is opened: alpha, grayscale, display option, and
// either as a memory image of exactly the input's size (aligned or not:
// tables read in place or copied) or through a replacement I/O back-end
// that reads the input like a file (tables read into the stream, packets
// read into the packet buffer or preloaded). Seeds are whole encoder
// outputs (fuzz/make_seeds).
//
// The same path through frame copy gets a target of its own once the frame
// copy of the playback engine is there.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "playback/container.h"
#include "playback/frame_step.h"
#include "playback/stream.h"
#include "zelk/playback.h"

namespace {

// Plane memory one input may ask for; larger frames are opened without
// planes (their zero fill alone would dominate the run) and only their
// packets and sound are read.
constexpr uint64_t kMaxPlaneBytes = 8u << 20;
// Decoded pixels per input (frames times frame area), so that a file of
// many frames stays within a fuzzer's time per run.
constexpr uint64_t kMaxDecodedPixels = 4u << 20;
constexpr uint32_t kMaxLoads = 4096;
// Readers the harness opens, and the sound buffer size it accepts (the
// decode command refuses larger ones the same way).
constexpr uint32_t kMaxReaders = 8;
constexpr uint32_t kMaxPacketLimit = 1u << 20;

// The input as a file behind a replacement back-end: reads at an offset
// or at the current position, nothing past the end.
struct Source {
  const uint8_t* bytes;
  uint64_t size;
  uint64_t position;
};

uint32_t SourceRead(ZelkIO* io, int64_t offset, void* destination, uint32_t bytes) {
  auto* source = static_cast<Source*>(ZelkIOUserData(io));
  if (offset >= 0) source->position = static_cast<uint64_t>(offset);
  if (source->position >= source->size) return 0;
  const uint64_t n = std::min<uint64_t>(bytes, source->size - source->position);
  std::memcpy(destination, source->bytes + source->position, n);
  source->position += n;
  return static_cast<uint32_t>(n);
}
uint32_t SourceReadFrame(ZelkIO* io, uint32_t, int64_t offset, void* destination, uint32_t bytes) {
  return SourceRead(io, offset, destination, bytes);
}
// The header's rates decide the buffer a stream asks for; held to what a
// run can afford (files the buffer covers are preloaded).
uint32_t SourceAdjust(ZelkIO*, uint32_t requested) { return std::min<uint32_t>(requested, 1u << 20); }
void SourceSetBuffer(ZelkIO*, void*, uint32_t, uint64_t, uint32_t) {}
int32_t SourceService(ZelkIO*) { return 0; }
void SourceClose(ZelkIO*) {}
uint32_t SourceSuspend(ZelkIO*, uint32_t) { return 0; }
const ZelkIOOps kSourceOps = {SourceRead,    SourceReadFrame, SourceAdjust, SourceSetBuffer,
                              SourceService, SourceClose,     SourceSuspend};

Source* g_source = nullptr;
int OpenSource(ZelkIO* io, const void*, uint32_t) {
  ZelkIOSetBackEnd(io, &kSourceOps, g_source);
  return 1;
}

struct ReaderClose {
  void operator()(ZelkTrackReader* r) const { ZelkTrackReaderClose(r); }
};

struct Track {
  std::unique_ptr<ZelkTrackReader, ReaderClose> reader;
  std::vector<uint8_t> destination;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t control = size > 0 ? data[size - 1] : 0;
  uint32_t flags = ZelkOpenNoThread;
  if (control & 1) flags |= ZelkOpenAlpha;
  if (control & 2) flags |= ZelkOpenGrayscale;
  flags |= static_cast<uint32_t>((control >> 2) & 7) << ZelkOpenDisplayShift;
  uint64_t area = 0;
  uint32_t largest = 0;
  if (size >= zelk::container::kHeaderBytes) {
    const zelk::container::ZelkHeader h = zelk::container::ParseHeader(data);
    area = uint64_t{h.width} * h.height;
    largest = h.largestFrame;
    if (uint64_t{h.width % 32768 + 8} * (h.height % 32768 + 8) * 6 > kMaxPlaneBytes) flags |= ZelkOpenNoFrameBuffers;
  }

  // An exactly sized copy, placed off 4-byte alignment when asked.
  const size_t shift = (control & 0x20) ? 1 : 0;
  std::vector<uint8_t> buffer(size + shift);
  if (size > 0) std::memcpy(buffer.data() + shift, data, size);
  ZelkStream* s = nullptr;
  Source source{buffer.data() + shift, size, 0};
  if (control & 0x40) {
    // A small read buffer keeps the packets out of a preload: each is read
    // into the packet buffer, sized by the header's largest frame (held to
    // what a run can afford).
    if ((control & 0x80) && largest <= kMaxPlaneBytes) {
      ZelkReadBufferBytes(256);
      flags |= ZelkOpenBufferSize;
    }
    g_source = &source;
    ZelkInstallIO(OpenSource);
    s = ZelkStreamOpen(&source, flags | ZelkOpenCustomIO);
  } else {
    s = zelk::stream::OpenImage(buffer.data() + shift, size, flags);
  }
  if (s == nullptr) return 0;

  std::vector<Track> tracks;
  for (uint32_t t = 0; t < s->trackCount && tracks.size() < kMaxReaders; ++t) {
    Track track;
    track.reader.reset(ZelkTrackReaderOpen(s, t));
    if (track.reader == nullptr || track.reader->packetLimit > kMaxPacketLimit) continue;
    // Exactly the promised room, so a longer write is caught.
    track.destination.resize(track.reader->packetLimit);
    tracks.push_back(std::move(track));
  }

  const uint64_t decodable = area == 0 ? kMaxLoads : kMaxDecodedPixels / area;
  uint32_t loads = s->frameCount < kMaxLoads ? s->frameCount : kMaxLoads;
  if (s->planes != nullptr && loads > decodable) loads = static_cast<uint32_t>(decodable);
  for (uint32_t f = 1; f <= loads; ++f) {
    if (!zelk::stream::StepToFrame(s, f)) continue;
    for (Track& track : tracks) {
      const uint32_t n = ZelkTrackReaderRead(track.reader.get(), track.destination.data());
      if (n > track.destination.size()) __builtin_trap();
    }
  }
  tracks.clear();
  ZelkStreamClose(s);
  return 0;
}
