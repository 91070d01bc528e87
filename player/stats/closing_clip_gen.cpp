// Makes the closing clip: draws the logo, encodes it with the encoder
// library as a one-frame Zelk file and writes the file's bytes as the C++
// source closing_clip_data.cpp.
//
//   zelk_closing_clip_gen OUTPUT.cpp [CLIP.zlk]
//
// The optional second name keeps the encoded file as well.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "player/stats/closing_clip_logo.h"
#include "zelk/zelkmake.h"

namespace {

// Large enough for a clean picture, small enough to carry in the program.
constexpr uint32_t kTargetBytes = 9000, kMaximumBytes = 12000;

int Report(uint32_t code, EncoderJob*, const char* text) {
  if (code == 2) std::fprintf(stderr, "zelk_closing_clip_gen: %s\n", text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelk::player;
  if (argc < 2) {
    std::fprintf(stderr, "usage: zelk_closing_clip_gen OUTPUT.cpp [CLIP.zlk]\n");
    return 2;
  }
  const std::string clipName =
      argc > 2 ? argv[2] : "/tmp/zelk_closing_clip_" + std::to_string(static_cast<long>(getpid())) + ".zlk";
  std::vector<uint32_t> pixels(size_t{kClosingClipWidth} * kClosingClipHeight);
  DrawClosingLogo(pixels.data());
  EncoderJob* job = ZelkMake(clipName.c_str(), static_cast<int32_t>(kClosingClipWidth * 4), kClosingClipWidth,
                             kClosingClipHeight, 1, 0, 0, kClosingClipRateNum, kClosingClipRateDen, 0, nullptr, 2,
                             Report);
  if (job == nullptr) return 1;
  ZelkMakePutVideo(job, kTargetBytes, kMaximumBytes, 1, pixels.data());
  if (ZelkMakeClose(job, 0) == 0) return 1;

  std::ifstream in(clipName, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  if (argc <= 2) unlink(clipName.c_str());
  if (bytes.empty()) return 1;

  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out,
               "// The closing clip's Zelk file (%zu bytes), made by zelk_closing_clip_gen from the logo of\n"
               "// closing_clip_logo.cpp. Do not edit; run the generator again instead.\n"
               "#include \"player/stats/closing_clip.h\"\n\n"
               "namespace zelk::player {\n"
               "namespace {\n\n"
               "alignas(32) const uint8_t kClip[%zu] = {",
               bytes.size(), bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::fprintf(out, "%s%u,", i % 20 == 0 ? "\n    " : "", static_cast<unsigned>(bytes[i]));
  }
  std::fprintf(out,
               "\n};\n\n"
               "}  // namespace\n\n"
               "std::span<const uint8_t> ClosingClipBytes() { return kClip; }\n\n"
               "}  // namespace zelk::player\n");
  const bool ok = std::fclose(out) == 0;
  std::fprintf(stderr, "zelk_closing_clip_gen: %zu bytes of clip written to %s\n", bytes.size(), argv[1]);
  return ok ? 0 : 1;
}
