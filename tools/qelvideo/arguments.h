#pragma once
// Option values shared by the qelvideo commands.

#include <cstdint>

namespace qelvideo {

// A decimal number 0..max, nothing else in the text.
bool ParseUnsigned(const char* text, uint32_t max, uint32_t* out);
// A frame rate: "25", "29.97" or "30000/1001" (also "30000;1001"), read by
// the utility library's atofr; both parts come out positive.
bool ParseRate(const char* text, int32_t* num, int32_t* den);

}  // namespace qelvideo
