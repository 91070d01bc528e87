#include "encoder/job/enc_rate_merge.h"

#include "encoder/job/enc_job_workers.h"
#include "encoder/job/enc_rate_alloc.h"
#include "encoder/job/enc_rate_bands.h"

namespace zelk::enc {

void MergeScaledAreas(uint32_t budget, std::span<const MergePlane> planes, bool bySlopeBands) {
  uint64_t outsideBits = 0;
  // Each area's list with the entry that keeps the four blocks, reduced to
  // its hull: independent per area, so on the stage threads. Items are the
  // areas of all planes numbered plane after plane; no list of them is
  // built (a fresh list of thousands a frame cost page faults and an unmap
  // on the calling thread while the others waited).
  std::span<BlockRecord> groups[kMostStagePlanes];
  PlaneItems items;
  const size_t planeCount = planes.size() < kMostStagePlanes ? planes.size() : kMostStagePlanes;
  for (size_t g = 0; g < planeCount; ++g) {
    const MergePlane& plane = planes[g];
    const uint32_t across = plane.blocksAcross / 2, down = plane.blocksDown / 2;
    items.Add(static_cast<int>(g), across * down);
    // Blocks outside every area (an odd last column or row) keep their coding.
    for (uint32_t by = 0; by < plane.blocksDown; ++by) {
      for (uint32_t bx = 0; bx < plane.blocksAcross; ++bx) {
        if (bx >= 2 * across || by >= 2 * down) outsideBits += plane.blocks[by * plane.blocksAcross + bx].chosenBits;
      }
    }
    groups[g] = std::span<BlockRecord>(plane.areas, static_cast<size_t>(across) * down);
  }
  auto mergeArea = [&](uint32_t item) {
    uint32_t i;
    const MergePlane& plane = planes[items.Locate(item, &i)];
    const uint32_t across = plane.blocksAcross / 2, ax = i % across, ay = i / across;
    BlockRecord& area = plane.areas[ay * across + ax];
    const BlockRecord* b = plane.blocks + (2 * ay) * plane.blocksAcross + 2 * ax;
    const BlockRecord* four[4] = {b, b + 1, b + plane.blocksAcross, b + plane.blocksAcross + 1};
    BlockCandidate list[kRecordHullSize + 1];
    uint32_t n = 0;
    for (; n < area.hullCount; ++n) {
      list[n] = BlockCandidate{area.hullBits[n], area.hullErrors[n], area.hullParams[n], area.hullTypes[n]};
    }
    BlockCandidate keep{0, 0, 0, kKeepOwnCodings};
    for (const BlockRecord* r : four) {
      keep.bits += r->chosenBits;
      keep.error += r->chosenError;
    }
    list[n++] = keep;
    n = ConvexHull(list, n);
    area.hullCount = static_cast<uint8_t>(n);
    for (uint32_t k = 0; k < n; ++k) {
      area.hullTypes[k] = list[k].type;
      area.hullParams[k] = list[k].param;
      area.hullBits[k] = list[k].bits;
      area.hullErrors[k] = list[k].error;
    }
  };
  RunStage(items.Total(), mergeArea);
  const int64_t areaBudget = static_cast<int64_t>(budget) - static_cast<int64_t>(outsideBits / 2048);
  const uint64_t areaBytes = areaBudget > 0 ? static_cast<uint64_t>(areaBudget) : 0;
  const std::span<const std::span<BlockRecord>> areaGroups(groups, planeCount);
  if (bySlopeBands) {
    AllocateBySlopeBands<BlockRecord>(areaBytes, areaGroups);
  } else {
    AllocateGreedy<BlockRecord>(areaBytes, areaGroups);
  }
  for (const MergePlane& plane : planes.first(planeCount)) {
    const uint32_t across = plane.blocksAcross / 2, down = plane.blocksDown / 2;
    for (uint32_t ay = 0; ay < down; ++ay) {
      for (uint32_t ax = 0; ax < across; ++ax) {
        const BlockRecord& area = plane.areas[ay * across + ax];
        if (area.hullCount == 0 || area.chosenType == kKeepOwnCodings) continue;
        BlockRecord* b = plane.blocks + (2 * ay) * plane.blocksAcross + 2 * ax;
        BlockRecord& topLeft = b[0];
        BlockRecord& topRight = b[1];
        BlockRecord& bottomLeft = b[plane.blocksAcross];
        BlockRecord& bottomRight = b[plane.blocksAcross + 1];
        topLeft.coding = kCodingScaledTopLeft;
        topLeft.chosenParam = area.chosenParam;
        topLeft.chosenBits = area.chosenBits;
        topLeft.chosenError = area.chosenError;
        topRight.coding = kCodingScaledTopRight;
        topRight.chosenType = area.chosenType;
        bottomLeft.coding = kCodingScaledCovered;
        bottomLeft.chosenBits = 0;
        bottomRight.coding = kCodingScaledCovered;
      }
    }
  }
}

}  // namespace zelk::enc
