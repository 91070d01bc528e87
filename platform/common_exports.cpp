// ZelkControlPlatformFeatures and QelTimerRead, exported by both zelkmake and
// qelutil (each links its own copy of this file).
#include "codec/common/cpu_features.h"
#include "platform/timer.h"
#include "zelk/platform_features.h"

uint32_t ZelkControlPlatformFeatures(uint32_t enable, uint32_t disable) {
  return zelk::cpu::Control(enable, disable);
}

uint32_t QelTimerRead(void) { return zelk::timer::ReadMs(); }
