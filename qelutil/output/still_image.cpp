// Still images through GraphicsMagick: 24-bit images as direct colour, 8-bit
// images as a 256-entry colour map with their indices, so palettized
// formats keep the palette as given.

#include "qelutil/output/still_image.h"

#include <Magick++.h>

#include <mutex>

namespace zelk::output {
namespace {

// 8-bit channel values on the library's quantum scale.
Magick::Quantum Q(uint8_t v) {
  using MagickLib::Quantum;
  // Scales an 8-bit channel value to the library's quantum depth, so 0 stays 0 and 255 becomes the
  // quantum maximum.
  return ScaleCharToQuantum(v);
}

// call_once makes the library initialise exactly once per process, even when several threads write
// images at the same time.
void InitMagick() {
  static std::once_flag once;
  std::call_once(once, [] { Magick::InitializeMagick(nullptr); });
}

// PNG is the only kind whose format depends on the frame: PNG8 keeps an 8-bit frame's palette and
// indices, PNG24 takes direct colour. BMP3 is also the result for codes outside the enum.
const char* MagickFormat(StillKind kind, bool eight_bit) {
  switch (kind) {
    case StillKind::kBmp:
      return "BMP3";
    case StillKind::kJpeg:
      return "JPEG";
    case StillKind::kTga:
      return "TGA";
    case StillKind::kTif:
      return "TIFF";
    case StillKind::kPcx:
      return "PCX";
    case StillKind::kGif:
      return "GIF";
    case StillKind::kPng:
      return eight_bit ? "PNG8" : "PNG24";
  }
  return "BMP3";
}

}  // namespace

bool WriteStillImage(StillKind kind, const std::string& path, const StillFrame& frame, int jpeg_quality) {
  InitMagick();
  try {
    Magick::Image image(Magick::Geometry(frame.width, frame.height), Magick::Color(0, 0, 0));
    // Makes the image's pixels unshared before they are overwritten below.
    image.modifyImage();
    const bool indexed = frame.bits == 8;
    if (indexed) {
      image.classType(Magick::PseudoClass);
      image.colorMapSize(256);
      for (unsigned i = 0; i < 256; ++i) {
        const uint8_t* c = frame.palette + i * 3;
        image.colorMap(i, Magick::Color(Q(c[0]), Q(c[1]), Q(c[2])));
      }
    } else {
      image.classType(Magick::DirectClass);
    }
    // The pixel cache covers the whole image row by row, frame.width pixels a row, independent of
    // frame.pitch; syncPixels commits it.
    Magick::PixelPacket* pixels = image.setPixels(0, 0, frame.width, frame.height);
    Magick::IndexPacket* indexes = indexed ? image.getIndexes() : nullptr;
    for (uint32_t y = 0; y < frame.height; ++y) {
      const uint8_t* row = frame.pixels + size_t{y} * frame.pitch;
      for (uint32_t x = 0; x < frame.width; ++x) {
        Magick::PixelPacket& p = pixels[size_t{y} * frame.width + x];
        if (indexed) {
          // An indexed pixel stores both its index and its palette colour, so the two always
          // agree.
          const uint8_t* c = frame.palette + row[x] * 3;
          indexes[size_t{y} * frame.width + x] = row[x];
          p.red = Q(c[0]);
          p.green = Q(c[1]);
          p.blue = Q(c[2]);
        } else {
          // 24-bit rows are B, G, R, so pixel x = 2 reads blue, green and red from bytes 6, 7 and
          // 8.
          p.blue = Q(row[x * 3]);
          p.green = Q(row[x * 3 + 1]);
          p.red = Q(row[x * 3 + 2]);
        }
        p.opacity = 0;  // opaque
      }
    }
    image.syncPixels();
    image.depth(8);
    switch (kind) {
      case StillKind::kJpeg:
        image.quality(static_cast<size_t>(jpeg_quality));
        break;
      case StillKind::kTga:
        image.compressType(Magick::RLECompression);
        break;
      case StillKind::kTif:
        image.compressType(Magick::LZWCompression);
        break;
      default:
        break;
    }
    image.magick(MagickFormat(kind, indexed));
    // The format prefix, as in "PNG8:out.png", chooses the encoder whatever the path's extension
    // is.
    image.write(std::string(MagickFormat(kind, indexed)) + ":" + path);
    return true;
  } catch (const Magick::Exception&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zelk::output
