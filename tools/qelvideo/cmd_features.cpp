/*
 * Prints the processor feature bits the codec detects and the mask it actually uses. Each is shown
 * as a hex word followed by the names of the known bits set in it. No arguments are taken besides
 * -h or --help.
 */
#include <cstdio>
#include <cstring>

#include "tools/qelvideo/commands.h"
#include "tools/qelvideo/console.h"
#include "zelk/platform_features.h"
#include "codec/common/cpu_features.h"

namespace qelvideo {

int RunFeatures(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "Usage: qelvideo features\n"
        "Shows the processor features the codec detects and the mask in force.\n");
    return 0;
  }
  if (argc > 1) {
    Error("features: unexpected argument '%s'", argv[1]);
    return 2;
  }
  const uint32_t detected = zelk::cpu::Detect();
  const uint32_t mask = zelk::cpu::Mask();
  struct Bit {
    uint32_t bit;
    const char* name;
  };
  // Only these six bits are named; any other set bit shows only in the hex value.
  static const Bit kBits[] = {{ZELK_FEATURE_MMX, "mmx"},   {ZELK_FEATURE_3DNOW, "3dnow"},
                              {ZELK_FEATURE_SSE, "sse"},   {ZELK_FEATURE_SSE2, "sse2"},
                              {ZELK_FEATURE_AVX2, "avx2"}, {ZELK_FEATURE_AVX512, "avx512"}};
  std::printf("detected: 0x%08x", detected);
  for (const Bit& b : kBits) {
    if (detected & b.bit) std::printf(" %s", b.name);
  }
  std::printf("\nin force: 0x%08x", mask);
  for (const Bit& b : kBits) {
    if (mask & b.bit) std::printf(" %s", b.name);
  }
  std::printf("\n");
  return 0;
}

}  // namespace qelvideo
