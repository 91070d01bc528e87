// The GraphicsMagick calls of still-image input, each in a guarded child
// (guarded_call.h): the information call pings the file, the frame read
// decodes it into shared memory as B, G, R, A bytes. Kept apart from the
// library's public header, whose names GraphicsMagick's headers share.

#include "qelutil/frame_input/magick_calls.h"

#include <Magick++.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace qelutil {
namespace {

void InitializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { Magick::InitializeMagick(nullptr); });
}

// Pings the file in a guarded child. False when GraphicsMagick cannot read
// it (or crashed on it).
}  // namespace

bool Ping(const std::string& path, StillImageInfo* info, bool* crashed) {
  InitializeOnce();
  SharedBlock shared(sizeof(StillImageInfo));
  if (!shared.ok()) return false;
  auto* out = reinterpret_cast<StillImageInfo*>(shared.data());
  const GuardResult r = RunGuarded([&]() -> bool {
    MagickLib::ExceptionInfo exception;
    MagickLib::GetExceptionInfo(&exception);
    MagickLib::ImageInfo* ii = MagickLib::CloneImageInfo(nullptr);
    std::strncpy(ii->filename, path.c_str(), MaxTextExtent - 1);
    MagickLib::Image* image = MagickLib::PingImage(ii, &exception);
    if (!image) return false;
    StillImageInfo i;
    std::snprintf(i.format, sizeof i.format, "%s", image->magick);
    i.width = static_cast<uint32_t>(image->columns);
    i.height = static_cast<uint32_t>(image->rows);
    i.depth = image->depth;
    i.matte = image->matte ? 1 : 0;
    i.images = static_cast<uint32_t>(MagickLib::GetImageListLength(image));
    if (image->storage_class == MagickLib::PseudoClass && image->colors <= 256)
      i.bits = image->colors <= 2 ? 1 : image->colors <= 16 ? 4 : 8;
    else
      i.bits = image->depth * (3 + i.matte);
    *out = i;
    return true;
  });
  *crashed = r == GuardResult::kCrashed;
  if (r != GuardResult::kDone) return false;
  *info = *out;
  return true;
}

GuardResult DecodeStill(const std::string& path, uint32_t w, uint32_t h, uint8_t* pixels) {
  InitializeOnce();
  return RunGuarded([&]() -> bool {
    Magick::Image image;
    try {
      image.read(path);
    } catch (const Magick::Warning&) {
      // A warning still leaves a usable picture.
    }
    if (image.columns() != w || image.rows() != h) return false;
    image.write(0, 0, w, h, "BGRA", Magick::CharPixel, pixels);
    return true;
  });
}

}  // namespace qelutil
