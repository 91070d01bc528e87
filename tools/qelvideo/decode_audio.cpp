/*
 * Parses the decode command's sound options and writes each chosen track's sound to a WAV file.
 * DecodeSoundTracks opens the stream without frame buffers or a thread. It maps each --track
 * identifier to its position in the track tables, and for --all-tracks adds one job per track that
 * carries sound. Each job then gets a track reader, a packet buffer and a WavWriter. Frames 1
 * through frameCount are loaded in order, and after each load every job reads its packet and
 * appends it to its WAV. Headers get their real sizes only after the last frame; any earlier
 * return deletes the .part files already made, through the WavWriter destructors.
 */
#include "tools/qelvideo/decode_audio.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "playback/container.h"
#include "playback/stream.h"
#include "tools/qelvideo/console.h"
#include "zelk/playback.h"

namespace qelvideo {

const char kSoundDecodeHelp[] =
    "  --track ID -o OUT.wav  write the sound of the track whose identifier is ID,\n"
    "                         decoded over the whole file, as a PCM WAV file\n"
    "                         (16-bit; 8-bit for 8-bit tracks); may be repeated\n"
    "  --all-tracks DIR       write every track with sound as DIR/track_ID.wav\n"
    "                         (DIR is created when missing)\n";

namespace {

// The canonical PCM header WriteHeader produces: 12 bytes of RIFF chunk header, 24 bytes of fmt
// chunk and 8 bytes of data chunk header.
constexpr uint32_t kWavHeaderBytes = 44;
// A WAV file's sizes are 32-bit; stop before they would wrap.
constexpr uint64_t kMaxWavData = 0xFFFFFFFFull - kWavHeaderBytes;
// Per-packet destinations beyond this come from a damaged buffer size field.
constexpr uint32_t kMaxPacketLimit = 64u << 20;

// Accepts only a decimal number that starts with a digit, so a sign or a leading space is refused
// even though strtoull would take them; trailing text and values above 32 bits, such as
// "4294967296", fail too.
bool ParseId(const char* text, uint32_t* id) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  // Cleared first so that only an ERANGE from this call is seen.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *id = static_cast<uint32_t>(v);
  return true;
}

// A WAV file being written: a ".part" file renamed over the final name
// once its header holds the real sizes.
class WavWriter {
 public:
  // A writer dropped before Finish deletes its partial file.
  ~WavWriter() { Abandon(); }

  // The first header holds a data size of 0 as a placeholder for Finish to overwrite; fails when
  // the .part file cannot be created or the header cannot be written.
  bool Open(const std::string& path, uint32_t rate, uint32_t channels, uint32_t bits) {
    path_ = path;
    partPath_ = path + ".part";
    rate_ = rate;
    channels_ = channels;
    bits_ = bits;
    file_ = std::fopen(partPath_.c_str(), "wb");
    if (file_ == nullptr) return false;
    return WriteHeader();
  }

  bool Append(const uint8_t* bytes, uint32_t count) {
    // The check comes before writing, so dataBytes_ never grows past what the 32-bit RIFF sizes
    // can hold; tooLong lets the caller tell this case from a write error.
    if (dataBytes_ + count > kMaxWavData) {
      tooLong_ = true;
      return false;
    }
    if (count > 0 && std::fwrite(bytes, 1, count, file_) != count) return false;
    dataBytes_ += count;
    return true;
  }

  // Writes the final sizes and renames the file into place.
  bool Finish() {
    // An odd data size gets one zero pad byte, which the RIFF size counts but the data size does
    // not: 1001 data bytes give a RIFF size of 36 + 1001 + 1 = 1038.
    const bool pad = (dataBytes_ & 1) != 0;  // chunks have even sizes
    if (pad && std::fputc(0, file_) == EOF) return false;
    // Goes back and rewrites the header in place now that dataBytes_ is final.
    if (std::fseek(file_, 0, SEEK_SET) != 0 || !WriteHeader()) return false;
    // file_ is cleared before fclose, so Abandon never closes the same FILE a second time, even
    // after a failed close.
    FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) return false;
    if (std::rename(partPath_.c_str(), path_.c_str()) != 0) return false;
    // Once the file is renamed, Abandon has nothing left to remove.
    partPath_.clear();
    return true;
  }

  void Abandon() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    if (!partPath_.empty()) std::remove(partPath_.c_str());
    partPath_.clear();
  }

  bool tooLong() const { return tooLong_; }
  uint64_t dataBytes() const { return dataBytes_; }

 private:
  // Fields are little-endian. For example, 2 channels of 16 bits give a blockAlign of 4, and at
  // 44100 Hz a byte rate of 176400.
  bool WriteHeader() {
    uint8_t h[kWavHeaderBytes];
    auto put32 = [&h](int at, uint32_t v) {
      for (int k = 0; k < 4; ++k) h[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    auto put16 = [&h](int at, uint32_t v) {
      h[at] = static_cast<uint8_t>(v);
      h[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    // The cast is exact, because Append keeps dataBytes_ at or below kMaxWavData.
    const auto data = static_cast<uint32_t>(dataBytes_);
    const uint32_t blockAlign = channels_ * bits_ / 8;
    std::memcpy(h, "RIFF", 4);
    put32(4, 36 + data + (data & 1));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);  // PCM
    put16(22, channels_);
    put32(24, rate_);
    put32(28, rate_ * blockAlign);
    put16(32, blockAlign);
    put16(34, bits_);
    std::memcpy(h + 36, "data", 4);
    put32(40, data);
    return std::fwrite(h, 1, sizeof h, file_) == sizeof h;
  }

  std::string path_, partPath_;
  FILE* file_ = nullptr;
  uint32_t rate_ = 0, channels_ = 0, bits_ = 0;
  uint64_t dataBytes_ = 0;
  bool tooLong_ = false;
};

struct ReaderDeleter {
  void operator()(ZelkTrackReader* r) const { ZelkTrackReaderClose(r); }
};

// One output WAV: the track identifier for messages, the table position used to open the reader,
// and a per-track packet buffer that each read fills.
struct TrackJob {
  uint32_t id = 0;
  uint32_t number = 0;  // position in the file's tables
  std::string output;
  std::unique_ptr<ZelkTrackReader, ReaderDeleter> reader;
  std::unique_ptr<uint8_t[]> buffer;
  WavWriter wav;
};

struct StreamDeleter {
  void operator()(ZelkStream* s) const { ZelkStreamClose(s); }
};

// Lists identifiers in table order for error messages, for example "the file has tracks 3, 7".
std::string TrackIdList(const ZelkStream* s) {
  if (s->trackCount == 0) return "the file has no sound tracks";
  std::string list = s->trackCount == 1 ? "the file has track " : "the file has tracks ";
  for (uint32_t t = 0; t < s->trackCount; ++t) {
    if (t > 0) list += ", ";
    list += std::to_string(s->trackIds[t]);
  }
  return list;
}

// Succeeds when the folder was just made or already exists as a directory; an existing
// non-directory of that name fails.
bool EnsureDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) {
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return false;
}

}  // namespace

// --track takes its identifier from the next word or after '=', and then needs -o or --output
// followed by a non-empty name. For "--track 3 -o a.wav", *i ends on "a.wav".
int ParseSoundOption(int argc, char** argv, int* i, SoundDecodeOptions* options) {
  const char* arg = argv[*i];
  const char* idText = nullptr;
  if (std::strcmp(arg, "--track") == 0) {
    if (*i + 1 >= argc) {
      Error("decode: --track needs a track identifier");
      return -1;
    }
    idText = argv[++*i];
  } else if (std::strncmp(arg, "--track=", 8) == 0) {
    idText = arg + 8;
  } else if (std::strcmp(arg, "--all-tracks") == 0 || std::strncmp(arg, "--all-tracks=", 13) == 0) {
    // arg[12] tells the two forms apart: '=' means the folder follows inline, and '\0' (plain
    // --all-tracks) means it is the next word.
    const char* dir = arg[12] == '=' ? arg + 13 : (*i + 1 < argc ? argv[++*i] : nullptr);
    if (dir == nullptr || *dir == '\0') {
      Error("decode: --all-tracks needs a folder");
      return -1;
    }
    options->allTracksDir = dir;
    return 1;
  } else {
    return 0;
  }
  SoundTrackRequest request;
  if (!ParseId(idText, &request.id)) {
    Error("decode: '%s' is not a track identifier (a number from 0 to 4294967295)", idText);
    return -1;
  }
  // Checks *i + 2 < argc so that both the -o word and the name after it exist; *i is on the
  // identifier at this point.
  if (*i + 2 < argc && (std::strcmp(argv[*i + 1], "-o") == 0 || std::strcmp(argv[*i + 1], "--output") == 0) &&
      argv[*i + 2][0] != '\0') {
    request.output = argv[*i + 2];
    *i += 2;
  } else {
    Error("decode: --track %s must be followed by -o OUT.wav", idText);
    return -1;
  }
  // The same output path for two --track requests is refused.
  for (const SoundTrackRequest& r : options->tracks) {
    if (r.output == request.output) {
      Error("decode: '%s' is given as the output of two tracks", request.output.c_str());
      return -1;
    }
  }
  options->tracks.push_back(std::move(request));
  return 1;
}

int DecodeSoundTracks(const char* file, const SoundDecodeOptions& options) {
  // No sound output is installed here, so opening plays nothing.
  std::unique_ptr<ZelkStream, StreamDeleter> stream(
      ZelkStreamOpen(file, ZelkOpenNoFrameBuffers | ZelkOpenNoThread));
  if (stream == nullptr) {
    Error("%s: %s", file, ZelkLastError());
    return 1;
  }
  ZelkStream* s = stream.get();

  // Declared after the stream, so the jobs and their readers are destroyed before the stream is
  // closed.
  std::vector<std::unique_ptr<TrackJob>> jobs;
  for (const SoundTrackRequest& r : options.tracks) {
    // number == trackCount means "not found". The search stops at the first match, so when
    // identifiers repeat, --track picks the earliest one.
    uint32_t number = s->trackCount;
    for (uint32_t t = 0; t < s->trackCount && number == s->trackCount; ++t) {
      if (s->trackIds[t] == r.id) number = t;
    }
    if (number == s->trackCount) {
      Error("%s: no such track %u (%s)", file, r.id, TrackIdList(s).c_str());
      return 1;
    }
    auto job = std::make_unique<TrackJob>();
    job->id = r.id;
    job->number = number;
    job->output = r.output;
    jobs.push_back(std::move(job));
  }
  if (!options.allTracksDir.empty()) {
    if (!EnsureDirectory(options.allTracksDir)) {
      Error("%s: cannot create the folder '%s': %s", file, options.allTracksDir.c_str(), std::strerror(errno));
      return 1;
    }
    for (uint32_t t = 0; t < s->trackCount; ++t) {
      const uint32_t format = s->trackFormats[t];
      if (!zelk::container::CarriesSound(format)) continue;
      std::string name = options.allTracksDir + "/track_" + std::to_string(s->trackIds[t]);
      // A later track that repeats an earlier identifier gets its position added: a second track 5
      // at position 2 becomes track_5_2.wav.
      for (uint32_t u = 0; u < t; ++u) {
        if (s->trackIds[u] == s->trackIds[t]) {
          name += '_';  // identifiers need not be unique
          name += std::to_string(t);
          break;
        }
      }
      auto job = std::make_unique<TrackJob>();
      job->id = s->trackIds[t];
      job->number = t;
      job->output = name + ".wav";
      jobs.push_back(std::move(job));
    }
    // The list can only be empty here when no --track was given and no track carries sound.
    if (jobs.empty()) {
      Error("%s: no track carries sound (%s)", file, TrackIdList(s).c_str());
      return 1;
    }
  }

  for (auto& job : jobs) {
    job->reader.reset(ZelkTrackReaderOpen(s, job->number));
    if (job->reader == nullptr) {
      Error("%s: track %u carries no sound", file, job->id);
      return 1;
    }
    const ZelkTrackReader& r = *job->reader;
    if (r.sampleRate == 0) {
      Error("%s: track %u has no sample rate", file, job->id);
      return 1;
    }
    // Bounds the buffer allocated below by the size the track reader reports.
    if (r.packetLimit > kMaxPacketLimit) {
      Error("%s: track %u has a damaged sound buffer size (%u bytes)", file, job->id, s->trackBufferSizes[job->number]);
      return 1;
    }
    job->buffer = std::make_unique<uint8_t[]>(r.packetLimit + 1);
    if (!job->wav.Open(job->output, r.sampleRate, r.channels, r.bits)) {
      Error("%s: cannot write '%s': %s", file, job->output.c_str(), std::strerror(errno));
      return 1;
    }
  }

  // After each frame loads, every job reads what its reader yields, which may be 0 bytes; Append
  // accepts that.
  const uint32_t frames = s->frameCount;
  for (uint32_t frame = 1; frame <= frames; ++frame) {
    if (ZelkLoadFrame(s, frame) != 1) {
      Error("%s: cannot read frame %u of %u", file, frame, frames);
      return 1;
    }
    for (auto& job : jobs) {
      const uint32_t n = ZelkTrackReaderRead(job->reader.get(), job->buffer.get());
      if (!job->wav.Append(job->buffer.get(), n)) {
        if (job->wav.tooLong()) {
          Error("%s: the sound of track %u does not fit in a WAV file", file, job->id);
        } else {
          Error("%s: cannot write '%s': %s", file, job->output.c_str(), std::strerror(errno));
        }
        return 1;
      }
    }
    // Updates every 64th frame and on the last one, and only when stderr is a terminal.
    if (frame % 64 == 0 || frame == frames) Progress("decoding sound: frame %u of %u", frame, frames);
  }
  EndProgress();
  // If a Finish fails, files already renamed stay, and the remaining jobs' .part files are removed
  // by their destructors.
  for (auto& job : jobs) {
    if (!job->wav.Finish()) {
      Error("%s: cannot write '%s': %s", file, job->output.c_str(), std::strerror(errno));
      return 1;
    }
    const ZelkTrackReader& r = *job->reader;
    // Data bytes divided by bytes per second: 1,764,000 bytes at 44100 Hz, 2 channels and 16 bits
    // gives 1764000 / 176400 = 10.00 s.
    const double seconds =
        static_cast<double>(job->wav.dataBytes()) / (static_cast<double>(r.sampleRate) * r.channels * r.bits / 8);
    Note("%s: track %u -> %s (%u Hz, %u channel%s, %u bits, %.2f s)", file, job->id, job->output.c_str(),
         r.sampleRate, r.channels, r.channels == 1 ? "" : "s", r.bits, seconds);
  }
  return 0;
}

}  // namespace qelvideo
