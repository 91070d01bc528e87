// Still images (BMP, PCX, TGA, GIF, TIF, JPEG, PNG) through GraphicsMagick.
// Every GraphicsMagick call runs in a guarded child (guarded_call.h): the
// information call pings the file, the frame read decodes it into shared
// memory as B, G, R, A bytes.

#include <Magick++.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "qelutil/frame_input/gfile_internal.h"
#include "qelutil/frame_input/guarded_call.h"

namespace qelutil {

namespace {

constexpr uint32_t kMaxSide = 8192;
constexpr uint64_t kJpegLimit = 3500000;

void InitializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { Magick::InitializeMagick(nullptr); });
}

// Pings the file in a guarded child. False when GraphicsMagick cannot read
// it (or crashed on it).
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

// One still format: GraphicsMagick's names for it and the probe's checks.
struct StillFormat {
  const char* magick[3];
  bool (*accept)(const StillImageInfo& i, const std::string& path);
};

bool IsFormat(const StillImageInfo& i, const StillFormat& f) {
  for (const char* m : f.magick)
    if (m && std::strcmp(i.format, m) == 0) return true;
  return false;
}

bool WithinSides(const StillImageInfo& i) { return i.width >= 1 && i.height >= 1 && i.width <= kMaxSide && i.height <= kMaxSide; }

const StillFormat kBmp = {{"BMP", "BMP2", "BMP3"}, [](const StillImageInfo& i, const std::string&) { return WithinSides(i); }};
const StillFormat kPcx = {{"PCX", nullptr, nullptr}, [](const StillImageInfo& i, const std::string&) { return WithinSides(i); }};
const StillFormat kTga = {{"TGA", nullptr, nullptr},
                          [](const StillImageInfo& i, const std::string&) { return WithinSides(i) && i.bits <= 32; }};
const StillFormat kGif = {{"GIF", "GIF87", nullptr},
                          [](const StillImageInfo& i, const std::string&) { return WithinSides(i) && i.images == 1; }};
const StillFormat kTif = {{"TIFF", "TIF", nullptr},
                          [](const StillImageInfo& i, const std::string&) {
                            return WithinSides(i) && i.depth >= 2 && i.depth <= 15;
                          }};
const StillFormat kJpeg = {{"JPEG", "JPG", nullptr}, [](const StillImageInfo& i, const std::string& path) {
                             return WithinSides(i) && i.file_size < kJpegLimit && !ExtensionIs(path, ".mov") &&
                                    !ExtensionIs(path, ".qt");
                           }};
const StillFormat kPng = {{"PNG", nullptr, nullptr}, [](const StillImageInfo& i, const std::string&) { return WithinSides(i); }};

bool OpenStill(GFileImpl* g, const std::string& path, const StillFormat& format) {
  QelFile* f = QelFileOpen(4096, path.c_str(), QEL_FILE_READ);
  if (!f) return false;
  const uint64_t size = QelFileSize(f);
  QelFileClose(f);
  // The JPEG size limit is settled before the decoder sees the file.
  if (&format == &kJpeg && size >= kJpegLimit) return false;
  StillImageInfo info;
  bool crashed = false;
  if (!Ping(path, &info, &crashed)) {
    if (crashed) ReportReaderCrash(g);
    return false;
  }
  info.file_size = size;
  // A PNG's alpha channel shows in its header's colour type (4 grey with
  // alpha, 6 colour with alpha); the information call does not report it.
  if (&format == &kPng) {
    QelFile* head = QelFileOpen(4096, path.c_str(), QEL_FILE_READ);
    uint8_t bytes[26] = {};
    if (head && QelFileGetNB(head, bytes, 26) == 26 && (bytes[25] == 4 || bytes[25] == 6)) info.matte = 1;
    QelFileClose(head);
  }
  if (!IsFormat(info, format) || !format.accept(info, path)) return false;
  g->still = std::make_unique<StillImageInfo>(info);
  g->src_width = info.width;
  g->src_height = info.height;
  g->src_bits = info.bits < 8 ? 8 : info.bits > 8 ? 24 : 8;
  g->has_alpha = info.matte;
  g->frame_count = 1;
  g->file_rate_num = 15;
  g->file_rate_den = 1;
  return true;
}

bool ReadStill(GFileImpl* g, uint32_t) {
  const uint32_t w = g->src_width, h = g->src_height;
  SharedBlock shared(size_t{w} * h * 4);
  if (!shared.ok()) {
    Report(g, 2, "Out of memory");
    return false;
  }
  const std::string path = g->path;
  const GuardResult r = RunGuarded([&]() -> bool {
    Magick::Image image;
    try {
      image.read(path);
    } catch (const Magick::Warning&) {
      // A warning still leaves a usable picture.
    }
    if (image.columns() != w || image.rows() != h) return false;
    image.write(0, 0, w, h, "BGRA", Magick::CharPixel, shared.data());
    return true;
  });
  if (r == GuardResult::kCrashed) {
    ReportReaderCrash(g);
    return false;
  }
  if (r != GuardResult::kDone) return false;
  std::memcpy(g->source.data(), shared.data(), size_t{w} * h * 4);
  // Without the alpha channel kept, 24-bit pixels carry a zero alpha byte.
  if (!(g->has_alpha && g->keep_alpha)) {
    for (uint32_t& p : g->source) p &= 0x00FFFFFFu;
  }
  return true;
}

void CloseStill(GFileImpl* g) { g->still.reset(); }
void ResetStill(GFileImpl*) {}

#define STILL_READER(var, kind, name, ext, format)                                                    \
  const FrameReader var = {kind, name, ext,                                                           \
                           [](GFileImpl* g, const char* path) { return OpenStill(g, path, format); }, \
                           ReadStill, ResetStill, CloseStill};

}  // namespace

STILL_READER(kBmpReader, GFILE_KIND_BMP, "BMP still image", ".bmp", kBmp)
STILL_READER(kPcxReader, GFILE_KIND_PCX, "PCX still image", ".pcx", kPcx)
STILL_READER(kTgaReader, GFILE_KIND_TGA, "TGA still image", ".tga", kTga)
STILL_READER(kGifReader, GFILE_KIND_GIF, "GIF still image", ".gif", kGif)
STILL_READER(kTifReader, GFILE_KIND_TIF, "TIF still image", ".tif", kTif)
STILL_READER(kJpegReader, GFILE_KIND_JPEG, "JPEG still image", ".jpg", kJpeg)
STILL_READER(kPngReader, GFILE_KIND_PNG, "PNG still image", ".png", kPng)

}  // namespace qelutil
