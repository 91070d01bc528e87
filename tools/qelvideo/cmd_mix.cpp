// qelvideo mix: new sound in a finished Zelk file (replace, remove or add
// tracks, a new frame rate, a leading delay) through ZelkMix. The pictures
// are copied, not re-encoded.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "playback/stream.h"
#include "tools/qelvideo/arguments.h"
#include "tools/qelvideo/commands.h"
#include "tools/qelvideo/console.h"
#include "tools/qelvideo/wav_track.h"
#include "zelk/playback.h"
#include "zelk/zelkmake.h"

namespace qelvideo {
namespace {

// One --add or --replace argument. idGiven tells an identifier the user chose apart from one that
// RunMix assigns.
struct SoundArg {
  std::string path;
  uint32_t id = 0;
  bool idGiven = false;
  uint32_t compression = 4;
};

// Everything mix was asked to do. rateNum stays 0 when no --rate is given, and delay is already in
// the library's encoding.
struct MixOptions {
  std::string input, output;
  std::vector<SoundArg> add, replace;
  std::vector<uint32_t> remove;
  uint32_t rateNum = 0, rateDen = 0;
  int32_t delay = 0;
  bool delayGiven = false;
};

// Passes a std::string's text to ParseUnsigned with the given upper bound.
bool ParseU32(const std::string& text, uint32_t max, uint32_t* out) { return ParseUnsigned(text.c_str(), max, out); }

// "FILE[,id=N][,compression=C]"; for --replace, "ID=FILE[,compression=C]".
bool ParseSound(const std::string& text, bool replace, SoundArg* out) {
  std::string rest = text;
  // For --replace the identifier comes first: "3=new.wav,compression=110" gives id 3, path new.wav
  // and compression 110.
  if (replace) {
    const size_t eq = rest.find('=');
    if (eq == std::string::npos || !ParseU32(rest.substr(0, eq), 0xFFFFFFFFu, &out->id)) return false;
    out->idGiven = true;
    rest = rest.substr(eq + 1);
  }
  size_t comma = rest.find(',');
  out->path = rest.substr(0, comma);
  if (out->path.empty()) return false;
  while (comma != std::string::npos) {
    const size_t next = rest.find(',', comma + 1);
    const std::string item = rest.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    comma = next;
    // An id= item is refused for --replace, since that form already gave the identifier before the
    // '='.
    if (!replace && item.rfind("id=", 0) == 0) {
      if (!ParseU32(item.substr(3), 0xFFFFFFFFu, &out->id)) return false;
      out->idGiven = true;
    } else if (item.rfind("compression=", 0) == 0) {
      if (!ParseU32(item.substr(12), 199, &out->compression)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void PrintHelp() {
  std::printf(
      "Usage: qelvideo mix [OPTIONS] FILE.zlk [-o OUTPUT.zlk]\n"
      "Rewrites a Zelk file with new sound: tracks replaced, removed or added, a new\n"
      "frame rate or a leading delay for the new sound. The pictures and the other\n"
      "tracks are copied unchanged. Without -o the file is changed in place; the new\n"
      "file is written under OUTPUT.zlk.tmp first, so Ctrl-C or an error leaves the\n"
      "input as it was.\n\nOptions:\n"
      "  -o, --output FILE                 the file to write (default: FILE.zlk itself)\n"
      "  --add WAV[,id=N][,compression=C]  add a track from a PCM WAV file; id defaults\n"
      "                                    to one above the largest in use, compression\n"
      "                                    0-99 (DCT) or 100-199 (DFT), default 4\n"
      "  --replace ID=WAV[,compression=C]  new sound for the track with identifier ID\n"
      "  --remove ID                       drop the track with identifier ID\n"
      "  --rate R                          new frame rate (25, 30000/1001, 29.97);\n"
      "                                    new sound is spread over the new duration\n"
      "  --delay-frames N                  N frames of silence before the new sound\n"
      "  --delay-ms M                      M milliseconds of silence before it\n"
      "  -h, --help                        show this help\n");
}

volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

// Set in RunMix from the input's frame count before the mix, so that the callback can print
// n/total.
uint32_t g_frameCount = 0;  // for the progress line

// Mix callback. Code 2 ends the progress line and prints the error. Code 1 reports progress,
// reading the job pointer as a ZelkMixRecord for its zero-based frame. The return value is 1 once
// Ctrl-C has been seen.
int OnMixMessage(uint32_t code, EncoderJob* job, const char* text) {
  if (code == 2) {
    EndProgress();
    Error("%s", text);
  } else if (code == 1 && job != nullptr) {
    const uint32_t frame = reinterpret_cast<ZelkMixRecord*>(job)->frame + 1;
    // Only the first frame, every 16th frame and the last frame are printed, so the progress line
    // is not redrawn for every frame.
    if (frame == 1 || frame % 16 == 0 || frame == g_frameCount) {
      Progress("frame %u/%u", frame, g_frameCount);
    }
  }
  return g_interrupted ? 1 : 0;
}

// Parses the arguments; false after printing the reason (exit status in
// *status).
bool ParseArguments(int argc, char** argv, MixOptions* o, int* status) {
  // Takes the next argv entry as the option's value and advances i past it, failing when nothing
  // follows.
  auto value = [&](int& i, const char* name, std::string* out) {
    if (i + 1 >= argc) {
      Error("mix: %s needs a value (try 'qelvideo mix --help')", name);
      return false;
    }
    *out = argv[++i];
    return true;
  };
  *status = 2;
  bool afterDashes = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], v;
    if (!afterDashes && (arg == "-h" || arg == "--help")) {
      PrintHelp();
      *status = 0;
      return false;
    }
    std::string inlineValue;
    bool hasInline = false;
    // "--name=value"; the value of --replace has an "=" of its own.
    if (!afterDashes && arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      hasInline = true;
    }
    // An inline value wins; otherwise the next argument is consumed.
    auto take = [&](const char* name) { return hasInline ? (v = inlineValue, true) : value(i, name, &v); };
    // Anything that is not an option, "-" included, and everything after "--" counts as the single
    // input file.
    if (afterDashes || arg.empty() || arg[0] != '-' || arg == "-") {
      if (!o->input.empty()) {
        Error("mix: more than one input ('%s' and '%s')", o->input.c_str(), arg.c_str());
        return false;
      }
      o->input = arg;
    } else if (arg == "--") {
      afterDashes = true;
    } else if (arg == "-o" || arg == "--output") {
      if (!take("-o")) return false;
      o->output = v;
    } else if (arg == "--add" || arg == "--replace") {
      if (!take(arg.c_str())) return false;
      SoundArg s;
      if (!ParseSound(v, arg == "--replace", &s)) {
        Error("mix: bad value '%s' for %s", v.c_str(), arg.c_str());
        return false;
      }
      (arg == "--add" ? o->add : o->replace).push_back(s);
    } else if (arg == "--remove") {
      uint32_t id = 0;
      if (!take("--remove")) return false;
      if (!ParseU32(v, 0xFFFFFFFFu, &id)) {
        Error("mix: bad track identifier '%s' for --remove", v.c_str());
        return false;
      }
      o->remove.push_back(id);
    } else if (arg == "--rate") {
      if (!take("--rate")) return false;
      int32_t num = 0, den = 0;
      if (!ParseRate(v.c_str(), &num, &den)) {
        Error("mix: bad frame rate '%s'", v.c_str());
        return false;
      }
      o->rateNum = static_cast<uint32_t>(num), o->rateDen = static_cast<uint32_t>(den);
    } else if (arg == "--delay-frames" || arg == "--delay-ms") {
      uint32_t n = 0;
      if (!take(arg.c_str())) return false;
      if (!ParseU32(v, 1000000, &n)) {
        Error("mix: bad value '%s' for %s", v.c_str(), arg.c_str());
        return false;
      }
      if (o->delayGiven) {
        Error("mix: give one delay only");
        return false;
      }
      o->delayGiven = true;
      // The library's delay: n > 0 gives n - 1 frames, n < 0 gives -n ms.
      o->delay = arg == "--delay-frames" ? static_cast<int32_t>(n + 1) : -static_cast<int32_t>(n);
    } else {
      Error("mix: unknown option '%s' (try 'qelvideo mix --help')", arg.c_str());
      return false;
    }
  }
  if (o->input.empty()) {
    Error("mix: need a Zelk file (try 'qelvideo mix --help')");
    return false;
  }
  // A new rate alone is enough work, but a delay without any track change or new rate is refused.
  if (o->add.empty() && o->replace.empty() && o->remove.empty() && o->rateNum == 0) {
    Error("mix: nothing to do: give --add, --replace, --remove or --rate");
    return false;
  }
  // Without -o the input is rewritten in place.
  if (o->output.empty()) o->output = o->input;
  *status = 1;
  return true;
}

}  // namespace

// Checks the named track identifiers against the input file, opens the WAV sources and builds one
// descriptor per replaced, removed and added track. It then runs ZelkMix under a Ctrl-C handler
// and reports the result by reopening the output. Returns 0 on success, 1 on failure, 2 for a
// usage error and 130 after Ctrl-C.
int RunMix(int argc, char** argv) {
  MixOptions o;
  int status = 0;
  if (!ParseArguments(argc, argv, &o, &status)) return status;

  // The input's tracks, to check the identifiers named.
  ZelkStream* stream = ZelkStreamOpen(o.input.c_str(), ZelkOpenNoThread);
  if (stream == nullptr) {
    Error("%s: %s", o.input.c_str(), ZelkLastError());
    return 1;
  }
  // The identifiers are copied out before the stream is closed.
  std::vector<uint32_t> inputIds(stream->trackIds, stream->trackIds + stream->trackCount);
  g_frameCount = stream->frameCount;
  ZelkStreamClose(stream);
  auto present = [&](uint32_t id) { return std::find(inputIds.begin(), inputIds.end(), id) != inputIds.end(); };

  std::set<uint32_t> named;
  // Each identifier may be named only once across --replace, --remove and --add together.
  auto claim = [&](uint32_t id) {
    if (!named.insert(id).second) {
      Error("%s: track %u is named more than once", o.input.c_str(), id);
      return false;
    }
    return true;
  };
  for (const SoundArg& r : o.replace) {
    if (!claim(r.id)) return 1;
    if (!present(r.id)) {
      Error("%s: there is no track %u to replace", o.input.c_str(), r.id);
      return 1;
    }
  }
  for (uint32_t id : o.remove) {
    if (!claim(id)) return 1;
    if (!present(id)) {
      Error("%s: there is no track %u to remove", o.input.c_str(), id);
      return 1;
    }
  }
  // New identifiers start one above the largest in use: ids {0, 5} give 6, and two --add options
  // without id= get 6 and 7.
  uint32_t nextId = 0;
  for (uint32_t id : inputIds) nextId = std::max(nextId, id + 1);
  for (SoundArg& a : o.add) {
    if (!a.idGiven) a.id = nextId;
    if (!claim(a.id)) return 1;
    if (present(a.id)) {
      Error("%s: track %u is already there (use --replace)", o.input.c_str(), a.id);
      return 1;
    }
    // An explicit id= also raises nextId past itself, so later automatic ids cannot collide with
    // it.
    nextId = std::max(nextId, a.id + 1);
  }

  std::vector<std::unique_ptr<WavTrack>> sources;
  std::vector<SoundTrackDesc> descs;
  auto addSound = [&](const SoundArg& s) {
    std::unique_ptr<WavTrack> t = OpenWavTrack(s.path);
    if (!t) return false;
    descs.push_back(WavTrackDesc(t.get(), s.id, s.compression));
    sources.push_back(std::move(t));
    return true;
  };
  // Descriptors go in the order replace, remove, add; sources keeps each WavTrack alive until the
  // mix has run.
  for (const SoundArg& r : o.replace)
    if (!addSound(r)) return 1;
  // A removed track's descriptor carries only its identifier, with a zero format and no source.
  for (uint32_t id : o.remove) descs.push_back(SoundTrackDesc{id, 0, 0, 0, 0, nullptr, nullptr});
  for (const SoundArg& a : o.add)
    if (!addSound(a)) return 1;
  // A new rate alone: one descriptor naming no track and carrying no sound
  // is ignored by the mix but makes it run.
  if (descs.empty()) descs.push_back(SoundTrackDesc{nextId, 0, 0, 0, 0, nullptr, nullptr});

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  // As in encode, the handler runs once and a second Ctrl-C ends the program at once.
  action.sa_flags = SA_RESETHAND;
  struct sigaction previous {};
  sigaction(SIGINT, &action, &previous);
  const uint32_t size = ZelkMix(o.input.c_str(), o.output.c_str(), 0, o.rateNum, o.rateDen, o.delay,
                                static_cast<uint32_t>(descs.size()), descs.data(), OnMixMessage);
  // The previous SIGINT action is put back as soon as the mix returns.
  sigaction(SIGINT, &previous, nullptr);
  EndProgress();
  // The interruption is checked before the size, so a cancelled mix is reported as leaving the
  // input unchanged rather than as a failure.
  if (g_interrupted) {
    Error("%s: mix cancelled; %s is unchanged", o.output.c_str(), o.input == o.output ? "the file" : "nothing written, the input");
    return 130;
  }
  if (size == 0) return 1;  // the library has said why
  // The written file is reopened to report its actual frame count, rate and number of tracks.
  ZelkStream* done = ZelkStreamOpen(o.output.c_str(), ZelkOpenNoThread);
  if (done == nullptr) {
    Error("%s: %s", o.output.c_str(), ZelkLastError());
    return 1;
  }
  std::printf("%s: %u frames at %.3f frames/s, %u sound tracks, %u bytes\n", o.output.c_str(), done->frameCount,
              static_cast<double>(done->rateNum) / done->rateDen, done->trackCount, size);
  ZelkStreamClose(done);
  return 0;
}

}  // namespace qelvideo
