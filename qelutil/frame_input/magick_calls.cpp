// The GraphicsMagick calls of still-image input, made in a decoder child
// process (see DecoderChild): the information call pings the file, the
// frame read decodes it into shared memory as B, G, R, A bytes. Kept apart
// from the library's public header, whose names GraphicsMagick's headers
// share.

#include "qelutil/frame_input/magick_calls.h"

#include <Magick++.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace qelutil {
namespace {

// GraphicsMagick is set up once in this process and the coders of the
// still formats are loaded, so that children start with them. Nothing of an
// input file is read here. GraphicsMagick works on one thread: a pool of
// worker threads made in this process would not survive into the children.
void InitializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    Magick::InitializeMagick(nullptr);
    MagickLib::SetMagickResourceLimit(MagickLib::ThreadsResource, 1);
    MagickLib::ExceptionInfo exception;
    MagickLib::GetExceptionInfo(&exception);
    for (const char* format : {"BMP", "PCX", "TGA", "GIF", "TIFF", "JPEG", "PNG"})
      MagickLib::GetMagickInfo(format, &exception);
    MagickLib::DestroyExceptionInfo(&exception);
  });
}


// The work of the two requests, run in a decoder child.
bool PingWork(const std::string& path, StillImageInfo* out) {
  MagickLib::ExceptionInfo exception;
  MagickLib::GetExceptionInfo(&exception);
  MagickLib::ImageInfo* ii = MagickLib::CloneImageInfo(nullptr);
  std::snprintf(ii->filename, sizeof ii->filename, "%s", path.c_str());
  MagickLib::Image* image = MagickLib::PingImage(ii, &exception);
  bool ok = false;
  if (image) {
    StillImageInfo i;
    const size_t n = strnlen(image->magick, sizeof i.format - 1);
    std::memcpy(i.format, image->magick, n);
    i.format[n] = 0;
    i.width = static_cast<uint32_t>(image->columns);
    i.height = static_cast<uint32_t>(image->rows);
    i.depth = image->depth;
    i.matte = image->matte ? 1 : 0;
    i.images = static_cast<uint32_t>(MagickLib::GetImageListLength(image));
    if (image->storage_class == MagickLib::PseudoClass && image->colors <= 256)
      i.bits = image->colors <= 2 ? 1 : image->colors <= 16 ? 4 : 8;
    else
      i.bits = image->depth * (3 + i.matte);
    *out = i;
    MagickLib::DestroyImageList(image);
    ok = true;
  }
  MagickLib::DestroyImageInfo(ii);
  MagickLib::DestroyExceptionInfo(&exception);
  return ok;
}

bool DecodeWork(const std::string& path, uint32_t w, uint32_t h, uint8_t* pixels) {
  Magick::Image image;
  try {
    image.read(path);
  } catch (const Magick::Warning&) {
    // A warning still leaves a usable picture.
  }
  if (image.columns() != w || image.rows() != h) return false;
  // Straight from the pixel cache to B, G, R, A bytes, with the scaling
  // GraphicsMagick's own export uses (its general export costs several
  // times as much per pixel).
  const MagickLib::PixelPacket* from = image.getConstPixels(0, 0, w, h);
  if (!from) return false;
  const bool matte = image.matte();
  for (size_t i = 0, n = size_t{w} * h; i < n; ++i, pixels += 4) {
    const MagickLib::PixelPacket& p = from[i];
    pixels[0] = ScaleQuantumToChar(p.blue);
    pixels[1] = ScaleQuantumToChar(p.green);
    pixels[2] = ScaleQuantumToChar(p.red);
    pixels[3] = matte ? ScaleQuantumToChar(MaxRGB - p.opacity) : 255;
  }
  return true;
}

// The decoder children: processes forked on first use that serve requests
// over pipes and leave decoded pictures in shared memory, so that the
// decoder's set-up and memory are paid once rather than per picture, and
// so that the coming pictures of a sequence are decoded while the caller
// works on the current one. A fault ends only a child (its reply pipe then
// reads as closed); a child that does not answer within the time limit is
// ended. The next request starts a new one.
constexpr uint64_t kLargestPicture = uint64_t{8192} * 8192 * 4;
constexpr int kMaxChildren = 8;
constexpr int kSlotsPerChild = 2;  // pictures decoded ahead, per child

enum Op : uint32_t { kPing = 1, kDecode = 2 };

// What a decode request makes the child do besides decoding: the test
// hooks' imitation of a decoder that faults or hangs.
enum Misbehave : uint32_t { kBehave = 0, kFault = 1, kHang = 2 };

struct Request {
  uint32_t op;
  uint32_t misbehave;
  uint32_t slot;
  uint32_t width, height;
  char path[4096];
};

struct Reply {
  uint32_t ok;
  StillImageInfo info;
};

struct Settings {
  int children = 2;
  int64_t timeout_ms = 0;  // 0: by the picture's size
  std::string fault_on, hang_on;
};

Settings& GetSettings() {
  static Settings settings = [] {
    Settings s;
    if (const char* v = std::getenv("ZELK_STILL_DECODERS")) s.children = std::clamp(std::atoi(v), 1, kMaxChildren);
    if (const char* v = std::getenv("ZELK_STILL_DECODE_TIMEOUT_MS")) s.timeout_ms = std::max(1LL, std::atoll(v));
    if (const char* v = std::getenv("ZELK_TEST_STILL_DECODER_FAULT")) s.fault_on = v;
    if (const char* v = std::getenv("ZELK_TEST_STILL_DECODER_HANG")) s.hang_on = v;
    return s;
  }();
  return settings;
}

// The time one answer may take: a PNG of 8192 x 8192 takes seconds even on
// a fast machine, so the limit grows with the picture.
int64_t TimeLimitMs(uint64_t pixels) {
  const int64_t set = GetSettings().timeout_ms;
  return set > 0 ? set : 5000 + static_cast<int64_t>(pixels / 1000);
}

bool NamedBy(const std::string& path, const std::string& name) {
  if (name.empty()) return false;
  if (path == name) return true;
  const size_t slash = path.rfind('/');
  return slash != std::string::npos && path.compare(slash + 1, std::string::npos, name) == 0;
}

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads n bytes. With a deadline (>= 0), false also when it passes first;
// *timed_out tells which.
bool ReadAll(int fd, void* data, size_t n, int64_t deadline = -1, bool* timed_out = nullptr) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    if (deadline >= 0) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) {
        if (timed_out) *timed_out = true;
        return false;
      }
      pollfd pfd{fd, POLLIN, 0};
      const int r = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 1000000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) continue;  // the deadline is checked above
    }
    const ssize_t k = read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The child's side: answers requests until its pipe closes.
void Serve(int in, int out, uint8_t* const* slot_pixels, int slots) {
  // Freed pictures stay with the process for the next one rather than going
  // back to the system (a fresh mapping costs a page fault per page).
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1024 << 20);
  Request request;
  while (ReadAll(in, &request, sizeof request)) {
    request.path[sizeof request.path - 1] = 0;
    if (request.misbehave == kFault) raise(SIGSEGV);
    if (request.misbehave == kHang) {
      for (;;) pause();
    }
    Reply reply{};
    try {
      if (request.op == kPing) {
        reply.ok = PingWork(request.path, &reply.info);
      } else if (request.op == kDecode && request.slot < static_cast<uint32_t>(slots) &&
                 uint64_t{request.width} * request.height * 4 <= kLargestPicture) {
        reply.ok = DecodeWork(request.path, request.width, request.height, slot_pixels[request.slot]);
      }
    } catch (...) {
      reply.ok = 0;
    }
    if (!WriteAll(out, &reply, sizeof reply)) break;
  }
}

class DecoderPool {
 public:
  // One picture's place in shared memory and what it holds.
  struct Slot {
    enum State { kFree, kPending, kReady } state = kFree;
    std::string path;
    uint32_t width = 0, height = 0;
    int64_t size = -1, change = 0;  // the file when it was asked for
    bool wanted = true;             // false: dropped while it was decoded
    GuardResult result = GuardResult::kFailed;
    uint8_t* pixels = nullptr;
  };

  DecoderPool() {
    const Settings& settings = GetSettings();
    children_.resize(static_cast<size_t>(settings.children));
    slots_.resize(children_.size() * kSlotsPerChild);
    // Mapped before any child is forked, so every child sees every slot.
    // Reserved, not committed: pages are made as pictures fill them.
    for (Slot& s : slots_) {
      void* p = mmap(nullptr, kLargestPicture, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
      if (p == MAP_FAILED) {
        slots_.resize(static_cast<size_t>(&s - slots_.data()));
        break;
      }
      s.pixels = static_cast<uint8_t*>(p);
    }
    for (const Slot& s : slots_) slot_pixels_.push_back(s.pixels);
  }

  GuardResult Ping(const std::string& path, StillImageInfo* info) {
    // A ping queued behind a request that ends its child is lost and asked
    // again; a ping the child was working on when it ended is the crash.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ping_answer_ = kNoAnswer;
      Child& c = LeastBusy();
      if (!Send(c, NewRequest(kPing, 0, 0, 0, path), kPingMark)) return GuardResult::kFailed;
      Reply reply{};
      // Answers to decodes asked for before the ping come first.
      while (ping_answer_ == kNoAnswer && !c.pending.empty()) Await(c, SlotLimit(c.pending.front()), &reply);
      if (ping_answer_ != kNoAnswer) {
        const auto r = static_cast<GuardResult>(ping_answer_);
        if (r == GuardResult::kDone) *info = reply.info;
        return r;
      }
    }
    return GuardResult::kFailed;
  }

  GuardResult Decode(const std::string& path, uint32_t w, uint32_t h, uint32_t* pixels, bool clear_alpha) {
    int64_t size = -1, change = 0;
    FileStamp(path, &size, &change);
    // A decode queued behind a request that ends its child is lost and
    // asked again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      int slot = Find(path, w, h, size, change);
      while (slot < 0 && (slot = Start(path, w, h, size, change)) < 0) MakeRoom();
      while (slots_[static_cast<size_t>(slot)].state == Slot::kPending) {
        const int owner = OwnerOf(slot);
        if (owner < 0) {
          slots_[static_cast<size_t>(slot)].state = Slot::kFree;
          break;
        }
        Child& c = children_[static_cast<size_t>(owner)];
        Reply reply{};
        Await(c, SlotLimit(c.pending.front()), &reply);
      }
      Slot& s = slots_[static_cast<size_t>(slot)];
      if (s.state != Slot::kReady) continue;
      const GuardResult r = s.result;
      if (r == GuardResult::kDone) CopyOut(s.pixels, pixels, size_t{w} * h, clear_alpha);
      s.state = Slot::kFree;
      return r;
    }
    return GuardResult::kFailed;
  }

  void Ahead(const std::vector<StillAhead>& coming) {
    struct Coming {
      const StillAhead* picture;
      int64_t size, change;
    };
    std::vector<Coming> files;
    for (const StillAhead& a : coming) {
      if (uint64_t{a.width} * a.height * 4 > kLargestPicture || a.path.size() >= sizeof(Request::path)) continue;
      int64_t size = -1, change = 0;
      if (FileStamp(a.path, &size, &change)) files.push_back({&a, size, change});
    }
    // Pictures no longer coming (or of files changed since) give their
    // places up; those still being decoded when their answer comes.
    for (Slot& s : slots_) {
      bool still_coming = false;
      for (const Coming& f : files)
        still_coming |= f.picture->path == s.path && f.picture->width == s.width && f.picture->height == s.height &&
                        f.size == s.size && f.change == s.change;
      if (s.state == Slot::kReady && !still_coming) s.state = Slot::kFree;
      if (s.state == Slot::kPending) s.wanted = still_coming;
    }
    for (const Coming& f : files) {
      const StillAhead& a = *f.picture;
      if (Find(a.path, a.width, a.height, f.size, f.change) >= 0) continue;
      if (Start(a.path, a.width, a.height, f.size, f.change) < 0) break;  // no free place
    }
  }

 private:
  struct Child {
    pid_t pid = -1;
    int to = -1, from = -1;
    std::deque<int> pending;  // slots (or kPingMark) in request order
  };
  static constexpr int kPingMark = -1;
  static constexpr int kNoAnswer = -1;

  // Every place holds a picture: one decoded ahead is given up (it is
  // decoded again when asked for), else the next answer is waited for.
  void MakeRoom() {
    for (Slot& s : slots_) {
      if (s.state == Slot::kReady) {
        s.state = Slot::kFree;
        return;
      }
    }
    for (Child& c : children_) {
      if (!c.pending.empty()) {
        Reply reply{};
        Await(c, SlotLimit(c.pending.front()), &reply);
        return;
      }
    }
  }

  static bool FileStamp(const std::string& path, int64_t* size, int64_t* change) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    *size = st.st_size;
    *change = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return true;
  }

  static void CopyOut(const uint8_t* from, uint32_t* to, size_t count, bool clear_alpha) {
    if (!clear_alpha) {
      std::memcpy(to, from, count * 4);
      return;
    }
    const auto* src = reinterpret_cast<const uint32_t*>(from);
    for (size_t i = 0; i < count; ++i) to[i] = src[i] & 0x00FFFFFFu;
  }

  int64_t SlotLimit(int slot) const {
    if (slot < 0) return TimeLimitMs(0);
    return TimeLimitMs(uint64_t{slots_[static_cast<size_t>(slot)].width} * slots_[static_cast<size_t>(slot)].height);
  }

  int Find(const std::string& path, uint32_t w, uint32_t h, int64_t size, int64_t change) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.state != Slot::kFree && s.path == path && s.width == w && s.height == h && s.size == size &&
          s.change == change) {
        s.wanted = true;
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  int OwnerOf(int slot) const {
    for (size_t c = 0; c < children_.size(); ++c)
      for (int p : children_[c].pending)
        if (p == slot) return static_cast<int>(c);
    return -1;
  }

  Child& LeastBusy() {
    Child* best = &children_[0];
    for (Child& c : children_)
      if (c.pending.size() < best->pending.size()) best = &c;
    return *best;
  }

  Request& NewRequest(uint32_t op, uint32_t slot, uint32_t w, uint32_t h, const std::string& path) {
    const Settings& settings = GetSettings();
    request_.op = op;
    request_.misbehave = op != kDecode                       ? kBehave
                         : NamedBy(path, settings.fault_on) ? kFault
                         : NamedBy(path, settings.hang_on)  ? kHang
                                                            : kBehave;
    request_.slot = slot;
    request_.width = w;
    request_.height = h;
    std::snprintf(request_.path, sizeof request_.path, "%s", path.c_str());
    return request_;
  }

  // Asks a child to decode into a free slot; -1 when none is free.
  int Start(const std::string& path, uint32_t w, uint32_t h, int64_t size, int64_t change) {
    int slot = -1;
    for (size_t i = 0; i < slots_.size() && slot < 0; ++i)
      if (slots_[i].state == Slot::kFree) slot = static_cast<int>(i);
    if (slot < 0) return -1;
    Slot& s = slots_[static_cast<size_t>(slot)];
    s.path = path;
    s.width = w;
    s.height = h;
    s.size = size;
    s.change = change;
    s.wanted = true;
    s.state = Slot::kPending;
    Child& c = LeastBusy();
    if (!Send(c, NewRequest(kDecode, static_cast<uint32_t>(slot), w, h, path), slot)) {
      s.state = Slot::kReady;  // no child could be started
      s.result = GuardResult::kFailed;
    }
    return slot;
  }

  bool Launch(Child& c) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0) return false;
    if (pipe2(up, O_CLOEXEC) != 0) {
      close(down[0]);
      close(down[1]);
      return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
      return false;
    }
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      // The other children's pipes are not this child's business.
      for (const Child& other : children_) {
        if (other.to >= 0) close(other.to);
        if (other.from >= 0) close(other.from);
      }
      Serve(down[0], up[1], slot_pixels_.data(), static_cast<int>(slot_pixels_.size()));
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    c.pid = pid;
    c.to = down[1];
    c.from = up[0];
    // A child that died leaves the write end closed: writing must fail, not
    // end the program.
    signal(SIGPIPE, SIG_IGN);
    return true;
  }

  // Sends a request (starting the child when needed) and notes what the
  // answer is for. False when the child could not take it.
  bool Send(Child& c, const Request& request, int what) {
    // All children start together at the first request, before the caller
    // has filled much memory: a fork later on makes each page of the
    // caller's copy-on-write, and the caller's next write to it a fault.
    if (!launched_) {
      launched_ = true;
      for (Child& other : children_)
        if (other.pid <= 0) Launch(other);
    }
    if (c.pid <= 0 && !Launch(c)) return false;
    if (!WriteAll(c.to, &request, sizeof request)) {
      Ended(c, false);
      return Launch(c) && WriteAll(c.to, &request, sizeof request) && (c.pending.push_back(what), true);
    }
    c.pending.push_back(what);
    return true;
  }

  // Waits for the child's next answer and files it. Returns its result.
  GuardResult Await(Child& c, int64_t limit_ms, Reply* reply) {
    bool timed_out = false;
    if (!ReadAll(c.from, reply, sizeof *reply, NowMs() + limit_ms, &timed_out)) return Ended(c, timed_out);
    const int what = c.pending.front();
    c.pending.pop_front();
    const GuardResult r = reply->ok ? GuardResult::kDone : GuardResult::kFailed;
    if (what >= 0)
      File(what, r);
    else
      ping_answer_ = static_cast<int>(r);
    return r;
  }

  void File(int slot, GuardResult r) {
    Slot& s = slots_[static_cast<size_t>(slot)];
    s.result = r;
    s.state = s.wanted ? Slot::kReady : Slot::kFree;
  }

  // The child is gone (or, timed out, is ended now). The request it was
  // working on fails as a crash, unless an interrupt ended the child; the
  // requests queued behind it are lost and will be asked for again.
  GuardResult Ended(Child& c, bool timed_out) {
    if (timed_out) kill(c.pid, SIGKILL);
    close(c.to);
    close(c.from);
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.pid = -1;
    c.to = c.from = -1;
    const bool interrupted = !timed_out && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
    const GuardResult r = interrupted ? GuardResult::kFailed : GuardResult::kCrashed;
    bool first = true;
    for (int what : c.pending) {
      if (what < 0) {
        if (first) ping_answer_ = static_cast<int>(r);
      } else if (first) {
        File(what, r);
      } else {
        slots_[static_cast<size_t>(what)].state = Slot::kFree;
      }
      first = false;
    }
    c.pending.clear();
    return r;
  }

  std::vector<Child> children_;
  std::vector<Slot> slots_;
  std::vector<uint8_t*> slot_pixels_;
  Request request_{};
  int ping_answer_ = kNoAnswer;  // the GuardResult of the ping asked
  bool launched_ = false;
};

DecoderPool& Decoders() {
  static DecoderPool pool;
  return pool;
}

}  // namespace

bool Ping(const std::string& path, StillImageInfo* info, bool* crashed) {
  InitializeOnce();
  *crashed = false;
  if (path.size() >= sizeof(Request::path)) return false;
  const GuardResult r = Decoders().Ping(path, info);
  *crashed = r == GuardResult::kCrashed;
  return r == GuardResult::kDone;
}

GuardResult DecodeStill(const std::string& path, uint32_t w, uint32_t h, uint32_t* pixels, bool clear_alpha) {
  InitializeOnce();
  if (path.size() >= sizeof(Request::path) || uint64_t{w} * h * 4 > kLargestPicture) return GuardResult::kFailed;
  return Decoders().Decode(path, w, h, pixels, clear_alpha);
}

void DecodeStillsAhead(const std::vector<StillAhead>& coming) {
  InitializeOnce();
  Decoders().Ahead(coming);
}

void SetStillDecoderTestHooks(int64_t timeout_ms, const std::string& fault_on, const std::string& hang_on) {
  Settings& settings = GetSettings();
  settings.timeout_ms = timeout_ms;
  settings.fault_on = fault_on;
  settings.hang_on = hang_on;
}

}  // namespace qelutil
