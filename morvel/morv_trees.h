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

// A child of a branch, or a lookup result: a leaf (bit 31 set) holds its
// value in bits 0-15 and its escape slot in bits 16-17 (3: a plain value);
// a branch is its index. Lookup entries add the bits used in bits 24-28.
inline constexpr uint32_t kLeaf = 0x80000000u;
inline constexpr uint32_t kPlainLeaf = 3u << 16;

struct TreeBranch {
  uint32_t child[2];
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
  uint32_t branches() const { return static_cast<uint32_t>(branches_.size()); }

  // A value from an 8-bit tree; an absent tree gives 0 and reads nothing.
  uint32_t Decode8(BitReader& br) const {
    if (!present_) return 0;
    return Walk(br) & 0xFFFF;
  }

  // A value from a 16-bit tree, resolving escapes to the recent values and
  // keeping them up to date.
  uint32_t Decode16(BitReader& br) {
    if (!present_) return 0;
    const uint32_t leaf = Walk(br);
    const uint32_t slot = (leaf >> 16) & 3;
    const uint32_t v = slot == 3 ? leaf & 0xFFFF : recent_[slot];
    if (v != recent_[0]) {
      recent_[2] = recent_[1];
      recent_[1] = recent_[0];
      recent_[0] = v;
    }
    return v;
  }

  void ResetRecent() { recent_ = {0, 0, 0, 0}; }
  uint16_t escape(uint32_t slot) const { return escapes_[slot]; }

 private:
  // The leaf reached by the next code: most codes end inside the lookup;
  // longer ones continue bit by bit from the branch it names.
  uint32_t Walk(BitReader& br) const {
    uint32_t e = lookup_[br.Peek(lookupBits_)];
    br.Skip((e >> 24) & 31);
    if ((e & kLeaf) == 0) {
      uint32_t c = e & 0xFFFFFF;
      do {
        c = branches_[c].child[br.Bit()];
      } while ((c & kLeaf) == 0);
      e = c;
    }
    return e;
  }
  bool ReadNodes(BitReader& br, uint32_t maxBranches, const MorvTree* low, const MorvTree* high);
  void BuildLookup(uint32_t bits);

  bool present_ = false;
  std::vector<TreeBranch> branches_;
  uint32_t root_ = kLeaf | kPlainLeaf;
  std::vector<uint32_t> lookup_{kLeaf | kPlainLeaf};
  uint32_t lookupBits_ = 0;
  std::array<uint16_t, 3> escapes_{};
  std::array<uint32_t, 4> recent_{};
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
