#pragma once
// Morvel decoding trees. The four 16-bit trees of a file (pattern, colour,
// pixel pair, type) come from the tree block read at open; 8-bit trees are
// the sub-trees of a 16-bit tree and the trees of a delta-coded sound chunk.
// Both are walked from a lookup on the next few bits (a table entry names
// the node reached and the bits used), then bit by bit for longer codes.

#include <array>
#include <cstdint>
#include <vector>

#include "morvel/morv_bits.h"

namespace zelk::morvel {

// Codes are at most 30 bits long; a damaged tree deeper than this is refused.
inline constexpr uint32_t kMaxTreeDepth = 30;

struct TreeNode {
  uint32_t child[2];  // branches only
  uint16_t value;     // leaves only
  int8_t escape;      // leaves only: the escape slot it carries, or -1
  uint8_t leaf;
};

class MorvTree {
 public:
  // Reads an 8-bit tree. False for a damaged tree (too many nodes, too
  // deep, end bit set); the reader may then have consumed any bits.
  bool Read8(BitReader& br);
  // Reads a 16-bit tree whose storage may hold at most `maxBranches`
  // branches (from the header's table size).
  bool Read16(BitReader& br, uint32_t maxBranches, uint32_t lookupBits);

  bool present() const { return present_; }
  uint32_t branches() const { return branches_; }

  // A value from an 8-bit tree; an absent tree gives 0 and reads nothing.
  uint32_t Decode8(BitReader& br) const {
    if (!present_) return 0;
    return nodes_[Walk(br)].value;
  }

  // A value from a 16-bit tree, resolving escapes to the recent values and
  // keeping them up to date.
  uint32_t Decode16(BitReader& br) {
    if (!present_) return 0;
    const TreeNode& n = nodes_[Walk(br)];
    const uint32_t v = n.escape >= 0 ? recent_[n.escape] : n.value;
    if (v != recent_[0]) {
      recent_[2] = recent_[1];
      recent_[1] = recent_[0];
      recent_[0] = v;
    }
    return v;
  }

  void ResetRecent() { recent_ = {0, 0, 0}; }
  uint16_t escape(uint32_t slot) const { return escapes_[slot]; }

 private:
  uint32_t Walk(BitReader& br) const {
    const uint32_t e = lookup_[br.Peek(lookupBits_)];
    br.Skip(e & 0x1F);
    uint32_t node = e >> 8;
    if ((e & 0x80) == 0) {
      while (!nodes_[node].leaf) node = nodes_[node].child[br.Bit()];
    }
    return node;
  }
  bool ReadNodes(BitReader& br, uint32_t maxBranches, const MorvTree* low, const MorvTree* high);
  void BuildLookup(uint32_t bits);

  bool present_ = false;
  uint32_t branches_ = 0;
  std::vector<TreeNode> nodes_;  // node 0 is the root
  std::vector<uint32_t> lookup_{0x80};
  uint32_t lookupBits_ = 0;
  std::array<uint16_t, 3> escapes_{};
  std::array<uint32_t, 3> recent_{};
};

enum TreeIndex : uint32_t { kPatternTree, kColourTree, kPixelPairTree, kTypeTree, kTreeCount };

struct MorvTrees {
  MorvTree tree[kTreeCount];
  void ResetRecent() {
    for (MorvTree& t : tree) t.ResetRecent();
  }
};

// Builds the four trees from the tree block. The header's table sizes bound
// each tree's branches. False for a damaged block.
bool MorvReadTrees(const uint8_t* block, uint32_t bytes, const uint32_t tableSizes[4], MorvTrees* trees);

}  // namespace zelk::morvel
