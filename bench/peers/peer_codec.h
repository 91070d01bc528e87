#pragma once
// The peer codecs the comparison measures Zelk against, each driven
// directly through its own library: a table of codecs with an encoder and a
// decoder behind small interfaces.

#include <memory>
#include <string>
#include <vector>

#include "bench/peers/packet_file.h"
#include "bench/peers/y4m.h"

namespace zelk::bench {

struct EncoderSettings {
  ClipFormat format;
  int kbps = 1000;
  int threads = 1;
  int keyframeInterval = 120;  // longest distance between key frames
  int vp8CpuUsed = 4;          // libvpx speed/quality trade (0 slowest .. 16)
  // A spread of source frames, for codecs without rate control of their
  // own that must pick a quality before the first frame (Motion-JPEG).
  std::vector<Frame420> calibrationFrames;
};

class PeerEncoder {
 public:
  virtual ~PeerEncoder() = default;
  // Appends the packets produced for `frame`; a null frame drains the
  // encoder at the end of the clip.
  virtual bool Encode(const Frame420* frame, std::vector<EncodedPacket>& out) = 0;
  std::string error;
  std::string detail;  // settings the encoder chose itself, as key=value
};

class PeerDecoder {
 public:
  virtual ~PeerDecoder() = default;
  // Decodes one packet. When it completes a frame, `picture` points into the
  // decoder's own memory (valid until the next call) and `gotFrame` is set.
  // Set-up packets return true without a frame.
  virtual bool Decode(const EncodedPacket& packet, FrameView& picture, bool& gotFrame) = 0;
  std::string error;
};

struct PeerCodec {
  const char* name;
  const char* description;
  bool multiThreaded;      // has a two-thread mode worth its own row
  bool wantsCalibration;   // needs EncoderSettings::calibrationFrames
  std::unique_ptr<PeerEncoder> (*createEncoder)(const EncoderSettings& settings, std::string& error);
  std::unique_ptr<PeerDecoder> (*createDecoder)(const ClipFormat& format, int threads, std::string& error);
};

// Every codec this build was linked with, in table order.
const std::vector<const PeerCodec*>& PeerCodecs();
const PeerCodec* FindPeerCodec(const std::string& name);

extern const PeerCodec kVp8Codec;
extern const PeerCodec kTheoraCodec;
extern const PeerCodec kMjpegCodec;

}  // namespace zelk::bench
