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
  nodes_.clear();
  branches_ = 0;
  struct Pending {
    uint32_t parent;  // node index, or ~0 for the root
    uint32_t side;
    uint32_t depth;
  };
  std::vector<Pending> stack{{~0u, 0, 0}};
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    const auto index = static_cast<uint32_t>(nodes_.size());
    if (at.parent != ~0u) nodes_[at.parent].child[at.side] = index;
    TreeNode n{};
    n.escape = -1;
    if (br.Bit() != 0) {
      if (at.depth >= kMaxTreeDepth || ++branches_ > maxBranches || br.Exhausted()) return false;
      nodes_.push_back(n);
      stack.push_back({index, 1, at.depth + 1});
      stack.push_back({index, 0, at.depth + 1});
    } else {
      n.leaf = 1;
      if (low == nullptr) {
        n.value = static_cast<uint16_t>(br.Get(8));
      } else {
        const uint32_t lo = low->Decode8(br);
        const uint32_t hi = high->Decode8(br);
        n.value = static_cast<uint16_t>(lo | hi << 8);
        for (int j = 0; j < 3; ++j) {
          if (n.value == escapes_[j]) {
            n.escape = static_cast<int8_t>(j);
            break;
          }
        }
      }
      nodes_.push_back(n);
    }
  }
  return br.Bit() == 0;
}

void MorvTree::BuildLookup(uint32_t bits) {
  lookupBits_ = bits;
  lookup_.assign(size_t{1} << bits, 0);
  for (uint32_t i = 0; i < lookup_.size(); ++i) {
    uint32_t node = 0;
    uint32_t used = 0;
    while (!nodes_[node].leaf && used < bits) node = nodes_[node].child[(i >> used++) & 1];
    lookup_[i] = node << 8 | (nodes_[node].leaf ? 0x80u : 0u) | used;
  }
}

bool MorvTree::Read8(BitReader& br) {
  present_ = br.Bit() != 0;
  if (!present_) return true;
  if (!ReadNodes(br, kMaxBranches8, nullptr, nullptr)) return false;
  BuildLookup(branches_ == 0 ? 0 : 8);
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
  BuildLookup(branches_ == 0 ? 0 : lookupBits);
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
