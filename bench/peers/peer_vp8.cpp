// VP8 through libvpx: one-pass VBR at the target rate with the library's
// "good quality" deadline; two threads also split the token data into two
// partitions, without which the VP8 decoder cannot use its second thread.

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "bench/peers/peer_codec.h"

namespace zelk::bench {
namespace {

// Wraps one libvpx VP8 encoder context; each call feeds one frame and collects every compressed
// frame packet that comes out.
class Vp8Encoder final : public PeerEncoder {
 public:
  ~Vp8Encoder() override {
    if (open_) vpx_codec_destroy(&codec_);
  }

  bool Open(const EncoderSettings& s) {
    vpx_codec_enc_cfg_t cfg;
    // Starts from libvpx's VP8 defaults and overrides only size, timing, threads, rate and
    // key-frame spacing.
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
      error = "libvpx has no VP8 encoder configuration";
      return false;
    }
    cfg.g_w = static_cast<unsigned>(s.format.width);
    cfg.g_h = static_cast<unsigned>(s.format.height);
    // The timebase is one frame period, so pts advances by 1 per frame; 30000/1001 fps gives a
    // tick of 1001/30000 s.
    cfg.g_timebase.num = s.format.fpsDen;
    cfg.g_timebase.den = s.format.fpsNum;
    cfg.g_threads = static_cast<unsigned>(s.threads);
    cfg.rc_end_usage = VPX_VBR;
    // rc_target_bitrate is in kilobits per second, so kbps passes through unchanged.
    cfg.rc_target_bitrate = static_cast<unsigned>(s.kbps);
    cfg.kf_mode = VPX_KF_AUTO;
    // Automatic key frames, never more than kf_max_dist frames apart.
    cfg.kf_max_dist = static_cast<unsigned>(s.keyframeInterval);
    if (vpx_codec_enc_init(&codec_, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
      error = std::string("VP8 encoder refused the settings: ") + vpx_codec_error(&codec_);
      return false;
    }
    // From here on the destructor releases the context.
    open_ = true;
    // The speed setting and partition count are controls on the live context, so they are applied
    // after init.
    vpx_codec_control(&codec_, VP8E_SET_CPUUSED, s.vp8CpuUsed);
    vpx_codec_control(&codec_, VP8E_SET_TOKEN_PARTITIONS,
                      s.threads > 1 ? VP8_TWO_TOKENPARTITION : VP8_ONE_TOKENPARTITION);
    return true;
  }

  bool Encode(const Frame420* frame, std::vector<EncodedPacket>& out) override {
    vpx_image_t image;
    vpx_image_t* input = nullptr;
    if (frame != nullptr) {
      const ClipFormat& f = frame->format;
      // Wraps the frame's own memory without copying, then resets each plane pointer and stride
      // because the planes are separate buffers, not one contiguous I420 block.
      vpx_img_wrap(&image, VPX_IMG_FMT_I420, static_cast<unsigned>(f.width),
                   static_cast<unsigned>(f.height), 1, const_cast<uint8_t*>(frame->Plane(0)));
      for (int p = 0; p < 3; ++p) {
        image.planes[p] = const_cast<uint8_t*>(frame->Plane(p));
        image.stride[p] = frame->PlaneWidth(p);
      }
      input = &image;
    }
    // Drain until the encoder has nothing left when flushing.
    for (;;) {
      // A null input asks libvpx to flush; each call covers one tick with no flags.
      if (vpx_codec_encode(&codec_, input, pts_, 1, 0, VPX_DL_GOOD_QUALITY) != VPX_CODEC_OK) {
        error = std::string("VP8 encoding failed: ") + vpx_codec_error(&codec_);
        return false;
      }
      bool produced = false;
      vpx_codec_iter_t iter = nullptr;
      while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec_, &iter)) {
        // Only compressed frame packets are kept; every other packet kind is skipped.
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        EncodedPacket packet;
        const auto* bytes = static_cast<const uint8_t*>(pkt->data.frame.buf);
        packet.data.assign(bytes, bytes + pkt->data.frame.sz);
        if (pkt->data.frame.flags & VPX_FRAME_IS_KEY) packet.flags |= kPacketKey;
        out.push_back(std::move(packet));
        produced = true;
      }
      // With a frame, one encode call is enough: anything the encoder holds back comes out on
      // later calls or on the flush.
      if (input != nullptr) {
        ++pts_;
        return true;
      }
      // Flushing stops after the first encode call that produced nothing.
      if (!produced) return true;
    }
  }

 private:
  vpx_codec_ctx_t codec_{};
  bool open_ = false;
  vpx_codec_pts_t pts_ = 0;
};

class Vp8Decoder final : public PeerDecoder {
 public:
  ~Vp8Decoder() override {
    if (open_) vpx_codec_destroy(&codec_);
  }

  bool Open(const ClipFormat& format, int threads) {
    vpx_codec_dec_cfg_t cfg{};
    // More than one thread only helps when the stream has two token partitions.
    cfg.threads = static_cast<unsigned>(threads);
    cfg.w = static_cast<unsigned>(format.width);
    cfg.h = static_cast<unsigned>(format.height);
    if (vpx_codec_dec_init(&codec_, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK) {
      error = std::string("VP8 decoder failed to start: ") + vpx_codec_error(&codec_);
      return false;
    }
    open_ = true;
    return true;
  }

  bool Decode(const EncodedPacket& packet, FrameView& picture, bool& gotFrame) override {
    gotFrame = false;
    if (vpx_codec_decode(&codec_, packet.data.data(), static_cast<unsigned>(packet.data.size()),
                         nullptr, 0) != VPX_CODEC_OK) {
      error = std::string("VP8 decoding failed: ") + vpx_codec_error(&codec_);
      return false;
    }
    vpx_codec_iter_t iter = nullptr;
    // If several frames come out, the view ends on the last one; its pointers stay in libvpx's
    // memory.
    while (vpx_image_t* image = vpx_codec_get_frame(&codec_, &iter)) {
      // Chroma sizes round odd sizes up, e.g. a width of 1919 gives 960.
      const int chromaWidth = static_cast<int>((image->d_w + 1) / 2);
      const int chromaHeight = static_cast<int>((image->d_h + 1) / 2);
      picture.plane[0] = {image->planes[VPX_PLANE_Y], image->stride[VPX_PLANE_Y],
                          static_cast<int>(image->d_w), static_cast<int>(image->d_h)};
      picture.plane[1] = {image->planes[VPX_PLANE_U], image->stride[VPX_PLANE_U], chromaWidth,
                          chromaHeight};
      picture.plane[2] = {image->planes[VPX_PLANE_V], image->stride[VPX_PLANE_V], chromaWidth,
                          chromaHeight};
      gotFrame = true;
    }
    return true;
  }

 private:
  vpx_codec_ctx_t codec_{};
  bool open_ = false;
};

std::unique_ptr<PeerEncoder> CreateVp8Encoder(const EncoderSettings& settings, std::string& error) {
  auto encoder = std::make_unique<Vp8Encoder>();
  if (!encoder->Open(settings)) {
    error = encoder->error;
    return nullptr;
  }
  return encoder;
}

std::unique_ptr<PeerDecoder> CreateVp8Decoder(const ClipFormat& format, int threads, std::string& error) {
  auto decoder = std::make_unique<Vp8Decoder>();
  if (!decoder->Open(format, threads)) {
    error = decoder->error;
    return nullptr;
  }
  return decoder;
}

}  // namespace

// Listed as multi-threaded, so encode and decode both accept --threads 2.
const PeerCodec kVp8Codec = {"vp8", "VP8 through libvpx", true, false,
                             CreateVp8Encoder, CreateVp8Decoder};

}  // namespace zelk::bench
