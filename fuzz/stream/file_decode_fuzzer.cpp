// The whole path a player takes with a hostile file: opens arbitrary bytes
// as a Zelk memory image of exactly that size, then loads and decodes every
// frame and reads every sound track of every packet, as `qelvideo decode`
// does. The file's last byte also chooses how it is opened: alpha,
// grayscale, display option and an unaligned image (tables copied rather
// than read in place). Seeds are whole encoder outputs (fuzz/make_seeds).
//
// The same path through frame copy gets a target of its own once the frame
// copy of the playback engine is there.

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
  if (size >= zelk::container::kHeaderBytes) {
    const zelk::container::ZelkHeader h = zelk::container::ParseHeader(data);
    area = uint64_t{h.width} * h.height;
    if (uint64_t{h.width % 32768 + 8} * (h.height % 32768 + 8) * 6 > kMaxPlaneBytes) flags |= ZelkOpenNoFrameBuffers;
  }

  // An exactly sized copy, placed off 4-byte alignment when asked.
  const size_t shift = (control & 0x20) ? 1 : 0;
  std::vector<uint8_t> buffer(size + shift);
  if (size > 0) std::memcpy(buffer.data() + shift, data, size);
  ZelkStream* s = zelk::stream::OpenImage(buffer.data() + shift, size, flags);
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
