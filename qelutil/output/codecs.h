#pragma once
// The AVI codec chosen for the process, and the codecs the machine offers.

#include <cstdint>

namespace zelk::output {

const char* ChosenCodec();
bool OfferedCodec(uint32_t index, const char** name, const char** description);
bool ChooseCodec(const char* name);

}  // namespace zelk::output
