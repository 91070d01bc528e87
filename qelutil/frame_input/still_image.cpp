// Still images (BMP, PCX, TGA, GIF, TIF, JPEG, PNG): the probes and the
// frame reads; GraphicsMagick itself is called in magick_calls.cpp.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "qelutil/frame_input/gfile_internal.h"
#include "qelutil/frame_input/guarded_call.h"
#include "qelutil/frame_input/magick_calls.h"

namespace qelutil {

namespace {

constexpr uint32_t kMaxSide = 8192;
constexpr uint64_t kJpegLimit = 3500000;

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

// The file's first bytes can be this format's. A file that fails this
// would fail the information call too (GraphicsMagick reads formats by
// their signature; TGA has none and goes by its extension), so the check
// only spares a child process per probe.
bool CouldBe(const StillFormat& format, const uint8_t* head, uint32_t n, const std::string& path) {
  auto starts = [&](const char* magic, uint32_t len) { return n >= len && std::memcmp(head, magic, len) == 0; };
  if (&format == &kBmp) return starts("BM", 2);
  if (&format == &kPcx) return n >= 1 && head[0] == 0x0A;
  if (&format == &kGif) return starts("GIF8", 4);
  if (&format == &kTif) return starts("II*\0", 4) || starts("MM\0*", 4);
  if (&format == &kJpeg) return starts("\xFF\xD8", 2);
  if (&format == &kPng) return starts("\x89PNG", 4);
  return ExtensionIs(path, ".tga");
}

// The information of the files pinged lately, by name, size and change
// time: a list opens each of its entries twice (once to count, once to
// read), and each probe of one open asks again. The library is used from
// one thread, so the cache needs no lock.
struct PingEntry {
  int64_t size = -1, change = 0;
  bool ok = false;
  StillImageInfo info;
};

std::unordered_map<std::string, PingEntry>& RecentPings() {
  static std::unordered_map<std::string, PingEntry> recent;
  return recent;
}

bool StatOf(const std::string& path, int64_t* size, int64_t* change) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *size = st.st_size;
  *change = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool CachedPing(GFileImpl* g, const std::string& path, StillImageInfo* info) {
  auto& recent = RecentPings();
  int64_t size = 0, change = 0;
  if (!StatOf(path, &size, &change)) return false;
  const auto found = recent.find(path);
  if (found != recent.end() && found->second.size == size && found->second.change == change) {
    *info = found->second.info;
    return found->second.ok;
  }
  bool crashed = false;
  const bool ok = Ping(path, info, &crashed);
  if (crashed) ReportReaderCrash(g);
  if (recent.size() >= 8192) recent.clear();  // a bound for endless sequences
  recent[path] = PingEntry{size, change, ok, ok ? *info : StillImageInfo()};
  return ok;
}

bool OpenStill(GFileImpl* g, const std::string& path, const StillFormat& format) {
  QelFile* f = QelFileOpen(4096, path.c_str(), QEL_FILE_READ);
  if (!f) return false;
  const uint64_t size = QelFileSize(f);
  uint8_t head[8] = {};
  const uint32_t n = QelFileGetNB(f, head, sizeof head);
  QelFileClose(f);
  if (!CouldBe(format, head, n, path)) return false;
  // The JPEG size limit is settled before the decoder sees the file.
  if (&format == &kJpeg && size >= kJpegLimit) return false;
  StillImageInfo info;
  if (!CachedPing(g, path, &info)) return false;
  info.file_size = size;
  // A PNG's alpha channel shows in its header's colour type (4 grey with
  // alpha, 6 colour with alpha); the information call does not report it.
  if (&format == &kPng) {
    QelFile* png = QelFileOpen(4096, path.c_str(), QEL_FILE_READ);
    uint8_t bytes[26] = {};
    if (png && QelFileGetNB(png, bytes, 26) == 26 && (bytes[25] == 4 || bytes[25] == 6)) info.matte = 1;
    QelFileClose(png);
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
  // Without the alpha channel kept, 24-bit pixels carry a zero alpha byte.
  const bool clear_alpha = !(g->has_alpha && g->keep_alpha);
  const GuardResult r = DecodeStill(g->path, w, h, g->source.data(), clear_alpha);
  if (r == GuardResult::kCrashed) {
    ReportReaderCrash(g);
    return false;
  }
  if (r != GuardResult::kDone) return false;
  g->source_alpha_cleared = clear_alpha;
  return true;
}

void CloseStill(GFileImpl* g) { g->still.reset(); }
void ResetStill(GFileImpl*) {}

#define STILL_READER(var, kind, name, ext, format)                                                    \
  const FrameReader var = {kind, name, ext,                                                           \
                           [](GFileImpl* g, const char* path) { return OpenStill(g, path, format); }, \
                           ReadStill, ResetStill, CloseStill};

}  // namespace

void ReadStillsAhead(const std::vector<std::string>& paths) {
  std::vector<StillAhead> coming;
  const auto& recent = RecentPings();
  for (const std::string& path : paths) {
    // Only files already pinged as still images of a size frame input takes.
    const auto found = recent.find(path);
    if (found == recent.end() || !found->second.ok) continue;
    int64_t size = 0, change = 0;
    if (!StatOf(path, &size, &change) || size != found->second.size || change != found->second.change) continue;
    const StillImageInfo& i = found->second.info;
    if (!WithinSides(i)) continue;
    coming.push_back({path, i.width, i.height});
  }
  DecodeStillsAhead(coming);
}

STILL_READER(kBmpReader, GFILE_KIND_BMP, "BMP still image", ".bmp", kBmp)
STILL_READER(kPcxReader, GFILE_KIND_PCX, "PCX still image", ".pcx", kPcx)
STILL_READER(kTgaReader, GFILE_KIND_TGA, "TGA still image", ".tga", kTga)
STILL_READER(kGifReader, GFILE_KIND_GIF, "GIF still image", ".gif", kGif)
STILL_READER(kTifReader, GFILE_KIND_TIF, "TIF still image", ".tif", kTif)
STILL_READER(kJpegReader, GFILE_KIND_JPEG, "JPEG still image", ".jpg", kJpeg)
STILL_READER(kPngReader, GFILE_KIND_PNG, "PNG still image", ".png", kPng)

}  // namespace qelutil
