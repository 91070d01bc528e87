// qelvideo info for Morvel files (".mrv"): size, revision, frames, frame
// size, rate, ring frame and line mode, the sound tracks and frame figures.

#include <cstdio>
#include <cstring>
#include <string>

#include "morvel/morv_stream.h"
#include "tools/qelvideo/console.h"
#include "tools/qelvideo/info_morvel.h"

namespace qelvideo {

// A file counts as Morvel when its first three bytes are "MRV"; a file that cannot be opened or is
// shorter than three bytes does not.
bool IsMorvelFile(const char* name) {
  std::FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return false;
  char head[3] = {};
  const bool yes = std::fread(head, 1, 3, f) == 3 && std::memcmp(head, "MRV", 3) == 0;
  std::fclose(f);
  return yes;
}

bool DescribeMorvel(const char* name) {
  using namespace zelk::morvel;
  MorvSource src;
  src.name = name;
  std::string why;
  MorvStream* s = MorvOpen(src, 0x7F * kOpenTrack0, -1, &why);
  // On failure MorvOpen leaves its reason in why, which is printed after the file name.
  if (s == nullptr) {
    Error("%s: %s", name, why.c_str());
    return false;
  }
  const MorvHeader& h = MorvGetHeader(s);
  const MorvStatistics& st = MorvGetStatistics(s);
  const uint32_t frameTime = MorvFrameTime10us(s);
  std::printf("%s:\n", name);
  // The fourth magic byte is printed as the revision character.
  std::printf("  format:          Morvel, revision %c\n", h.magic[3]);
  std::printf("  size:            %llu bytes\n", static_cast<unsigned long long>(MorvFileBytes(s)));
  std::printf("  frames:          %u%s\n", h.frames, (h.flags & kHeaderRingFrame) ? " (and a ring frame)" : "");
  std::printf("  frame size:      %ux%u\n", h.width, h.height);
  if (frameTime != 0) {
    // Frame time is in units of 10 microseconds, so 100000 divided by it gives frames per second:
    // 4000 gives 25.000 fps.
    std::printf("  rate:            100000/%u (%.3f fps)\n", frameTime, 100000.0 / frameTime);
  } else {
    std::printf("  rate:            none\n");
  }
  const uint32_t flags = MorvStoredFlags(s);
  // When both line flags are set, alternate lines wins.
  std::printf("  line mode:       %s\n", (flags & kOpenAlternateLines) ? "alternate lines"
                                       : (flags & kOpenDoubledLines) ? "doubled lines"
                                                                     : "normal");
  uint32_t tracks = 0;
  // Counts the slots DescribeTrack reports as present; empty slots may lie between them, and
  // tracks are printed by slot number.
  for (uint32_t t = 0; t < kMaxTracks; ++t) tracks += DescribeTrack(h.trackFormats[t]).present ? 1 : 0;
  std::printf("  tracks:          %u\n", tracks);
  for (uint32_t t = 0; t < kMaxTracks; ++t) {
    const MorvTrackInfo info = DescribeTrack(h.trackFormats[t]);
    if (!info.present) continue;
    // The two transform-coded variants are told apart by the kTrackTransformSecond bit of the
    // track format.
    const char* coding = info.coding == MorvTrackInfo::Coding::kPcm     ? "uncompressed"
                         : info.coding == MorvTrackInfo::Coding::kDelta ? "delta-coded"
                         : (h.trackFormats[t] & kTrackTransformSecond)  ? "transform-coded, variant 2"
                                                                        : "transform-coded, variant 1";
    // A track is marked as unopenable when its bit in the stored flags, kOpenTrack0 shifted left
    // by the slot number, is clear.
    std::printf("    track %u: %u Hz, %u channel%s, %u bits, %s, largest decoded chunk %u bytes%s\n", t, info.rate,
                info.channels, info.channels == 1 ? "" : "s", info.bits, coding, h.trackSizes[t],
                (flags & (kOpenTrack0 << t)) ? "" : " (cannot be opened)");
  }
  std::printf("  largest frame:   %u bytes\n", st.largestFrame);
  std::printf("  average frame:   %u bytes\n", st.averageFrame);
  std::printf("  peak rate:       %llu bytes/s ending at frame %u\n", static_cast<unsigned long long>(st.peakSecondBytes),
              st.peakFrame);
  MorvClose(s);
  return true;
}

}  // namespace qelvideo
