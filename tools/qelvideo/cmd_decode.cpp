// qelvideo decode: decodes the video of a Zelk file into YUV4MPEG2, into the
// raw decoded planes, or nowhere (for timing), optionally with a hash of
// every frame's planes; or, with --pixels, plays it through the playback
// engine at rate 0 and writes every frame as the engine's frame copy makes
// it in one of the sixteen pixel formats.

#include <sys/stat.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/common/cpu_features.h"
#include "codec/video/recon_kernels.h"
#include "playback/engine_clock.h"
#include "playback/frame_step.h"
#include "playback/stream.h"
#include "tools/qelvideo/commands.h"
#include "tools/qelvideo/console.h"
#include "tools/qelvideo/decode_audio.h"
#include "zelk/playback.h"

namespace qelvideo {
namespace {

// Prints the help text. The `%s` between the common options and the pixel section is filled with
// kSoundDecodeHelp, so the sound-track options are listed in that spot.
void PrintUsage() {
  std::printf(
      "Usage: qelvideo decode FILE.zlk [OPTIONS]\n"
      "Decodes the video of a Zelk file.\n"
      "\n"
      "Options:\n"
      "  -o, --output OUT.y4m  write YUV4MPEG2 (4:2:0, C420jpeg; Cmono for grayscale\n"
      "                        files) at the file's size and frame rate; '-' is stdout\n"
      "  --planes OUT.raw      write the decoded planes at their padded sizes, frame\n"
      "                        after frame: Y, the first chroma plane (Cr slot), the\n"
      "                        second (Cb slot), then alpha when the file has one;\n"
      "                        grayscale files write Y (and alpha) only\n"
      "  --null                decode only; print frames, seconds and frames per second\n"
      "  --frames N            stop after N frames\n"
      "  --md5                 print the MD5 of each frame's planes (as --planes writes them)\n"
      "  --no-simd             use the plain kernels and converters (output is the same)\n"
      "  -h, --help            show this help\n"
      "%s"
      "\n"
      "Pixels (the player's frame copy; -o then names the raw output):\n"
      "  --pixels FORMAT       write each frame in FORMAT, a code 0-15 or a name: 0 index332,\n"
      "                        1 bgr24, 2 rgb24, 3 bgrx, 4 rgbx, 5 bgra, 6 rgba, 7 argb4444,\n"
      "                        8 argb1555, 9 xrgb1555, 10 rgb565, 11 rgb655, 12 rgb664, 13 yuy2,\n"
      "                        14 uyvy, 15 yv12. Each frame is the whole picture at the display\n"
      "                        size W x H, rows top-down, no padding (yv12: Y at pitch W, then the\n"
      "                        Cr and Cb planes, each W/2 x H/2); the picture persists from frame\n"
      "                        to frame, and only changed blocks are copied, as the player does\n"
      "  --display-option N    1 height doubled, 2 height interlaced, 3 width doubled, 4 both\n"
      "                        doubled, 5 width doubled and height interlaced, 6 height\n"
      "                        interlaced at normal size, 7 none (default: the file's own)\n"
      "  --gray                ignore chroma\n"
      "  --alpha               write the alpha plane into formats with alpha\n"
      "  --show-alpha          show the alpha plane as the picture\n"
      "  --full-copy           copy every block of every frame\n"
      "\n"
      "At least one of -o, --planes, --null, --md5, --track or --all-tracks is needed. Errors are reported as\n"
      "'qelvideo: FILE: reason' with exit status 1; usage errors exit with 2.\n",
      kSoundDecodeHelp);
}

// ---- MD5 (RFC 1321), for per-frame hashes ---------------------------------

class Md5 {
 public:
  // Gathers input into 64-byte blocks and runs Transform on each full one. total_ counts every
  // byte passed in, including the padding Hex feeds later. For example, 100 bytes transform one
  // block and leave 36 bytes in block_ with used_ at 36.
  void Update(const uint8_t* p, size_t n) {
    total_ += n;
    while (n > 0) {
      const size_t take = std::min(n, size_t{64} - used_);
      std::memcpy(block_ + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
      if (used_ == 64) {
        Transform(block_);
        used_ = 0;
      }
    }
  }
  // Finishes the digest in place: it appends 0x80, then zeros until 56 bytes of the block are
  // used, then the bit length as 8 low-first bytes, which completes the last block. After 100
  // bytes, used_ goes 36 → 37 → 56 → 64. The padding passes through Update, so the state is
  // consumed and Hex is meant to be called once per message.
  std::string Hex() {
    // The bit length is taken before padding because the Update calls below also add to total_.
    const uint64_t bits = total_ * 8;
    const uint8_t pad = 0x80;
    Update(&pad, 1);
    const uint8_t zero = 0;
    while (used_ != 56) Update(&zero, 1);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
    Update(length, 8);
    char out[33];
    // Each of the four state words is printed low byte first, two hex digits per byte, giving 32
    // characters. A size of 3 leaves room for the terminator each snprintf writes.
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", (h_[i / 4] >> (8 * (i % 4))) & 0xFF);
    return std::string(out, 32);
  }

 private:
  // The shifts passed in come from kShift, which holds values from 4 to 23, so `32 - c` stays a
  // valid shift count.
  static uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
  // Mixes one 64-byte block into h_ in 64 steps. These fall into four rounds of sixteen, and each
  // round has its own boolean function and its own order g for picking message words.
  void Transform(const uint8_t* b) {
    static const uint32_t kK[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const int kShift[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
      // Message words are read low byte first, whatever the host byte order.
      m[i] = uint32_t{b[4 * i]} | uint32_t{b[4 * i + 1]} << 8 | uint32_t{b[4 * i + 2]} << 16 |
             uint32_t{b[4 * i + 3]} << 24;
    }
    uint32_t a = h_[0], bb = h_[1], c = h_[2], d = h_[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (bb & c) | (~bb & d);
        g = i;
      } else if (i < 32) {
        f = (d & bb) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = bb ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (bb | ~d);
        g = (7 * i) % 16;
      }
      // The four working values rotate one place per step: d moves to a, c to d, bb to c, and only
      // bb takes the freshly mixed value.
      const uint32_t next = d;
      d = c;
      c = bb;
      // The shift row is the round and the column is the step within it modulo 4. For example,
      // step 17 uses kShift[1 * 4 + 1] = 9.
      bb = bb + Rotl(a + f + kK[i] + m[g], kShift[(i / 16) * 4 + i % 4]);
      a = next;
    }
    h_[0] += a;
    h_[1] += bb;
    h_[2] += c;
    h_[3] += d;
  }
  // The starting state. Each Transform adds its result onto these words, so the digest depends on
  // every block in order.
  uint32_t h_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  uint8_t block_[64] = {};
  size_t used_ = 0;
  uint64_t total_ = 0;
};

// ---- Output ----------------------------------------------------------------

class Output {
 public:
  // "-" means stdout, which Close flushes instead of closing. Any other name is created or
  // truncated in binary mode. On failure the error is reported with errno and file_ stays null.
  bool Open(const char* name) {
    name_ = name;
    if (std::strcmp(name, "-") == 0) {
      file_ = stdout;
      return true;
    }
    file_ = std::fopen(name, "wb");
    if (file_ == nullptr) {
      Error("%s: %s", name, std::strerror(errno));
      return false;
    }
    return true;
  }
  // A short write counts as failure and is reported. Callers set status 1 on false and stop.
  bool Write(const void* p, size_t n) {
    if (std::fwrite(p, 1, n, file_) != n) {
      Error("%s: write failed: %s", name_, std::strerror(errno));
      return false;
    }
    return true;
  }
  // A second call returns true without doing anything. A failed flush or close is reported, so a
  // full disk or broken pipe at the end still yields exit status 1.
  bool Close() {
    if (file_ == nullptr) return true;
    const bool ok = file_ == stdout ? std::fflush(file_) == 0 : std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok) Error("%s: write failed: %s", name_, std::strerror(errno));
    return ok;
  }
  // Closes a file left open by an early return, without reporting errors. stdout is left alone.
  ~Output() {
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
  }

 private:
  // Points at the caller's argument string and is used only in error messages.
  const char* name_ = "";
  FILE* file_ = nullptr;
};

using zelk::video::Plane;
using zelk::video::ZelkPlanes;

// Writes `rows` rows of `width` bytes of a plane (dropping pitch padding).
template <typename Sink>
bool EachRow(const Plane& p, uint32_t width, uint32_t rows, Sink&& sink) {
  // Row y starts y * pitch bytes into the plane. Widening to size_t before multiplying keeps large
  // planes from wrapping in 32 bits. A sink returning false stops the walk.
  for (uint32_t y = 0; y < rows; ++y) {
    if (!sink(p.data + size_t{y} * p.pitch, width)) return false;
  }
  return true;
}

// The names of the pixel formats, by code.
constexpr const char* kPixelFormatNames[16] = {"index332", "bgr24",    "rgb24",    "bgrx",   "rgbx",  "bgra",
                                               "rgba",     "argb4444", "argb1555", "xrgb1555", "rgb565", "rgb655",
                                               "rgb664",   "yuy2",     "uyvy",     "yv12"};

// A code 0-15 or a name; -1 when it is neither.
int ParsePixelFormat(const char* text) {
  // Names are tried before numbers. "rgb565" and "10" both give 10, while "16", "3x" and "" give
  // -1.
  for (int code = 0; code < 16; ++code) {
    if (std::strcmp(text, kPixelFormatNames[code]) == 0) return code;
  }
  char* end = nullptr;
  errno = 0;
  const long code = std::strtol(text, &end, 10);
  // `end == text` rejects an empty or non-numeric string, and `*end != '\0'` rejects trailing
  // characters.
  if (errno != 0 || end == text || *end != '\0' || code < 0 || code > 15) return -1;
  return static_cast<int>(code);
}

// Settings for the --pixels path; DecodePixels is the only function that reads them.
struct PixelOptions {
  int format = -1;           // -1: no --pixels
  uint32_t displayOption = 0;  // 0: the file's own
  bool gray = false;
  bool alpha = false;
  bool showAlpha = false;
  bool fullCopy = false;
  // True when any pixel-only option was given; ParseArguments uses it to reject these options
  // without --pixels.
  bool Any() const { return displayOption != 0 || gray || alpha || showAlpha || fullCopy; }
};

// Parsed command line. In pixels mode, y4m names the raw output file instead of a YUV4MPEG2 file.
struct Options {
  const char* file = nullptr;
  const char* y4m = nullptr;
  const char* planes = nullptr;
  bool null = false;
  bool md5 = false;
  bool noSimd = false;
  uint64_t frames = 0;  // 0 = all
  SoundDecodeOptions sound;
  PixelOptions pixels;
};

// Returns -1 to go on decoding, 0 after printing help, or 2 on a usage error. Each dash argument
// is first offered to ParseSoundOption, which may advance i past its value; a positive result
// means the argument was taken. After "--", every argument is treated as the input file. The
// checks after the loop enforce which options go together.
int ParseArguments(int argc, char** argv, Options& o) {
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Moves i onto the value, so the loop skips it. Returns null after reporting when the option
    // is the last argument.
    auto value = [&](const char* option) -> const char* {
      if (i + 1 >= argc) {
        Error("decode: %s needs a value", option);
        return nullptr;
      }
      return argv[++i];
    };
    // `arg[1] != '\0'` lets a lone "-" be taken as the input file name.
    if (!optionsDone && arg[0] == '-' && arg[1] != '\0') {
      const int sound = ParseSoundOption(argc, argv, &i, &o.sound);
      if (sound < 0) return 2;
      if (sound > 0) continue;
      if (std::strcmp(arg, "--") == 0) {
        optionsDone = true;
      } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        PrintUsage();
        return 0;
      } else if (std::strcmp(arg, "-o") == 0 || std::strcmp(arg, "--output") == 0) {
        if ((o.y4m = value(arg)) == nullptr) return 2;
      } else if (std::strcmp(arg, "--planes") == 0) {
        if ((o.planes = value(arg)) == nullptr) return 2;
      } else if (std::strcmp(arg, "--null") == 0) {
        o.null = true;
      } else if (std::strcmp(arg, "--md5") == 0) {
        o.md5 = true;
      } else if (std::strcmp(arg, "--no-simd") == 0) {
        o.noSimd = true;
      } else if (std::strcmp(arg, "--pixels") == 0) {
        const char* v = value(arg);
        if (v == nullptr) return 2;
        if ((o.pixels.format = ParsePixelFormat(v)) < 0) {
          Error("decode: --pixels wants a format code 0-15 or a name (bgrx, rgb565, yv12, ...), not '%s'", v);
          return 2;
        }
      } else if (std::strcmp(arg, "--display-option") == 0) {
        const char* v = value(arg);
        if (v == nullptr) return 2;
        // Only a single digit from 1 to 7 is accepted; "07", "8" and "" are rejected.
        if (v[0] < '1' || v[0] > '7' || v[1] != '\0') {
          Error("decode: --display-option wants 1-7, not '%s'", v);
          return 2;
        }
        o.pixels.displayOption = static_cast<uint32_t>(v[0] - '0');
      } else if (std::strcmp(arg, "--gray") == 0) {
        o.pixels.gray = true;
      } else if (std::strcmp(arg, "--alpha") == 0) {
        o.pixels.alpha = true;
      } else if (std::strcmp(arg, "--show-alpha") == 0) {
        o.pixels.showAlpha = true;
      } else if (std::strcmp(arg, "--full-copy") == 0) {
        o.pixels.fullCopy = true;
      } else if (std::strcmp(arg, "--frames") == 0) {
        const char* v = value(arg);
        if (v == nullptr) return 2;
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(v, &end, 10);
        // strtoull accepts a leading minus and negates the result, so the explicit `v[0] == '-'`
        // test is what rejects negative counts. A value of 0 keeps the default, which is all
        // frames.
        if (errno != 0 || end == v || *end != '\0' || v[0] == '-') {
          Error("decode: --frames wants a number, not '%s'", v);
          return 2;
        }
        o.frames = n;
      } else {
        Error("decode: unknown option '%s' (try 'qelvideo decode --help')", arg);
        return 2;
      }
      continue;
    }
    if (o.file != nullptr) {
      Error("decode: more than one input file ('%s' and '%s')", o.file, arg);
      return 2;
    }
    o.file = arg;
  }
  if (o.file == nullptr) {
    Error("decode: no file given (try 'qelvideo decode --help')");
    return 2;
  }
  if (o.pixels.format < 0 && o.pixels.Any()) {
    Error("decode: --display-option, --gray, --alpha, --show-alpha and --full-copy go with --pixels");
    return 2;
  }
  if (o.pixels.format >= 0) {
    if (o.y4m == nullptr) {
      Error("decode: --pixels needs -o OUT.raw");
      return 2;
    }
    if (o.planes != nullptr || o.null || o.md5) {
      Error("decode: --pixels does not go with --planes, --null or --md5");
      return 2;
    }
  }
  // Sound-track output counts as work on its own, so a run with only --track is accepted.
  if (o.y4m == nullptr && o.planes == nullptr && !o.null && !o.md5 && !o.sound.Wanted()) {
    Error("decode: nothing to do: give -o, --planes, --null, --md5, --track or --all-tracks");
    return 2;
  }
  // Only the case where both go to stdout is refused; two different files, or one of them on
  // stdout, are allowed.
  if (o.y4m != nullptr && o.planes != nullptr && std::strcmp(o.y4m, "-") == 0 && std::strcmp(o.planes, "-") == 0) {
    Error("decode: -o and --planes cannot both go to stdout");
    return 2;
  }
  return -1;
}

// Plays the file through the engine's frame calls at rate 0 (nothing is
// ever late) and writes the destination after every ZelkCopyFrame.
int DecodePixels(const Options& o) {
  const PixelOptions& px = o.pixels;
  // The stream is preloaded only when it is a regular file under 1 GiB. The display option (1-7)
  // is shifted into the open flags, and 0 leaves the file's own setting.
  uint32_t flags = ZelkOpenFrameRate | ZelkOpenNoThread;
  struct stat st{};
  if (stat(o.file, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (int64_t{1} << 30)) flags |= ZelkOpenPreload;
  flags |= px.displayOption << ZelkOpenDisplayShift;
  if (px.alpha || px.showAlpha) flags |= ZelkOpenAlpha;
  ZelkOverrideRate(0, 1);
  ZelkStream* s = ZelkStreamOpen(o.file, flags);
  if (s == nullptr) {
    Error("%s: %s", o.file, ZelkLastError());
    return 1;
  }
  const uint32_t format = static_cast<uint32_t>(px.format);
  // Bytes per pixel, by format code. For yv12 only the Y plane is counted here, and its chroma is
  // added below. A 640x360 bgrx picture gives pitch 2560 and 921600 bytes. A yv12 picture gives
  // pitch 640, then 230400 + 2 * 180 * 320 = 345600 bytes.
  static const uint32_t kBytesPerPixel[16] = {1, 3, 3, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 1};
  const uint32_t width = s->width, height = s->height;
  const uint64_t pitch = uint64_t{width} * kBytesPerPixel[format];
  uint64_t bytes = pitch * height;
  if (format == ZelkPixelYV12) bytes += 2 * uint64_t{height / 2} * (width / 2);
  // The pitch must fit the int32_t that ZelkCopyFrame takes, and the whole picture is limited to 4
  // GiB.
  if (pitch > 0x7FFFFFFF || bytes > (uint64_t{1} << 32)) {
    Error("%s: a %ux%u picture is too large for --pixels", o.file, width, height);
    ZelkStreamClose(s);
    return 1;
  }
  // Zero-filled once and reused for every frame, so blocks a copy leaves untouched keep the
  // previous frame's pixels.
  std::vector<uint8_t> picture(bytes, 0);
  // Starts from the format code and adds the copy options.
  uint32_t copyFlags = format;
  if (px.gray) copyFlags |= ZelkCopyGrayscale;
  if (px.alpha) copyFlags |= ZelkCopyAlphaPlane;
  if (px.showAlpha) copyFlags |= ZelkCopyShowAlpha;
  if (px.fullCopy) copyFlags |= ZelkCopyFullFrame;

  Output out;
  int status = out.Open(o.y4m) ? 0 : 1;
  // Takes the smaller of --frames and the file's frame count, where 0 means all. Asking for 500
  // frames of a 300-frame file gives 300.
  const uint64_t total = o.frames != 0 && o.frames < s->frameCount ? o.frames : s->frameCount;
  // Frame 1 is started without advancing, and every later frame first advances. Each frame then
  // runs start, decode, finish, copy and write in that order.
  for (uint64_t frame = 1; status == 0 && frame <= total; ++frame) {
    if (frame > 1) ZelkAdvanceFrame(s);
    if (ZelkStartFrame(s) == nullptr) {
      Error("%s: frame %llu could not be read", o.file, static_cast<unsigned long long>(frame));
      status = 1;
      break;
    }
    ZelkDecodePacket(s, ZelkDecodeLuma | ZelkDecodeOther);
    ZelkFinishFrame(s, zelk::engine_clock::Now());  // the engine's clock: QelTimerRead unless replaced
    ZelkCopyFrame(s, picture.data(), static_cast<int32_t>(pitch), height, width, height, copyFlags);
    // The whole picture is written for every frame, even when only some blocks changed.
    if (!out.Write(picture.data(), picture.size())) status = 1;
    if (frame % 50 == 0) Progress("decode: frame %llu of %llu", static_cast<unsigned long long>(frame),
                                  static_cast<unsigned long long>(total));
  }
  EndProgress();
  // A failed final flush or close turns a run whose frames all succeeded into status 1.
  if (!out.Close()) status = 1;
  ZelkStreamClose(s);
  return status;
}

}  // namespace

// Returns the parse status when it is 0 or 2. Sound tracks are decoded first, and a run that asks
// only for sound ends with their status. After turning off the listed CPU features,
// ReselectKernels chooses the kernels again under the new setting; pixels mode also runs after
// this switch.
int RunDecode(int argc, char** argv) {
  Options o;
  const int parsed = ParseArguments(argc, argv, o);
  if (parsed >= 0) return parsed;
  if (o.sound.Wanted()) {
    const int soundStatus = DecodeSoundTracks(o.file, o.sound);
    if (soundStatus != 0 || (o.y4m == nullptr && o.planes == nullptr && !o.null && !o.md5)) return soundStatus;
  }
  if (o.noSimd) {
    zelk::cpu::Control(0, zelk::cpu::kSSE | zelk::cpu::kSSE2 | zelk::cpu::kAVX2);
    zelk::video::ReselectKernels();
  }
  if (o.pixels.format >= 0) return DecodePixels(o);

  // Small files are read whole so that --null times decoding, not reading.
  uint32_t flags = ZelkOpenAlpha | ZelkOpenNoThread;
  struct stat st{};
  if (stat(o.file, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (int64_t{1} << 30)) flags |= ZelkOpenPreload;
  ZelkStream* s = ZelkStreamOpen(o.file, flags);
  if (s == nullptr) {
    Error("%s: %s", o.file, ZelkLastError());
    return 1;
  }
  if (s->planes == nullptr) {
    Error("%s: no memory for the decoded planes", o.file);
    ZelkStreamClose(s);
    return 1;
  }
  const ZelkPlanes& planes = *s->planes;
  const bool grayscale = (s->flags & ZelkOpenGrayscale) != 0;
  const bool alpha = (s->flags & ZelkOpenAlpha) != 0;
  // Revisions "f" and "g" code the colour differences the other way round.
  const bool swapChroma = (s->flags & ZelkOpenOldestRevision) != 0;
  const uint32_t width = s->headerWidth, height = s->headerHeight;
  // Chroma sizes round up, so a 641x361 picture has 321x181 chroma.
  const uint32_t chromaW = (width + 1) / 2, chromaH = (height + 1) / 2;

  Output y4m, raw;
  int status = 0;
  // If either open fails, status becomes 1 and the frame loop is skipped, but both Close calls
  // still run below.
  if ((o.y4m != nullptr && !y4m.Open(o.y4m)) || (o.planes != nullptr && !raw.Open(o.planes))) status = 1;
  if (status == 0 && o.y4m != nullptr) {
    char header[160];
    // The frame rate is the file's own fraction. "Ip" marks progressive frames and "A1:1" square
    // pixels; grayscale files are marked Cmono and write no chroma.
    const int n = std::snprintf(header, sizeof header, "YUV4MPEG2 W%u H%u F%u:%u Ip A1:1 %s\n", width, height,
                                s->fileRateNum, s->fileRateDen, grayscale ? "Cmono" : "C420jpeg");
    if (!y4m.Write(header, static_cast<size_t>(n))) status = 1;
  }

  // Results go to stderr when stdout carries a picture stream.
  const bool pictureOnStdout = (o.y4m != nullptr && std::strcmp(o.y4m, "-") == 0) ||
                               (o.planes != nullptr && std::strcmp(o.planes, "-") == 0);
  FILE* report = pictureOnStdout ? stderr : stdout;
  const uint64_t total = o.frames != 0 && o.frames < s->frameCount ? o.frames : s->frameCount;
  const auto start = std::chrono::steady_clock::now();
  uint64_t decoded = 0;
  // StepToFrame takes a 1-based frame number. After it succeeds, planes.current selects the set
  // holding that frame.
  for (uint32_t frame = 1; status == 0 && frame <= total; ++frame) {
    if (!zelk::stream::StepToFrame(s, frame)) {
      Error("%s: frame %u could not be read", o.file, frame);
      status = 1;
      break;
    }
    ++decoded;
    const zelk::video::PlaneSet& set = planes.sets[planes.current];
    const Plane& yPlane = set.plane[zelk::video::kPlaneY];
    const Plane& first = set.plane[zelk::video::kPlaneCr];
    const Plane& second = set.plane[zelk::video::kPlaneCb];
    const Plane& alphaPlane = set.plane[zelk::video::kPlaneAlpha];
    if (o.y4m != nullptr) {
      auto put = [&](const uint8_t* p, size_t n) { return y4m.Write(p, n); };
      // The YUV4MPEG2 output crops each plane to the header size, while the --planes and --md5
      // path below writes the padded sizes.
      bool ok = y4m.Write("FRAME\n", 6) && EachRow(yPlane, width, height, put);
      if (ok && !grayscale) {
        // YUV4MPEG2 wants Cb before Cr, so the chroma order follows swapChroma, which is set for
        // the revisions whose chroma slots are reversed.
        const Plane& cb = swapChroma ? first : second;
        const Plane& cr = swapChroma ? second : first;
        ok = EachRow(cb, chromaW, chromaH, put) && EachRow(cr, chromaW, chromaH, put);
      }
      if (!ok) status = 1;
    }
    if (status == 0 && (o.planes != nullptr || o.md5)) {
      // A fresh hash for each frame. The sink hashes exactly the bytes --planes writes, so each
      // digest equals the MD5 of that frame's stretch of the raw file. Without --planes it only
      // hashes.
      Md5 hash;
      auto put = [&](const uint8_t* p, size_t n) {
        if (o.md5) hash.Update(p, n);
        return o.planes == nullptr || raw.Write(p, n);
      };
      bool ok = EachRow(yPlane, planes.lumaWidth, planes.lumaHeight, put);
      if (ok && !grayscale) {
        ok = EachRow(first, planes.chromaWidth, planes.chromaHeight, put) &&
             EachRow(second, planes.chromaWidth, planes.chromaHeight, put);
      }
      if (ok && alpha) ok = EachRow(alphaPlane, planes.lumaWidth, planes.lumaHeight, put);
      if (!ok) status = 1;
      // A digest line is printed only for frames whose planes all went through.
      if (o.md5 && ok) std::fprintf(report, "frame %u %s\n", frame, hash.Hex().c_str());
    }
    if (frame % 50 == 0) Progress("decode: frame %u of %llu", frame, static_cast<unsigned long long>(total));
  }
  // The time covers the whole loop, including any writing and hashing, so only --null on its own
  // measures decoding alone.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EndProgress();
  if (!y4m.Close() || !raw.Close()) status = 1;
  // The report goes to stderr when a picture stream is on stdout. The fps guard avoids dividing by
  // zero when the run took no measurable time.
  if (o.null && status == 0) {
    std::fprintf(report, "frames=%llu seconds=%.3f fps=%.1f size=%ux%u kernels=%s\n",
                static_cast<unsigned long long>(decoded), seconds, seconds > 0 ? decoded / seconds : 0.0, width,
                height, zelk::video::Kernels().name);
  }
  ZelkStreamClose(s);
  return status;
}

}  // namespace qelvideo
