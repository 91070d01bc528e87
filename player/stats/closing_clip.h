// The closing clip shown after the last file: a complete one-frame Zelk
// file (224 x 252 at 10 frames/sec, no sound) built into the program.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zelk/playback.h"

namespace zelk::player {

// The clip's file bytes; static data of the program.
std::span<const uint8_t> ClosingClipBytes();

// Opens the clip from memory with `flags` (ZelkOpenFromMemory is added).
// NULL with the reason in ZelkLastError, as for any open.
ZelkStream* OpenClosingClip(uint32_t flags);

// How long the clip stays up.
inline constexpr uint32_t kClosingClipMilliseconds = 2250;

// The page a left click on the clip opens: the publisher's home page (a
// build setting) with "?from=zelkplay&ver=1.9a", or "" when no home page
// is set. `homePage` NULL takes the build setting.
std::string ClosingClipClickUrl(const char* homePage = nullptr);

}  // namespace zelk::player
