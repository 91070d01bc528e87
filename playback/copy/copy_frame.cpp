// ZelkCopyFrame and ZelkRedrawAll: the walk over the destination rows and
// the changed blocks, the display options, lateness and the read top-up
// around the row converters of converters.h.
//
// Bounds: the source rectangle is clipped to the coded picture (header
// size), every destination row to |pitch| bytes and the rows to `rows`;
// converters read exactly the pixels they are given. The caller's buffer is
// taken to be `rows` x |pitch| bytes (YV12: plus its two chroma planes of
// rows / 2 x |pitch| / 2 bytes).

#include <algorithm>
#include <cstring>
#include <thread>

#include "playback/copy/copy_frame.h"

#include "codec/common/cpu_features.h"
#include "playback/copy/converters.h"
#include "playback/pacing/pacing.h"
#include "playback/stream.h"

namespace zelk::copy {
namespace {

// Destination pixels converted at a time: the chunk that the grayscale
// chroma row, the width doubling and the 24-bit packing work through.
constexpr uint32_t kChunk = 256;

struct GrayRow {
  uint8_t bytes[kChunk];
  constexpr GrayRow() : bytes() {
    for (uint8_t& b : bytes) b = 128;
  }
};
constexpr GrayRow kGray;

// One copy: the planes it reads and where the rows go.
struct Walk {
  Converter conv;
  const uint8_t* y = nullptr;
  uint32_t yPitch = 0;
  const uint8_t* cr = nullptr;
  const uint8_t* cb = nullptr;
  uint32_t chromaPitch = 0;
  const uint8_t* a = nullptr;  // null unless the converter writes alpha
  uint32_t aPitch = 0;
  bool grayscale = false;
  uint32_t widthShift = 0;  // 1 with width doubling
  uint8_t* firstRow = nullptr;
  int64_t pitch = 0;
  uint32_t rows = 0;
  uint32_t dstWidth = 0;  // destination pixels a row, clipped to the pitch
  // YV12 chroma planes.
  uint8_t* chromaPlane[2] = {};
  uint32_t chromaRowBytes = 0;
  uint32_t chromaRows = 0;
};

// Converts destination pixels [x0, x1) of destination row `d` from source
// row `r` (x0 even).
void ConvertRun(const Walk& w, uint32_t r, uint32_t d, uint32_t x0, uint32_t x1) {
  uint8_t* const row = w.firstRow + static_cast<int64_t>(d) * w.pitch;
  const uint8_t* yRow = w.y + size_t{r} * w.yPitch;
  const uint8_t* crRow = w.grayscale ? kGray.bytes : w.cr + size_t{r >> 1} * w.chromaPitch;
  const uint8_t* cbRow = w.grayscale ? kGray.bytes : w.cb + size_t{r >> 1} * w.chromaPitch;
  const uint8_t* aRow = w.a != nullptr ? w.a + size_t{r} * w.aPitch : nullptr;
  uint8_t* chromaDst[2] = {};
  if (w.chromaPlane[0] != nullptr && (d & 1) == 0 && d / 2 < w.chromaRows) {
    const uint32_t k = d / 2;
    const size_t at = size_t{w.pitch < 0 ? w.chromaRows - 1 - k : k} * w.chromaRowBytes;
    chromaDst[0] = w.chromaPlane[0] + at;
    chromaDst[1] = w.chromaPlane[1] + at;
  }

  if (w.widthShift == 0 && !w.grayscale && w.conv.secondStage == nullptr) {
    // The common case converts straight from the planes in one span.
    RowSpan span;
    span.dst = row + size_t{x0} * w.conv.bytesPerPixel;
    span.y = yRow + x0;
    span.a = aRow != nullptr ? aRow + x0 : nullptr;
    span.cr = crRow + x0 / 2;
    span.cb = cbRow + x0 / 2;
    span.count = x1 - x0;
    span.oddRow = d & 1;
    if (chromaDst[0] != nullptr && x0 / 2 < w.chromaRowBytes) {
      span.dstCr = chromaDst[0] + x0 / 2;
      span.dstCb = chromaDst[1] + x0 / 2;
      span.chromaCount = std::min((x1 - x0 + 1) / 2, w.chromaRowBytes - x0 / 2);
    }
    w.conv.row(span);
    return;
  }
  alignas(32) uint32_t pixels[kChunk];
  alignas(32) uint8_t yBuf[kChunk], aBuf[kChunk], crBuf[kChunk / 2], cbBuf[kChunk / 2];
  for (uint32_t off = x0; off < x1; off += kChunk) {
    const uint32_t n = std::min(kChunk, x1 - off);
    RowSpan span;
    span.count = n;
    span.oddRow = d & 1;
    const uint32_t sx = off >> w.widthShift;  // even: off is even, and a multiple of 32 when doubled
    if (w.widthShift != 0) {
      // Width doubling repeats whole pixels: Y and alpha per pixel, chroma
      // per pair, so that converters see a picture of twice the width.
      for (uint32_t i = 0; i < n; ++i) yBuf[i] = yRow[sx + i / 2];
      if (aRow != nullptr) {
        for (uint32_t i = 0; i < n; ++i) aBuf[i] = aRow[sx + i / 2];
      }
      if (!w.grayscale) {
        for (uint32_t j = 0; j < (n + 1) / 2; ++j) {
          crBuf[j] = crRow[sx / 2 + j / 2];
          cbBuf[j] = cbRow[sx / 2 + j / 2];
        }
      }
      span.y = yBuf;
      span.a = aRow != nullptr ? aBuf : nullptr;
      span.cr = w.grayscale ? kGray.bytes : crBuf;
      span.cb = w.grayscale ? kGray.bytes : cbBuf;
    } else {
      span.y = yRow + sx;
      span.a = aRow != nullptr ? aRow + sx : nullptr;
      // The grayscale row starts again with every chunk.
      span.cr = w.grayscale ? kGray.bytes : crRow + sx / 2;
      span.cb = w.grayscale ? kGray.bytes : cbRow + sx / 2;
    }
    if (chromaDst[0] != nullptr && off / 2 < w.chromaRowBytes) {
      span.dstCr = chromaDst[0] + off / 2;
      span.dstCb = chromaDst[1] + off / 2;
      span.chromaCount = std::min((n + 1) / 2, w.chromaRowBytes - off / 2);
    }
    if (w.conv.secondStage != nullptr) {
      span.dst = reinterpret_cast<uint8_t*>(pixels);
      w.conv.row(span);
      w.conv.secondStage(row + size_t{off} * 3, pixels, n);
    } else {
      span.dst = row + size_t{off} * w.conv.bytesPerPixel;
      w.conv.row(span);
    }
  }
}

// The destination rows source row r goes to under display option `option`.
uint32_t DestinationRows(uint32_t option, uint32_t r, uint32_t out[2]) {
  switch (option) {
    case 1:
    case 4:
      out[0] = 2 * r;
      out[1] = 2 * r + 1;
      return 2;
    case 2:
    case 5:
      out[0] = 2 * r;
      return 1;
    case 6:
      out[0] = r;
      return (r & 1) == 0 ? 1 : 0;
    default:
      out[0] = r;
      return 1;
  }
}

void ReadTopUp(ZelkStream* s) {
  ZelkIO* io = s->io;
  if (io == nullptr || io->ops == nullptr || io->ops->ServiceRead == nullptr) return;
  const uint64_t wanted = std::min<uint64_t>(s->peakRate, io->target.load(std::memory_order_relaxed));
  const int64_t fill = io->fill.load(std::memory_order_relaxed);
  if (fill >= 0 && static_cast<uint64_t>(fill) * 4 >= wanted * 3) return;  // at least 3/4 there
  std::recursive_mutex& lock = stream::ReadLock(s);
  if (lock.try_lock()) {
    io->ops->ServiceRead(io);
    lock.unlock();
  } else if (!(s->flags & ZelkOpenNoThread)) {
    std::this_thread::yield();
  }
}

}  // namespace

int CopyFrame(ZelkStream* s, void* destination, int32_t pitch, uint32_t rows, uint32_t width, uint32_t height,
              uint32_t flags, uint32_t cpuMask) {
  // Step 1: nothing to copy, or the frame's blit was skipped already.
  if (s == nullptr || destination == nullptr || s->planes == nullptr) return 0;
  const video::ZelkPlanes& planes = *s->planes;
  if (planes.setCount == 0 || s->width == 0 || s->height == 0) return 0;
  const video::PlaneSet& set = planes.sets[planes.current < planes.setCount ? planes.current : 0];
  const video::Plane& yPlane = set.plane[video::kPlaneY];
  if (!yPlane.present || yPlane.data == nullptr) return 0;
  // The rectangle in plane pixels, clipped to the coded picture.
  const uint32_t srcWidth =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{width} * s->headerWidth / s->width, s->headerWidth));
  const uint32_t srcHeight =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{height} * s->headerHeight / s->height, s->headerHeight));
  if (srcWidth == 0 || srcHeight == 0) return 0;
  if (s->blitDecision == pacing::kBlitSkip) return 1;

  // Step 2: the stream's display option, chroma order and grayscale replace
  // the caller's bits (a display option of the caller's own would change
  // the geometry the caller's buffer was sized for).
  flags = (flags & ~ZelkOpenDisplayMask) |
          (s->flags & (ZelkOpenDisplayMask | ZelkCopySwapChroma | ZelkCopyGrayscale));
  const video::Plane& alphaPlane = set.plane[video::kPlaneAlpha];
  const bool hasAlpha = alphaPlane.present && alphaPlane.data != nullptr;
  if (!hasAlpha) flags &= ~(ZelkCopyShowAlpha | ZelkCopyAlphaPlane);
  const Converter conv = SelectConverter(set, flags, cpuMask);

  // Step 3: lateness, while sound paces the stream.
  int late = 0;
  if (s->soundOn && s->rateNum != 0 && !s->paused && s->blitDecision == pacing::kBlitUndecided) {
    if (pacing::NeverSkip(s) || s->currentFrame == s->frameCount) {
      late = ZelkLateTest(s, 1);
    } else if (ZelkLateTest(s, 0)) {
      return 1;
    }
  }

  // Step 4: top up the read buffer while we are here.
  if (!(flags & ZelkCopyNoRead) && s->preloaded == nullptr) ReadTopUp(s);

  if (conv.row == nullptr) return late;

  // Step 5: changed blocks only, when few changed and the map is there.
  bool changedOnly = false;
  if (!(flags & ZelkCopyFullFrame) && !s->redrawPending && s->changedShare < 75) {
    const bool hadMap = s->blockMap != nullptr;
    if (stream::EnsureBlockMaps(s) && hadMap) {
      changedOnly = true;
    } else {
      s->changedShare = 100;  // a new map holds no marks of this frame yet
    }
  }
  s->redrawPending = false;

  Walk w;
  w.conv = conv;
  const bool showAlpha = (flags & ZelkCopyShowAlpha) != 0;
  const video::Plane& picture = showAlpha ? alphaPlane : yPlane;
  w.y = picture.data;
  w.yPitch = picture.pitch;
  if (conv.writesAlpha) {
    const video::Plane& alphaSource = showAlpha ? yPlane : alphaPlane;
    w.a = alphaSource.data;
    w.aPitch = alphaSource.pitch;
  }
  const bool swap = (flags & ZelkCopySwapChroma) != 0;
  const video::Plane& cr = set.plane[swap ? video::kPlaneCb : video::kPlaneCr];
  const video::Plane& cb = set.plane[swap ? video::kPlaneCr : video::kPlaneCb];
  w.grayscale = (flags & ZelkCopyGrayscale) != 0 || !cr.present || !cb.present || cr.data == nullptr ||
                cb.data == nullptr;
  w.cr = cr.data;
  w.cb = cb.data;
  w.chromaPitch = cr.pitch;

  const uint32_t option = (flags >> ZelkCopyDisplayShift) & 7;
  w.widthShift = (option == 3 || option == 4 || option == 5) ? 1 : 0;
  const uint64_t magnitude = pitch < 0 ? uint64_t{0} - static_cast<int64_t>(pitch) : static_cast<uint64_t>(pitch);
  auto* base = static_cast<uint8_t*>(destination);
  w.pitch = pitch;
  w.rows = rows;
  w.firstRow = pitch < 0 ? base + magnitude * (rows == 0 ? 0 : rows - 1) : base;
  w.dstWidth = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{srcWidth} << w.widthShift, magnitude / conv.bytesPerPixel));
  if ((flags & 15) == ZelkPixelYV12) {
    w.chromaRowBytes = static_cast<uint32_t>(magnitude / 2);
    w.chromaRows = rows / 2;
    w.chromaPlane[0] = base + magnitude * rows;
    w.chromaPlane[1] = w.chromaPlane[0] + size_t{w.chromaRows} * w.chromaRowBytes;
  }
  if (w.dstWidth == 0 || rows == 0) return late;

  // Changed-block copies convert the runs of marked 16x16 areas of each
  // band; unmarked areas keep what the destination shows. The runs are
  // found once per band of 16 source rows.
  // A band with more runs than fit (pictures over 16000 pixels wide) is
  // converted whole: its unmarked areas convert to what they already show.
  const uint32_t blocksWide = (srcWidth + 15) / 16;
  constexpr uint32_t kMaxRuns = 512;
  uint32_t runs[2 * kMaxRuns];  // destination x of each run's start and end
  uint32_t runCount = 0;
  uint32_t runsBand = 0xFFFFFFFFu;
  bool bandMapped = false;
  for (uint32_t r = 0; r < srcHeight; ++r) {
    if (changedOnly && (r >> 4) != runsBand) {
      runsBand = r >> 4;
      runCount = 0;
      bandMapped = size_t{runsBand} * s->blocksAcross + blocksWide <= s->blockCount;
      const uint8_t* map = bandMapped ? s->blockMap + size_t{runsBand} * s->blocksAcross : nullptr;
      for (uint32_t bx = 0; map != nullptr && bx < blocksWide;) {
        if (map[bx] == 0) {
          ++bx;
          continue;
        }
        uint32_t end = bx;
        while (end < blocksWide && map[end] != 0) ++end;
        const uint32_t x0 = (bx * 16) << w.widthShift;
        const uint32_t x1 = std::min(std::min(end * 16, srcWidth) << w.widthShift, w.dstWidth);
        if (x0 < x1) {
          if (runCount == kMaxRuns) {
            bandMapped = false;
            break;
          }
          runs[2 * runCount] = x0;
          runs[2 * runCount + 1] = x1;
          ++runCount;
        }
        bx = end;
      }
    }
    uint32_t dest[2];
    const uint32_t n = DestinationRows(option, r, dest);
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t d = dest[k];
      if (d >= rows) continue;
      if (!changedOnly || !bandMapped) {
        ConvertRun(w, r, d, 0, w.dstWidth);
        continue;
      }
      for (uint32_t i = 0; i < runCount; ++i) ConvertRun(w, r, d, runs[2 * i], runs[2 * i + 1]);
    }
  }
  return late;
}

}  // namespace zelk::copy

int ZelkCopyFrame(ZelkStream* stream, void* destination, int32_t pitch, uint32_t rows, uint32_t width,
                  uint32_t height, uint32_t flags) {
  return zelk::copy::CopyFrame(stream, destination, pitch, rows, width, height, flags, zelk::cpu::Mask());
}

void ZelkRedrawAll(ZelkStream* stream) {
  if (stream == nullptr) return;
  if (zelk::stream::EnsureBlockMaps(stream)) std::memset(stream->blockMap, 1, stream->blockCount);
  stream->changedShare = 100;
  stream->redrawPending = true;
}
