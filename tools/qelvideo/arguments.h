#pragma once
// Option values shared by the qelvideo commands.

#include <cstdint>

namespace qelvideo {

// A decimal number 0..max, nothing else in the text.
bool ParseUnsigned(const char* text, uint32_t max, uint32_t* out);
// A frame rate: "25", "29.97" or "30000/1001" (also "30000;1001"), read by
// the utility library's atofr; both parts come out positive.
bool ParseRate(const char* text, int32_t* num, int32_t* den);

// An encoder decision set: "improved" or "documented" (ZELK_TUNING_*).
bool ParseTuning(const char* text, uint32_t* out);
inline constexpr const char* kTuningHelp =
    "encoder decisions: improved (default; the most quality for the size) or documented (the "
    "library's default decisions, the files it has always written)";

}  // namespace qelvideo
