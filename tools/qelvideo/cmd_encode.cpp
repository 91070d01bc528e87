// qelvideo encode: a YUV4MPEG2 stream (and WAV sound tracks) into a Zelk
// file through the zelkmake library.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encoder/job/enc_job.h"
#include "platform/timer.h"
#include "tools/qelvideo/arguments.h"
#include "tools/qelvideo/commands.h"
#include "tools/qelvideo/console.h"
#include "tools/qelvideo/psnr.h"
#include "tools/qelvideo/encode_session.h"
#include "tools/qelvideo/frame_prefetch.h"
#include "tools/qelvideo/rate_steering.h"
#include "tools/qelvideo/wav_track.h"
#include "tools/qelvideo/y4m_input.h"
#include "zelk/zelkmake.h"

namespace qelvideo {
namespace {

// One --audio argument: the WAV path, the track identifier (by default the argument's position
// among the --audio options) and a compression setting, which is 4 unless given.
struct AudioArg {
  std::string path;
  uint32_t id = 0;
  uint32_t compression = 4;
};

// All settings of one encode run, filled by the option table and by the -o and input handling in
// RunEncode. The 0 and -1 defaults are resolved there into a per-frame target, a maximum and a key
// interval.
struct EncodeOptions {
  std::string input;
  std::string output;
  uint32_t kbps = 2000;
  uint32_t frameBytes = 0;     // 0: from kbps
  uint32_t maxFrameBytes = 0;  // 0: four times the target
  int64_t keyInterval = -1;    // -1: about ten seconds
  uint32_t lookahead = 16;
  uint32_t threads = 0;  // 0: all processors
  uint32_t tuning = ZELK_TUNING_IMPROVED;
  bool gray = false;
  std::string alphaFrom;
  uint32_t displayOption = 0;
  uint32_t frames = 0;  // 0: all
  std::vector<AudioArg> audio;
};

// Stores a whole decimal number in *out only when it lies in [min, max]; on any failure *out is
// left alone. With range 1..64, "12" gives 12, while "12x", "" or "-3" give false.
bool ParseUnsigned(const char* text, uint32_t min, uint32_t max, uint32_t* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // strtoull sets ERANGE past its range and would wrap a leading minus into a huge value, so both
  // are refused along with trailing text.
  if (errno != 0 || *end != '\0' || text[0] == '-' || v < min || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Splits "FILE[,id=N][,compression=C]" at commas: the first piece is the path and each later piece
// must be id= or compression=. "a.wav,compression=120" gives path a.wav, id defaultId and
// compression 120, while "a.wav,rate=5" or ",id=1" is refused.
bool ParseAudio(const std::string& text, uint32_t defaultId, AudioArg* out) {
  size_t comma = text.find(',');
  out->path = text.substr(0, comma);
  out->id = defaultId;
  if (out->path.empty()) return false;
  while (comma != std::string::npos) {
    const size_t next = text.find(',', comma + 1);
    // Each item runs from just past its comma to the next comma, or to the end for the last one.
    const std::string item = text.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    comma = next;
    if (item.rfind("id=", 0) == 0) {
      if (!ParseUnsigned(item.c_str() + 3, 0, 0xFFFFFFFFu, &out->id)) return false;
    } else if (item.rfind("compression=", 0) == 0) {
      if (!ParseUnsigned(item.c_str() + 12, 0, 199, &out->compression)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The long options of encode, each with an argument label (nullptr for a flag), help text and a
// setter that returns false for a bad value. RunEncode looks them up through TakeOption.
const Option<EncodeOptions> kOptions[] = {
    {"output", "FILE", "the Zelk file to write (also -o)",
     [](EncodeOptions& o, const char* v) { return (o.output = v, !o.output.empty()); }},
    {"kbps", "N", "data rate to aim for, in kbit/s, sound included (default 2000)",
     [](EncodeOptions& o, const char* v) { return ParseUnsigned(v, 1, 1000000, &o.kbps); }},
    {"frame-bytes", "N", "bytes per frame to aim for instead of --kbps (each frame alike; --kbps steers the targets so that the whole file comes out at the asked rate)",
     [](EncodeOptions& o, const char* v) { return ParseUnsigned(v, 1, 0x7FFFFFFF, &o.frameBytes); }},
    {"max-frame-bytes", "N", "largest video budget of one frame (default 4 x the target, 10 x for key frames)",
     [](EncodeOptions& o, const char* v) { return ParseUnsigned(v, 1, 0x7FFFFFFF, &o.maxFrameBytes); }},
    {"key-interval", "N", "a key frame at least every N frames; 0 = only the first (default ~10 s)",
     [](EncodeOptions& o, const char* v) {
       uint32_t n = 0;
       if (!ParseUnsigned(v, 0, 1000000, &n)) return false;
       // Stored as a non-negative value, so the -1 default no longer applies, and 0 means a key
       // frame only at the start.
       o.keyInterval = n;
       return true;
     }},
    {"lookahead", "N", "frames gathered before compressing, 2 to 64 (default 16)",
     [](EncodeOptions& o, const char* v) { return ParseUnsigned(v, 2, 64, &o.lookahead); }},
    {"threads", "N", "analysis threads, 1 to 32 (default: all processors)",
     [](EncodeOptions& o, const char* v) { return ParseUnsigned(v, 1, 32, &o.threads); }},
    {"tune", "improved|documented", kTuningHelp,
     [](EncodeOptions& o, const char* v) { return ParseTuning(v, &o.tuning); }},
    {"gray", nullptr, "write a grayscale file (luma only)",
     [](EncodeOptions& o, const char*) { return (o.gray = true); }},
    {"alpha-from", "FILE.y4m", "add an alpha plane: the luma of this stream (same size)",
     [](EncodeOptions& o, const char* v) { return (o.alphaFrom = v, !o.alphaFrom.empty()); }},
    {"display-option", "N", "default display option stored in the file, 0 to 6",
     [](EncodeOptions& o, const char* v) { return ParseUnsigned(v, 0, 6, &o.displayOption); }},
    {"frames", "N", "encode at most N frames",
     [](EncodeOptions& o, const char* v) { return ParseUnsigned(v, 1, 1000000, &o.frames); }},
    {"audio", "FILE[,id=N][,compression=C]",
     "add a sound track from a PCM WAV file (repeatable); id defaults to the track's position, compression "
     "0-99 (DCT) or 100-199 (DFT) to 4",
     [](EncodeOptions& o, const char* v) {
       AudioArg a;
       // The default id is the number of tracks given so far, so the first --audio gets 0 and the
       // second 1, unless id= overrides it.
       if (!ParseAudio(v, static_cast<uint32_t>(o.audio.size()), &a)) return false;
       o.audio.push_back(a);
       return true;
     }},
};

void PrintHelp() {
  std::printf(
      "Usage: qelvideo encode [OPTIONS] INPUT.y4m -o OUTPUT.zlk\n"
      "Encodes a YUV4MPEG2 stream (4:2:0, 4:4:4 or mono, 8-bit; '-' reads standard\n"
      "input) and optional WAV sound tracks into a Zelk file. The file is written\n"
      "under OUTPUT.zlk.tmp and renamed when complete; Ctrl-C stops early and keeps\n"
      "a valid file with the frames written so far.\n\nOptions:\n");
  PrintOptions(kOptions, 34);
}

// Written only by the SIGINT handler and read by the frame loop and the job callback. volatile
// sig_atomic_t is the type a handler may write for ordinary code to read.
volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

// Callback from the encoder job. Messages with code 2 are printed as errors. The return value is 1
// once Ctrl-C has been seen and 0 before that.
int OnJobMessage(uint32_t code, EncoderJob*, const char* text) {
  if (code == 2) Error("%s", text);
  return g_interrupted ? 1 : 0;
}

std::string FormatSeconds(double s) {
  // Negative values (no rate yet), NaN (which fails s >= 0) and anything beyond 99:59:59 print as
  // the placeholder.
  if (!(s >= 0) || s > 359999) return "--:--";
  const auto total = static_cast<uint32_t>(s + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof(text), "%u:%02u:%02u", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof(text), "%u:%02u", total / 60, total % 60);
  }
  return text;
}

}  // namespace

// Parses the arguments, opens the video and WAV inputs, and derives the per-frame budgets and the
// key interval. It then hands frames one by one to a ZelkMake job, closes it, and prints the data
// rates and PSNR totals. Returns 0 on success, 2 for a usage error, 1 when opening, reading or
// writing fails, and 130 after Ctrl-C.
int RunEncode(int argc, char** argv) {
  EncodeOptions o;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      PrintHelp();
      return 0;
    }
    // -o is the only short option that takes a value, so it is handled here rather than through
    // the long-option table.
    if (std::strcmp(arg, "-o") == 0) {
      if (i + 1 >= argc) {
        Error("encode: -o needs a file name");
        return 2;
      }
      o.output = argv[++i];
      continue;
    }
    if (std::strncmp(arg, "--", 2) == 0) {
      const TakenOption<EncodeOptions> taken = TakeOption("encode", kOptions, argc, argv, &i);
      if (taken.option == nullptr) return 2;
      // Flags have no argument label, so their setter receives nullptr instead of a value.
      const char* value = taken.option->argument != nullptr ? taken.value.c_str() : nullptr;
      if (!taken.option->apply(o, value)) {
        Error("encode: bad value '%s' for --%s (%s)", taken.value.c_str(), taken.option->name, taken.option->argument);
        return 2;
      }
      continue;
    }
    // Any argument that is not -h, -o or a "--" option is the input, "-" for standard input
    // included; a second one is a usage error.
    if (!o.input.empty()) {
      Error("encode: more than one input ('%s' and '%s')", o.input.c_str(), arg);
      return 2;
    }
    o.input = arg;
  }
  if (o.input.empty() || o.output.empty()) {
    Error("encode: need an input and -o OUTPUT.zlk (try 'qelvideo encode --help')");
    return 2;
  }

  EncodeSession session;
  std::string error;
  if (!session.OpenVideo(o.input, o.alphaFrom, o.frames, &error)) {
    Error("%s", error.c_str());
    return 1;
  }
  const Y4mInfo& info = session.info();

  std::vector<std::unique_ptr<WavTrack>> tracks;
  std::vector<SoundTrackDesc> descs;
  for (const AudioArg& a : o.audio) {
    std::unique_ptr<WavTrack> t = OpenWavTrack(a.path);
    // OpenWavTrack reports its own error; the tracks already opened are released along with the
    // vector.
    if (!t) return 1;
    descs.push_back(WavTrackDesc(t.get(), a.id, a.compression));
    tracks.push_back(std::move(t));
  }

  // Frames per second from the stream's rational rate, used for the key interval and the reported
  // data rates.
  const double fps = static_cast<double>(info.rateNum) / info.rateDen;
  uint32_t target = o.frameBytes;
  // From --kbps, kbps*125 is bytes per second, divided by the frame rate and kept at least 1. For
  // example, 2000 kbit/s at 30000/1001 gives 250250000/30000 = 8341 bytes per frame.
  if (target == 0) {
    target = static_cast<uint32_t>(
        std::max<uint64_t>(1, static_cast<uint64_t>(o.kbps) * 125 * info.rateDen / info.rateNum));
  }
  // Key frames start every run of delta frames that is copied from them, so
  // they may take a larger share of the data than the delta frames.
  auto maximumFor = [&](bool keyDue) -> uint32_t {
    if (o.maxFrameBytes != 0) return o.maxFrameBytes;
    // Without --max-frame-bytes the limit is 10 times the base target for a due key frame and 4
    // times otherwise, capped at 0x7FFFFFFF. A target of 8341 gives 83410 and 33364. The base
    // target sets the limit, not the steered one.
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{keyDue ? 10u : 4u} * target, 0x7FFFFFFF));
  };
  // The default is about ten seconds of frames and never less than 1: 29.97 fps gives
  // lround(299.7) = 300.
  const uint32_t keyInterval =
      o.keyInterval >= 0 ? static_cast<uint32_t>(o.keyInterval) : std::max<uint32_t>(1, std::lround(10 * fps));
  if (o.threads != 0) ZelkMakeSetMaxCPUs(o.threads);
  // The mode packs the display option (0 to 6) with 100 for grayscale and 1000 for an alpha plane:
  // option 3 with both gives 1103.
  const uint32_t mode = o.displayOption + (o.gray ? 100 : 0) + (o.alphaFrom.empty() ? 0 : 1000);
  const uint32_t planned = session.plannedFrames();
  // With --kbps the targets are steered towards the asked size of the whole file.
  const bool steer = o.frameBytes == 0;
  // Built even with --frame-bytes, but only asked for targets when steer is true.
  RateSteering steering(target, planned);

  // The 4 * width stride matches the four bytes per pixel of the frame buffers the prefetcher
  // hands over.
  EncoderJob* job = ZelkMake(o.output.c_str(), static_cast<int32_t>(4 * info.width), info.width, info.height, planned,
                             keyInterval, mode, info.rateNum, info.rateDen, static_cast<uint32_t>(descs.size()),
                             descs.data(), o.lookahead, OnJobMessage);
  if (job == nullptr) return 1;  // the library has said why
  ZelkMakeSetTuning(job, o.tuning);

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
  struct sigaction previous {};
  // The previous action is saved so that it can be put back once the job is closed.
  sigaction(SIGINT, &action, &previous);

  const uint32_t start = zelk::timer::ReadMs();
  // Time spent in the encoder's own calls, apart from reading and
  // converting the input: the figure to set beside other encoders.
  using Clock = std::chrono::steady_clock;
  Clock::duration encoderTime{};
  // With more than one thread the next frame is read and converted while
  // the current one is encoded.
  const bool readAhead = (o.threads != 0 ? o.threads : ZelkMakeSetMaxCPUs(0)) > 1;
  // Each frame buffer holds width*height pixels of four bytes.
  FramePrefetcher input(session, size_t{info.width} * info.height * 4, planned, readAhead);
  bool inputFailed = false;
  uint32_t put = 0;
  // The loop stops at the planned count, at the end of input, on Ctrl-C, on a read error or when
  // the job reports failure. Afterwards put is the number of frames handed to the job.
  for (; put < planned && !g_interrupted; ++put) {
    const uint8_t* pixels = nullptr;
    const EncodeSession::Result r = input.Next(&pixels, &error);
    // The stream may end before the planned count; that is not an error, and the file is closed
    // normally.
    if (r == EncodeSession::Result::kEnd) break;
    if (r == EncodeSession::Result::kError) {
      Error("%s", error.c_str());
      inputFailed = true;
      break;
    }
    // With --kbps, each frame's target comes from the steering, given how many frames and bytes
    // the job has written so far. With --frame-bytes, every frame gets the same target.
    const uint32_t frameTarget = steer ? steering.NextTarget(put, job->framesWritten, job->fileBytes) : target;
    // Frame 0 is always a key frame. With an interval of 300, frames 300, 600 and so on are due
    // too; an interval of 0 leaves only frame 0.
    const bool keyDue = put == 0 || (keyInterval != 0 && put % keyInterval == 0);
    const Clock::time_point callStart = Clock::now();
    ZelkMakePutVideo(job, frameTarget, maximumFor(keyDue), put == 0 ? 1 : 0, pixels);
    encoderTime += Clock::now() - callStart;
    // A job failure ends the loop; it is handled after the close below.
    if (job->failed != 0) break;
    const double seconds = (zelk::timer::ReadMs() - start) / 1000.0;
    const double rate = seconds > 0 ? (put + 1) / seconds : 0;
    // The rate so far comes from the written output: bytes*8*fps/frames/1000. For example, 300
    // frames in 3,000,000 bytes at 30 fps give 2400 kbit/s. It stays 0 until a frame is written.
    const double kbit = job->framesWritten != 0 ? job->fileBytes * 8.0 * fps / job->framesWritten / 1000.0 : 0;
    Progress("frame %u/%u  %.1f fps  %.0f kbit/s  ETA %s", put + 1, planned, rate, kbit,
             FormatSeconds(rate > 0 ? (planned - put - 1) / rate : -1).c_str());
  }
  EndProgress();
  const bool interrupted = g_interrupted != 0;
  if (interrupted) zelk::enc::StateOf(job)->cancelled = 1;  // keep what is written, compress nothing more
  // Either a read error or a job failure makes the close discard the output.
  const bool failed = inputFailed || job->failed != 0;
  // The close below fills these totals, so quality must stay in scope until ZelkMakeClose returns.
  zelk::enc::JobState::QualityTotals quality;
  zelk::enc::StateOf(job)->qualityReport = &quality;  // final totals, the queued frames included
  const Clock::time_point closeStart = Clock::now();
  // Must come after cancelled and qualityReport are set, since the close works with both. Its own
  // time is counted as encoder time.
  const uint64_t bytes = ZelkMakeClose(job, failed ? 1 : 0);
  encoderTime += Clock::now() - closeStart;
  // SIGINT gets its previous action back only after the close, so a Ctrl-C during the close is
  // still caught by the handler.
  sigaction(SIGINT, &previous, nullptr);
  const double seconds = (zelk::timer::ReadMs() - start) / 1000.0;
  if (failed) {
    if (!inputFailed) Error("%s: writing the file failed; nothing was kept", o.output.c_str());
    return 1;
  }
  // There are width*height luma samples per frame, so 1920x1080 with 622,080,000 samples gives 300
  // frames.
  const uint32_t framesDone = static_cast<uint32_t>(quality.samples[0] / (uint64_t{info.width} * info.height));
  const double duration = framesDone / fps;
  const double encoderSeconds = std::chrono::duration<double>(encoderTime).count();
  // The asked rate is the base target turned back into kbit/s, so it includes the per-frame
  // rounding.
  std::printf("%s: %u frames, %" PRIu64 " bytes, %.1f kbit/s (asked %.1f), %.1f frames/s encoding, %.1f frames/s in the encoder\n",
              o.output.c_str(), framesDone, bytes, duration > 0 ? bytes * 8.0 / duration / 1000.0 : 0.0,
              target * 8.0 * fps / 1000.0, seconds > 0 ? framesDone / seconds : 0.0,
              encoderSeconds > 0 ? framesDone / encoderSeconds : 0.0);
  uint64_t allError = 0, allSamples = 0;
  // Planes 1 and 2 are printed as Cr then Cb; with --gray only luma gets its own figure.
  std::printf("PSNR of the reconstruction: Y %.2f dB", Psnr(quality.squaredError[0], quality.samples[0]));
  if (!o.gray) {
    std::printf(", Cr %.2f dB, Cb %.2f dB", Psnr(quality.squaredError[1], quality.samples[1]),
                Psnr(quality.squaredError[2], quality.samples[2]));
  }
  // The overall figure pools the squared errors and samples of all three planes, so planes with
  // more samples weigh more.
  for (int p = 0; p < 3; ++p) {
    allError += quality.squaredError[p];
    allSamples += quality.samples[p];
  }
  std::printf(", all %.2f dB\n", Psnr(allError, allSamples));
  if (interrupted) {
    Note("interrupted: %s holds the %u frames written before Ctrl-C", o.output.c_str(), framesDone);
    // 130 is the usual exit status of a program ended by SIGINT; the shortened file is still kept.
    return 130;
  }
  return 0;
}

}  // namespace qelvideo
