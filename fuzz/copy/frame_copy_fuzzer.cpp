// Opens arbitrary bytes as a Zelk memory image, plays its frames through the
// engine's frame calls at rate 0 and copies every frame with ZelkCopyFrame.
// The last four bytes choose the copy: format, display option, grayscale,
// alpha, show-alpha, full copies, a bottom-up destination, and a rectangle,
// pitch and row count that may be smaller or larger than the picture. The
// destination is exactly as large as the chosen rows and pitch say, so any
// write outside it shows.

#include <cstdint>
#include <cstring>
#include <vector>

#include "playback/container.h"
#include "playback/stream.h"
#include "zelk/playback.h"

namespace {

constexpr uint64_t kMaxPlaneBytes = 8u << 20;
constexpr uint64_t kMaxDestinationBytes = 8u << 20;
constexpr uint32_t kMaxFrames = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t control = 0;
  std::memcpy(&control, data + size - 4, 4);
  size -= 4;
  const uint32_t format = control & 15;
  uint32_t openFlags = ZelkOpenNoThread | ZelkOpenFrameRate;
  openFlags |= ((control >> 4) & 7) << ZelkOpenDisplayShift;
  if (control & 0x80) openFlags |= ZelkOpenAlpha;
  uint32_t copyFlags = format;
  if (control & 0x100) copyFlags |= ZelkCopyGrayscale;
  if (control & 0x200) copyFlags |= ZelkCopyAlphaPlane;
  if (control & 0x400) copyFlags |= ZelkCopyShowAlpha;
  if (control & 0x800) copyFlags |= ZelkCopyFullFrame;
  const bool bottomUp = (control & 0x1000) != 0;
  // Rectangle and destination relative to the display size: -8..+7 pixels,
  // pitch -16..+15 bytes, rows -4..+3.
  const int32_t dw = static_cast<int32_t>((control >> 13) & 15) - 8;
  const int32_t dh = static_cast<int32_t>((control >> 17) & 15) - 8;
  const int32_t dp = static_cast<int32_t>((control >> 21) & 31) - 16;
  const int32_t dr = static_cast<int32_t>((control >> 26) & 7) - 4;
  const bool redraw = (control & 0x80000000u) != 0;

  if (size >= zelk::container::kHeaderBytes) {
    const zelk::container::ZelkHeader h = zelk::container::ParseHeader(data);
    if (uint64_t{h.width % 32768 + 8} * (h.height % 32768 + 8) * 6 > kMaxPlaneBytes) return 0;
  }
  std::vector<uint8_t> image(data, data + size);
  ZelkOverrideRate(0, 1);
  ZelkStream* s = zelk::stream::OpenImage(image.data(), size, openFlags);
  if (s == nullptr) return 0;
  static const uint32_t kBytesPerPixel[16] = {1, 3, 3, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 1};
  const int64_t width = int64_t{s->width} + dw, height = int64_t{s->height} + dh;
  const int64_t pitch = int64_t{s->width} * kBytesPerPixel[format] + dp;
  const int64_t rows = int64_t{s->height} + dr;
  if (width >= 0 && height >= 0 && pitch > 0 && rows > 0 && pitch <= 0x7FFFFFFF) {
    uint64_t bytes = static_cast<uint64_t>(pitch) * static_cast<uint64_t>(rows);
    if (format == ZelkPixelYV12) bytes += 2 * static_cast<uint64_t>(rows / 2) * static_cast<uint64_t>(pitch / 2);
    if (bytes <= kMaxDestinationBytes) {
      std::vector<uint8_t> destination(bytes);
      const uint32_t frames = s->frameCount < kMaxFrames ? s->frameCount : kMaxFrames;
      for (uint32_t f = 1; f <= frames; ++f) {
        if (f > 1) ZelkAdvanceFrame(s);
        if (ZelkStartFrame(s) == nullptr) break;
        if (control & 0x40000000u) {
          ZelkDecodePacket(s, ZelkDecodeOther);  // in two parts, as two decode workers do
          ZelkDecodePacket(s, ZelkDecodeLuma);
        } else {
          ZelkDecodePacket(s, ZelkDecodeLuma | ZelkDecodeOther);
        }
        ZelkFinishFrame(s, f * 33);
        if (redraw && f == 2) ZelkRedrawAll(s);
        ZelkCopyFrame(s, destination.data(), static_cast<int32_t>(bottomUp ? -pitch : pitch),
                      static_cast<uint32_t>(rows), static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                      copyFlags);
      }
      // Then a seek somewhere in the file and one more copy.
      if (s->frameCount > 0) {
        ZelkSeekFrame(s, (control * 2654435761u) % s->frameCount + 1, (control >> 28) & 3);
        ZelkCopyFrame(s, destination.data(), static_cast<int32_t>(bottomUp ? -pitch : pitch),
                      static_cast<uint32_t>(rows), static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                      copyFlags);
      }
    }
  }
  ZelkStreamClose(s);
  return 0;
}
