/*
 * Opens the closing clip straight from its in-program bytes and builds the address that a click on
 * the clip opens.
 */
#include "player/stats/closing_clip.h"

#include "player/stats/version_check.h"

namespace zelk::player {

ZelkStream* OpenClosingClip(uint32_t flags) {
  return ZelkStreamOpen(ClosingClipBytes().data(), flags | ZelkOpenFromMemory);
}

std::string ClosingClipClickUrl(const char* homePage) {
  // An empty home page yields no link at all.
  const std::string home = homePage != nullptr ? homePage : ZELK_PUBLISHER_HOME_PAGE;
  if (home.empty()) return "";
  return home + "?from=zelkplay&ver=" + kPlayerVersion;
}

}  // namespace zelk::player
