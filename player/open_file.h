#pragma once
// Opening one file of the list with the player's options: the per-open
// parameters go to the playback library first (each is used by one open),
// then the name is resolved and the stream opened.

#include <string>

#include "player/file_list.h"
#include "player/options.h"
#include "zelk/playback.h"

namespace zelk::player {

// Hands the options' open parameters to the library: the frame-rate
// override when both parts are set (0/0, as fast as possible, goes as
// 0/1), the track when soundTrack is not 0 (one entry; -1 selects no
// track), the read buffer size and the simulated read speed when set.
// Returns the open flags to use with them (a negative size or speed drops
// its flag).
uint32_t HandOpenParameters(const PlayerOptions& options);

// Opens `entry`: the embedded forms through OpenEmbedded and
// ZelkOpenFileHandle, plain paths by name. Returns the stream, and in
// `embeddedFd` the descriptor the caller closes after ZelkStreamClose (-1
// for plain paths). On failure returns NULL with `error` set to the
// embedded form's message (the parameters are then not handed over) or
// the library's last error, and no descriptor left open.
ZelkStream* OpenFileEntry(const PlayerOptions& options, const FileEntry& entry, int* embeddedFd, std::string* error,
                          const char* selfExe = "/proc/self/exe");

}  // namespace zelk::player
