#pragma once
// Sizes of the nine value-list buffers of the plane decoder. They are sized
// once per stream from A, the stream width rounded up to a multiple of 16,
// and must fit together in the 45,056-byte work area (true up to A = 2448).

#include <array>
#include <cstdint>

namespace zelk::video {

enum ListKind : int {
  kTypeList = 0,
  kScaledTypeList,
  kColorList,
  kPatternList,
  kMoveXList,
  kMoveYList,
  kIntraDcList,
  kInterDcList,
  kRunList,
  kListKindCount
};

inline constexpr uint32_t kListWorkAreaBytes = 45056;

inline std::array<uint32_t, kListKindCount> ListBufferSizes(uint32_t alignedWidth) {
  const uint32_t a = alignedWidth;
  const uint32_t b = a / 8;
  auto down16 = [](uint32_t x) { return x & ~15u; };
  std::array<uint32_t, kListKindCount> s{};
  s[kTypeList] = down16(b + 527);
  s[kScaledTypeList] = down16(a / 16 + 527);
  s[kColorList] = down16(64 * b + 527) + 64;
  s[kPatternList] = down16(8 * b + 527) + 8;
  s[kMoveXList] = down16(b + 527);
  s[kMoveYList] = down16(b + 527);
  s[kIntraDcList] = down16(2 * b + 1039);
  s[kInterDcList] = down16(2 * b + 1039);
  s[kRunList] = down16(48 * b + 527) + 64;
  return s;
}

inline uint32_t ListBufferTotal(uint32_t alignedWidth) {
  uint32_t total = 0;
  for (uint32_t v : ListBufferSizes(alignedWidth)) total += v;
  return total;
}

}  // namespace zelk::video
