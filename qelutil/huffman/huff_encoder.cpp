// The Huffman encoder: statistics, tree building with the recent-value
// escapes, tree output in the Morvel tree format and code output. The
// Morvel reader (morvel/morv_trees.cpp) is the other side of every bit
// written here.

#include "qelutil/huffman/huff_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "zelk/qelutil.h"

namespace {

constexpr uint32_t kBranchBase = 0x10000;  // leaves are symbols, branch k is kBranchBase + k
constexpr uint32_t kMaxCodeLength = 30;
constexpr uint8_t kUnusedEscape = 255;
constexpr int32_t kAbsentTableBytes = 12;
constexpr int32_t kSingleLeafTableBytes = 20;
constexpr int32_t kTableBaseBytes = 16;
constexpr int32_t kBytesPerBranch = 8;
constexpr uint32_t kMaxLeftBranches = 65535;

struct Entry {
  uint32_t node;
  uint32_t weight;
};

// The list of nodes waiting to be joined, heaviest first. A new entry goes
// after every entry of greater or equal weight; when the entries from there
// to the end all share one weight, the first of them moves to the end and
// the new entry takes its place, which spares shifting a long run of equal
// weights (and is part of the tree shape the reader sees).
void InsertByWeight(std::vector<Entry>& list, Entry e) {
  const auto at = std::upper_bound(list.begin(), list.end(), e.weight,
                                   [](uint32_t w, const Entry& x) { return w > x.weight; });
  if (at == list.end()) {
    list.push_back(e);
  } else if (at->weight == list.back().weight) {
    const Entry moved = *at;
    *at = e;
    list.push_back(moved);
  } else {
    list.insert(at, e);
  }
}

}  // namespace

using zelk::huff::kSymbols16;

struct HuffEncoder {
  uint32_t symbols_coded = 0;
  uint32_t bits_coded = 0;
  QelFile* output = nullptr;
  HuffEncoder* low = nullptr;
  HuffEncoder* high = nullptr;
  uint32_t last[3] = {};
  uint32_t escape_hits[3] = {};
  uint32_t escape_symbol[3] = {};
  std::vector<uint32_t> counts;  // counts while gathering, bit-reversed codes after the tree
  std::vector<uint8_t> lengths;
  uint8_t has_stats = 0;
  uint8_t too_deep = 0;
  uint32_t symbolCount = 0;  // 256 or 65536

  bool Wide() const { return low != nullptr; }
  void Remember(uint32_t v) {
    if (v != last[0]) {
      last[2] = last[1];
      last[1] = last[0];
      last[0] = v;
    }
  }
  void PutBits(uint32_t value, uint32_t count) {
    if (count != 0) QelFilePutBits(output, value, count);
  }
};

namespace {

// Writes a leaf's symbol: 8 bits, or its two bytes through the sub-encoders.
void PutSymbol(HuffEncoder* e, uint32_t symbol) {
  if (e->Wide()) {
    HuffEncode(e->low, symbol & 0xFF);
    HuffEncode(e->high, symbol >> 8);
  } else {
    e->PutBits(symbol, 8);
  }
}

void PutEscapes(HuffEncoder* e) {
  for (uint32_t j = 0; j < 3; ++j) e->PutBits(e->escape_symbol[j], 16);
}

struct Tree {
  std::vector<uint32_t> left, right;  // per branch
  uint32_t root = 0;
};

// Assigns each leaf its code (first bit in bit 0) and length. False when a
// code would exceed the length limit.
bool AssignCodes(HuffEncoder* e, const Tree& t) {
  struct Item {
    uint32_t node, code, depth;
  };
  std::vector<Item> stack{{t.root, 0, 0}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    if (it.node < kBranchBase) {
      e->counts[it.node] = it.code;
      e->lengths[it.node] = static_cast<uint8_t>(it.depth);
      continue;
    }
    if (it.depth + 1 > kMaxCodeLength) return false;
    const uint32_t k = it.node - kBranchBase;
    stack.push_back({t.right[k], it.code | (1u << it.depth), it.depth + 1});
    stack.push_back({t.left[k], it.code, it.depth + 1});
  }
  return true;
}

uint32_t BranchesUnder(const Tree& t, uint32_t node) {
  uint32_t n = 0;
  std::vector<uint32_t> stack{node};
  while (!stack.empty()) {
    const uint32_t x = stack.back();
    stack.pop_back();
    if (x < kBranchBase) continue;
    ++n;
    stack.push_back(t.left[x - kBranchBase]);
    stack.push_back(t.right[x - kBranchBase]);
  }
  return n;
}

// The reader sizes its table by the left subtrees along the rightmost path;
// one of more than 65535 branches would not fit its 524280-byte limit.
bool LeftSubtreesFit(const Tree& t) {
  for (uint32_t x = t.root; x >= kBranchBase; x = t.right[x - kBranchBase]) {
    if (BranchesUnder(t, t.left[x - kBranchBase]) > kMaxLeftBranches) return false;
  }
  return true;
}

// Pre-order: for each child of a branch, left first, a branch is the bit 1
// and its children, a leaf the bit 0 and its symbol. Returns branches seen.
uint32_t PutStructure(HuffEncoder* e, const Tree& t) {
  uint32_t branches = 1;
  std::vector<uint32_t> stack{t.right[t.root - kBranchBase], t.left[t.root - kBranchBase]};
  while (!stack.empty()) {
    const uint32_t x = stack.back();
    stack.pop_back();
    if (x < kBranchBase) {
      e->PutBits(0, 1);
      PutSymbol(e, x);
    } else {
      e->PutBits(1, 1);
      ++branches;
      stack.push_back(t.right[x - kBranchBase]);
      stack.push_back(t.left[x - kBranchBase]);
    }
  }
  return branches;
}

}  // namespace

extern "C" {

HuffEncoder* HuffOpen(uint32_t eight_bit) {
  auto* e = new (std::nothrow) HuffEncoder;
  if (e == nullptr) return nullptr;
  try {
    e->symbolCount = eight_bit != 0 ? 256 : kSymbols16;
    e->counts.assign(e->symbolCount, 0);
    e->lengths.assign(e->symbolCount, 0);
  } catch (const std::bad_alloc&) {
    delete e;
    return nullptr;
  }
  if (eight_bit == 0) {
    e->low = HuffOpen(1);
    e->high = HuffOpen(1);
    if (e->low == nullptr || e->high == nullptr) {
      HuffClose(e);
      return nullptr;
    }
  }
  return e;
}

void HuffSetOutput(HuffEncoder* e, QelFile* output) {
  if (e == nullptr) return;
  e->output = output;
  if (e->Wide()) {
    HuffSetOutput(e->low, output);
    HuffSetOutput(e->high, output);
  }
}

uint32_t HuffInitStats(HuffEncoder* e) {
  if (e == nullptr) return 0;
  std::fill(e->counts.begin(), e->counts.end(), 0u);
  std::fill(e->lengths.begin(), e->lengths.end(), uint8_t{0});
  e->has_stats = 0;
  e->too_deep = 0;
  std::memset(e->last, 0, sizeof e->last);
  std::memset(e->escape_hits, 0, sizeof e->escape_hits);
  return 0;
}

uint32_t HuffInitLasts(HuffEncoder* e) {
  if (e != nullptr) std::memset(e->last, 0, sizeof e->last);
  return 0;
}

void HuffAddStat(HuffEncoder* e, uint32_t value) {
  if (e == nullptr) return;
  e->has_stats = 1;
  if (!e->Wide()) {
    ++e->counts[value & 0xFF];
    return;
  }
  value &= 0xFFFF;
  for (uint32_t i = 0; i < 3; ++i) {
    if (value == e->last[i]) {
      // The value keeps a code of its own; the hit may later be sent as the
      // slot's escape.
      if (e->counts[value] == 0) e->counts[value] = 1;
      ++e->escape_hits[i];
      e->Remember(value);
      return;
    }
  }
  ++e->counts[value];
  e->Remember(value);
}

int32_t HuffStartEncode(HuffEncoder* e) {
  if (e == nullptr) return -1;
  std::memset(e->last, 0, sizeof e->last);
  if (e->has_stats == 0) {
    e->PutBits(0, 1);
    return kAbsentTableBytes;
  }
  e->PutBits(1, 1);
  const bool wide = e->Wide();
  if (wide) {
    HuffInitStats(e->low);
    HuffInitStats(e->high);
    // Each slot reserves the next unused symbol. A slot hit often enough
    // joins the tree with its hits as weight; otherwise it is never sent.
    uint32_t s = 0;
    for (uint32_t j = 0; j < 3; ++j) {
      while (s < 0xFFFF && e->counts[s] != 0) ++s;
      const uint32_t symbol = std::min<uint32_t>(s, 0xFFFF);
      if (e->escape_hits[j] > 31) {
        e->counts[symbol] = e->escape_hits[j];
      } else {
        e->lengths[symbol] = kUnusedEscape;
      }
      e->escape_symbol[j] = symbol;
      if (s < 0xFFFF) ++s;
    }
  }

  std::vector<Entry> list;
  for (uint32_t s = 0; s < e->symbolCount; ++s) {
    if (e->counts[s] == 0) continue;
    InsertByWeight(list, {s, e->counts[s]});
    if (wide) {
      HuffAddStat(e->low, s & 0xFF);
      HuffAddStat(e->high, s >> 8);
    }
  }
  // From here on counts[] holds codes.
  std::fill(e->counts.begin(), e->counts.end(), 0u);
  for (uint8_t& len : e->lengths) {
    if (len != kUnusedEscape) len = 0;
  }
  if (wide) {
    if (HuffStartEncode(e->low) < 0 || HuffStartEncode(e->high) < 0) return -1;
  }

  if (list.size() == 1) {
    const uint32_t only = list[0].node;
    e->lengths[only] = 0;
    if (wide) PutEscapes(e);
    e->PutBits(0, 1);
    PutSymbol(e, only);
    e->PutBits(0, 1);
    e->symbols_coded = 0;
    e->bits_coded = 0;
    return kSingleLeafTableBytes;
  }

  Tree t;
  t.left.reserve(list.size());
  t.right.reserve(list.size());
  while (list.size() > 1) {
    const Entry right = list.back();
    list.pop_back();
    const Entry left = list.back();
    list.pop_back();
    const auto k = static_cast<uint32_t>(t.left.size());
    t.left.push_back(left.node);
    t.right.push_back(right.node);
    InsertByWeight(list, {kBranchBase + k, left.weight + right.weight});
  }
  t.root = list[0].node;
  if (!AssignCodes(e, t)) {
    e->too_deep = 1;
    return -1;
  }
  if (wide) PutEscapes(e);
  e->PutBits(1, 1);
  if (!LeftSubtreesFit(t)) return -1;
  e->bits_coded = 0;
  const uint32_t branches = PutStructure(e, t);
  e->PutBits(0, 1);
  e->symbols_coded = 0;
  e->bits_coded = 0;
  return kTableBaseBytes + kBytesPerBranch * static_cast<int32_t>(branches);
}

void HuffEncode(HuffEncoder* e, uint32_t value) {
  if (e == nullptr) return;
  uint32_t symbol = value & (e->symbolCount - 1);
  if (e->Wide()) {
    // The cache may hold a value twice (it starts as three zeros); the
    // first slot whose escape is shorter than the value's own code wins.
    uint32_t sent = symbol;
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t esc = e->escape_symbol[i];
      if (symbol == e->last[i] && e->lengths[esc] < e->lengths[symbol]) {
        sent = esc;
        break;
      }
    }
    e->Remember(symbol);
    symbol = sent;
  }
  const uint32_t length = e->lengths[symbol] == kUnusedEscape ? 0 : e->lengths[symbol];
  e->PutBits(e->counts[symbol], length);
  e->symbols_coded += e->Wide() ? 2 : 1;
  e->bits_coded += length;
}

void HuffClose(HuffEncoder* e) {
  if (e == nullptr) return;
  HuffClose(e->low);
  HuffClose(e->high);
  delete e;
}

}  // extern "C"
