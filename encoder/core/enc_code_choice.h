#pragma once
// Choosing the code of a 16-symbol alphabet from its counts: one of the
// sixteen code sets with a symbol map, in the form (listed or merge) that
// the plane decoder reads with ReadSymbolCode.

#include <array>
#include <cstdint>

#include "codec/video/code_sets.h"

namespace zelk::enc {

struct ChosenCode {
  video::SymbolCode code;  // set number and symbol map
  uint64_t description = 0;  // the bits that describe it, first bit in bit 0
  uint32_t descriptionBits = 0;
  uint64_t cost = 0;  // the selection cost: description (without set number and form bit) plus data bits
  std::array<video::CodeWord, 16> words{};  // code word of each symbol

  template <typename Writer>
  void WriteDescription(Writer& w) const {
    w.Put(static_cast<uint32_t>(description), descriptionBits < 32 ? descriptionBits : 32);
    if (descriptionBits > 32) w.Put(static_cast<uint32_t>(description >> 32), descriptionBits - 32);
  }
  template <typename Writer>
  inline void WriteSymbol(Writer& w, uint32_t symbol) const {
    w.Put(words[symbol].bits, words[symbol].length);
  }
};

ChosenCode ChooseCode(const uint32_t counts[16]);

// The code every list starts from when it has nothing to say: set 0 with
// the identity map (each symbol its own 4-bit field).
ChosenCode PlainCode();

}  // namespace zelk::enc
