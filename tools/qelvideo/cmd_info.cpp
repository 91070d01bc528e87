// qelvideo info: describes Zelk files (header, tracks, frame statistics).

#include <cstdio>
#include <cstring>
#include <vector>

#include "playback/container.h"
#include "playback/stream.h"
#include "tools/qelvideo/commands.h"
#include "tools/qelvideo/console.h"
#include "tools/qelvideo/info_morvel.h"
#include "zelk/playback.h"

namespace qelvideo {
namespace {

// Names for the 3-bit display option field of the video flags, so every value from 0 to 7 has an
// entry.
const char* const kDisplayOptions[8] = {
    "none",
    "height doubled",
    "height interlaced",
    "width doubled",
    "width and height doubled",
    "width and height interlaced",
    "height interlaced at normal size",
    "none (forced)",
};

void PrintUsage() {
  std::printf(
      "Usage: qelvideo info FILE...\n"
      "Describes each Zelk or Morvel file: the header (revision, size, frames, frame size,\n"
      "rate, display option, alpha, grayscale), every sound track (identifier,\n"
      "sample rate, channels, bits, transform variant, buffer size, whether it\n"
      "carries sound), the key-frame count, the largest frame, the peak one-second\n"
      "data rate with the frame it starts at, and the average data rate. For a\n"
      "Morvel file: size, revision, frames, frame size, rate, line mode, tracks.\n"
      "\n"
      "A file that cannot be opened is reported on stderr as\n"
      "'qelvideo: FILE: reason'. Exit status: 0 when every file opened, 1 when\n"
      "any failed, 2 for a usage error.\n");
}

// Converts bytes/s to kbit/s: 312,500 bytes/s gives 2500.
double Kbits(double bytesPerSecond) { return bytesPerSecond * 8.0 / 1000.0; }

// Prints one opened stream's header fields, one line per sound track, and statistics computed from
// its frame index.
void Describe(const char* name, const ZelkStream* s) {
  using namespace zelk::container;
  // The header stores the size less 8, so 8 is added back to get the file size.
  const uint64_t fileBytes = uint64_t{s->sizeMinus8} + 8;
  std::printf("%s:\n", name);
  std::printf("  revision:        %c\n", s->revision);
  std::printf("  size:            %llu bytes\n", static_cast<unsigned long long>(fileBytes));
  std::printf("  frames:          %u (index room for %u)\n", s->frameCount, s->indexCapacity);
  std::printf("  frame size:      %ux%u\n", s->headerWidth, s->headerHeight);
  std::printf("  rate:            %u/%u (%.3f fps)\n", s->fileRateNum, s->fileRateDen,
              static_cast<double>(s->fileRateNum) / s->fileRateDen);
  // The display option is the three bits starting at kDisplayShift.
  const uint32_t option = (s->videoFlags >> kDisplayShift) & 7;
  std::printf("  display option:  %u (%s)\n", option, kDisplayOptions[option]);
  std::printf("  alpha:           %s\n", (s->videoFlags & kVideoAlpha) ? "yes" : "no");
  std::printf("  grayscale:       %s\n", (s->videoFlags & kVideoGrayscale) ? "yes" : "no");
  std::printf("  tracks:          %u\n", s->trackCount);
  for (uint32_t t = 0; t < s->trackCount; ++t) {
    const uint32_t format = s->trackFormats[t];
    // The first-variant flag is tested before the second, so a format with both flags reads as
    // variant 1.
    const char* variant = (format & kFormatFirstVariant) ? "variant 1" : (format & kFormatSecondVariant) ? "variant 2"
                                                                                                          : "no variant";
    const uint32_t channels = (format & kFormatStereo) ? 2 : 1;
    // The sample rate is the part of the format word under kFormatRateMask.
    std::printf("    track %u: id %u, %u Hz, %u channel%s, %u bits, %s, buffer %u bytes, %s\n", t, s->trackIds[t],
                format & kFormatRateMask, channels, channels == 1 ? "" : "s", (format & kFormat16Bit) ? 16 : 8,
                variant, s->trackBufferSizes[t], CarriesSound(format) ? "sound" : "no sound");
  }
  uint32_t keyFrames = 0;
  for (uint32_t i = 0; i < s->frameCount; ++i) keyFrames += s->frameIndex[i] & kKeyFrameBit;
  std::printf("  key frames:      %u\n", keyFrames);
  std::printf("  largest frame:   %u bytes\n", s->largestFrame);
  std::printf("  peak rate:       %u bytes/s (%.1f kbit/s) from frame %u\n", s->peakRate, Kbits(s->peakRate),
              s->peakFrame);
  // The entry at frameCount marks the end of the last frame, so the offset difference spans all
  // frame data.
  const uint64_t dataBytes = EntryOffset(s->frameIndex[s->frameCount]) - EntryOffset(s->frameIndex[0]);
  // Bytes per frame times frames per second: 3,000,000 bytes over 300 frames at 30/1 gives 300,000
  // bytes/s, which is 2400 kbit/s.
  const double average =
      static_cast<double>(dataBytes) * s->fileRateNum / (static_cast<double>(s->fileRateDen) * s->frameCount);
  std::printf("  average rate:    %.0f bytes/s (%.1f kbit/s)\n", average, Kbits(average));
}

}  // namespace

// Describes each named file in turn, Morvel or Zelk, with a blank line between descriptions. A
// file that fails to open is reported, the remaining files are still handled, and the status
// becomes 1.
int RunInfo(int argc, char** argv) {
  std::vector<const char*> files;
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" is taken as a file name, and after "--" every argument is a file, even one
    // starting with '-'.
    if (!optionsDone && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        optionsDone = true;
        continue;
      }
      if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        PrintUsage();
        return 0;
      }
      Error("info: unknown option '%s' (try 'qelvideo info --help')", arg);
      return 2;
    }
    files.push_back(arg);
  }
  // With only "--" or no arguments at all, this is a usage error.
  if (files.empty()) {
    Error("info: no file given (try 'qelvideo info --help')");
    return 2;
  }
  int status = 0;
  bool first = true;
  for (const char* name : files) {
    if (IsMorvelFile(name)) {
      if (!first) std::printf("\n");
      first = false;
      if (!DescribeMorvel(name)) status = 1;
      continue;
    }
    // The smallest read buffer: only the index and frame 1 are read.
    ZelkReadBufferBytes(0);
    ZelkStream* s =
        ZelkStreamOpen(name, ZelkOpenNoFrameBuffers | ZelkOpenNoThread | ZelkOpenNoFill | ZelkOpenBufferSize);
    if (s == nullptr) {
      Error("%s: %s", name, ZelkLastError());
      status = 1;
      continue;
    }
    if (!first) std::printf("\n");
    first = false;
    Describe(name, s);
    ZelkStreamClose(s);
  }
  return status;
}

}  // namespace qelvideo
