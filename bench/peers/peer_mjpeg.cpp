// Motion-JPEG through libjpeg-turbo: every frame a baseline JPEG with 4:2:0
// sampling, fed and read as raw Y/Cb/Cr planes so neither side spends time
// on colour conversion or chroma resampling. JPEG has no rate control: the
// encoder picks the highest quality whose average frame size over a spread
// of calibration frames stays within the per-frame budget.

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>

#include "bench/peers/peer_codec.h"

namespace zelk::bench {
namespace {

// libjpeg reports errors by calling error_exit, which must not return; it
// jumps back to the setjmp in the calling method. Only plain data lives in
// the frames between, so no destructor is skipped.
struct JpegErrorManager {
  // Must stay the first member: OnJpegError casts the library's error pointer back to the whole
  // manager.
  jpeg_error_mgr base;
  // Armed by whichever method is about to call into libjpeg, so each entry point sets it again
  // before its own calls.
  std::jmp_buf jump;
  // Filled by format_message just before the jump, then copied into the public error text.
  char message[JMSG_LENGTH_MAX];
};

// Formats the failure text and jumps; control resumes at the armed setjmp with the value 1 and
// never returns into libjpeg.
void OnJpegError(j_common_ptr info) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

void OnJpegMessage(j_common_ptr, int) {}  // warnings stay quiet

// Rounds v up to a multiple of m, e.g. RoundUp(1080, 16) = 1088.
int RoundUp(int v, int m) { return (v + m - 1) / m * m; }

// Planes padded to whole 16x16 macroblocks, the unit raw data moves in.
struct PaddedPlanes {
  // Index 0 is luma; 1 and 2 are the chroma planes at half the padded luma size.
  int paddedWidth[3] = {};
  int paddedHeight[3] = {};
  std::vector<uint8_t> plane[3];
  // Row pointers into plane, the JSAMPARRAY form libjpeg's raw-data calls take; they stay valid
  // only while plane is not reassigned.
  std::vector<JSAMPROW> rows[3];

  // Example: 1920x1080 gives a 1920x1088 luma plane and two 960x544 chroma planes, zero-filled
  // until a frame is loaded.
  void Allocate(int width, int height) {
    paddedWidth[0] = RoundUp(width, 16);
    paddedHeight[0] = RoundUp(height, 16);
    for (int p = 1; p < 3; ++p) {
      paddedWidth[p] = paddedWidth[0] / 2;
      paddedHeight[p] = paddedHeight[0] / 2;
    }
    for (int p = 0; p < 3; ++p) {
      plane[p].assign(static_cast<size_t>(paddedWidth[p]) * paddedHeight[p], 0);
      rows[p].resize(static_cast<size_t>(paddedHeight[p]));
      for (int y = 0; y < paddedHeight[p]; ++y) {
        rows[p][static_cast<size_t>(y)] = plane[p].data() + static_cast<size_t>(y) * paddedWidth[p];
      }
    }
  }
};

class MjpegEncoder final : public PeerEncoder {
 public:
  ~MjpegEncoder() override {
    if (created_) jpeg_destroy_compress(&info_);
  }

  // Error handling is set up before jpeg_create_compress so a failure while creating jumps back
  // here; the quality is chosen once and used for every frame.
  bool Open(const EncoderSettings& s) {
    format_ = s.format;
    padded_.Allocate(s.format.width, s.format.height);
    info_.err = jpeg_std_error(&errors_.base);
    errors_.base.error_exit = OnJpegError;
    errors_.base.emit_message = OnJpegMessage;
    // setjmp returns 0 now and 1 when OnJpegError jumps back.
    if (setjmp(errors_.jump) != 0) {
      error = std::string("JPEG encoder failed to start: ") + errors_.message;
      return false;
    }
    jpeg_create_compress(&info_);
    // Set only once creation succeeded, so the destructor never destroys a struct that was not
    // created.
    created_ = true;
    // ChooseQuality returns 0 when a calibration compress fails, which makes Open fail.
    quality_ = ChooseQuality(s);
    detail = "quality=" + std::to_string(quality_);
    return quality_ > 0;
  }

  bool Encode(const Frame420* frame, std::vector<EncodedPacket>& out) override {
    // Each frame is coded on its own and nothing is held back, so the drain call has nothing to
    // add.
    if (frame == nullptr) return true;
    EncodedPacket packet;
    // Every JPEG frame is independent, so each packet is marked key.
    packet.flags = kPacketKey;
    if (!Compress(*frame, quality_, packet.data)) return false;
    out.push_back(std::move(packet));
    return true;
  }

 private:
  // Binary search on the libjpeg quality scale (1..100); picture size grows
  // monotonically with it for all practical content.
  int ChooseQuality(const EncoderSettings& s) {
    // The budget is bytes per frame: 1000 kbps at 25 fps gives 1000 * 1000 / 8 / 25 = 5000 bytes.
    const double budget = s.kbps * 1000.0 / 8.0 / s.format.FramesPerSecond();
    // Without calibration frames the search is skipped and quality 75 is used.
    if (s.calibrationFrames.empty()) return 75;
    int low = 1;
    int high = 100;
    // If even quality 1 exceeds the budget, best stays 1, the smallest output this search can
    // pick.
    int best = 1;
    std::vector<uint8_t> bytes;
    while (low <= high) {
      // Trace for content that fits the budget up to quality 62: 50 fits, 75 fails, 62 fits, 68
      // fails, 65 fails, 63 fails; low then passes high and 62 is returned after six probes.
      const int quality = (low + high) / 2;
      double total = 0;
      for (const Frame420& frame : s.calibrationFrames) {
        if (!Compress(frame, quality, bytes)) return 0;
        total += static_cast<double>(bytes.size());
      }
      // Compares the mean compressed size of the calibration frames against the per-frame budget.
      if (total / static_cast<double>(s.calibrationFrames.size()) <= budget) {
        best = quality;
        low = quality + 1;
      } else {
        high = quality - 1;
      }
    }
    return best;
  }

  // Copies a frame into the padded planes, repeating the last column to the right and the last row
  // downward so the padding matches the picture's edge.
  void LoadPadded(const Frame420& frame) {
    for (int p = 0; p < 3; ++p) {
      const int srcWidth = frame.PlaneWidth(p);
      const int srcHeight = frame.PlaneHeight(p);
      for (int y = 0; y < padded_.paddedHeight[p]; ++y) {
        // std::min clamps rows past the picture to its last row.
        const uint8_t* src = frame.Plane(p) + static_cast<size_t>(std::min(y, srcHeight - 1)) * srcWidth;
        uint8_t* row = padded_.rows[p][static_cast<size_t>(y)];
        std::memcpy(row, src, static_cast<size_t>(srcWidth));
        // Fills the columns past the picture with the row's last pixel.
        std::fill(row + srcWidth, row + padded_.paddedWidth[p], src[srcWidth - 1]);
      }
    }
  }

  bool Compress(const Frame420& frame, int quality, std::vector<uint8_t>& bytes) {
    LoadPadded(frame);
    return CompressLoaded(quality, bytes);
  }

  bool CompressLoaded(int quality, std::vector<uint8_t>& bytes) {
    // Members, not locals: their values must survive a longjmp.
    output_ = nullptr;
    outputSize_ = 0;
    // A libjpeg failure lands here: the partial memory buffer is freed and the compressor aborted
    // so the same struct can code the next frame.
    if (setjmp(errors_.jump) != 0) {
      std::free(output_);
      output_ = nullptr;
      jpeg_abort_compress(&info_);
      error = std::string("JPEG encoding failed: ") + errors_.message;
      return false;
    }
    // jpeg_mem_dest allocates and grows output_ itself; the buffer is released with free after its
    // bytes are copied out.
    jpeg_mem_dest(&info_, &output_, &outputSize_);
    info_.image_width = static_cast<JDIMENSION>(format_.width);
    info_.image_height = static_cast<JDIMENSION>(format_.height);
    info_.input_components = 3;
    info_.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&info_);
    jpeg_set_colorspace(&info_, JCS_YCbCr);
    // Raw input means the caller supplies already-downsampled component planes, so the sample
    // factors below must match the planes' 2:1 luma to chroma ratio.
    info_.raw_data_in = TRUE;
    // Luma 2x2 and chroma 1x1 is 4:2:0: one chroma sample per 2x2 block of luma.
    info_.comp_info[0].h_samp_factor = 2;
    info_.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
      info_.comp_info[c].h_samp_factor = 1;
      info_.comp_info[c].v_samp_factor = 1;
    }
    // TRUE forces baseline quantisation tables, capping every entry at 255.
    jpeg_set_quality(&info_, quality, TRUE);
    jpeg_start_compress(&info_, TRUE);
    // Each raw write takes a 16-row luma band and the matching 8 chroma rows, so the planes padded
    // to 16 rows keep the last band in range.
    while (info_.next_scanline < info_.image_height) {
      const JDIMENSION line = info_.next_scanline;
      // Chroma rows start at line / 2 because chroma has half as many rows.
      JSAMPARRAY bands[3] = {padded_.rows[0].data() + line, padded_.rows[1].data() + line / 2,
                             padded_.rows[2].data() + line / 2};
      jpeg_write_raw_data(&info_, bands, 16);
    }
    jpeg_finish_compress(&info_);
    // After finishing, outputSize_ holds the final compressed length.
    bytes.assign(output_, output_ + outputSize_);
    std::free(output_);
    output_ = nullptr;
    return true;
  }

  ClipFormat format_;
  jpeg_compress_struct info_{};
  JpegErrorManager errors_{};
  bool created_ = false;
  int quality_ = 75;
  unsigned char* output_ = nullptr;
  unsigned long outputSize_ = 0;
  PaddedPlanes padded_;
};

// Decodes into one shared padded buffer, so the picture it returns is overwritten by the next
// Decode.
class MjpegDecoder final : public PeerDecoder {
 public:
  ~MjpegDecoder() override {
    if (created_) jpeg_destroy_decompress(&info_);
  }

  bool Open(const ClipFormat& format) {
    format_ = format;
    padded_.Allocate(format.width, format.height);
    info_.err = jpeg_std_error(&errors_.base);
    errors_.base.error_exit = OnJpegError;
    errors_.base.emit_message = OnJpegMessage;
    if (setjmp(errors_.jump) != 0) {
      error = std::string("JPEG decoder failed to start: ") + errors_.message;
      return false;
    }
    jpeg_create_decompress(&info_);
    created_ = true;
    return true;
  }

  bool Decode(const EncodedPacket& packet, FrameView& picture, bool& gotFrame) override {
    gotFrame = false;
    // Armed again on every call because the jump buffer holds this call's stack frame.
    if (setjmp(errors_.jump) != 0) {
      jpeg_abort_decompress(&info_);
      error = std::string("JPEG decoding failed: ") + errors_.message;
      return false;
    }
    // The packet's bytes are read in place, so the packet must stay alive for the whole call.
    jpeg_mem_src(&info_, packet.data.data(), static_cast<unsigned long>(packet.data.size()));
    jpeg_read_header(&info_, TRUE);
    // Raw output goes straight into the padded planes, which only fit 4:2:0 frames at the clip's
    // size, so any other frame is refused before decompressing.
    if (static_cast<int>(info_.image_width) != format_.width ||
        static_cast<int>(info_.image_height) != format_.height || info_.num_components != 3 ||
        info_.comp_info[0].h_samp_factor != 2 || info_.comp_info[0].v_samp_factor != 2 ||
        info_.comp_info[1].h_samp_factor != 1 || info_.comp_info[1].v_samp_factor != 1 ||
        info_.comp_info[2].h_samp_factor != 1 || info_.comp_info[2].v_samp_factor != 1) {
      jpeg_abort_decompress(&info_);
      error = "JPEG frame is not 4:2:0 at the clip's size";
      return false;
    }
    // Raw output skips upsampling and colour conversion and returns each component at its coded
    // size.
    info_.raw_data_out = TRUE;
    info_.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&info_);
    while (info_.output_scanline < info_.output_height) {
      const JDIMENSION line = info_.output_scanline;
      JSAMPARRAY bands[3] = {padded_.rows[0].data() + line, padded_.rows[1].data() + line / 2,
                             padded_.rows[2].data() + line / 2};
      // Reads 16 luma rows and 8 rows of each chroma plane per call, the same bands the encoder
      // wrote.
      jpeg_read_raw_data(&info_, bands, 16);
    }
    jpeg_finish_decompress(&info_);
    for (int p = 0; p < 3; ++p) {
      // The view uses the padded width as stride but the clip's picture size, so the padding stays
      // hidden.
      picture.plane[p] = {padded_.plane[p].data(), padded_.paddedWidth[p],
                          p == 0 ? format_.width : format_.ChromaWidth(),
                          p == 0 ? format_.height : format_.ChromaHeight()};
    }
    gotFrame = true;
    return true;
  }

 private:
  ClipFormat format_;
  jpeg_decompress_struct info_{};
  JpegErrorManager errors_{};
  bool created_ = false;
  PaddedPlanes padded_;
};

std::unique_ptr<PeerEncoder> CreateMjpegEncoder(const EncoderSettings& settings, std::string& error) {
  auto encoder = std::make_unique<MjpegEncoder>();
  if (!encoder->Open(settings)) {
    error = encoder->error;
    return nullptr;
  }
  return encoder;
}

// The thread count is not used.
std::unique_ptr<PeerDecoder> CreateMjpegDecoder(const ClipFormat& format, int, std::string& error) {
  auto decoder = std::make_unique<MjpegDecoder>();
  if (!decoder->Open(format)) {
    error = decoder->error;
    return nullptr;
  }
  return decoder;
}

}  // namespace

// Single-threaded, and asks for calibration frames so ChooseQuality can aim at the target rate.
const PeerCodec kMjpegCodec = {"mjpeg", "Motion-JPEG through libjpeg-turbo", false, true,
                               CreateMjpegEncoder, CreateMjpegDecoder};

}  // namespace zelk::bench
