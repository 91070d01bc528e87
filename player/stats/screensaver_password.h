// The password check before a running screensaver stops.
#pragma once

namespace zelk::player {

// True when the screensaver may stop. Screensaver passwords belong to the
// desktop's locker on this platform, not to the screensaver, so the check
// always succeeds (and, as everywhere, once it has succeeded it keeps
// succeeding).
bool CheckScreensaverPassword();

inline constexpr char kScreensaverSettingsText[] = "There are no settings for this screensaver.";
inline constexpr char kScreensaverSettingsTitle[] = "Zelk Video Player";

}  // namespace zelk::player
