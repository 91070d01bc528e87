// Theora through libtheora: the encoder's own one-pass rate control at the
// target rate, frame dropping switched off so every source frame is coded.
// libtheora has no threads; the codec only gets a single-thread row.

#include <theora/theoradec.h>
#include <theora/theoraenc.h>

#include <algorithm>
#include <cstring>

#include "bench/peers/peer_codec.h"

namespace zelk::bench {
namespace {

// Rounds up to a multiple of 16 by masking, e.g. 1080 becomes 1088, for non-negative v.
int RoundUp16(int v) { return (v + 15) & ~15; }

// Copies the bytes out of libtheora's packet into a stored packet and maps its header, first and
// key marks onto the packet flags.
EncodedPacket ToPacket(const ogg_packet& op, bool setup) {
  EncodedPacket packet;
  packet.data.assign(op.packet, op.packet + op.bytes);
  if (setup) packet.flags |= kPacketSetup;
  if (op.b_o_s) packet.flags |= kPacketFirst;
  // Header packets are never marked key; th_packet_iskeyframe returning 1 marks a key data packet.
  if (!setup && th_packet_iskeyframe(const_cast<ogg_packet*>(&op)) == 1) packet.flags |= kPacketKey;
  return packet;
}

class TheoraEncoder final : public PeerEncoder {
 public:
  ~TheoraEncoder() override {
    if (encoder_ != nullptr) th_encode_free(encoder_);
  }

  bool Open(const EncoderSettings& s) {
    format_ = s.format;
    th_info info;
    th_info_init(&info);
    // The coded frame covers whole 16x16 macroblocks, while pic_width and pic_height mark the
    // visible picture at its top-left corner.
    info.frame_width = static_cast<ogg_uint32_t>(RoundUp16(s.format.width));
    info.frame_height = static_cast<ogg_uint32_t>(RoundUp16(s.format.height));
    info.pic_width = static_cast<ogg_uint32_t>(s.format.width);
    info.pic_height = static_cast<ogg_uint32_t>(s.format.height);
    info.pic_x = 0;
    info.pic_y = 0;
    info.fps_numerator = static_cast<ogg_uint32_t>(s.format.fpsNum);
    info.fps_denominator = static_cast<ogg_uint32_t>(s.format.fpsDen);
    info.aspect_numerator = 1;
    info.aspect_denominator = 1;
    info.colorspace = TH_CS_UNSPECIFIED;
    info.pixel_fmt = TH_PF_420;
    // target_bitrate is in bits per second, hence the factor 1000; a non-zero target turns on the
    // encoder's rate control.
    info.target_bitrate = s.kbps * 1000;
    info.quality = 0;
    encoder_ = th_encode_alloc(&info);
    // th_encode_alloc keeps what it needs, so the info can be cleared straight away.
    th_info_clear(&info);
    if (encoder_ == nullptr) {
      error = "Theora encoder refused the settings";
      return false;
    }
    ogg_uint32_t keyframeInterval = static_cast<ogg_uint32_t>(s.keyframeInterval);
    // Sets the longest distance between key frames to the requested interval.
    th_encode_ctl(encoder_, TH_ENCCTL_SET_KEYFRAME_FREQUENCY_FORCE, &keyframeInterval,
                  sizeof(keyframeInterval));
    // Only overflow capping is set, so frame dropping stays off and every source frame yields a
    // coded frame.
    int rateFlags = TH_RATECTL_CAP_OVERFLOW;
    th_encode_ctl(encoder_, TH_ENCCTL_SET_RATE_FLAGS, &rateFlags, sizeof(rateFlags));

    // Padded planes: the coded frame is whole macroblocks.
    for (int p = 0; p < 3; ++p) {
      // Chroma planes are half the padded luma size in each direction.
      const int width = p == 0 ? RoundUp16(s.format.width) : RoundUp16(s.format.width) / 2;
      const int height = p == 0 ? RoundUp16(s.format.height) : RoundUp16(s.format.height) / 2;
      planes_[p].assign(static_cast<size_t>(width) * height, 0);
      buffer_[p].width = width;
      buffer_[p].height = height;
      buffer_[p].stride = width;
      // buffer_ points into planes_ from here on, so planes_ must not be resized afterwards.
      buffer_[p].data = planes_[p].data();
    }
    return true;
  }

  bool Encode(const Frame420* frame, std::vector<EncodedPacket>& out) override {
    // Headers go out on the first call, ahead of any data packet, whether or not a frame is given.
    if (!headersDone_) {
      th_comment comment;
      th_comment_init(&comment);
      ogg_packet op;
      int result;
      // flushheader returns a positive value for each header packet, 0 once all are out and a
      // negative value on error.
      while ((result = th_encode_flushheader(encoder_, &comment, &op)) > 0) {
        out.push_back(ToPacket(op, true));
      }
      th_comment_clear(&comment);
      if (result < 0) {
        error = "Theora encoder failed to write its headers";
        return false;
      }
      headersDone_ = true;
    }
    if (frame == nullptr) return true;  // no look-ahead: nothing is held back
    CopyPadded(*frame);
    if (th_encode_ycbcr_in(encoder_, buffer_) != 0) {
      error = "Theora encoder refused a frame";
      return false;
    }
    // Collects every packet the frame produced; packetout returns 0 when none remain and a
    // negative value on failure.
    ogg_packet op;
    int result;
    while ((result = th_encode_packetout(encoder_, 0, &op)) > 0) out.push_back(ToPacket(op, false));
    if (result < 0) {
      error = "Theora encoding failed";
      return false;
    }
    return true;
  }

 private:
  // Repeats the last column and row into the padding, which costs the
  // encoder the fewest bits.
  void CopyPadded(const Frame420& frame) {
    for (int p = 0; p < 3; ++p) {
      const int srcWidth = frame.PlaneWidth(p);
      const int srcHeight = frame.PlaneHeight(p);
      th_img_plane& dst = buffer_[p];
      for (int y = 0; y < dst.height; ++y) {
        // Rows beyond the picture repeat its last row.
        const uint8_t* src = frame.Plane(p) + static_cast<size_t>(std::min(y, srcHeight - 1)) * srcWidth;
        uint8_t* row = dst.data + static_cast<size_t>(y) * dst.stride;
        std::memcpy(row, src, static_cast<size_t>(srcWidth));
        // Columns beyond the picture repeat the row's last pixel.
        std::fill(row + srcWidth, row + dst.width, src[srcWidth - 1]);
      }
    }
  }

  ClipFormat format_;
  th_enc_ctx* encoder_ = nullptr;
  bool headersDone_ = false;
  std::vector<uint8_t> planes_[3];
  th_ycbcr_buffer buffer_{};
};

// Headers reach it as packets through Decode; the decoding context is created once the first
// non-header packet arrives.
class TheoraDecoder final : public PeerDecoder {
 public:
  TheoraDecoder() {
    th_info_init(&info_);
    th_comment_init(&comment_);
  }
  ~TheoraDecoder() override {
    if (decoder_ != nullptr) th_decode_free(decoder_);
    if (setup_ != nullptr) th_setup_free(setup_);
    th_comment_clear(&comment_);
    th_info_clear(&info_);
  }

  bool Decode(const EncodedPacket& packet, FrameView& picture, bool& gotFrame) override {
    gotFrame = false;
    ogg_packet op{};
    op.packet = const_cast<unsigned char*>(packet.data.data());
    op.bytes = static_cast<long>(packet.data.size());
    // th_decode_headerin needs the beginning-of-stream mark on the first header, carried over from
    // the encoder's packet flags.
    op.b_o_s = (packet.flags & kPacketFirst) ? 1 : 0;
    // No granule positions are stored, so -1 marks them unknown.
    op.granulepos = -1;
    // Packet numbers count up from 0 across header and data packets alike.
    op.packetno = packetNumber_++;
    if (decoder_ == nullptr) {
      // Returns a positive value while it consumes header packets and 0 on the first data packet,
      // which then falls through and is decoded below.
      const int result = th_decode_headerin(&info_, &comment_, &setup_, &op);
      if (result > 0) return true;
      if (result < 0) {
        error = "Theora headers are damaged";
        return false;
      }
      decoder_ = th_decode_alloc(&info_, setup_);
      if (decoder_ == nullptr) {
        error = "Theora decoder failed to start";
        return false;
      }
    }
    ogg_int64_t granule = 0;
    const int result = th_decode_packetin(decoder_, &op, &granule);
    // TH_DUPFRAME means the packet repeats the previous frame; it still counts as a frame,
    // matching one packet per source frame.
    if (result != 0 && result != TH_DUPFRAME) {
      error = "Theora decoding failed";
      return false;
    }
    th_ycbcr_buffer buffer;
    // The picture is fetched after every data packet, duplicates included, which repeat the last
    // image.
    if (th_decode_ycbcr_out(decoder_, buffer) != 0) {
      error = "Theora decoder gave no picture";
      return false;
    }
    // The buffer covers the full coded frame, and the visible picture is cut out at pic_x and
    // pic_y.
    const int picX = static_cast<int>(info_.pic_x);
    const int picY = static_cast<int>(info_.pic_y);
    const int width = static_cast<int>(info_.pic_width);
    const int height = static_cast<int>(info_.pic_height);
    for (int p = 0; p < 3; ++p) {
      const int shift = p == 0 ? 0 : 1;
      const th_img_plane& plane = buffer[p];
      // Chroma offsets are halved and chroma sizes rounded up: a 1919-wide picture has 960-wide
      // chroma.
      picture.plane[p] = {plane.data + (picY >> shift) * plane.stride + (picX >> shift), plane.stride,
                          p == 0 ? width : (width + 1) / 2, p == 0 ? height : (height + 1) / 2};
    }
    gotFrame = true;
    return true;
  }

 private:
  th_info info_;
  th_comment comment_;
  th_setup_info* setup_ = nullptr;
  th_dec_ctx* decoder_ = nullptr;
  ogg_int64_t packetNumber_ = 0;
};

std::unique_ptr<PeerEncoder> CreateTheoraEncoder(const EncoderSettings& settings, std::string& error) {
  auto encoder = std::make_unique<TheoraEncoder>();
  if (!encoder->Open(settings)) {
    error = encoder->error;
    return nullptr;
  }
  return encoder;
}

// Needs no set-up here; the format comes from the stream's own headers.
std::unique_ptr<PeerDecoder> CreateTheoraDecoder(const ClipFormat&, int, std::string&) {
  return std::make_unique<TheoraDecoder>();
}

}  // namespace

// Single-threaded and rate-controlled by the library, so it asks for no calibration frames.
const PeerCodec kTheoraCodec = {"theora", "Theora through libtheora", false, false,
                                CreateTheoraEncoder, CreateTheoraDecoder};

}  // namespace zelk::bench
