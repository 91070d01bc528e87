// qelvideo convert: anything frame input opens (still images, numbered
// sequences, lists, raw frame files, RLA, Zelk, sound-only files) into a
// Zelk file, a YUV4MPEG2 stream or a WAV file, through the utility
// library's frame and sound input.

#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoder/core/enc_colour.h"
#include "tools/qelvideo/arguments.h"
#include "tools/qelvideo/commands.h"
#include "tools/qelvideo/console.h"
#include "tools/qelvideo/rate_steering.h"
#include "zelk/qelutil.h"
#include "zelk/zelkmake.h"

namespace qelvideo {
namespace {

// The arguments of GFileOpen, GFileGet and SFileOpen that the options set.
struct ConvertArgs {
  std::string input, output;
  // Frame input.
  uint32_t flags = 0;
  int32_t in_rate_num = 0, in_rate_den = 0, out_rate_num = 0, out_rate_den = 0;
  int32_t width = 0, height = 0, crop_x = 0, crop_y = 0, crop_width = 0, crop_height = 0;
  uint32_t first = 0, last = 0;
  uint32_t frames_per_palette = 0x10000, palette_first = 0, palette_count = 256, palette_reserve = 0;
  uint32_t system_colours = 0, analysis_mode = 0;
  char palette_file[1024] = {};
  uint32_t median = 0, soften = 0, levels = 0;
  int32_t brightness = 100, threshold = 0;
  float gamma = 1.0f;
  // Sound input.
  uint32_t sound_rate = 0, sound_bits = 0, sound_channels = 0, track = 0, raw_format = 0;
  int32_t sound_start = 0, sound_end = 0;
  uint64_t raw_offset = 0;
  // Outputs.
  uint32_t kbps = 2000;
  uint32_t tuning = ZELK_TUNING_IMPROVED;
  bool chroma444 = false;
  std::string avi_codec;  // "" uncompressed, or a name OGFileCodecInfo lists
  bool window = false;    // progress in the progress window's SDL2 back-end
};

bool ParseSigned(const char* text, int32_t* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool ParseCrop(ConvertArgs& a, const char* text) {
  int32_t v[4];
  std::string t = text ? text : "";
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t comma = t.find(',', at);
    if ((comma == std::string::npos) != (i == 3)) return false;
    if (!ParseSigned(t.substr(at, comma - at).c_str(), &v[i])) return false;
    at = comma + 1;
  }
  if (v[2] < 0 || v[3] < 0) return false;
  a.crop_x = v[0];
  a.crop_y = v[1];
  a.crop_width = v[2];
  a.crop_height = v[3];
  return true;
}

// The switch text goes through the library's own readers, so that both
// ways of asking reach the same arguments.
bool ApplySwitches(ConvertArgs& a, const char* text) {
  std::vector<char> frame(text, text + std::strlen(text) + 1), sound = frame;
  GFileCommandLine(frame.data(), &a.flags, &a.in_rate_num, &a.in_rate_den, &a.out_rate_num, &a.out_rate_den, &a.median,
                   &a.soften, &a.levels, &a.brightness, &a.gamma, &a.threshold, &a.width, &a.height, &a.crop_x,
                   &a.crop_y, &a.crop_width, &a.crop_height, &a.first, &a.last, &a.frames_per_palette,
                   &a.palette_first, &a.palette_count, &a.palette_reserve, &a.system_colours, &a.analysis_mode,
                   a.palette_file);
  SFileCommandLine(sound.data(), &a.sound_rate, &a.sound_bits, &a.sound_channels, &a.sound_start, &a.sound_end,
                   &a.track, &a.raw_format, &a.raw_offset);
  return true;
}

const Option<ConvertArgs> kOptions[] = {
    {"output", "FILE", "the file to write (also -o); its extension chooses the kind (see above)",
     [](ConvertArgs& a, const char* v) { return (a.output = v, !a.output.empty()); }},
    {"avi-codec", "NAME", "codec of .avi outputs: uncompressed (default), jpeg, vp8; 'list' shows what this machine offers",
     [](ConvertArgs& a, const char* v) { return (a.avi_codec = v, !a.avi_codec.empty()); }},
    {"switches", "TEXT", "input switches in the library's own syntax (/S5 /E20 /A25 ...), applied before the options",
     ApplySwitches},
    {"first", "N", "first frame, from 1", [](ConvertArgs& a, const char* v) { return ParseUnsigned(v, 0xffffff, &a.first); }},
    {"last", "N", "last frame", [](ConvertArgs& a, const char* v) { return ParseUnsigned(v, 0xffffff, &a.last); }},
    {"rate", "R", "the input's frame rate instead of the file's (25, 29.97, 30000/1001)",
     [](ConvertArgs& a, const char* v) { return ParseRate(v, &a.in_rate_num, &a.in_rate_den); }},
    {"out-rate", "R", "output frame rate: frames are repeated or dropped",
     [](ConvertArgs& a, const char* v) { return ParseRate(v, &a.out_rate_num, &a.out_rate_den); }},
    {"width", "W", "output width; -1 keeps the aspect, -2.. multiples", [](ConvertArgs& a, const char* v) { return ParseSigned(v, &a.width); }},
    {"height", "H", "output height, as --width", [](ConvertArgs& a, const char* v) { return ParseSigned(v, &a.height); }},
    {"crop", "X,Y,W,H", "the delivered window in the scaled picture (X and Y may be negative)", ParseCrop},
    {"track", "N", "the sound track identifier of a Zelk input (default 0)",
     [](ConvertArgs& a, const char* v) { return ParseUnsigned(v, 0xFFFFFFFFu, &a.track); }},
    {"sound-rate", "HZ", "output sample rate (default: the input's)",
     [](ConvertArgs& a, const char* v) { return ParseUnsigned(v, 1000000, &a.sound_rate) && a.sound_rate > 0; }},
    {"sound-bits", "8|16", "output sample size",
     [](ConvertArgs& a, const char* v) { return ParseUnsigned(v, 16, &a.sound_bits) && (a.sound_bits == 8 || a.sound_bits == 16); }},
    {"sound-channels", "1|2", "output channels",
     [](ConvertArgs& a, const char* v) {
       return ParseUnsigned(v, 2, &a.sound_channels) && a.sound_channels >= 1;
     }},
    {"palette-colours", "N", "palette entries for 8-bit outputs, 1 to 256",
     [](ConvertArgs& a, const char* v) { return ParseUnsigned(v, 256, &a.palette_count) && a.palette_count > 0; }},
    {"median", nullptr, "3x3 median filter", [](ConvertArgs& a, const char*) { return (a.median = 1, true); }},
    {"soften", "N", "softening, 1/256 percent (low 16 bits across, high 16 bits down)",
     [](ConvertArgs& a, const char* v) { return ParseUnsigned(v, 0xFFFFFFFFu, &a.soften); }},
    {"levels", "N", "black and white point, 0 to 128", [](ConvertArgs& a, const char* v) { return ParseUnsigned(v, 128, &a.levels); }},
    {"brightness", "PERCENT", "brightness (100 = unchanged)", [](ConvertArgs& a, const char* v) { return ParseSigned(v, &a.brightness); }},
    {"gamma", "G", "gamma exponent (1 = unchanged)",
     [](ConvertArgs& a, const char* v) {
       char* end = nullptr;
       a.gamma = std::strtof(v, &end);
       return end != v && *end == 0 && a.gamma > 0;
     }},
    {"threshold", "N", "pixels with every channel at or below N become black",
     [](ConvertArgs& a, const char* v) { return ParseSigned(v, &a.threshold); }},
    {"kbps", "N", "data rate of a Zelk output in kbit/s, sound included (default 2000)",
     [](ConvertArgs& a, const char* v) { return ParseUnsigned(v, 1000000, &a.kbps) && a.kbps > 0; }},
    {"tune", "improved|documented", kTuningHelp,
     [](ConvertArgs& a, const char* v) { return ParseTuning(v, &a.tuning); }},
    {"window", nullptr, "show progress in a window with a Cancel button (SDL2) instead of on the terminal",
     [](ConvertArgs& a, const char*) { return (a.window = true); }},
    {"chroma", "420|444", "colour sampling of a .y4m output (default 420)",
     [](ConvertArgs& a, const char* v) {
       if (std::strcmp(v, "444") == 0) return (a.chroma444 = true);
       return std::strcmp(v, "420") == 0 && !(a.chroma444 = false);
     }},
};

void PrintHelp() {
  std::printf(
      "Usage: qelvideo convert [OPTIONS] INPUT -o OUTPUT\n"
      "Converts anything the frame input opens (BMP, GIF, TIF, JPEG, TGA, PNG, PCX,\n"
      "RLA, raw frame files, Zelk files, wave files, .lst lists and numbered\n"
      "patterns such as frame???.png*1-250) into OUTPUT by its extension:\n"
      "  .zlk  a Zelk file through the encoder, with the input's sound\n"
      "  .y4m  YUV4MPEG2, 4:2:0 (or 4:4:4) in the codec's BT.601 limited range\n"
      "  .wav  the input's sound as PCM\n"
      "  .avi  an AVI file (--avi-codec) with the input's sound\n"
      "  .flc  a FLIC animation (8-bit, palette per --palette-colours)\n"
      "  .png .bmp .jpg .tga  still images, numbered when there are several frames\n"
      "        (pic.png gives pic000.png, pic001.png, ...)\n"
      "  .tif .pcx .gif  the same, 8-bit\n"
      "Single files are written under a temporary name and renamed when complete;\n"
      "Ctrl-C leaves nothing under OUTPUT.\n\nOptions:\n");
  PrintOptions(kOptions, 26);
}

// Set by Ctrl-C and by Cancel; read by the frame feed's thread too.
std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
void OnInterrupt(int) { g_interrupted = 1; }

// The status callback of frame and sound input: progress lines on the
// terminal, errors as "qelvideo: INPUT: message".
std::string g_input_name;

// Messages of frame input given on the reading thread of a FrameFeed wait
// there until the caller's thread passes them on (the progress window
// belongs to that thread).
struct QueuedMessages {
  std::mutex mutex;
  std::thread::id owner;  // the thread that shows messages
  std::vector<std::pair<std::string, int32_t>> waiting;
  bool active = false;
};
QueuedMessages g_queued;

uint8_t ShowStatus(const char* text, int32_t level);

uint8_t OnStatus(const char* text, int32_t level) {
  {
    std::lock_guard<std::mutex> hold(g_queued.mutex);
    if (g_queued.active && std::this_thread::get_id() != g_queued.owner) {
      // A progress line replaces the progress line waiting before it.
      if (level == 0 && !g_queued.waiting.empty() && g_queued.waiting.back().second == 0)
        g_queued.waiting.back().first = text;
      else
        g_queued.waiting.emplace_back(text, level);
      return g_interrupted ? 1 : 0;
    }
  }
  return ShowStatus(text, level);
}

// Passes the waiting messages on; on the thread that shows them.
void ShowQueuedMessages() {
  std::vector<std::pair<std::string, int32_t>> waiting;
  {
    std::lock_guard<std::mutex> hold(g_queued.mutex);
    waiting.swap(g_queued.waiting);
  }
  for (const auto& [text, level] : waiting) ShowStatus(text.c_str(), level);
}

uint8_t ShowStatus(const char* text, int32_t level) {
  if (level == 2) {
    EndProgress();
    Error("%s: %s", g_input_name.c_str(), text);
  } else if (level == 4) {
    EndProgress();
    Note("%s: %s", g_input_name.c_str(), text);
  } else {
    StatusSet(text);  // the progress line of the progress window's back-end
  }
  return g_interrupted ? 1 : 0;
}

// Cancel confirmed in the progress window (the window back-ends).
void OnStatusCancel() { g_interrupted = 1; }

bool HasSuffix(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// ---- Outputs -------------------------------------------------------------------

struct Session {
  const ConvertArgs& args;
  GFile* video = nullptr;
  SFile* sound = nullptr;
  std::string temp;  // the name written; renamed to args.output when complete
};

// One output kind: the extension, whether it takes frames, and the three
// steps. `write` runs the whole conversion into session.temp (the
// Zelk encoder keeps its own temporary name).
struct OutputKind {
  const char* extension;
  const char* description;
  bool needs_video;
  bool needs_sound;
  bool (*write)(Session& s, std::string* error);
  bool writes_temp;  // false when the writer renames by itself
};

SFile* OpenSound(const ConvertArgs& a, QelStatusCallback callback) {
  return SFileOpen(a.input.c_str(), a.sound_rate, a.sound_bits, a.sound_channels, a.sound_start, a.sound_end, a.track,
                   a.raw_format, static_cast<uint32_t>(a.raw_offset), static_cast<uint32_t>(a.raw_offset >> 32),
                   callback);
}

bool NextFrame(Session& s) {
  const ConvertArgs& a = s.args;
  return GFileGet(s.video, a.median, a.soften, a.levels, a.brightness, a.gamma, a.threshold);
}

// Reads the coming frames on a thread of its own while the caller encodes
// the current one, so that decoding, resampling and filtering overlap the
// encoder's work. The frame input is used by that thread alone until the
// feed ends; its messages are shown on the caller's thread
// (ShowQueuedMessages). Up to four frames are kept: the one the caller
// holds and the next ones, so that a frame slow to read is made up for by
// quicker ones.
class FrameFeed {
 public:
  FrameFeed(Session& s, uint32_t frames) : session_(s), frames_(frames) {
    const size_t bytes = size_t{s.video->out_pitch} * s.video->out_height;
    for (Slot& slot : slots_) slot.pixels.resize(bytes);
    {
      std::lock_guard<std::mutex> hold(g_queued.mutex);
      g_queued.owner = std::this_thread::get_id();
      g_queued.active = true;
    }
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~FrameFeed() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    reader_.join();
    {
      std::lock_guard<std::mutex> hold(g_queued.mutex);
      g_queued.active = false;
    }
    ShowQueuedMessages();
  }
  FrameFeed(const FrameFeed&) = delete;
  FrameFeed& operator=(const FrameFeed&) = delete;

  // The next frame (out_pitch x out_height bytes, valid until the next
  // call), or nullptr when frame input gave no more.
  const uint8_t* Next() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (taken_ > 0) {
      slots_[(taken_ - 1) % kSlots].filled = false;  // the caller is done with it
      changed_.notify_all();
    }
    Slot& slot = slots_[taken_ % kSlots];
    for (;;) {
      changed_.wait_for(hold, std::chrono::milliseconds(50), [&] { return slot.filled || ended_; });
      hold.unlock();
      ShowQueuedMessages();  // progress keeps moving while the caller waits
      hold.lock();
      if (slot.filled || ended_) break;
      if (g_interrupted) return nullptr;
    }
    if (!slot.filled || !slot.ok) return nullptr;
    ++taken_;
    return slot.pixels.data();
  }

  // Processor time of the reading thread, in milliseconds.
  double InputCpuMs() {
    std::lock_guard<std::mutex> hold(mutex_);
    return input_cpu_ms_;
  }

 private:
  struct Slot {
    std::vector<uint8_t> pixels;
    bool filled = false;
    bool ok = false;
  };

  static double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
  }

  void ReadLoop() {
    GFile* g = session_.video;
    for (uint32_t k = 0; k < frames_; ++k) {
      Slot& slot = slots_[k % kSlots];
      {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] { return !slot.filled || stop_; });
        if (stop_) break;
      }
      const double c0 = ThreadCpuMs();
      const bool ok = !g_interrupted && NextFrame(session_);
      if (ok) std::memcpy(slot.pixels.data(), g->out_pixels, slot.pixels.size());
      const double used = ThreadCpuMs() - c0;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        input_cpu_ms_ += used;
        slot.ok = ok;
        slot.filled = true;
      }
      changed_.notify_all();
      if (!ok) break;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  static constexpr uint32_t kSlots = 4;
  Session& session_;
  const uint32_t frames_;
  Slot slots_[kSlots];
  uint32_t taken_ = 0;
  bool stop_ = false, ended_ = false;
  double input_cpu_ms_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread reader_;
};

uint32_t ReadSound(EncoderJob*, void* user, void* buffer, uint32_t bytes) {
  return SFileGet(static_cast<SFile*>(user), buffer, bytes);
}

int OnJobMessage(uint32_t code, EncoderJob*, const char* text) {
  if (code == 2) Error("%s", text);
  return g_interrupted ? 1 : 0;
}

// Processor time of the process, its threads and its waited-for children
// (the still-image decoders run in children), in milliseconds.
double CpuMs() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage u {};
    getrusage(who, &u);
    total += (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
  }
  return total;
}

bool WriteZelk(Session& s, std::string* error) {
  GFile* g = s.video;
  std::vector<SoundTrackDesc> tracks;
  if (s.sound)
    tracks.push_back(SoundTrackDesc{0, s.sound->out_rate, s.sound->out_bits, s.sound->out_channels, 4, s.sound, ReadSound});
  const uint32_t w = g->out_width, h = g->out_height;
  const uint32_t target = static_cast<uint32_t>(
      std::max<uint64_t>(1, uint64_t{s.args.kbps} * 125 * g->out_rate_den / g->out_rate_num));
  const uint32_t planned = g->out_frame_count;
  const uint32_t key_interval = std::max<uint32_t>(1, 10 * g->out_rate_num / g->out_rate_den);
  const uint32_t mode = (g->flags & GFILE_KEEP_ALPHA) && g->has_alpha ? 1000 : 0;
  EncoderJob* job = ZelkMake(s.args.output.c_str(), static_cast<int32_t>(g->out_pitch), w, h, planned, key_interval,
                             mode, g->out_rate_num, g->out_rate_den, static_cast<uint32_t>(tracks.size()),
                             tracks.data(), 16, OnJobMessage);
  if (!job) {
    *error = "the encoder could not start";
    return false;
  }
  ZelkMakeSetTuning(job, s.args.tuning);
  RateSteering steering(target, planned);
  // The wall time the conversion waits for its input (frames are read
  // ahead on the feed's thread) and the time of the encoder, for the
  // summary.
  using Clock = std::chrono::steady_clock;
  Clock::duration input_time{}, encode_time{};
  const double cpu_start = CpuMs();
  uint32_t put = 0;
  double input_cpu = 0;
  {
    FrameFeed feed(s, planned);
    for (; put < planned && !g_interrupted; ++put) {
      const Clock::time_point t0 = Clock::now();
      const uint8_t* pixels = feed.Next();
      const Clock::time_point t1 = Clock::now();
      input_time += t1 - t0;
      if (!pixels) break;
      const bool key_due = put == 0 || put % key_interval == 0;
      ZelkMakePutVideo(job, steering.NextTarget(put, job->framesWritten, job->fileBytes),
                       static_cast<uint32_t>(std::min<uint64_t>(uint64_t{key_due ? 10u : 4u} * target, 0x7FFFFFFF)),
                       put == 0 ? 1 : 0, pixels);
      encode_time += Clock::now() - t1;
      if (job->failed) break;
    }
    input_cpu = feed.InputCpuMs();
  }
  const bool discard = g_interrupted || job->failed || put < planned;
  if (job->failed) *error = "writing the file failed";
  const Clock::time_point t2 = Clock::now();
  ZelkMakeClose(job, discard ? 1 : 0);  // discarding deletes the encoder's temporary file
  encode_time += Clock::now() - t2;
  const double encode_cpu = CpuMs() - cpu_start - input_cpu;
  using Ms = std::chrono::duration<double, std::milli>;
  const double frames = std::max(put, 1u);
  if (!discard) {
    Note("wall time: waiting for input %.1f ms a frame, encoding %.1f ms a frame; input / encoding = %.3f",
         Ms(input_time).count() / frames, Ms(encode_time).count() / frames,
         Ms(input_time).count() / std::max(Ms(encode_time).count(), 1e-9));
    Note("processor time (the still-image decoder children not counted): input %.1f ms a frame on its own "
         "thread, encoding %.1f ms a frame; input / encoding = %.3f",
         input_cpu / frames, encode_cpu / frames, input_cpu / std::max(encode_cpu, 1e-9));
  }
  return !discard;
}

bool WriteAll(FILE* f, const void* data, size_t bytes) { return std::fwrite(data, 1, bytes, f) == bytes; }

// YUV4MPEG2 in the codec's own BT.601 limited range: the same formulas the
// encoder uses on its input pixels.
bool WriteY4m(Session& s, std::string* error) {
  GFile* g = s.video;
  FILE* f = std::fopen(s.temp.c_str(), "wb");
  if (!f) {
    *error = std::strerror(errno);
    return false;
  }
  const uint32_t w = g->out_width, h = g->out_height;
  const bool full = s.args.chroma444;
  const uint32_t cw = full ? w : (w + 1) / 2, ch = full ? h : (h + 1) / 2;
  bool ok = std::fprintf(f, "YUV4MPEG2 W%u H%u F%u:%u Ip A1:1 C%s\n", w, h, g->out_rate_num, g->out_rate_den,
                         full ? "444" : "420jpeg") > 0;
  std::vector<uint8_t> y(size_t{w} * h), cb(size_t{cw} * ch), cr(size_t{cw} * ch);
  for (uint32_t frame = 0; ok && frame < g->out_frame_count && !g_interrupted; ++frame) {
    if (!NextFrame(s)) break;
    auto px = [&](uint32_t x, uint32_t yy, int c) {
      x = std::min(x, w - 1);  // the last column and row repeat at odd sizes
      yy = std::min(yy, h - 1);
      return int32_t{g->out_pixels[size_t{yy} * g->out_pitch + size_t{x} * 4 + static_cast<size_t>(c)]};
    };
    for (uint32_t yy = 0; yy < h; ++yy)
      for (uint32_t x = 0; x < w; ++x)
        y[size_t{yy} * w + x] = zelk::enc::LumaOf(static_cast<uint32_t>(px(x, yy, 2)), static_cast<uint32_t>(px(x, yy, 1)),
                                                  static_cast<uint32_t>(px(x, yy, 0)));
    for (uint32_t yy = 0; yy < ch; ++yy)
      for (uint32_t x = 0; x < cw; ++x) {
        int32_t r = 0, gr = 0, b = 0;
        // The formulas take the sums of a 2x2 group; 4:4:4 counts one pixel four times.
        for (uint32_t k = 0; k < 4; ++k) {
          const uint32_t sx = full ? x : 2 * x + (k & 1), sy = full ? yy : 2 * yy + (k >> 1);
          r += px(sx, sy, 2);
          gr += px(sx, sy, 1);
          b += px(sx, sy, 0);
        }
        cr[size_t{yy} * cw + x] = zelk::enc::CrOfSums(r, gr, b);
        cb[size_t{yy} * cw + x] = zelk::enc::CbOfSums(r, gr, b);
      }
    ok = WriteAll(f, "FRAME\n", 6) && WriteAll(f, y.data(), y.size()) && WriteAll(f, cb.data(), cb.size()) &&
         WriteAll(f, cr.data(), cr.size());
  }
  if (std::fclose(f) != 0) ok = false;
  if (!ok) *error = "writing failed";
  return ok && !g_interrupted;
}

void Le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool WriteWav(Session& s, std::string* error) {
  SFile* in = s.sound;
  FILE* f = std::fopen(s.temp.c_str(), "wb");
  if (!f) {
    *error = std::strerror(errno);
    return false;
  }
  uint8_t head[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0};
  head[22] = static_cast<uint8_t>(in->out_channels);
  Le32(head + 24, in->out_rate);
  Le32(head + 28, in->out_rate * in->out_block);
  head[32] = static_cast<uint8_t>(in->out_block);
  head[34] = static_cast<uint8_t>(in->out_bits);
  std::memcpy(head + 36, "data", 4);
  bool ok = WriteAll(f, head, 44);
  uint64_t bytes = 0;
  std::vector<uint8_t> buffer(65536);
  while (ok && !g_interrupted) {
    const uint32_t n = SFileGet(in, buffer.data(), static_cast<uint32_t>(buffer.size()));
    ok = WriteAll(f, buffer.data(), n);
    bytes += n;
    if (n == 0 || bytes > 0xFFFFFFF0u - 65536) break;
  }
  if (bytes & 1) ok = ok && WriteAll(f, "", 1);
  Le32(head + 4, static_cast<uint32_t>(36 + bytes + (bytes & 1)));
  Le32(head + 40, static_cast<uint32_t>(bytes));
  ok = ok && std::fseek(f, 0, SEEK_SET) == 0 && WriteAll(f, head, 44);
  if (std::fclose(f) != 0) ok = false;
  if (!ok) *error = "writing failed";
  return ok && !g_interrupted;
}

// AVI, FLIC and still images through the library's output files. AVI and
// FLIC go to a temporary name that keeps the extension (the output kind
// follows it); numbered still images are written under their own names.
std::string OutputFileTemp(const std::string& output) {
  const size_t dot = output.rfind('.');
  return output.substr(0, dot) + ".part" + output.substr(dot);
}

bool WriteOutputFile(Session& s, std::string* error) {
  GFile* g = s.video;
  const bool eight = !g->true_color;
  OGFile* out = OGFileCreate(nullptr, s.temp.c_str(), g->out_frame_count, g->out_rate_num, g->out_rate_den,
                             g->out_width, g->out_height, g->out_pitch / (eight ? 1 : 4), OnStatus, OGFILE_NEVER_ASK,
                             eight ? 1 : 0);
  if (!out) {
    *error = "the output could not be created";
    return false;
  }
  std::vector<uint8_t> pcm;
  const bool sound = s.sound != nullptr && HasSuffix(s.args.output, ".avi");
  uint32_t done = 0;
  for (; done < g->out_frame_count && !g_interrupted; ++done) {
    if (!NextFrame(s)) break;
    OGFilePut(out, g->out_pixels, g->palette);
    if (sound) {
      const uint32_t want = OGFilePutSoundAmount(out, s.sound->out_rate, s.sound->out_bits, s.sound->out_channels);
      pcm.resize(want);
      const uint32_t got = want ? SFileGet(s.sound, pcm.data(), want) : 0;
      if (got) OGFilePutSound(out, pcm.data(), got);
    }
    Progress("frame %u/%u", done + 1, g->out_frame_count);
  }
  EndProgress();
  const uint64_t bytes = OGFileClose(out);
  if (bytes == 0 && done > 0) {
    *error = "writing failed";
    return false;
  }
  return !g_interrupted;
}

// The output kinds, found by extension.
const OutputKind kOutputs[] = {
    {".zlk", "Zelk file", true, false, WriteZelk, false},
    {".y4m", "YUV4MPEG2 stream", true, false, WriteY4m, true},
    {".wav", "wave file", false, true, WriteWav, true},
    {".avi", "AVI file", true, false, WriteOutputFile, true},
    {".flc", "FLIC animation", true, false, WriteOutputFile, true},
    {".png", "PNG images", true, false, WriteOutputFile, false},
    {".bmp", "BMP images", true, false, WriteOutputFile, false},
    {".jpg", "JPEG images", true, false, WriteOutputFile, false},
    {".tga", "TGA images", true, false, WriteOutputFile, false},
    {".tif", "TIFF images", true, false, WriteOutputFile, false},
    {".pcx", "PCX images", true, false, WriteOutputFile, false},
    {".gif", "GIF images", true, false, WriteOutputFile, false},
};

// Outputs that hold palette indices only.
bool EightBitOnly(const std::string& output) {
  for (const char* e : {".flc", ".tif", ".pcx", ".gif"})
    if (HasSuffix(output, e)) return true;
  return false;
}

}  // namespace

int RunConvert(int argc, char** argv) {
  g_interrupted = 0;
  ConvertArgs a;
  // The switch text sets its arguments first; the options then win.
  std::vector<TakenOption<ConvertArgs>> options;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      PrintHelp();
      return 0;
    }
    if (std::strcmp(arg, "-o") == 0) {
      if (i + 1 >= argc) {
        Error("convert: -o needs a file name");
        return 2;
      }
      a.output = argv[++i];
      continue;
    }
    if (std::strncmp(arg, "--", 2) == 0 && arg[2]) {
      TakenOption<ConvertArgs> taken = TakeOption("convert", kOptions, argc, argv, &i);
      if (taken.option == nullptr) return 2;
      if (taken.option->apply == ApplySwitches)
        ApplySwitches(a, taken.value.c_str());
      else
        options.push_back(std::move(taken));
      continue;
    }
    if (!a.input.empty()) {
      Error("convert: more than one input ('%s' and '%s')", a.input.c_str(), arg);
      return 2;
    }
    a.input = arg;
  }
  for (const TakenOption<ConvertArgs>& taken : options) {
    if (!taken.option->apply(a, taken.value.c_str())) {
      Error("convert: bad value '%s' for --%s", taken.value.c_str(), taken.option->name);
      return 2;
    }
  }
  if (a.input.empty() || a.output.empty()) {
    Error("convert: need an input and -o OUTPUT (try 'qelvideo convert --help')");
    return 2;
  }
  if (a.avi_codec == "list") {
    const char *name = nullptr, *description = nullptr;
    for (uint32_t i = 0; OGFileCodecInfo(i, &name, &description); ++i) std::printf("%-14s %s\n", name, description);
    return 0;
  }
  if (!a.avi_codec.empty() && !OGFileChooseCodec(a.avi_codec.c_str())) {
    Error("convert: this machine offers no AVI codec '%s' (try --avi-codec list)", a.avi_codec.c_str());
    return 2;
  }
  const OutputKind* kind = nullptr;
  for (const OutputKind& k : kOutputs)
    if (HasSuffix(a.output, k.extension)) kind = &k;
  if (!kind) {
    Error("%s: unknown output kind (use .zlk, .y4m, .wav, .avi, .flc, .png, .bmp, .jpg, .tga, .tif, .pcx or .gif)",
          a.output.c_str());
    return 1;
  }
  if (!CheckForDup(a.input.c_str(), a.output.c_str())) return 1;

  g_input_name = a.input;
  // Progress goes through the progress window: the terminal back-end by
  // default (one plain line at a time when stderr is not a terminal), or
  // an SDL2 window whose Cancel button stops the conversion like Ctrl-C.
  if (a.window && !StatusSelectBackend("window")) {
    Error("convert: --window: this build has no progress window (SDL2)");
    return 2;
  }
  // The back-end is process-wide: the terminal's again when convert ends.
  struct TerminalAgain {
    bool window;
    ~TerminalAgain() {
      if (window) StatusSelectBackend("terminal");
    }
  } terminal_again{a.window};
  StatusInit(nullptr, nullptr, 1);
  if (!StatusOpen("qelvideo convert", a.input.c_str(), OnStatusCancel) && a.window) {
    Error("convert: --window: the progress window cannot be opened (no display?)");
    return 1;
  }
  Session s{a};
  // 32-bit output, alpha kept for Zelk files that can carry it.
  // 8-bit outputs take palette indices (the switches' palette mode, else
  // the first); the others 32-bit pixels.
  const uint32_t palette_mode = EightBitOnly(a.output) ? ((a.flags & GFILE_PALETTE_MASK) ? a.flags & GFILE_PALETTE_MASK : 1u) : 0u;
  const uint32_t flags =
      (a.flags & ~GFILE_PALETTE_MASK) | palette_mode | (kind->extension[1] == 'z' ? GFILE_KEEP_ALPHA : 0);
  if (kind->needs_video) {
    s.video = GFileOpen(a.input.c_str(), flags, a.in_rate_num, a.in_rate_den, a.out_rate_num, a.out_rate_den, a.width,
                        a.height, a.crop_x, a.crop_y, a.crop_width, a.crop_height, a.first, a.last,
                        a.frames_per_palette, a.palette_first, a.palette_count, a.palette_reserve, a.system_colours,
                        a.analysis_mode, a.palette_file[0] ? a.palette_file : nullptr, "Converting", OnStatus);
    if (!s.video) {
      StatusClose(0);
      return 1;  // the callback has said why
    }
  }
  // Sound: for a sound output always; for video outputs when the input has
  // sound. Frame limits of the video range the sound alike.
  if (kind->needs_sound || s.video->has_sound) {
    // (s.video is set whenever the output takes frames.)
    ConvertArgs sa = a;
    if (sa.sound_start == 0 && a.first > 0) sa.sound_start = -static_cast<int32_t>(a.first);
    if (sa.sound_end == 0 && a.last > 0) sa.sound_end = -static_cast<int32_t>(a.last);
    s.sound = OpenSound(sa, kind->needs_sound ? OnStatus : nullptr);
    if (!s.sound && kind->needs_sound) {
      GFileClose(s.video);
      StatusClose(0);
      return 1;
    }
  }

  s.temp = !kind->writes_temp ? a.output : kind->write == WriteOutputFile ? OutputFileTemp(a.output) : a.output + ".tmp";
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
  struct sigaction previous {};
  sigaction(SIGINT, &action, &previous);
  std::string error;
  const bool ok = kind->write(s, &error);
  StatusClose(0);
  sigaction(SIGINT, &previous, nullptr);
  char summary[160] = "";
  if (s.video)
    std::snprintf(summary, sizeof summary, "%u frames, %ux%u at %u/%u fps", s.video->out_frames_done,
                  s.video->out_width, s.video->out_height, s.video->out_rate_num, s.video->out_rate_den);
  else if (s.sound)
    std::snprintf(summary, sizeof summary, "%llu sample frames, %u Hz, %u bits, %u channel%s",
                  static_cast<unsigned long long>(s.sound->out_samples), s.sound->out_rate, s.sound->out_bits,
                  s.sound->out_channels, s.sound->out_channels == 1 ? "" : "s");
  GFileClose(s.video);
  SFileClose(s.sound);
  if (kind->writes_temp) {
    if (ok && std::rename(s.temp.c_str(), a.output.c_str()) != 0) {
      Error("%s: %s", a.output.c_str(), std::strerror(errno));
      unlink(s.temp.c_str());
      return 1;
    }
    if (!ok) unlink(s.temp.c_str());
  }
  if (g_interrupted) {
    Note("interrupted: nothing was written to %s", a.output.c_str());
    return 130;
  }
  if (!ok) {
    Error("%s: %s", a.output.c_str(), error.empty() ? "conversion failed" : error.c_str());
    return 1;
  }
  std::printf("%s: %s\n", a.output.c_str(), summary);
  return 0;
}

}  // namespace qelvideo
