/*
 * Decodes one frame's video bits into the plane buffers and measures how much of the frame
 * changed. ZelkDecodeVideo walks the alpha, luma, Cr and Cb planes in stream order. It finds each
 * plane's start from a length word or, in older streams, from where the previous plane's reader
 * stopped, and hands each plane to ZelkDecodePlane. A PlaneDecoder goes down the plane in strips
 * of eight rows: per strip it refills its value lists from the bit reader, then decodes 8x8 blocks
 * left to right, taking one type byte per block and any further list values and bits that type
 * needs. Decoded blocks mark the shared block map, and the smallest weighted kept-block count
 * across the planes gives the returned percentage.
 */
#include "codec/video/plane_decoder.h"

#include <algorithm>
#include <cstring>

#include "codec/video/coefficients.h"
#include "codec/video/recon_kernels.h"
#include "codec/video/reconstruct.h"

namespace zelk::video {
namespace {

class PlaneDecoder {
 public:
  PlaneDecoder(uint8_t* dst, const uint8_t* ref, uint32_t width, uint32_t height, uint32_t pitch,
               const PlaneSource& source)
      : dst_(dst),
        ref_(ref),
        width_(width),
        height_(height),
        pitch_(pitch),
        reader_(source.base, source.start, source.end, source.limit),
        k_(Kernels()) {}

  // Sets up the lists and reads their codes before any strip is decoded; the result carries the
  // reader's word position and the kept blocks counted.
  PlaneResult Run(const BlockMap& map, uint32_t mapStep, uint32_t flags, const ListBuffers& buffers);

 private:
  // Marks the map half-cell m of the current map row.
  inline void Mark(uint32_t m) {
    if (mapRow_ != nullptr) mapRow_[m >> 1] = 1;
  }
  void DecodeRow(uint32_t y, uint32_t mapStep);
  // Decodes kind `kind` (a scaled kind) at dst, as 8x8 or doubled to 16x16.
  void DecodeValueBlock(uint32_t kind, uint8_t* dst, bool doubled);
  const uint8_t* TakeMotionSource(uint32_t x, uint32_t y);
  void TakeColors(uint8_t* out, uint32_t n);

  uint8_t* dst_;
  const uint8_t* ref_;
  uint32_t width_, height_, pitch_;
  BitReader reader_;
  const ReconKernels& k_;
  PlaneLists lists_;
  // Map bytes of the current strip, or null when the map is not used; Mark and the kept test both
  // read it.
  uint8_t* mapRow_ = nullptr;
  // Kept blocks whose map byte was still 0 when reached, so a mark set earlier in the same cell,
  // by this strip or the one above, stops a later kept block from counting.
  uint32_t keptBlocks_ = 0;
};

// The last block of a row has half-cell (width/8 - 1) * step, held in byte half-cell / 2. A
// 64-wide luma plane (step 1) reaches half-cell 7, byte 3, so it needs 4 columns; a 32-wide chroma
// plane (step 2) reaches half-cell 6, also byte 3. Luma strips pair up on one map row, so 24 rows
// need 2 map rows; each chroma strip takes its own.
bool MapFits(const BlockMap& map, uint32_t width, uint32_t height, uint32_t step) {
  if (map.bytes == nullptr || width < 8 || height < 8) return false;
  const uint64_t columns = ((width / 8 - 1) * uint64_t{step}) / 2 + 1;
  const uint64_t rows = step == 1 ? (height / 8 + 1) / 2 : height / 8;
  return map.stride >= columns && (rows - 1) * map.stride + columns <= map.size;
}

PlaneResult PlaneDecoder::Run(const BlockMap& map, uint32_t mapStep, uint32_t flags, const ListBuffers& buffers) {
  // A failed list set-up decodes nothing and reports no kept blocks.
  if (!lists_.SetUp(buffers, width_, (flags & kDecodeOldRevision) != 0)) return {reader_.WordPos(), 0};
  lists_.ReadCodes(reader_);
  if (height_ == 0) return {reader_.WordPos(), 0};
  // A map that fails MapFits is ignored, so Mark and the kept test then see a null row.
  const bool useMap = mapStep != 0 && MapFits(map, width_, height_, mapStep);
  uint32_t mapOffset = 0;
  for (uint32_t y = 0; y < height_; y += 8) {
    mapRow_ = useMap ? map.bytes + mapOffset : nullptr;
    static constexpr ListKind kFirst[] = {kTypeList,    kScaledTypeList, kColorList,
                                          kPatternList, kMoveXList,      kMoveYList};
    for (ListKind kind : kFirst) RefillList(reader_, lists_, kind);
    // The motion lists are consumed in pairs.
    lists_.list[kMoveXList].pos = lists_.list[kMoveYList].pos;
    RefillList(reader_, lists_, kIntraDcList);
    RefillList(reader_, lists_, kInterDcList);
    RefillList(reader_, lists_, kRunList);
    DecodeRow(y, useMap ? mapStep : 0);
    // For luma (step 1) two strips share a map row, so the offset moves on only after a strip with
    // y & 8 set; each chroma strip covers 16 luma rows and moves it every time.
    if (mapStep != 1 || (y & 8) != 0) mapOffset += map.stride;
  }
  return {reader_.WordPos(), keptBlocks_};
}

const uint8_t* PlaneDecoder::TakeMotionSource(uint32_t x, uint32_t y) {
  // Y is taken before X; both are signed bytes, e.g. a list byte 0xFE gives -2. MotionSource may
  // return null, which the callers test.
  const int32_t dy = static_cast<int8_t>(lists_.list[kMoveYList].Take());
  const int32_t dx = static_cast<int8_t>(lists_.list[kMoveXList].Take());
  return MotionSource(ref_, width_, height_, pitch_, x, y, dx, dy);
}

void PlaneDecoder::TakeColors(uint8_t* out, uint32_t n) {
  ValueList& colors = lists_.list[kColorList];
  // The pos < end test comes first so the unsigned difference cannot wrap; with fewer than n bytes
  // left, Take is called once per byte instead.
  if (colors.pos < colors.end && colors.end - colors.pos >= n) {
    std::memcpy(out, colors.bytes + colors.pos, n);
    colors.pos += n;
    return;
  }
  for (uint32_t i = 0; i < n; ++i) out[i] = colors.Take();
}

void PlaneDecoder::DecodeValueBlock(uint32_t kind, uint8_t* dst, bool doubled) {
  const ptrdiff_t pitch = pitch_;
  ValueList& colors = lists_.list[kColorList];
  alignas(16) uint8_t values[64];
  // Solid blocks write the area directly and return; the other kinds fill values and share the
  // store below. Unknown kinds return and leave the area untouched.
  switch (kind) {
    case kBlockSolid: {
      const uint8_t c = colors.Take();
      if (doubled) {
        k_.fill16x16(dst, pitch, c);
      } else {
        k_.fill8x8(dst, pitch, c);
      }
      return;
    }
    case kBlockIntra: {
      alignas(16) int16_t coeffs[64] = {};
      coeffs[0] = lists_.list[kIntraDcList].TakeWide();
      ReadCoefficients(reader_, coeffs);
      // The 4-bit quantiser index follows the coefficient bits, so it must be read after
      // ReadCoefficients.
      const QuantTable& q = IntraQuant(reader_.ReadBits(4));
      k_.inverseTransform(coeffs, q.data(), values);
      break;
    }
    case kBlockTwoTone: {
      uint8_t c[2], pattern[8];
      TakeColors(c, 2);
      ValueList& patterns = lists_.list[kPatternList];
      for (uint8_t& p : pattern) p = patterns.Take();
      TwoToneValues(c[0], c[1], pattern, values);
      break;
    }
    case kBlockLiteral:
      TakeColors(values, 64);
      break;
    case kBlockRuns: {
      // Pixels a malformed block leaves without a value are 0.
      std::memset(values, 0, sizeof values);
      const uint8_t* order = kRunScanTable[reader_.ReadBits(4)];
      ValueList& runs = lists_.list[kRunList];
      uint32_t given = 0, left = 64;
      do {
        // Each list byte is a run length minus one, giving runs of 1..256; a run longer than what
        // is left ends the block early.
        const uint32_t run = runs.Take() + 1u;
        if (run > left) break;
        left -= run;
        // A set bit paints the whole run with one colour; a clear bit takes one colour per pixel.
        if (reader_.ReadBit()) {
          const uint8_t c = colors.Take();
          for (uint32_t j = 0; j < run; ++j) values[order[given++]] = c;
        } else {
          for (uint32_t j = 0; j < run; ++j) values[order[given++]] = colors.Take();
        }
      } while (left > 1);
      // The loop stops with at most one pixel left; if runs covered exactly 63 pixels, e.g. 32
      // then 31, the last scan position takes one more colour. A too-long run breaks with at least
      // two pixels left, so given is below 63 then.
      if (given == 63) values[order[63]] = colors.Take();
      break;
    }
    default:
      return;
  }
  if (doubled) {
    k_.storeDoubled(dst, pitch, values);
  } else {
    k_.store8x8(dst, pitch, values);
  }
}

void PlaneDecoder::DecodeRow(uint32_t y, uint32_t step) {
  ValueList& types = lists_.list[kTypeList];
  const ptrdiff_t pitch = pitch_;
  uint8_t* const row = dst_ + size_t{y} * pitch_;
  const uint8_t* const refRow = ref_ + size_t{y} * pitch_;
  uint32_t x = 0, m = 0;
  while (x < width_) {
    // Once the reader is at its limit or the type list is spent, the remaining blocks are skipped:
    // nothing is written, marked or counted.
    if (reader_.AtOrPastLimit() || !types.HasUnread()) {
      x += 8;
      m += step;
      continue;
    }
    const uint32_t kind = types.bytes[types.pos++];
    uint8_t* dst = row + x;
    switch (kind) {
      case kBlockKeep:
        // dst and ref may be the same plane; the copy is skipped when the addresses match.
        if (dst != refRow + x) k_.copy8x8(dst, refRow + x, pitch);
        if (mapRow_ == nullptr || mapRow_[m >> 1] == 0) ++keptBlocks_;
        break;
      case kBlockScaled: {
        // With fewer than 16 columns left, the block only advances 8 columns and takes no scaled
        // element.
        if (width_ - x < 16) break;
        bool decode = false;
        uint32_t s = 0;
        // Only strips with y & 8 clear take a scaled kind and write the 16x16 area. In the next
        // strip the same type decodes nothing; it only marks and steps over the lower half written
        // from above.
        if ((y & 8) == 0) {
          ValueList& scaled = lists_.list[kScaledTypeList];
          if (scaled.HasUnread()) {
            s = scaled.bytes[scaled.pos++];
            decode = IsScaledKind(s);
          }
          if (decode && height_ - y < 16) break;  // the element is taken, the area left alone
        }
        if (decode) DecodeValueBlock(s, dst, true);
        // Both half-cells of the 16 columns are marked, e.g. m and m + 2 for chroma.
        Mark(m);
        Mark(m + step);
        x += 16;
        m += 2 * step;
        continue;
      }
      case kBlockMove: {
        Mark(m);
        const uint8_t* src = TakeMotionSource(x, y);
        if (src != nullptr && src != dst) k_.copy8x8(dst, src, pitch);
        break;
      }
      case kBlockMoveDelta: {
        Mark(m);
        const uint8_t* src = TakeMotionSource(x, y);
        // Without a motion source no residue bits are read for this block.
        if (src == nullptr) break;
        alignas(16) int8_t residue[64] = {};
        const uint32_t limit = reader_.ReadBits(7);
        ReadResidue(reader_, limit, residue);
        // Residue bytes add modulo 256, so -3 (0xFD) turns a source pixel of 10 into 7.
        k_.add8x8(dst, src, pitch, reinterpret_cast<const uint8_t*>(residue));
        break;
      }
      case kBlockInter: {
        Mark(m);
        const uint8_t* src = TakeMotionSource(x, y);
        if (src == nullptr) break;
        alignas(16) int16_t coeffs[64] = {};
        // Intra order with the inter DC list and inter table; the transformed values are then
        // added to the motion source modulo 256.
        coeffs[0] = lists_.list[kInterDcList].TakeWide();
        ReadCoefficients(reader_, coeffs);
        const QuantTable& q = InterQuant(reader_.ReadBits(4));
        alignas(16) uint8_t values[64];
        k_.inverseTransform(coeffs, q.data(), values);
        k_.add8x8(dst, src, pitch, values);
        break;
      }
      case kBlockRuns:
      case kBlockIntra:
      case kBlockSolid:
      case kBlockTwoTone:
      case kBlockLiteral:
        Mark(m);
        DecodeValueBlock(kind, dst, false);
        break;
      default:  // kinds above 9 decode nothing
        break;
    }
    x += 8;
    m += step;
  }
}

}  // namespace

PlaneResult ZelkDecodePlane(uint8_t* dst, const uint8_t* ref, uint32_t width, uint32_t height, uint32_t pitch,
                            const PlaneSource& source, const BlockMap& map, uint32_t mapStep, uint32_t flags,
                            const ListBuffers& buffers) {
  // Planes are whole blocks; a stray remainder is never decoded into.
  PlaneDecoder decoder(dst, ref, width & ~7u, height & ~7u, pitch, source);
  return decoder.Run(map, mapStep, flags, buffers);
}

uint32_t ZelkDecodeVideo(const ZelkPlanes& planes, uint32_t refSet, uint32_t dstSet, const uint8_t* data,
                         uint32_t size, bool headerAlpha, uint32_t flags, const BlockMap& map,
                         const ListBuffers& buffers) {
  const uint32_t alignedWidth = (planes.lumaWidth + 15) & ~15u;
  // The list buffers for this width must fit the work area, and the caller's buffers must be
  // carved for at least this width; otherwise 0 is returned.
  if (ListBufferTotal(alignedWidth) > kListWorkAreaBytes || buffers.alignedWidth < alignedWidth) return 0;
  // Capping size keeps limit = size + 4 from wrapping.
  if (size > 0xFFFFFF00u) return 0;
  const uint32_t limit = size + 4;
  const PlaneSet& ref = planes.sets[refSet & 1];
  const PlaneSet& dst = planes.sets[dstSet & 1];

  // K of the changed share: the alpha plane's kept count, then the smaller
  // of it and each later plane's (chroma counts weigh four times).
  uint32_t kept = 0xFFFFFFFFu;
  // Returns where the next plane may start: the reader's end, or limit for a missing plane, which
  // stops the planes that start from this return value.
  auto decode = [&](int slot, uint64_t start, uint32_t width, uint32_t height, uint32_t step,
                    uint32_t weight) -> uint64_t {
    const Plane& d = dst.plane[slot];
    const Plane& r = ref.plane[slot];
    if (!d.present || d.data == nullptr || r.data == nullptr) return limit;  // ends the walk
    const PlaneSource source{data, static_cast<uint32_t>(start), size, limit};
    const PlaneResult result =
        ZelkDecodePlane(d.data, r.data, width, height, d.pitch, source, map, step, flags, buffers);
    // Chroma weighs 4 because one chroma 8x8 block spans four luma blocks, e.g. 900 kept chroma
    // blocks count as 3600.
    const uint32_t weighted = result.keptBlocks * weight;
    kept = std::min(kept, weighted);
    return result.endPos;
  };

  uint64_t p = 0;
  if (headerAlpha) {
    // The length is counted from the word's own first byte: the plane starts 4 bytes on, the next
    // part at p + alphaLength, whether or not alpha is decoded.
    const uint32_t alphaLength = ReadWordAt(data, p, size);
    if (flags & kDecodeAlpha) decode(kPlaneAlpha, p + 4, planes.lumaWidth, planes.lumaHeight, 1, 1);
    p += alphaLength;
  }
  if (p < limit) {
    uint64_t next = limit;  // no chroma planes unless found below
    const bool skipLuma = (flags & kDecodeSkipLuma) != 0;
    if ((flags & kDecodeOldRevision) == 0) {
      const uint32_t lumaLength = ReadWordAt(data, p, size);
      // The luma length still moves p past the luma plane when it is skipped.
      if (!skipLuma) decode(kPlaneY, p + 4, planes.lumaWidth, planes.lumaHeight, 1, 1);
      next = p + lumaLength;
    } else if (!skipLuma) {
      // Without a luma length the chroma planes start where the luma plane
      // ends, so an older stream cannot leave the luma plane out.
      next = decode(kPlaneY, p, planes.lumaWidth, planes.lumaHeight, 1, 1);
    }
    if ((flags & kDecodeGrayscale) == 0 && next < limit) {
      const uint64_t crEnd = decode(kPlaneCr, next, planes.chromaWidth, planes.chromaHeight, 2, 4);
      // Cb begins where Cr's reader stopped, and is left out when Cr returned limit.
      if (crEnd < limit) decode(kPlaneCb, crEnd, planes.chromaWidth, planes.chromaHeight, 2, 4);
    }
  }
  // The share is measured against luma 8x8 blocks: 640x480 gives 4800, and a kept minimum of 3600
  // yields (4800 - 3600) * 100 / 4800 = 25.
  const uint32_t total = (planes.lumaWidth * planes.lumaHeight) / 64;
  if (total == 0) return 0;
  return (total - kept) * 100 / total;
}

}  // namespace zelk::video
