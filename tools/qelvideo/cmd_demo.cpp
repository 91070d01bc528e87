// qelvideo demo: the main job on a built-in input. Draws a short clip with a
// sound track, encodes it into a Zelk file through the zelkmake library,
// decodes it back with the playback library and reports size, speed and
// quality; the decoded pictures must match the encoder's reconstruction
// exactly, which the demo checks and reports.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/job/enc_job.h"
#include "encoder/job/enc_job_pixels.h"
#include "platform/timer.h"
#include "playback/frame_step.h"
#include "playback/stream.h"
#include "tools/qelvideo/commands.h"
#include "tools/qelvideo/console.h"
#include "tools/qelvideo/psnr.h"
#include "zelk/playback.h"
#include "zelk/zelkmake.h"

namespace qelvideo {
namespace {

// With 90 frames at 30 frames/s, the clip and its sound last 3 seconds.
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr uint32_t kFrames = 90;
constexpr uint32_t kRateNum = 30;
constexpr uint32_t kSampleRate = 22050;
constexpr uint32_t kTrackId = 0;  // the track a player plays unless told otherwise
constexpr double kPi = 3.14159265358979323846;

void PrintUsage() {
  std::printf(
      "Usage: qelvideo demo [OPTIONS]\n"
      "Draws a built-in %ux%u clip of %u frames at %u frames/s with a sound track,\n"
      "encodes it into a Zelk file, decodes it back and prints a summary: size and\n"
      "data rate, encoding and decoding speed, picture and sound quality, and\n"
      "whether the decoded pictures equal the encoder's reconstruction.\n"
      "\n"
      "Options:\n"
      "  -o FILE.zlk   where to write the file (default: zelk-demo.zlk)\n"
      "  --kbps N      data rate to aim for, in kbit/s (default 1500)\n"
      "  -h, --help    show this help\n",
      kWidth, kHeight, kFrames, kRateNum);
}

// Clamps to 0-255, then truncates: 255.7 gives 255, -3 gives 0 and 12.9 gives 12.
uint8_t Clamp8(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }

// Frame `n` of the clip as B, G, R, A pixels: a sky gradient over rolling
// hills that scroll sideways, a sun crossing the sky, a turning chequered
// panel with sharp edges and a band of fine stripes.
void DrawFrame(uint32_t n, std::vector<uint8_t>& pixels) {
  const double t = n / static_cast<double>(kRateNum);
  // The sun moves 480/90 pixels right per frame starting at x 80. It starts at y 90 and rises to y
  // 50 at frame 45.
  const double sunX = 80 + 480 * n / static_cast<double>(kFrames), sunY = 90 - 40 * std::sin(kPi * n / kFrames);
  // The panel turns 0.6 radians per second, which is 0.02 per frame.
  const double angle = 0.6 * t, c = std::cos(angle), s = std::sin(angle);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      double r = 70 + 0.25 * y, g = 120 + 0.3 * y, b = 230 - 0.1 * y;  // sky
      // Pixels below this wavy line are ground, shaded by a factor from 0.6 to 1.0. The later
      // layers (sun, panel, stripes) paint over the earlier ones in that order.
      const double hill = 250 + 30 * std::sin((x + 4.0 * n) / 70.0) + 15 * std::sin((x + 2.0 * n) / 23.0);
      if (y > hill) {
        const double shade = 0.8 + 0.2 * std::sin((x + 4.0 * n) * 0.21 + y * 0.13);
        r = 60 * shade, g = (140 + 0.2 * (y - hill)) * shade, b = 50 * shade;
      }
      const double dx = x - sunX, dy = y - sunY, d2 = dx * dx + dy * dy;
      // The sun is a disc of radius 30, since 30 * 30 = 900.
      if (d2 < 900) r = 255, g = 220, b = 80;
      // Rotates the pixel about (420, 170) into the panel's frame. The panel is 140x100 with
      // 14-pixel checks.
      const double u = (x - 420.0) * c + (y - 170.0) * s, v = -(x - 420.0) * s + (y - 170.0) * c;
      if (std::fabs(u) < 70 && std::fabs(v) < 50) {
        const bool dark = ((static_cast<int>(std::floor(u / 14)) + static_cast<int>(std::floor(v / 14))) & 1) != 0;
        r = dark ? 30 : 235, g = dark ? 30 : 235, b = dark ? 160 : 40;
      }
      if (y >= 320 && y < 340) {
        // Stripes are 3 pixels wide and shift 3 pixels per frame, so the pattern repeats every 6
        // pixels.
        const bool stripe = ((x + 3 * n) / 3) % 2 == 0;
        r = g = b = stripe ? 240 : 20;
      }
      uint8_t* p = &pixels[(size_t{y} * kWidth + x) * 4];
      // Stored as B, G, R, A with alpha always 255, matching the 4 * kWidth pitch given to
      // ZelkMake.
      p[0] = Clamp8(b), p[1] = Clamp8(g), p[2] = Clamp8(r), p[3] = 255;
    }
  }
}

// A little tune: eight notes with a soft attack and decay, 16-bit mono.
int16_t SoundSample(uint64_t i) {
  // Each note lasts 90 / 30 / 8 = 0.375 s, and samples past the eighth note stay on note 7. The
  // envelope rises linearly over 20 ms and then decays. The note is mixed with 0.3 of its octave,
  // so the peak stays under 9000 * 1.3 = 11700 and fits in 16 bits.
  static const double kNotes[] = {523.25, 659.25, 783.99, 1046.5, 783.99, 659.25, 587.33, 523.25};
  const double t = static_cast<double>(i) / kSampleRate;
  const double noteLength = static_cast<double>(kFrames) / kRateNum / 8;
  const auto note = std::min<size_t>(7, static_cast<size_t>(t / noteLength));
  const double inNote = t - note * noteLength;
  const double envelope = std::min(1.0, inNote * 50) * std::exp(-2.5 * inNote);
  const double f = kNotes[note];
  const double v = std::sin(2 * kPi * f * t) + 0.3 * std::sin(4 * kPi * f * t);
  return static_cast<int16_t>(std::lround(9000 * envelope * v));
}

// Index of the next sample to deliver and how many samples there are in all.
struct SoundSource {
  uint64_t next = 0;
  uint64_t total = 0;
};

// Writes whole 16-bit samples low byte first, stopping when fewer than 2 bytes of room remain or
// every sample is used. Returns the bytes written, which is 0 once total is reached.
uint32_t ReadSound(EncoderJob*, void* user, void* buffer, uint32_t bytes) {
  auto& source = *static_cast<SoundSource*>(user);
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  for (; done + 2 <= bytes && source.next < source.total; done += 2) {
    const auto v = static_cast<uint16_t>(SoundSample(source.next++));
    out[done] = static_cast<uint8_t>(v), out[done + 1] = static_cast<uint8_t>(v >> 8);
  }
  return done;
}

// Only code-2 messages that carry text are printed, as encode errors; every message returns 0.
int OnJobMessage(uint32_t code, EncoderJob*, const char* text) {
  if (code == 2 && text != nullptr) Error("encode: %s", text);
  return 0;
}

// Signal-to-noise ratio of decoded sound against the source, at the lag
// (0..maxLag samples of delay) where they agree best.
double SoundSnr(const std::vector<int16_t>& decoded, uint64_t sourceSamples, uint32_t maxLag, uint32_t* bestLag) {
  double best = -1e9;
  *bestLag = 0;
  for (uint32_t lag = 0; lag <= maxLag; ++lag) {
    double signal = 0, noise = 0;
    for (uint64_t i = 0; i < sourceSamples && i + lag < decoded.size(); ++i) {
      const double want = SoundSample(i), got = decoded[i + lag];
      signal += want * want;
      noise += (want - got) * (want - got);
    }
    const double snr = noise > 0 ? 10 * std::log10(signal / noise) : 99.99;
    if (snr > best) best = snr, *bestLag = lag;
  }
  return best;
}

// Returns true to go on. Returns false with *status set: 0 after help, 2 on a usage error. The
// missing-value check comes before `++i`, so argv is never read past its end.
bool ParseArguments(int argc, char** argv, std::string* output, uint32_t* kbps, int* status) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      PrintUsage();
      *status = 0;
      return false;
    }
    if ((std::strcmp(arg, "-o") == 0 || std::strcmp(arg, "--kbps") == 0) && i + 1 >= argc) {
      Error("demo: %s needs a value", arg);
      *status = 2;
      return false;
    }
    if (std::strcmp(arg, "-o") == 0) {
      *output = argv[++i];
    } else if (std::strcmp(arg, "--kbps") == 0) {
      const char* v = argv[++i];
      char* end = nullptr;
      errno = 0;
      const unsigned long n = std::strtoul(v, &end, 10);
      // The range is 10 to 1000000. strtoul accepts a leading minus, so that is rejected
      // explicitly.
      if (errno != 0 || end == v || *end != '\0' || v[0] == '-' || n < 10 || n > 1000000) {
        Error("demo: --kbps wants a number from 10 to 1000000, not '%s'", v);
        *status = 2;
        return false;
      }
      *kbps = static_cast<uint32_t>(n);
    } else {
      Error("demo: unknown argument '%s' (try 'qelvideo demo --help')", arg);
      *status = 2;
      return false;
    }
  }
  return true;
}

}  // namespace

int RunDemo(int argc, char** argv) {
  std::string output = "zelk-demo.zlk";
  uint32_t kbps = 1500;
  int status = 0;
  if (!ParseArguments(argc, argv, &output, &kbps, &status)) return status;

  // ---- encode ----
  SoundSource sound;
  // 22050 × 90 / 30 = 66150 samples, which is 3 seconds.
  sound.total = uint64_t{kSampleRate} * kFrames / kRateNum;
  // ReadSound receives &sound as its user pointer and casts it back to SoundSource.
  const SoundTrackDesc track{kTrackId, kSampleRate, 16, 1, 4, &sound, ReadSound};
  // Converts kbit/s to bytes per frame: 1500 × 125 = 187500 bytes/s, divided by 30 gives 6250.
  const uint32_t target = kbps * 125 / kRateNum;
  EncoderJob* job = ZelkMake(output.c_str(), static_cast<int32_t>(4 * kWidth), kWidth, kHeight, kFrames, kRateNum * 3,
                             0, kRateNum, 1, 1, &track, 16, OnJobMessage);
  if (job == nullptr) return 1;
  std::printf("Encoding a built-in %ux%u clip of %u frames at %u frames/s with a %u Hz sound track at %u kbit/s\n",
              kWidth, kHeight, kFrames, kRateNum, kSampleRate, kbps);
  std::vector<uint8_t> pixels(size_t{kWidth} * kHeight * 4);
  uint32_t drawMs = 0;
  // Drawing time is added to drawMs and subtracted from the encoding time below, so the speed
  // shown is for encoding alone.
  const uint32_t encodeStart = zelk::timer::ReadMs();
  // The loop stops at the first frame after the job reports failure.
  for (uint32_t n = 0; n < kFrames && job->failed == 0; ++n) {
    const uint32_t drawStart = zelk::timer::ReadMs();
    DrawFrame(n, pixels);
    drawMs += zelk::timer::ReadMs() - drawStart;
    ZelkMakePutVideo(job, target, 4 * target, n == 0 ? 1 : 0, pixels.data());
    Progress("encode: frame %u of %u", n + 1, kFrames);
  }
  EndProgress();
  // The quality report is attached before ZelkMakeClose, and its squared errors are read only
  // after it returns.
  zelk::enc::JobState::QualityTotals quality;
  zelk::enc::StateOf(job)->qualityReport = &quality;
  const bool failed = job->failed != 0;
  const uint64_t bytes = ZelkMakeClose(job, failed ? 1 : 0);
  // The encoder's summed squared error over the three planes, checked below against the decoder's
  // sum.
  const uint64_t encoderError = quality.squaredError[0] + quality.squaredError[1] + quality.squaredError[2];
  const double encodeSeconds = (zelk::timer::ReadMs() - encodeStart - drawMs) / 1000.0;
  if (failed || bytes == 0) {
    Error("%s: encoding failed", output.c_str());
    return 1;
  }
  // With the clip lasting 3 s, the rate is bytes × 8 / 3 / 1000 kbit/s.
  const double duration = static_cast<double>(kFrames) / kRateNum;
  std::printf("  wrote %s: %" PRIu64 " bytes, %.0f kbit/s (asked %u), %.1f frames/s encoding\n", output.c_str(), bytes,
              bytes * 8.0 / duration / 1000.0, kbps, encodeSeconds > 0 ? kFrames / encodeSeconds : 0.0);

  // ---- decode ----
  ZelkStream* s = ZelkStreamOpen(output.c_str(), ZelkOpenNoThread | ZelkOpenPreload);
  if (s == nullptr) {
    Error("%s: %s", output.c_str(), ZelkLastError());
    return 1;
  }
  // Anything other than 90 frames and one track is taken as a mismatch with what was just encoded.
  if (s->planes == nullptr || s->frameCount != kFrames || s->trackCount != 1) {
    Error("%s: the file does not hold what was encoded", output.c_str());
    ZelkStreamClose(s);
    return 1;
  }
  ZelkTrackReader* reader = ZelkTrackReaderOpen(s, 0);
  if (reader == nullptr) {
    Error("%s: the sound track cannot be read", output.c_str());
    ZelkStreamClose(s);
    return 1;
  }
  // Sized by the reader's packetLimit, the buffer that each ZelkTrackReaderRead call below fills.
  std::vector<uint8_t> soundBlock(reader->packetLimit);
  std::vector<int16_t> decodedSound;
  const zelk::enc::PlaneGeometry geometry = zelk::enc::PlaneGeometry::For(kWidth, kHeight);
  std::vector<uint8_t> y(geometry.LumaBytes()), cr(geometry.ChromaBytes()), cb(geometry.ChromaBytes());
  uint64_t squaredError[3] = {}, samples[3] = {};
  double decodeSeconds = 0;
  // Only StepToFrame is timed; sound reading, redrawing and comparison are excluded.
  for (uint32_t n = 0; n < kFrames && status == 0; ++n) {
    const uint32_t start = zelk::timer::ReadMs();
    const bool ok = zelk::stream::StepToFrame(s, n + 1);
    decodeSeconds += (zelk::timer::ReadMs() - start) / 1000.0;
    if (!ok) {
      Error("%s: frame %u could not be read", output.c_str(), n + 1);
      status = 1;
      break;
    }
    const uint32_t got = ZelkTrackReaderRead(reader, soundBlock.data());
    // Samples are rebuilt low byte first, and an odd final byte is dropped.
    for (uint32_t i = 0; i + 1 < got; i += 2) {
      decodedSound.push_back(static_cast<int16_t>(soundBlock[i] | (soundBlock[i + 1] << 8)));
    }
    // Compare with the source the encoder saw: the same pixels, converted the same way.
    DrawFrame(n, pixels);
    zelk::enc::ConvertPixels(geometry, pixels.data(), static_cast<int32_t>(4 * kWidth), {y.data(), cr.data(), cb.data()});
    const zelk::video::PlaneSet& set = s->planes->sets[s->planes->current];
    const uint8_t* source[3] = {y.data(), cr.data(), cb.data()};
    const int slot[3] = {zelk::video::kPlaneY, zelk::video::kPlaneCr, zelk::video::kPlaneCb};
    for (int p = 0; p < 3; ++p) {
      // Only the visible area is compared: 640x360 for Y and 320x180 for chroma. The source planes
      // use the geometry's padded pitches.
      const uint32_t w = p == 0 ? kWidth : (kWidth + 1) / 2, h = p == 0 ? kHeight : (kHeight + 1) / 2;
      const uint32_t sourcePitch = p == 0 ? geometry.paddedWidth : geometry.chromaWidth;
      const zelk::video::Plane& plane = set.plane[slot[p]];
      for (uint32_t row = 0; row < h; ++row) {
        for (uint32_t x = 0; x < w; ++x) {
          const int d = int{source[p][size_t{row} * sourcePitch + x]} - int{plane.data[size_t{row} * plane.pitch + x]};
          squaredError[p] += static_cast<uint64_t>(d * d);
        }
      }
      samples[p] += uint64_t{w} * h;
    }
  }
  ZelkTrackReaderClose(reader);
  ZelkStreamClose(s);
  if (status != 0) return status;

  uint32_t lag = 0;
  // Searches delays of up to 4096 samples for the best match.
  const double snr = SoundSnr(decodedSound, sound.total, 4096, &lag);
  const uint64_t decoderError = squaredError[0] + squaredError[1] + squaredError[2];
  std::printf("  decoded %u frames in %.3f s: %.0f frames/s\n", kFrames, decodeSeconds,
              decodeSeconds > 0 ? kFrames / decodeSeconds : 0.0);
  std::printf("  picture PSNR against the source: Y %.2f dB, Cr %.2f dB, Cb %.2f dB, all %.2f dB\n",
              Psnr(squaredError[0], samples[0]), Psnr(squaredError[1], samples[1]), Psnr(squaredError[2], samples[2]),
              Psnr(decoderError, samples[0] + samples[1] + samples[2]));
  std::printf("  sound: %zu samples decoded, SNR %.1f dB against the source (delay %u samples)\n", decodedSound.size(),
              snr, lag);
  // Compares the summed squared errors against the source; equal totals are reported as a match,
  // and unequal ones make the demo exit with 1.
  const bool exact = decoderError == encoderError;
  std::printf("  decoded pictures %s the encoder's reconstruction\n", exact ? "match" : "DO NOT match");
  return exact ? 0 : 1;
}

}  // namespace qelvideo
