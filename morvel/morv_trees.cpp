#include "morvel/morv_trees.h"

namespace zelk::morvel {

namespace {

constexpr uint32_t kMaxBranches16 = 65535;
constexpr uint32_t kMaxBranches8 = 255;

}  // namespace

// Pre-order: 1 is a branch followed by its left and right subtrees, 0 a leaf
// followed by its value; then the end bit 0. An explicit stack keeps damaged
// input from recursing deeply.
bool MorvTree::ReadNodes(BitReader& br, uint32_t maxBranches, const MorvTree* low, const MorvTree* high) {
  branches_.clear();
  struct Pending {
    uint32_t* slot;  // where the node's code goes
    uint32_t depth;
  };
  // Codes are stored through pointers into branches_, so it must not move.
  branches_.reserve(maxBranches);
  std::vector<Pending> stack{{&root_, 0}};
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    if (br.Bit() != 0) {
      if (at.depth >= kMaxTreeDepth || branches_.size() >= maxBranches || br.Exhausted()) return false;
      const auto index = static_cast<uint32_t>(branches_.size());
      branches_.push_back({{0, 0}});
      *at.slot = index;
      stack.push_back({&branches_[index].child[1], at.depth + 1});
      stack.push_back({&branches_[index].child[0], at.depth + 1});
    } else {
      uint32_t value;
      uint32_t slot = 3;
      if (low == nullptr) {
        value = br.Get(8);
      } else {
        value = low->Decode8(br) | high->Decode8(br) << 8;
        for (uint32_t j = 0; j < 3; ++j) {
          if (value == escapes_[j]) {
            slot = j;
            break;
          }
        }
      }
      *at.slot = kLeaf | slot << 16 | value;
    }
  }
  return br.Bit() == 0;
}

void MorvTree::BuildLookup(uint32_t bits) {
  lookupBits_ = bits;
  lookup_.assign(size_t{1} << bits, 0);
  for (uint32_t i = 0; i < lookup_.size(); ++i) {
    uint32_t c = root_;
    uint32_t used = 0;
    while ((c & kLeaf) == 0 && used < bits) c = branches_[c].child[(i >> used++) & 1];
    lookup_[i] = c | used << 24;
  }
}

bool MorvTree::Read8(BitReader& br) {
  present_ = br.Bit() != 0;
  if (!present_) return true;
  if (!ReadNodes(br, kMaxBranches8, nullptr, nullptr)) return false;
  BuildLookup(branches_.empty() ? 0 : 8);
  return true;
}

bool MorvTree::Read16(BitReader& br, uint32_t maxBranches, uint32_t lookupBits) {
  present_ = br.Bit() != 0;
  if (!present_) return true;
  MorvTree low;
  MorvTree high;
  if (!low.Read8(br) || !high.Read8(br)) return false;
  for (uint16_t& e : escapes_) e = static_cast<uint16_t>(br.Get(16));
  if (!ReadNodes(br, maxBranches < kMaxBranches16 ? maxBranches : kMaxBranches16, &low, &high)) return false;
  BuildLookup(branches_.empty() ? 0 : lookupBits);
  return true;
}

bool MorvReadTrees(const uint8_t* block, uint32_t bytes, const uint32_t tableSizes[4], MorvTrees* trees) {
  BitReader br(block, block + bytes);
  for (uint32_t t = 0; t < kTreeCount; ++t) {
    // Table sizes are 16 bytes plus 8 per branch (20 for a single leaf).
    const uint32_t size = tableSizes[t];
    const uint32_t maxBranches = size >= 24 ? (size - 16) / 8 : 0;
    const uint32_t lookupBits = t == kTypeTree ? 10 : 12;
    if (!trees->tree[t].Read16(br, maxBranches, lookupBits)) return false;
    if (trees->tree[t].present() && size < 20) return false;
  }
  return !br.Exhausted();
}

}  // namespace zelk::morvel
