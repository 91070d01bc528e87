// zelk_peers: encodes and decodes clips with the peer codecs for the
// benchmark comparison, measures PSNR of any decoded clip against its
// source, and reports the peak resident memory of a command. Results are
// printed as one line of key=value pairs for the scripts to read.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bench/peers/packet_file.h"
#include "bench/peers/peer_codec.h"
#include "bench/peers/psnr.h"
#include "bench/peers/y4m.h"

namespace zelk::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: zelk_peers COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  list                          the peer codecs of this build\n"
    "  info IN.y4m                   picture size, frame rate and frame count\n"
    "  encode --codec NAME --kbps K [--threads N] [--keyint N] [--vp8-cpu-used N]\n"
    "         [--packets OUT] [--no-check] IN.y4m\n"
    "                                encode a clip, check it by decoding, print\n"
    "                                bitrate, PSNR and encode fps (encoder calls only);\n"
    "                                --no-check skips the decode and the PSNR\n"
    "  decode [--threads N] PACKETS  decode a packet file held in memory, print fps\n"
    "                                (decoder calls only, no conversion or display)\n"
    "  psnr REF.y4m TEST.y4m         PSNR of a decoded clip against its source\n"
    "  peak-memory COMMAND [ARGS..]  run a command, print its peak resident memory\n"
    "                                as peak_rss_kib=N on standard error\n";

// Converts a steady-clock duration to seconds as a double.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Prints the message after the tool's name and returns exit status 1 for the caller to pass on.
int Fail(const std::string& message) {
  std::fprintf(stderr, "zelk_peers: %s\n", message.c_str());
  return 1;
}

// Accepts only a whole decimal string: empty text, trailing characters or a value outside [low,
// high] fail, e.g. "12x", or "0" when low is 1.
bool ParseInt(const char* text, int low, int high, int& value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  value = static_cast<int>(v);
  return true;
}

// kbps 0 means the option was not given; the other defaults match EncoderSettings.
struct Options {
  std::string codec;
  std::string packets;
  std::vector<std::string> inputs;
  int kbps = 0;
  int threads = 1;
  int keyint = 120;
  int vp8CpuUsed = 4;
  bool check = true;
};

bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
  // argv here starts after the command word, so index 0 is the first option.
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and advances i past it.
    auto value = [&](const char*& out) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    auto number = [&](int low, int high, int& out) {
      const char* text = nullptr;
      if (!value(text)) return false;
      if (!ParseInt(text, low, high, out)) {
        error = arg + " needs a number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
      }
      return true;
    };
    const char* text = nullptr;
    if (arg == "--codec") {
      if (!value(text)) return false;
      o.codec = text;
    } else if (arg == "--packets") {
      if (!value(text)) return false;
      o.packets = text;
    } else if (arg == "--kbps") {
      if (!number(1, 1000000, o.kbps)) return false;
    } else if (arg == "--threads") {
      if (!number(1, 64, o.threads)) return false;
    } else if (arg == "--keyint") {
      if (!number(1, 100000, o.keyint)) return false;
    } else if (arg == "--vp8-cpu-used") {
      if (!number(-16, 16, o.vp8CpuUsed)) return false;
    } else if (arg == "--no-check") {
      o.check = false;
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else {
      o.inputs.push_back(arg);
    }
  }
  return true;
}

// Keeps an even spread of at most `limit` frames out of the whole clip.
bool ReadCalibrationFrames(const std::string& path, size_t limit, std::vector<Frame420>& frames,
                           std::string& error) {
  Y4mReader reader;
  std::FILE* file = OpenY4m(path, reader, error);
  if (file == nullptr) return false;
  std::vector<Frame420> all;
  Frame420 frame;
  size_t index = 0;
  // Every third frame is kept first, then an even spread of those.
  constexpr size_t kStep = 3;
  while (reader.ReadFrame(frame, error)) {
    if (index++ % kStep == 0) all.push_back(frame);
  }
  std::fclose(file);
  // ReadFrame returning false with an empty error is taken as the end of the clip; a non-empty
  // error is a read failure.
  if (!error.empty()) return false;
  const size_t keep = std::min(limit, all.size());
  // Picks index i * n / keep: with 40 kept frames and a limit of 16, indices 0, 2, 5, 7 ... 37; a
  // clip with no frames keeps none.
  for (size_t i = 0; i < keep; ++i) frames.push_back(std::move(all[i * all.size() / keep]));
  return true;
}

int RunEncode(const Options& o) {
  if (o.inputs.size() != 1) return Fail("encode needs exactly one input clip");
  const PeerCodec* codec = FindPeerCodec(o.codec);
  if (codec == nullptr) return Fail("unknown codec '" + o.codec + "' (see zelk_peers list)");
  if (o.kbps <= 0) return Fail("encode needs --kbps");
  if (o.threads > 1 && !codec->multiThreaded) return Fail(o.codec + " has no multi-threaded mode");

  std::string error;
  EncoderSettings settings;
  settings.kbps = o.kbps;
  settings.threads = o.threads;
  settings.keyframeInterval = o.keyint;
  settings.vp8CpuUsed = o.vp8CpuUsed;
  // Calibration frames come from a separate pass over the clip, before the timed encode starts.
  if (codec->wantsCalibration && !ReadCalibrationFrames(o.inputs[0], 16, settings.calibrationFrames, error)) {
    return Fail(error);
  }
  Y4mReader reader;
  std::FILE* file = OpenY4m(o.inputs[0], reader, error);
  if (file == nullptr) return Fail(error);
  settings.format = reader.Format();

  std::unique_ptr<PeerEncoder> encoder = codec->createEncoder(settings, error);
  // A single-threaded decoder checks every packet as it is produced.
  std::unique_ptr<PeerDecoder> checker =
      encoder ? codec->createDecoder(settings.format, 1, error) : nullptr;
  if (!encoder || !checker) {
    std::fclose(file);
    return Fail(error);
  }

  PacketClip clip;
  clip.codec = codec->name;
  clip.format = settings.format;
  PsnrMeter meter;
  std::deque<Frame420> waiting;  // source frames whose packets are still in the encoder
  Clock::duration encodeTime{};
  bool ok = true;
  // Times only the encoder call; the checking decode runs after the clock has stopped.
  auto encode = [&](const Frame420* frame) {
    const size_t first = clip.packets.size();
    const Clock::time_point start = Clock::now();
    if (!encoder->Encode(frame, clip.packets)) {
      error = encoder->error;
      return false;
    }
    encodeTime += Clock::now() - start;
    if (!o.check) {
      // Without checking, source frames are not needed once their encode call returns.
      waiting.clear();
      return true;
    }
    // Only the packets this call appended are decoded, in order.
    for (size_t i = first; i < clip.packets.size(); ++i) {
      FrameView picture;
      bool gotFrame = false;
      if (!checker->Decode(clip.packets[i], picture, gotFrame)) {
        error = "checking decode: " + checker->error;
        return false;
      }
      if (!gotFrame) continue;
      if (waiting.empty()) {
        error = "decoder gave more frames than were encoded";
        return false;
      }
      // Frames come out of the decoder in encode order, so the oldest waiting source frame matches
      // the picture just decoded.
      meter.Add(waiting.front().View(), picture);
      waiting.pop_front();
    }
    return true;
  };
  Frame420 frame;
  while (ok && reader.ReadFrame(frame, error)) {
    // The encoder gets a pointer into the deque; push_back and pop_front at the ends leave
    // references to the other elements valid.
    waiting.push_back(frame);
    ++clip.frames;
    ok = encode(&waiting.back());
  }
  std::fclose(file);
  // A non-empty error after the loop means the reader failed, not that the clip ended.
  if (ok && !error.empty()) ok = false;
  // The null frame drains the encoder, and the drained packets are checked too.
  if (ok) ok = encode(nullptr);
  if (!ok) return Fail(error);
  if (clip.frames == 0) return Fail("the clip has no frames");
  // Every encoded frame must have been decoded and measured.
  if (o.check && meter.Frames() != static_cast<int>(clip.frames)) {
    return Fail("decoded " + std::to_string(meter.Frames()) + " of " + std::to_string(clip.frames) +
                " frames");
  }
  if (!o.packets.empty() && !WritePacketFile(o.packets, clip, error)) return Fail(error);

  // 300 frames at 30 fps last 10 s, and 1,250,000 bytes then give 1,250,000 * 8 / 10 / 1000 = 1000
  // kbps.
  const double duration = clip.frames / settings.format.FramesPerSecond();
  const uint64_t bytes = clip.TotalBytes();
  std::printf("codec=%s threads=%d frames=%u bytes=%llu kbps=%.1f", codec->name, o.threads,
              clip.frames, static_cast<unsigned long long>(bytes), bytes * 8.0 / duration / 1000.0);
  if (o.check) {
    std::printf(" psnr_y=%.3f psnr_u=%.3f psnr_v=%.3f psnr_yuv=%.3f", meter.PlanePsnr(0),
                meter.PlanePsnr(1), meter.PlanePsnr(2), meter.YuvPsnr());
  }
  // Counts all frames over the time spent inside Encode alone, the drain call included.
  std::printf(" encode_fps=%.2f%s%s\n", clip.frames / Seconds(encodeTime),
              encoder->detail.empty() ? "" : " ", encoder->detail.c_str());
  return 0;
}

int RunDecode(const Options& o) {
  if (o.inputs.size() != 1) return Fail("decode needs exactly one packet file");
  std::string error;
  PacketClip clip;
  if (!ReadPacketFilePath(o.inputs[0], clip, error)) return Fail(error);
  const PeerCodec* codec = FindPeerCodec(clip.codec);
  if (codec == nullptr) return Fail("packet file of unknown codec '" + clip.codec + "'");
  if (o.threads > 1 && !codec->multiThreaded) return Fail(clip.codec + " has no multi-threaded mode");
  std::unique_ptr<PeerDecoder> decoder = codec->createDecoder(clip.format, o.threads, error);
  if (!decoder) return Fail(error);

  FrameView picture;
  bool gotFrame = false;
  size_t next = 0;
  // Set-up packets are part of opening the stream, not of decoding frames.
  for (; next < clip.packets.size() && (clip.packets[next].flags & kPacketSetup); ++next) {
    // Set-up packets are decoded before the clock starts.
    if (!decoder->Decode(clip.packets[next], picture, gotFrame)) return Fail(decoder->error);
  }
  uint32_t frames = 0;
  const Clock::time_point start = Clock::now();
  for (; next < clip.packets.size(); ++next) {
    if (!decoder->Decode(clip.packets[next], picture, gotFrame)) return Fail(decoder->error);
    // Decoded pictures are neither read nor copied.
    if (gotFrame) ++frames;
  }
  const double seconds = Seconds(Clock::now() - start);
  // A frame count that differs from the file's is refused, since the fps would not describe the
  // whole clip.
  if (frames != clip.frames) {
    return Fail("decoded " + std::to_string(frames) + " of " + std::to_string(clip.frames) + " frames");
  }
  std::printf("fps=%.2f frames=%u seconds=%.4f\n", frames / seconds, frames, seconds);
  return 0;
}

int RunInfo(const Options& o) {
  if (o.inputs.size() != 1) return Fail("info needs one clip");
  std::string error;
  Y4mReader reader;
  std::FILE* file = OpenY4m(o.inputs[0], reader, error);
  if (file == nullptr) return Fail(error);
  Frame420 frame;
  int frames = 0;
  while (reader.ReadFrame(frame, error)) ++frames;
  std::fclose(file);
  if (!error.empty()) return Fail(o.inputs[0] + ": " + error);
  const ClipFormat& f = reader.Format();
  std::printf("width=%d height=%d fps_num=%d fps_den=%d frames=%d\n", f.width, f.height, f.fpsNum,
              f.fpsDen, frames);
  return 0;
}

int RunPsnr(const Options& o) {
  if (o.inputs.size() != 2) return Fail("psnr needs a source clip and a decoded clip");
  std::string error;
  Y4mReader source;
  Y4mReader decoded;
  std::FILE* sourceFile = OpenY4m(o.inputs[0], source, error);
  if (sourceFile == nullptr) return Fail(error);
  std::FILE* decodedFile = OpenY4m(o.inputs[1], decoded, error);
  if (decodedFile == nullptr) {
    std::fclose(sourceFile);
    return Fail(error);
  }
  PsnrMeter meter;
  int sourceFrames = 0;
  int decodedFrames = 0;
  // Only picture sizes are compared; frame rates may differ.
  if (source.Format().width != decoded.Format().width || source.Format().height != decoded.Format().height) {
    error = "the clips differ in picture size";
  } else {
    Frame420 a;
    Frame420 b;
    std::string decodedError;
    for (;;) {
      // Each reader has its own error string, so a failure in the decoded clip is not lost when
      // the source ends.
      const bool haveA = source.ReadFrame(a, error);
      const bool haveB = decoded.ReadFrame(b, decodedError);
      sourceFrames += haveA;
      decodedFrames += haveB;
      if (!haveA || !haveB) {
        // A source error takes precedence; otherwise the decoded clip's error is reported.
        if (error.empty()) error = decodedError;
        // Count what remains so the message says how far apart they are.
        while (haveA && source.ReadFrame(a, error)) ++sourceFrames;
        while (haveB && decoded.ReadFrame(b, decodedError)) ++decodedFrames;
        break;
      }
      meter.Add(a.View(), b.View());
    }
  }
  std::fclose(sourceFile);
  std::fclose(decodedFile);
  // Different lengths are reported only when neither clip had a read error.
  if (error.empty() && sourceFrames != decodedFrames) {
    error = "the source has " + std::to_string(sourceFrames) + " frames, the decoded clip " +
            std::to_string(decodedFrames);
  }
  if (!error.empty()) return Fail(error);
  std::printf("frames=%d psnr_y=%.3f psnr_u=%.3f psnr_v=%.3f psnr_yuv=%.3f\n", meter.Frames(),
              meter.PlanePsnr(0), meter.PlanePsnr(1), meter.PlanePsnr(2), meter.YuvPsnr());
  return 0;
}

// Runs the command directly (no shell) and reads the child's peak resident
// set size from the kernel's accounting of the reaped process.
int RunPeakMemory(int argc, char** argv) {
  if (argc < 1) return Fail("peak-memory needs a command");
  // Flushes stdio buffers so the child does not inherit pending output and print it a second time.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return Fail("cannot start a process");
  if (child == 0) {
    // execvp searches PATH; the argument array ends with main's null pointer.
    execvp(argv[0], argv);
    std::fprintf(stderr, "zelk_peers: cannot run %s: %s\n", argv[0], std::strerror(errno));
    // _exit skips the stdio flush and exit handlers in the child; 127 is the usual status for a
    // command that could not be run.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and fills in its resource usage.
  if (wait4(child, &status, 0, &usage) != child) return Fail("lost the child process");
  // On Linux, ru_maxrss is in kibibytes.
  std::fprintf(stderr, "peak_rss_kib=%ld\n", usage.ru_maxrss);
  // Passes on the child's exit status; a death by signal returns 128 plus the signal number, as a
  // shell would.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int Main(int argc, char** argv) {
  // With no command, the usage goes to stderr with exit status 2; --help or -h print it to stdout
  // with status 0.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string command = argv[1];
  if (command == "peak-memory") {
    int first = 2;
    // An optional -- separates this tool's arguments from the command's own.
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    return RunPeakMemory(argc - first, argv + first);
  }
  Options options;
  std::string error;
  // Options are parsed for every other command, so list also refuses unknown options.
  if (!ParseOptions(argc - 2, argv + 2, options, error)) return Fail(error);
  if (command == "list") {
    for (const PeerCodec* codec : PeerCodecs()) {
      // Multi-threaded codecs list both thread counts they accept.
      std::printf("%-7s threads=%s  %s\n", codec->name, codec->multiThreaded ? "1,2" : "1",
                  codec->description);
    }
    return 0;
  }
  if (command == "info") return RunInfo(options);
  if (command == "encode") return RunEncode(options);
  if (command == "decode") return RunDecode(options);
  if (command == "psnr") return RunPsnr(options);
  return Fail("unknown command '" + command + "' (try --help)");
}

}  // namespace
}  // namespace zelk::bench

int main(int argc, char** argv) { return zelk::bench::Main(argc, argv); }
