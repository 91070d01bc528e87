#pragma once
// qelvideo info's description of Morvel files.

namespace qelvideo {

// True when the file starts with the Morvel magic.
bool IsMorvelFile(const char* name);
// Prints the description; false (after an error line) when it cannot open.
bool DescribeMorvel(const char* name);

}  // namespace qelvideo
