#include "encoder/core/enc_code_choice.h"

#include <algorithm>

namespace zelk::enc {
namespace {

struct Description {
  uint64_t bits = 0;
  uint32_t count = 0;
  void Put(uint32_t v, uint32_t n) {
    bits |= static_cast<uint64_t>(v & ((1u << n) - 1)) << count;
    count += n;
  }
};

// Code word lengths of every set, by rank.
struct Lengths {
  uint8_t of[video::kCodeSetCount][16];
};

const Lengths& SetLengths() {
  static const Lengths lengths = [] {
    Lengths l{};
    for (uint32_t set = 0; set < video::kCodeSetCount; ++set) {
      for (uint32_t k = 0; k < 16; ++k) l.of[set][k] = static_cast<uint8_t>(video::CodeSetWord(set, k).length);
    }
    return l;
  }();
  return lengths;
}

uint64_t DataBits(const uint8_t* lengths, const uint8_t* map, const uint32_t counts[16]) {
  uint64_t total = 0;
  for (uint32_t k = 0; k < 16; ++k) total += uint64_t{lengths[k]} * counts[map[k]];
  return total;
}

// The merge passes that sort the symbols by the length of the code word they
// should get. Form d runs passes 0..d, so one run of all four passes gives
// every form: the map after each pass, and how many decision bits (the
// bits the decoder reads back) the passes so far took.
struct MergeForms {
  std::array<uint8_t, 16> map[4];
  Description decisions;  // all passes
  uint32_t decisionsAfter[4];
};

void RunMergePasses(const uint8_t wanted[16], MergeForms& forms) {
  std::array<uint8_t, 16> list;
  for (uint8_t i = 0; i < 16; ++i) list[i] = i;
  for (uint32_t pass = 0; pass < 4; ++pass) {
    const uint32_t g = 1u << pass;
    std::array<uint8_t, 16> merged;
    for (uint32_t base = 0; base < 16; base += 2 * g) {
      uint32_t a = base, b = base + g, out = base;
      const uint32_t aEnd = base + g, bEnd = base + 2 * g;
      while (a < aEnd && b < bEnd) {
        const bool second = wanted[list[b]] < wanted[list[a]];
        forms.decisions.Put(second ? 1 : 0, 1);
        merged[out++] = second ? list[b++] : list[a++];
      }
      while (a < aEnd) merged[out++] = list[a++];
      while (b < bEnd) merged[out++] = list[b++];
    }
    list = merged;
    forms.map[pass] = list;
    forms.decisionsAfter[pass] = forms.decisions.count;
  }
}

void Finish(ChosenCode& chosen) {
  for (uint32_t k = 0; k < 16; ++k) chosen.words[chosen.code.map[k]] = video::CodeSetWord(chosen.code.set, k);
}

}  // namespace

ChosenCode PlainCode() {
  ChosenCode chosen;
  chosen.descriptionBits = 4;  // set number 0
  Finish(chosen);
  return chosen;
}

ChosenCode ChooseCode(const uint32_t counts[16]) {
  // Symbols by decreasing count, equal counts in ascending symbol order.
  std::array<uint8_t, 16> ranked;
  for (uint8_t i = 0; i < 16; ++i) ranked[i] = i;
  std::stable_sort(ranked.begin(), ranked.end(), [&](uint8_t a, uint8_t b) { return counts[a] > counts[b]; });

  ChosenCode best = PlainCode();
  uint64_t total = 0;
  for (uint32_t i = 0; i < 16; ++i) total += counts[i];
  best.cost = 4 * total;

  const Lengths& lengths = SetLengths();
  for (uint32_t set = 1; set < video::kCodeSetCount; ++set) {
    const uint8_t* length = lengths.of[set];
    // The code word length each symbol should get: the rank-th word's.
    uint8_t wanted[16];
    for (uint32_t r = 0; r < 16; ++r) wanted[ranked[r]] = length[r];

    MergeForms forms;
    RunMergePasses(wanted, forms);
    std::array<uint8_t, 16> bestMap{};
    Description bestBits;
    uint64_t bestCost = UINT64_MAX;
    bool listed = false;
    for (uint32_t d = 0; d < 4; ++d) {
      // d in 2 bits, then the decisions of passes 0..d.
      const uint32_t taken = forms.decisionsAfter[d];
      const uint64_t cost = 2 + taken + DataBits(length, forms.map[d].data(), counts);
      if (cost < bestCost) {
        bestCost = cost;
        bestMap = forms.map[d];
        bestBits = Description{};
        bestBits.Put(d, 2);
        bestBits.bits |= (taken ? forms.decisions.bits & (~uint64_t{0} >> (64 - taken)) : 0) << 2;
        bestBits.count = 2 + taken;
      }
    }
    const uint64_t mergeCost = bestCost;
    // Listed forms: the k + 1 most frequent symbols, then the others in
    // increasing order.
    std::array<uint8_t, 16> map;
    bool used[16] = {};
    for (uint32_t k = 0; k < 8; ++k) {
      map[k] = ranked[k];
      used[ranked[k]] = true;
      uint32_t slot = k + 1;
      for (uint8_t s = 0; s < 16; ++s) {
        if (!used[s]) map[slot++] = s;
      }
      const uint64_t cost = 3 + 4 * (k + 1) + DataBits(length, map.data(), counts);
      // The listed form only when strictly cheaper than the best merge form.
      if (cost < bestCost && cost < mergeCost) {
        bestCost = cost;
        bestMap = map;
        bestBits = Description{};
        bestBits.Put(k, 3);
        for (uint32_t i = 0; i <= k; ++i) bestBits.Put(ranked[i], 4);
        listed = true;
      }
    }
    if (bestCost < best.cost) {
      best = ChosenCode{};
      best.code.set = static_cast<uint8_t>(set);
      best.code.map = bestMap;
      best.cost = bestCost;
      Description all;
      all.Put(set, 4);
      all.Put(listed ? 1 : 0, 1);
      best.description = all.bits | (bestBits.bits << all.count);
      best.descriptionBits = all.count + bestBits.count;
    }
  }
  Finish(best);
  return best;
}

}  // namespace zelk::enc
