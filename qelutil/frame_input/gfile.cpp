// Frame input: GFileOpen probes the input kinds in order, settles the
// range, size, crop and rates; GFileGet reads source frames, runs the
// processing chain and delivers the output image.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "qelutil/frame_input/chain.h"
#include "qelutil/frame_input/gfile_internal.h"
#include "qelutil/media_readers/media_reader.h"
#include "qelutil/frame_input/scaler.h"

#include "qelutil/palette/best_palette.h"

namespace qelutil {


GFileImpl::GFileImpl() : GFile{} {}
GFileImpl::~GFileImpl() = default;

uint8_t Report(const GFileImpl* g, int32_t level, const char* format, ...) {
  if (!g || !g->callback) return 0;
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return g->callback(text, level);
}

std::string WithDefaultExtension(const std::string& path, const char* extension) {
  if (!extension || HasExtension(path.c_str())) return path;
  return path + extension;
}

bool ExtensionIs(const std::string& path, const char* extension) {
  const char* ext = HasExtension(path.c_str());
  return ext && strcasecmp(ext, extension) == 0;
}

void ReportReaderCrash(const GFileImpl* g) {
  // One show-once flag per reader family, process-wide.
  static bool shown_rla = false, shown_zelk = false, shown_other = false;
  static bool shown_avi = false, shown_quicktime = false, shown_media = false;
  Report(g, 0, "Crash while reading input file...");
  bool* shown = &shown_other;
  const char* text = "Crashed while reading this file (possibly corrupted)!!\n\nThe Qel Video Tools will attempt to work around the crash.";
  if (g->kind == GFILE_KIND_AVI || g->kind == GFILE_KIND_QUICKTIME || g->kind == GFILE_KIND_MEDIA) {
    shown = g->kind == GFILE_KIND_AVI ? &shown_avi : g->kind == GFILE_KIND_QUICKTIME ? &shown_quicktime : &shown_media;
    text = zelk::media::CrashMessage(static_cast<zelk::media::MediaKind>(g->kind));
  } else if (g->kind == GFILE_KIND_RLA) {
    shown = &shown_rla;
    text = "Crashed while reading this RLA file (possibly corrupted)!!\n\nThe Qel Video Tools will attempt to work around the crash.";
  } else if (g->kind == GFILE_KIND_ZELK) {
    shown = &shown_zelk;
    text = "Crashed while reading this Zelk file (possibly corrupted)!!\n\nThe Qel Video Tools will attempt to work around the crash.";
  }
  if (!*shown) {
    *shown = true;
    Report(g, 4, "%s", text);
  }
}

namespace {

constexpr uint32_t kWholeRange = 0xffffff;

GFileImpl* Impl(GFile* f) { return static_cast<GFileImpl*>(f); }

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t Gcd(int64_t a, int64_t b) {
  while (b) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  return a < 0 ? -a : a;
}

void Reduce(uint32_t* n, uint32_t* d) {
  const int64_t g = Gcd(*n, *d);
  if (g > 1) {
    *n = static_cast<uint32_t>(*n / g);
    *d = static_cast<uint32_t>(*d / g);
  }
}

// Frame-sized source buffers outlive the inputs that used them: a list
// opens an input per entry, and a fresh buffer of a frame's size costs a
// page fault per page. A buffer taken keeps what it held.
std::mutex& FrameBufferLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::vector<uint32_t>>& FreeFrameBuffers() {
  static std::vector<std::vector<uint32_t>> free;
  return free;
}

std::vector<uint32_t> TakeFrameBuffer(size_t pixels) {
  std::vector<uint32_t> buffer;
  {
    std::lock_guard<std::mutex> hold(FrameBufferLock());
    auto& free = FreeFrameBuffers();
    for (size_t i = 0; i < free.size(); ++i) {
      if (free[i].capacity() >= pixels) {
        buffer = std::move(free[i]);
        free.erase(free.begin() + static_cast<long>(i));
        break;
      }
    }
  }
  buffer.resize(pixels);
  return buffer;
}

void GiveFrameBuffer(std::vector<uint32_t>&& buffer) {
  if (buffer.capacity() == 0) return;
  std::lock_guard<std::mutex> hold(FrameBufferLock());
  auto& free = FreeFrameBuffers();
  free.push_back(std::move(buffer));
  // A few are enough for a list, its entry and a palette analysis input.
  constexpr size_t kKept = 4;
  if (free.size() > kKept) free.erase(free.begin());
}

bool IsPng(const std::string& path) {
  QelFile* f = QelFileOpen(4096, path.c_str(), QEL_FILE_READ);
  if (!f) return false;
  uint8_t head[8] = {};
  const uint32_t n = QelFileGetNB(f, head, sizeof head);
  QelFileClose(f);
  return n == 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0;
}

// The probe order. Sub-steps that depend on the extension: ".jpg" and
// ".jpeg" go straight to the JPEG probe, ".mov"/".qt" try QuickTime first,
// ".png" goes straight to the PNG probe (QuickTime first when alpha is
// kept and the file is no PNG); everything else tries the platform media
// readers and AVI.
std::vector<const FrameReader*> ProbeOrder(const std::string& path, bool keep_alpha) {
  std::vector<const FrameReader*> order = {&kWaveSoundReader, FlicFrameReader(), MorvelFrameReader(), &kZelkReader,
                                           &kRlaReader,       &kBmpReader,       &kPcxReader,         &kTgaReader,
                                           &kGifReader};
  // Player executables with an embedded video (".exe", ".scr") are Windows
  // programs; they are not inputs here.
  const bool jpeg = ExtensionIs(path, ".jpg") || ExtensionIs(path, ".jpeg");
  const bool movie = ExtensionIs(path, ".mov") || ExtensionIs(path, ".qt");
  if (jpeg) {
    order.insert(order.end(), {&kJpegReader, QuickTimeFrameReader()});
  } else if (movie) {
    order.insert(order.end(), {QuickTimeFrameReader(), MediaFrameReader(), AviFrameReader(), &kTifReader, &kJpegReader});
  } else if (ExtensionIs(path, ".png")) {
    // QuickTime is tried first for the alpha channel, which the still-image
    // loader here reads itself: a file that is a PNG goes straight to it
    // (the QuickTime reader costs a helper process per probe).
    if (keep_alpha && !IsPng(path)) order.push_back(QuickTimeFrameReader());
  } else {
    order.insert(order.end(), {MediaFrameReader(), AviFrameReader(), &kTifReader, &kJpegReader, QuickTimeFrameReader()});
  }
  order.insert(order.end(), {&kPngReader, &kSoundOnlyReader, &kRawReader});
  return order;
}

bool Probe(GFileImpl* g, const std::string& path) {
  // A named extension must name a file that exists.
  if (HasExtension(path.c_str()) && !Exists(path)) return false;
  for (const FrameReader* r : ProbeOrder(path, g->keep_alpha != 0)) {
    const std::string p = WithDefaultExtension(path, r->default_extension);
    if (!Exists(p)) continue;
    g->kind = r->kind;
    if (r->open(g, p.c_str())) {
      g->reader = r;
      g->kind_name = r->kind_name;
      g->path = p;
      return true;
    }
  }
  return false;
}

// ---- Lists ------------------------------------------------------------------

GFile* OpenInput(bool list_child, const char* path, uint32_t flags, int32_t in_rate_num, int32_t in_rate_den,
                 int32_t out_rate_num, int32_t out_rate_den, int32_t width, int32_t height, int32_t crop_x,
                 int32_t crop_y, int32_t crop_width, int32_t crop_height, uint32_t first, uint32_t last,
                 uint32_t frames_per_palette, uint32_t palette_first, uint32_t palette_count, uint32_t palette_reserve,
                 uint32_t system_colours, uint32_t analysis_mode, const char* palette_file, const char* message,
                 QelStatusCallback callback);

GFileImpl* OpenListChild(const GFileImpl* g, const ListEntry& e, uint32_t skip) {
  // A generated name is a whole file; a list line keeps its own range.
  uint32_t first = !e.generated && e.start > 0 ? static_cast<uint32_t>(e.start) : 1;
  const uint32_t last = !e.generated && e.end > 0 ? static_cast<uint32_t>(e.end) : 0;
  first += skip;
  GFile* child = OpenInput(true, e.name.c_str(), g->flags & GFILE_KEEP_ALPHA, g->rate_args[0], g->rate_args[1], 0, 0,
                           0, 0, 0, 0, 0, 0, first, last, 0, 0, 256, 0, 2, 2, nullptr, nullptr, nullptr);
  return static_cast<GFileImpl*>(child);
}

// Opens every entry once to learn the list's frame size, rate and frame
// count; each entry is closed again.
bool OpenList(GFileImpl* g, std::unique_ptr<ListReader> list, bool* reported) {
  ListEntry e;
  uint32_t bits = 8;
  uint64_t frames = 0;
  while (list->Next(&e)) {
    Report(g, 0, "Opening %s...", e.name.c_str());
    GFileImpl* child = OpenListChild(g, e, 0);
    if (!child) continue;
    g->src_width = std::max(g->src_width, child->src_width);
    g->src_height = std::max(g->src_height, child->src_height);
    bits = std::max(bits, child->src_bits);
    if (g->file_rate_num == 0) {
      g->file_rate_num = child->file_rate_num;
      g->file_rate_den = child->file_rate_den;
    }
    g->has_sound |= child->has_sound;
    g->has_alpha |= child->has_alpha;
    g->file_size += child->file_size;
    g->list_items.push_back({e, child->frame_count});
    frames += child->frame_count;
    GFileClose(child);
    if (g->list_items.size() >= 1000000) break;  // a bound for lists that repeat without end
  }
  if (frames == 0) {
    Report(g, 2, "No files in the list file.");
    *reported = true;
    return false;
  }
  g->frame_count = static_cast<uint32_t>(std::min<uint64_t>(frames, 0x3fffffff));
  g->src_bits = bits;
  g->kind = GFILE_KIND_LIST;
  g->kind_name = "List";
  return true;
}

bool ReadSourceFrame(GFileImpl* g);

// How many of the coming list entries the still-image decoders work on
// ahead of the one read.
constexpr size_t kEntriesAhead = 8;

// The entry holding source frame `index` (absolute) and the frames before
// it; list_items.size() when there is none.
size_t ListEntryOf(const GFileImpl* g, uint32_t index, uint64_t* start) {
  *start = 0;
  size_t i = 0;
  while (i < g->list_items.size() && *start + g->list_items[i].frames <= index) *start += g->list_items[i++].frames;
  return i;
}

// Still images of entry i and the next ones are decoded ahead while the
// caller works on the current frame.
void DecodeEntriesAhead(const GFileImpl* g, size_t i) {
  std::vector<std::string> coming;
  for (size_t k = i; k < g->list_items.size() && coming.size() < kEntriesAhead; ++k)
    coming.push_back(g->list_items[k].entry.name);
  ReadStillsAhead(coming);
}

bool ReadList(GFileImpl* g, uint32_t index) {
  if (!g->child || g->child_frames_left == 0) {
    if (g->child) GFileClose(g->child);
    g->child = nullptr;
    // Find the entry holding the frame and open it at the frame.
    uint64_t start = 0;
    const size_t i = ListEntryOf(g, index, &start);
    if (i == g->list_items.size()) return false;
    DecodeEntriesAhead(g, i);
    const uint32_t skip = static_cast<uint32_t>(index - start);
    g->child = OpenListChild(g, g->list_items[i].entry, skip);
    g->list_index = i;
    if (!g->child) return false;
    // Opened quietly (the list has reported its entries); what happens
    // while reading, a crash above all, is told through the list's callback.
    g->child->callback = g->callback;
    g->child_frames_left = g->child->frame_count;
  }
  // The entry's input has no size, crop, filter or rate change of its own:
  // its source frames are the list's, one per read. A frame it cannot read
  // leaves the list's previous image.
  GFileImpl* c = g->child;
  if (c->frames_read >= c->frame_count) return false;
  const bool ok = ReadSourceFrame(c);
  ++c->out_frames_done;
  --g->child_frames_left;
  if (!ok) return false;
  const uint32_t w = std::min(c->src_width, g->src_width), h = std::min(c->src_height, g->src_height);
  if (c->src_width == g->src_width && c->src_height == g->src_height) {
    // The entry's last frame: its buffer becomes the list's.
    if (g->child_frames_left == 0)
      std::swap(g->source, c->source);
    else
      std::memcpy(g->source.data(), c->source.data(), g->source.size() * 4);
  } else {
    std::fill(g->source.begin(), g->source.end(), 0);
    for (uint32_t y = 0; y < h; ++y)
      std::memcpy(g->source.data() + size_t{y} * g->src_width, c->source.data() + size_t{y} * c->src_width,
                  size_t{w} * 4);
  }
  // The alpha byte of an entry without alpha kept is zero, as it would be
  // in the entry's own output.
  if (!(c->keep_alpha && c->has_alpha) && !c->source_alpha_cleared) {
    for (uint32_t y = 0; y < h; ++y) {
      uint32_t* row = g->source.data() + size_t{y} * g->src_width;
      for (uint32_t x = 0; x < w; ++x) row[x] &= 0x00FFFFFFu;
    }
  }
  return true;
}

void ResetList(GFileImpl* g) {
  if (g->child) GFileClose(g->child);
  g->child = nullptr;
  g->child_frames_left = 0;
  g->list_index = 0;
}

bool NoOpen(GFileImpl*, const char*) { return false; }

const FrameReader kListReader = {GFILE_KIND_LIST, "List", nullptr, NoOpen, ReadList, ResetList, ResetList};

// ---- Size, crop and rates ------------------------------------------------------

uint32_t SizeByRule(int32_t arg, uint32_t src) {
  int64_t v;
  if (arg > 0)
    v = arg;
  else if (arg == 0 || arg == -1)
    v = src;
  else if (arg >= -1000)
    v = int64_t{src} * -int64_t{arg};
  else
    v = int64_t{src} * (-1000 - int64_t{arg}) / 1000;
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 1, 65535));
}

void SettleSize(GFileImpl* g, int32_t width, int32_t height, int32_t crop_x, int32_t crop_y, int32_t crop_w,
                int32_t crop_h) {
  const uint32_t sw = std::max(g->src_width, 1u), sh = std::max(g->src_height, 1u);
  g->size_args[0] = width;
  g->size_args[1] = height;
  uint64_t w = SizeByRule(width, sw), h = SizeByRule(height, sh);
  // -1 on one side keeps the source's aspect from the other side's result.
  if (width == -1 && height != -1) w = std::max<uint64_t>(1, h * sw / sh);
  if (height == -1 && width != -1) h = std::max<uint64_t>(1, w * sh / sw);
  if (g->flags & GFILE_HALF_WIDTH) w /= 2;
  if (g->flags & GFILE_HALF_HEIGHT) h /= 2;
  g->scaled_width = static_cast<uint32_t>(std::clamp<uint64_t>(w, 1, 65535));
  g->scaled_height = static_cast<uint32_t>(std::clamp<uint64_t>(h, 1, 65535));
  g->crop_x = crop_x;
  g->crop_y = crop_y;
  g->out_width = crop_w > 0 ? static_cast<uint32_t>(std::min(crop_w, 65535)) : g->scaled_width;
  g->out_height = crop_h > 0 ? static_cast<uint32_t>(std::min(crop_h, 65535)) : g->scaled_height;
  const uint32_t row = (g->out_width + 3) & ~3u;
  g->out_pitch = g->true_color ? row * 4 : row;
  if (g->scaled_width != g->src_width || g->scaled_height != g->src_height) g->src_bits = 32;
}

void SettleRates(GFileImpl* g, int32_t in_num, int32_t in_den, int32_t out_num, int32_t out_den) {
  if (g->file_rate_num == 0 || g->file_rate_den == 0) {
    g->file_rate_num = 15;
    g->file_rate_den = 1;
  }
  Reduce(&g->file_rate_num, &g->file_rate_den);
  g->src_rate_num = g->file_rate_num;
  g->src_rate_den = g->file_rate_den;
  if (in_num > 0 && in_den > 0) {
    g->src_rate_num = static_cast<uint32_t>(in_num);
    g->src_rate_den = static_cast<uint32_t>(in_den);
  }
  Reduce(&g->src_rate_num, &g->src_rate_den);
  g->out_rate_num = g->src_rate_num;
  g->out_rate_den = g->src_rate_den;
  uint64_t out_frames = g->frame_count;
  if (out_num > 0 && out_den > 0) {
    const uint64_t n = uint64_t{g->frame_count} * static_cast<uint32_t>(out_num) * g->src_rate_den;
    const uint64_t d = uint64_t{static_cast<uint32_t>(out_den)} * g->src_rate_num;
    if (n / d >= 1) {
      g->out_rate_num = static_cast<uint32_t>(out_num);
      g->out_rate_den = static_cast<uint32_t>(out_den);
      Reduce(&g->out_rate_num, &g->out_rate_den);
      out_frames = n / d;
    }
  }
  g->out_frame_count = static_cast<uint32_t>(std::clamp<uint64_t>(out_frames, 1, 0xFFFFFFFFu));
  g->frame_time = -static_cast<int32_t>(std::min<uint64_t>(uint64_t{100000} * g->out_rate_den / g->out_rate_num,
                                                            0x7FFFFFFF));
}

// ---- The processing chain and output ---------------------------------------------

// Readers that decode in order and must skip the frames before the range.
bool Sequential(uint32_t kind) {
  return kind == GFILE_KIND_ZELK || kind == GFILE_KIND_RAW || kind == GFILE_KIND_FLIC || kind == GFILE_KIND_MORVEL;
}

bool ReadSourceFrame(GFileImpl* g) {
  if (Sequential(g->kind) && g->frames_read == 0) {
    for (uint32_t f = 0; f < g->first_frame; ++f) {
      Report(g, f == 0 ? 1 : 0, "Skipping frame %li...", static_cast<long>(f + 1));
      g->reader->read(g, f);
    }
  }
  const bool ok = g->reader->read(g, g->first_frame + g->frames_read);
  ++g->frames_read;
  return ok;
}

// Resampling (with softening) into the scaled size, in the record's work
// image. Returns true when a resampler ran (it premultiplied alpha if
// asked); *untouched tells that the source already is the scaled image
// (the work image is then left alone).
bool Resample(GFileImpl* g, uint32_t soften, bool* untouched) {
  ChainImage* image = &g->work;
  const uint32_t sw = g->src_width, sh = g->src_height, dw = g->scaled_width, dh = g->scaled_height;
  uint32_t soft_h = soften & 0xFFFF, soft_v = soften >> 16;
  if ((g->deinterlace & 8) && soft_v < 0x3200) soft_v = 0x3200;
  // Scaling that already changes the size by at least the amount softens
  // enough by itself.
  auto change = [](uint32_t from, uint32_t to) {
    return uint64_t{from > to ? from - to : to - from} * 25600 / std::max(from, 1u);
  };
  if (change(sw, dw) >= soft_h) soft_h = 0;
  if (change(sh, dh) >= soft_v) soft_v = 0;
  const bool scaled = sw != dw || sh != dh;
  *untouched = !scaled && soft_h == 0 && soft_v == 0;
  if (*untouched) return false;
  image->width = dw;
  image->height = dh;
  image->pixels.resize(size_t{dw} * dh);
  const uint32_t mode = g->resample_mode;
  if (soft_h || soft_v) {
    const uint32_t mw = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{dw} * (25600 - std::min(soft_h, 25600u)) / 25600));
    const uint32_t mh = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{dh} * (25600 - std::min(soft_v, 25600u)) / 25600));
    std::vector<uint32_t>& middle = g->soften_middle;
    middle.resize(size_t{mw} * mh);
    if (g->scaler_first.Resample(g->source.data(), sw, sh, middle.data(), mw, mh, mode, g->premultiply) &&
        g->scaler_second.Resample(middle.data(), mw, mh, image->pixels.data(), dw, dh, mode, false))
      return true;
  } else if (g->scaler_first.Resample(g->source.data(), sw, sh, image->pixels.data(), dw, dh, mode, g->premultiply)) {
    return true;
  }
  // Out of memory for the resampler: the source is placed unscaled.
  std::fill(image->pixels.begin(), image->pixels.end(), 0);
  for (uint32_t y = 0; y < std::min(sh, dh); ++y)
    std::memcpy(image->pixels.data() + size_t{y} * dw, g->source.data() + size_t{y} * sw, size_t{std::min(sw, dw)} * 4);
  return false;
}

// Copies the visible part of the width x height picture into the output
// (for 8-bit output, into the 32-bit picture that is mapped afterwards).
void Deliver(GFileImpl* g, const uint32_t* pixels, uint32_t width, uint32_t height) {
  // The part of the scaled frame inside the crop window, and where it lands.
  const int64_t x0 = std::max<int64_t>(0, g->crop_x), y0 = std::max<int64_t>(0, g->crop_y);
  const int64_t dx = std::max<int64_t>(0, -int64_t{g->crop_x}), dy = std::max<int64_t>(0, -int64_t{g->crop_y});
  const int64_t w = std::max<int64_t>(0, std::min<int64_t>(int64_t{width} - x0, int64_t{g->out_width} - dx));
  const int64_t h = std::max<int64_t>(0, std::min<int64_t>(int64_t{height} - y0, int64_t{g->out_height} - dy));
  const bool keep_alpha = g->keep_alpha && g->has_alpha;
  // 8-bit output is first made as 32-bit pixels and then mapped.
  const uint32_t pitch = g->true_color ? g->out_pitch : g->out_width * 4;
  uint8_t* base = g->output.data();
  if (!g->true_color) {
    g->true_colour.resize(size_t{g->out_width} * g->out_height);
    base = reinterpret_cast<uint8_t*>(g->true_colour.data());
  }
  // Black bands only where the picture does not cover the window (the row
  // padding of the output is never written and stays zero).
  if (w < g->out_width || h < g->out_height) std::memset(base, 0, size_t{pitch} * g->out_height);
  for (int64_t y = 0; y < h; ++y) {
    const uint32_t* src = pixels + (y0 + y) * width + x0;
    auto* dst = reinterpret_cast<uint32_t*>(base + (dy + y) * pitch) + dx;
    if (keep_alpha) {
      std::memcpy(dst, src, static_cast<size_t>(w) * 4);
    } else {
      for (int64_t x = 0; x < w; ++x) dst[x] = src[x] & 0x00FFFFFFu;
    }
  }
}

// True when some stage of the processing chain changes the picture.
bool AnyFilter(const GFileImpl* g, bool resampled, uint32_t median, uint32_t levels, int32_t brightness, float gamma,
               int32_t threshold) {
  const bool gamma_changes = std::fabs(gamma - 1.0f) > 0.0001f && gamma > 0.0f;
  return (g->premultiply && !resampled) || (g->deinterlace & 3) || gamma_changes || threshold != 0 ||
         std::min<uint32_t>(levels, 128) != 0 || brightness != 100 || median != 0 || g->unpremultiply;
}

// The palette analysis input: the palette image, or the same source over
// the rest of the range, delivering 32-bit frames through the same filters.
GFileImpl* OpenPaletteInput(GFileImpl* g) {
  const uint32_t flags = g->flags & ~GFILE_PALETTE_MASK;
  GFile* a;
  if (!g->palette_file.empty()) {
    a = GFileOpen(g->palette_file.c_str(), flags & GFILE_KEEP_ALPHA, 0, 0, 0, 0, static_cast<int32_t>(g->out_width),
                  static_cast<int32_t>(g->out_height), 0, 0, 0, 0, 0, 0, 0, 0, 256, 0, 2, 2, nullptr,
                  "Analyzing colors in", g->callback);
  } else {
    a = GFileOpen(g->path.empty() ? g->input_name : g->path.c_str(), flags, g->rate_args[0], g->rate_args[1],
                  g->rate_args[2], g->rate_args[3], g->size_args[0], g->size_args[1], g->crop_x, g->crop_y,
                  g->crop_width, g->crop_height, g->first_frame + 1, g->first_frame + g->frame_count, 0, 0, 256, 0,
                  2, 2, nullptr, "Analyzing colors in", g->callback);
  }
  return static_cast<GFileImpl*>(a);
}

// Makes the 8-bit frame: a new palette when the current one has served its
// frames, then every pixel mapped to its nearest palette colour.
bool MapToPalette(GFileImpl* g, uint32_t median, uint32_t soften, uint32_t levels, int32_t brightness, float gamma,
                  int32_t threshold) {
  if (!g->colour_cache) g->colour_cache = std::make_unique<zelk::palette::NearestColourCache>();
  const uint32_t reserve = g->palette_reserve;
  uint32_t first = g->palette_first, count = g->palette_count - reserve;
  if (g->palette_second_half) first += reserve;
  if (g->palette_frames_left == 0 && !g->palette_done) {
    if (!g->palette_input) g->palette_input = OpenPaletteInput(g);
    if (!g->palette_input) {
      Report(g, 2, "Error opening palette graphics file.");
      return false;
    }
    GFileImpl* a = g->palette_input;
    a->palette_first = first;
    a->palette_count = count;
    a->frames_per_palette = g->frames_per_palette;
    a->palette_mode = g->palette_mode;
    a->system_colours = g->system_colours;
    const uint32_t run = GFileBestPalette(a, g->palette, g->output.data(), g->out_width, g->out_height, g->out_pitch,
                                          0, 0, 0, 0, median, soften, levels, brightness, gamma, threshold);
    if (run == 0) return false;
    if (run > 0x7FFF) {
      GFileClose(g->palette_input);
      g->palette_input = nullptr;
      g->palette_done = true;
    }
    g->palette_frames_left = run;
    if (reserve > 0) g->palette_second_half = !g->palette_second_half;
    g->colour_cache->SetPalette(g->palette, first, count);
  }
  if (g->palette_frames_left > 0) --g->palette_frames_left;
  for (uint32_t y = 0; y < g->out_height; ++y)
    g->colour_cache->MapRow(g->true_colour.data() + size_t{y} * g->out_width, g->output.data() + size_t{y} * g->out_pitch,
                            g->out_width);
  return true;
}

GFile* OpenInput(bool list_child, const char* path, uint32_t flags, int32_t in_rate_num, int32_t in_rate_den,
                 int32_t out_rate_num, int32_t out_rate_den, int32_t width, int32_t height, int32_t crop_x,
                 int32_t crop_y, int32_t crop_width, int32_t crop_height, uint32_t first, uint32_t last,
                 uint32_t frames_per_palette, uint32_t palette_first, uint32_t palette_count, uint32_t palette_reserve,
                 uint32_t system_colours, uint32_t analysis_mode, const char* palette_file, const char* message,
                 QelStatusCallback callback) {
  if (!path) return nullptr;
  auto* g = new GFileImpl();
  g->callback = callback;
  g->flags = flags;
  g->true_color = (flags & GFILE_PALETTE_MASK) == 0;
  g->keep_alpha = (flags & GFILE_KEEP_ALPHA) ? 1 : 0;
  g->palette_mode = (flags & GFILE_PALETTE_MASK) ? (flags & GFILE_PALETTE_MASK) - 1 : 0;
  g->resample_mode = (flags & GFILE_RESAMPLE_1) ? 1 : (flags & GFILE_RESAMPLE_2) ? 2 : 0;
  g->premultiply = flags & GFILE_PREMULTIPLY;
  g->unpremultiply = flags & GFILE_UNPREMULTIPLY;
  g->deinterlace = ((flags & GFILE_DEINTERLACE_1) ? 1 : (flags & GFILE_DEINTERLACE_2) ? 2 : 0) |
                   ((flags & GFILE_DEINTERLACE_BLEND) ? 8 : 0);
  g->frames_per_palette = frames_per_palette ? frames_per_palette : 0x10000;
  g->palette_count = palette_count;
  g->palette_reserve = std::min(palette_reserve, (palette_count + 1) / 2);
  g->palette_first = palette_first;
  g->system_colours = system_colours;
  g->analysis_mode = analysis_mode;
  if (palette_file) g->palette_file = palette_file;
  g->rate_args[0] = in_rate_num;
  g->rate_args[1] = in_rate_den;
  g->rate_args[2] = out_rate_num;
  g->rate_args[3] = out_rate_den;
  std::snprintf(g->input_name, sizeof g->input_name, "%s", path);

  // The path may be a pattern or carry /S, /E and /L of its own.
  std::unique_ptr<ListReader> single = ListReader::ForPath(path);
  ListEntry entry;
  const bool any = single->Next(&entry);
  bool ok = false, reported = false;
  if (ListReader::IsPattern(path)) {
    ok = OpenList(g, ListReader::ForPath(path), &reported);
  } else if (any && ExtensionIs(entry.name, ".lst")) {
    std::unique_ptr<ListReader> list = ListReader::OpenFile(entry.name);
    ok = list && OpenList(g, std::move(list), &reported);
  } else if (any) {
    ok = Probe(g, entry.name);
    if (ok) {
      if (first == 0 && entry.start > 0) first = static_cast<uint32_t>(entry.start);
      if (last == 0 && entry.end > 0) last = static_cast<uint32_t>(entry.end);
    }
  }
  if (g->kind == GFILE_KIND_LIST && ok) g->reader = &kListReader;
  if (!ok || g->src_width == 0 || g->src_height == 0) {
    if (ok && g->reader) g->reader->close(g);
    if (!reported) Report(g, 2, "Error opening: %s", path);
    delete g;
    return nullptr;
  }
  if (g->kind != GFILE_KIND_LIST) {
    struct stat st;
    if (stat(g->path.c_str(), &st) == 0) g->file_size = static_cast<uint64_t>(st.st_size);
  }

  // Range: 1-based first and last, clamped to the frames there are.
  uint32_t f = first ? first : 1, l = last ? last : kWholeRange;
  f = std::min(f, g->frame_count);
  l = std::min(l, g->frame_count);
  if (l < f) l = f;
  g->first_frame = f - 1;
  g->frame_count = l - g->first_frame;

  // A list's first pictures are decoded while the caller gets ready.
  if (g->kind == GFILE_KIND_LIST && !list_child) {
    uint64_t start = 0;
    DecodeEntriesAhead(g, ListEntryOf(g, g->first_frame, &start));
  }

  SettleSize(g, width, height, crop_x, crop_y, crop_width, crop_height);
  SettleRates(g, in_rate_num, in_rate_den, out_rate_num, out_rate_den);
  g->crop_width = crop_width;
  g->crop_height = crop_height;
  g->message = message ? message : "Processing";
  g->source = TakeFrameBuffer(size_t{g->src_width} * g->src_height);
  // A list's entry that is a still image has no previous image to keep
  // (the list keeps its own); every other source starts black.
  if (!(list_child && g->still)) std::fill(g->source.begin(), g->source.end(), 0);
  // A list takes its entries' source frames as they are: an entry has no
  // output image.
  if (!list_child) g->output.assign(size_t{g->out_pitch} * g->out_height, 0);
  g->out_pixels = g->output.data();
  return g;
}

}  // namespace
}  // namespace qelutil

using namespace qelutil;

extern "C" {

GFile* GFileOpen(const char* path, uint32_t flags, int32_t in_rate_num, int32_t in_rate_den, int32_t out_rate_num,
                 int32_t out_rate_den, int32_t width, int32_t height, int32_t crop_x, int32_t crop_y,
                 int32_t crop_width, int32_t crop_height, uint32_t first, uint32_t last, uint32_t frames_per_palette,
                 uint32_t palette_first, uint32_t palette_count, uint32_t palette_reserve, uint32_t system_colours,
                 uint32_t analysis_mode, const char* palette_file, const char* message, QelStatusCallback callback) {
  return OpenInput(false, path, flags, in_rate_num, in_rate_den, out_rate_num, out_rate_den, width, height, crop_x,
                   crop_y, crop_width, crop_height, first, last, frames_per_palette, palette_first, palette_count,
                   palette_reserve, system_colours, analysis_mode, palette_file, message, callback);
}

bool GFileGet(GFile* file, uint32_t median, uint32_t soften, uint32_t levels, int32_t brightness, float gamma,
              int32_t threshold) {
  if (!file) return false;
  GFileImpl* g = Impl(file);
  if (g->callback && Report(g, 0, "%s frame %li of %li...", g->message.c_str(), static_cast<long>(g->out_frames_done + 1),
                            static_cast<long>(g->out_frame_count)))
    return false;
  // Output frame k shows source frame k x src / out (in frame units).
  const uint64_t k = g->out_frames_done;
  const uint64_t need = k * g->src_rate_num * g->out_rate_den / (uint64_t{g->src_rate_den} * g->out_rate_num);
  while ((g->frames_read <= need || g->frames_read == 0) && g->frames_read < g->frame_count) ReadSourceFrame(g);

  // Without resampling and filters the source is delivered as it is;
  // otherwise the chain works on the record's work image.
  bool untouched = false;
  const bool resampled = Resample(g, soften, &untouched);
  const bool filters = AnyFilter(g, resampled, median, levels, brightness, gamma, threshold);
  ChainImage& image = g->work;
  if (untouched && filters) {
    image.width = g->src_width;
    image.height = g->src_height;
    image.pixels.assign(g->source.begin(), g->source.end());
    untouched = false;
  }
  if (filters) {
    if (g->premultiply && !resampled) Premultiply(&image);
    if (g->deinterlace & 3) Deinterlace(&image, g->deinterlace & 3, g->deinterlace & 8);
    ApplyGamma(&image, gamma);
    ApplyThreshold(&image, threshold);
    ApplyLevels(&image, levels);
    ApplyBrightness(&image, brightness);
    if (median) ApplyMedian(&image);
    if (g->unpremultiply) Unpremultiply(&image);
  }
  if (untouched)
    Deliver(g, g->source.data(), g->src_width, g->src_height);
  else
    Deliver(g, image.pixels.data(), image.width, image.height);
  if (!g->true_color && !MapToPalette(g, median, soften, levels, brightness, gamma, threshold)) return false;
  ++g->out_frames_done;
  return true;
}

void GFileReset(GFile* file) {
  if (!file) return;
  GFileImpl* g = Impl(file);
  g->frames_read = 0;
  g->out_frames_done = 0;
  std::memset(g->palette, 0, sizeof g->palette);
  std::memset(g->source_palette, 0, sizeof g->source_palette);
  std::fill(g->output.begin(), g->output.end(), 0);
  std::fill(g->source.begin(), g->source.end(), 0);
  if (g->reader) g->reader->reset(g);
  GFileClose(g->palette_input);
  g->palette_input = nullptr;
  g->palette_frames_left = 0;
  g->palette_done = false;
  g->palette_second_half = false;
}

void GFileClose(GFile* file) {
  if (!file) return;
  GFileImpl* g = Impl(file);
  if (g->reader) g->reader->close(g);
  if (g->child) GFileClose(g->child);
  GFileClose(g->palette_input);
  GiveFrameBuffer(std::move(g->source));
  delete g;
}

}  // extern "C"
