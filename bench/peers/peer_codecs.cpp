/*
 * Holds the table of peer codecs and finds one by name, comparing against each entry's name in
 * table order and returning null when none matches.
 */
#include "bench/peers/peer_codec.h"

namespace zelk::bench {

const std::vector<const PeerCodec*>& PeerCodecs() {
  static const std::vector<const PeerCodec*> codecs = {&kVp8Codec, &kTheoraCodec, &kMjpegCodec};
  return codecs;
}

const PeerCodec* FindPeerCodec(const std::string& name) {
  for (const PeerCodec* codec : PeerCodecs()) {
    if (name == codec->name) return codec;
  }
  return nullptr;
}

}  // namespace zelk::bench
