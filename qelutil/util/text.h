#pragma once
// Helpers shared by the utility library's text, list and path code.

namespace qelutil {

// A blank is any byte whose signed value is at most 32: control
// characters, space and every byte from 0x80 up.
bool IsBlank(char c);

}  // namespace qelutil
