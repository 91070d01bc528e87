// The guarded back-end (see guarded_reader.h): the caller's side, and the
// helper's request loop.

#include "qelutil/media_readers/guarded_reader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "qelutil/media_readers/frame_slots.h"
#include "qelutil/media_readers/gst_reader.h"

extern char** environ;

namespace zelk::media {
namespace {

enum Op : uint32_t { kOpenVideo = 1, kGetFrame = 2, kOpenSound = 3, kGetSound = 4, kSeekSound = 5 };

struct Request {
  uint32_t op;
  int32_t kind;
  uint32_t a;  // rate numerator, frame index, track or byte count
  uint32_t b;  // rate denominator, or the slot the caller shows
  uint64_t c;  // byte position
  uint32_t path_bytes;
};

struct Response {
  int32_t ok;
  int32_t result;   // FrameResult
  uint32_t changed; // a new image is in `slot`
  int32_t error;    // sound decode error code
  uint32_t slot;        // the slot holding the frame (at open: a black one)
  uint32_t slot_count;  // at open: slots in the image file
  uint64_t slot_bytes;  // at open: bytes of each
  VideoInfo video;
  SoundInfo sound;
  uint32_t payload_bytes;
};
static_assert(std::is_trivially_copyable_v<Request> && std::is_trivially_copyable_v<Response>);

// Limits on the helper's answers: above the reader's own limits, so a
// helper that is merely slow still answers.
constexpr int kOpenLimitMs = 40000;
constexpr int kRequestLimitMs = 40000;
constexpr uint32_t kMaxPathBytes = 4096;
constexpr uint32_t kMaxSoundRequest = 1u << 24;
// The caller shows an image of its own, not a slot.
constexpr uint32_t kNoSlot = ~0u;

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Whole transfers on a socket; false on end, error or (with a limit) when
// the deadline passes.
bool SendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, void* data, size_t size, int64_t deadline_ms) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    if (deadline_ms >= 0) {
      const int64_t left = deadline_ms - NowMs();
      if (left <= 0) return false;
      pollfd pfd{fd, POLLIN, 0};
      const int r = poll(&pfd, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    const ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Crash messages are shown once per kind per process.
std::atomic<bool> g_crash_shown[3];

void NoteCrash(MediaKind kind, StatusFn status) {
  if (status == nullptr) return;
  status("Crash while reading input file...", 0);
  const int slot = static_cast<int>(kind) - static_cast<int>(MediaKind::Avi);
  if (slot < 0 || slot > 2) return;
  if (!g_crash_shown[slot].exchange(true)) status(CrashMessage(kind), 4);
}

// One helper process and its channel.
class Helper {
 public:
  ~Helper() { Stop(); }

  bool Start(int image_fd) {
    const std::string path = GuardedReaderHelperPath();
    if (path.empty()) return false;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    // Both go to descriptors above 4 first, so placing one at 3 or 4 in
    // the child cannot overwrite the other.
    const int child_socket = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    const int child_image = fcntl(image_fd, F_DUPFD_CLOEXEC, 10);
    close(fds[1]);
    fds[1] = child_socket;
    if (child_socket < 0 || child_image < 0) {
      close(fds[0]);
      if (child_socket >= 0) close(child_socket);
      if (child_image >= 0) close(child_image);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_socket, 3);
    posix_spawn_file_actions_adddup2(&actions, child_image, 4);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("3"), const_cast<char*>("4"), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(child_socket);
    close(child_image);
    if (rc != 0) {
      close(fds[0]);
      return false;
    }
    pid_ = pid;
    socket_ = fds[0];
    return true;
  }

  // Ends the helper. It holds nothing that outlives it (the image file is
  // the caller's), so it is killed rather than left to take its pipeline
  // down, which would only keep the caller waiting.
  void Stop() {
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  bool alive() const { return socket_ >= 0; }


  // One request and its answer; false (and the helper stopped) when the
  // helper died, garbled the answer or did not answer in time.
  bool Call(const Request& request, const char* path, Response* response, std::vector<uint8_t>* payload,
            int limit_ms, uint32_t max_payload) {
    if (socket_ < 0) return false;
    const int64_t deadline = NowMs() + limit_ms;
    bool ok = SendAll(socket_, &request, sizeof request) &&
              (request.path_bytes == 0 || SendAll(socket_, path, request.path_bytes)) &&
              ReceiveAll(socket_, response, sizeof *response, deadline) && response->payload_bytes <= max_payload;
    if (ok && response->payload_bytes > 0) {
      payload->resize(response->payload_bytes);
      ok = ReceiveAll(socket_, payload->data(), response->payload_bytes, deadline);
    }
    if (!ok) {
      if (pid_ > 0) kill(pid_, SIGKILL);
      Stop();
    }
    return ok;
  }

 private:
  pid_t pid_ = -1;
  int socket_ = -1;
};

int MakeImageFile() { return memfd_create("qel-media-image", MFD_CLOEXEC); }

struct GuardedVideo {
  MediaKind kind;
  std::string path;
  uint32_t rate_num = 0, rate_den = 0;
  StatusFn status = nullptr;
  Helper helper;
  int image_fd = -1;
  uint8_t* map = nullptr;
  size_t map_bytes = 0;
  size_t slot_bytes = 0;
  uint32_t slot_count = 0;
  size_t frame_bytes = 0;
  uint32_t shown = kNoSlot;   // slot holding the image the caller sees
  std::vector<uint8_t> kept;  // that image when a helper died with it
  VideoInfo info;

  ~GuardedVideo() {
    helper.Stop();
    if (map != nullptr) munmap(map, map_bytes);
    if (image_fd >= 0) close(image_fd);
  }

  const uint8_t* Image() const { return shown == kNoSlot ? kept.data() : map + shown * slot_bytes; }

  // Starts a helper and opens the file in it. The geometry must match the
  // first open's (a new helper after a crash reads the same file).
  bool Open(bool first) {
    // A new helper works on the same image file: its size, and so the
    // caller's mapping, stay as they are.
    if (image_fd < 0) image_fd = MakeImageFile();
    if (image_fd < 0 || !helper.Start(image_fd)) return false;
    Request q{kOpenVideo, static_cast<int32_t>(kind), rate_num, rate_den, 0, static_cast<uint32_t>(path.size())};
    Response a{};
    std::vector<uint8_t> none;
    if (!helper.Call(q, path.c_str(), &a, &none, kOpenLimitMs, 0) || a.ok == 0) {
      helper.Stop();
      return false;
    }
    if (first) {
      info = a.video;
      frame_bytes = static_cast<size_t>(info.pitch) * static_cast<size_t>(info.height);
      slot_bytes = a.slot_bytes;
      slot_count = a.slot_count;
      map_bytes = slot_bytes * slot_count;
      // The file must hold every slot the helper named, or reading one
      // would fault.
      struct stat st {};
      if (frame_bytes == 0 || slot_bytes < frame_bytes || slot_count == 0 || a.slot >= slot_count ||
          slot_count > 64 || map_bytes / slot_count != slot_bytes || fstat(image_fd, &st) != 0 ||
          static_cast<uint64_t>(st.st_size) < map_bytes) {
        helper.Stop();
        return false;
      }
      void* m = mmap(nullptr, map_bytes, PROT_READ, MAP_SHARED, image_fd, 0);
      if (m == MAP_FAILED) {
        helper.Stop();
        return false;
      }
      map = static_cast<uint8_t*>(m);
      shown = a.slot;
      return true;
    }
    if (a.video.width != info.width || a.video.height != info.height || a.slot_bytes != slot_bytes ||
        a.slot_count != slot_count) {
      helper.Stop();
      return false;
    }
    return true;
  }

  // The helper died: what the caller sees moves to memory of its own, as
  // a new helper may write any slot.
  void KeepShownImage() {
    if (shown == kNoSlot) return;
    kept.assign(map + shown * slot_bytes, map + shown * slot_bytes + frame_bytes);
    shown = kNoSlot;
  }

  const uint8_t* Get(uint32_t index, FrameResult* result) {
    *result = FrameResult::Kept;
    if (!helper.alive()) {
      KeepShownImage();
      if (!Open(false)) return Image();
    }
    Request q{kGetFrame, 0, index, shown, 0, 0};
    Response a{};
    std::vector<uint8_t> none;
    if (!helper.Call(q, nullptr, &a, &none, kRequestLimitMs, 0)) {
      KeepShownImage();
      *result = FrameResult::Crashed;
      NoteCrash(kind, status);
      return Image();
    }
    *result = static_cast<FrameResult>(a.result);
    if (a.changed != 0 && a.slot < slot_count) shown = a.slot;
    return Image();
  }
};

struct GuardedSound {
  MediaKind kind;
  std::string path;
  uint32_t track = 0;
  StatusFn status = nullptr;
  Helper helper;
  int image_fd = -1;  // unused by sound, but the helper expects one
  SoundInfo info;
  uint64_t position = 0;
  std::vector<uint8_t> payload;

  ~GuardedSound() {
    helper.Stop();
    if (image_fd >= 0) close(image_fd);
  }

  bool Open(int* error) {
    if (image_fd < 0) image_fd = MakeImageFile();
    if (image_fd < 0 || !helper.Start(image_fd)) return false;
    Request q{kOpenSound, static_cast<int32_t>(kind), track, 0, 0, static_cast<uint32_t>(path.size())};
    Response a{};
    if (!helper.Call(q, path.c_str(), &a, &payload, kOpenLimitMs, 0) || a.ok == 0) {
      if (error != nullptr) *error = a.error;
      helper.Stop();
      return false;
    }
    info = a.sound;
    return true;
  }

  uint32_t Get(uint8_t* dst, uint32_t bytes) {
    if (!helper.alive()) {
      // A new helper goes on where the last one stopped.
      if (!Open(nullptr)) return 0;
      Request q{kSeekSound, 0, 0, 0, position, 0};
      Response a{};
      if (!helper.Call(q, nullptr, &a, &payload, kRequestLimitMs, 0)) return 0;
    }
    uint32_t done = 0;
    while (done < bytes) {
      const uint32_t ask = std::min(bytes - done, kMaxSoundRequest);
      Request q{kGetSound, 0, ask, 0, 0, 0};
      Response a{};
      if (!helper.Call(q, nullptr, &a, &payload, kRequestLimitMs, ask)) {
        NoteCrash(kind, status);
        break;
      }
      std::memcpy(dst + done, payload.data(), a.payload_bytes);
      done += a.payload_bytes;
      if (a.payload_bytes < ask) break;
    }
    position += done;
    return done;
  }

  void Seek(uint64_t byte_position) {
    position = byte_position;
    if (!helper.alive()) return;  // the next Get repositions a new helper
    Request q{kSeekSound, 0, 0, 0, byte_position, 0};
    Response a{};
    helper.Call(q, nullptr, &a, &payload, kRequestLimitMs, 0);
  }
};

MediaVideo* GOpenVideo(MediaKind kind, const char* path, uint32_t num, uint32_t den, StatusFn status) {
  if (path == nullptr || std::strlen(path) > kMaxPathBytes) return nullptr;
  auto* v = new GuardedVideo;
  v->kind = kind;
  v->path = path;
  v->rate_num = num;
  v->rate_den = den;
  v->status = status;
  if (!v->Open(true)) {
    delete v;
    return nullptr;
  }
  return reinterpret_cast<MediaVideo*>(v);
}
const VideoInfo* GVideoInfo(const MediaVideo* v) { return &reinterpret_cast<const GuardedVideo*>(v)->info; }
const uint8_t* GGetFrame(MediaVideo* v, uint32_t index, FrameResult* result) {
  FrameResult ignored;
  return reinterpret_cast<GuardedVideo*>(v)->Get(index, result != nullptr ? result : &ignored);
}
void GCloseVideo(MediaVideo* v) { delete reinterpret_cast<GuardedVideo*>(v); }

MediaSound* GOpenSound(MediaKind kind, const char* path, uint32_t track, StatusFn status) {
  if (path == nullptr || std::strlen(path) > kMaxPathBytes) return nullptr;
  auto* s = new GuardedSound;
  s->kind = kind;
  s->path = path;
  s->track = track;
  s->status = status;
  int error = 0;
  if (!s->Open(&error)) {
    if (error != 0) ReportSoundDecodeFailure(kind, error, status);
    delete s;
    return nullptr;
  }
  return reinterpret_cast<MediaSound*>(s);
}
const SoundInfo* GSoundInfo(const MediaSound* s) { return &reinterpret_cast<const GuardedSound*>(s)->info; }
uint32_t GGetSound(MediaSound* s, void* dst, uint32_t bytes) {
  return reinterpret_cast<GuardedSound*>(s)->Get(static_cast<uint8_t*>(dst), bytes);
}
void GSeekSound(MediaSound* s, uint64_t position) { reinterpret_cast<GuardedSound*>(s)->Seek(position); }
void GCloseSound(MediaSound* s) { delete reinterpret_cast<GuardedSound*>(s); }

bool Executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

}  // namespace

const MediaReaderOps kGuardedMediaReader = {
    "guarded", "GStreamer pipelines in a helper process",
    GOpenVideo, GVideoInfo, GGetFrame, GCloseVideo,
    GOpenSound, GSoundInfo, GGetSound, GSeekSound, GCloseSound,
};

std::string GuardedReaderHelperPath() {
  if (const char* env = std::getenv("ZELK_MEDIA_READER_HELPER")) {
    return Executable(env) ? std::string(env) : std::string();
  }
  Dl_info dl{};
  if (dladdr(reinterpret_cast<void*>(&GuardedReaderHelperPath), &dl) != 0 && dl.dli_fname != nullptr) {
    std::string beside = dl.dli_fname;
    const size_t slash = beside.rfind('/');
    if (slash != std::string::npos) {
      beside = beside.substr(0, slash + 1) + "zelk-media-reader";
      if (Executable(beside)) return beside;
    }
  }
#ifdef ZELK_MEDIA_READER_BUILD_PATH
  if (Executable(ZELK_MEDIA_READER_BUILD_PATH)) return ZELK_MEDIA_READER_BUILD_PATH;
#endif
  return std::string();
}

bool GuardedReaderAvailable() {
  static const bool available = !GuardedReaderHelperPath().empty();
  return available;
}

// ---- The helper's side ---------------------------------------------------

int ServeMediaReader(int socket_fd, int image_fd, const ServeHooks& hooks) {
  signal(SIGPIPE, SIG_IGN);
  FrameSlots slots(image_fd);
  GstVideoReader* video = nullptr;
  GstSoundReader* sound = nullptr;
  size_t frame_bytes = 0;
  // The image the caller shows, while it lives in a pool slot.
  GstImageHold* held = nullptr;
  std::vector<uint8_t> buffer;
  std::string path;
  uint64_t sound_position = 0;  // where the next sound request starts
  while (true) {
    Request q{};
    if (!ReceiveAll(socket_fd, &q, sizeof q, -1)) break;
    if (q.path_bytes > kMaxPathBytes) break;
    path.assign(q.path_bytes, '\0');
    if (q.path_bytes > 0 && !ReceiveAll(socket_fd, path.data(), q.path_bytes, -1)) break;
    Response a{};
    const uint8_t* payload = nullptr;
    GstImageHold* new_hold = nullptr;
    const auto kind = static_cast<MediaKind>(q.kind);
    switch (q.op) {
      case kOpenVideo:
        GstWarmUp(kind);
        if (video == nullptr && sound == nullptr) video = GstVideoOpen(kind, path.c_str(), q.a, q.b, &slots);
        if (video != nullptr) {
          a.video = *GstVideoInfoOf(video);
          frame_bytes = static_cast<size_t>(a.video.pitch) * static_cast<size_t>(a.video.height);
          if (slots.Ensure(frame_bytes)) {
            a.slot_bytes = slots.slot_bytes();
            a.slot_count = FrameSlots::kSlots;
            a.slot = FrameSlots::kPoolSlots;  // a copy slot: still black
            a.ok = 1;
          }
        }
        break;
      case kGetFrame:
        if (hooks.before_frame != nullptr) hooks.before_frame(q.a);
        if (video != nullptr && slots.base() != nullptr) {
          FrameResult result = FrameResult::Kept;
          const uint8_t* image = GstVideoGet(video, q.a, &result);
          a.result = static_cast<int32_t>(result);
          a.slot = q.b;
          a.ok = 1;
          if (GstVideoChanged(video)) {
            const int pool_slot = slots.PoolSlotOf(image);
            if (pool_slot >= 0) {
              a.slot = static_cast<uint32_t>(pool_slot);
              new_hold = GstVideoHoldImage(video);
            } else {
              // Not written into a slot: copied into the copy slot the
              // caller is not showing.
              a.slot = q.b == FrameSlots::kPoolSlots ? FrameSlots::kPoolSlots + 1 : FrameSlots::kPoolSlots;
              std::memcpy(slots.Slot(a.slot), image, frame_bytes);
            }
            a.changed = 1;
          }
        }
        break;
      case kOpenSound:
        GstWarmUp(kind);
        if (video == nullptr && sound == nullptr) sound = GstSoundOpen(kind, path.c_str(), q.a, &a.error);
        if (sound != nullptr) {
          a.sound = *GstSoundInfoOf(sound);
          a.ok = 1;
        }
        break;
      case kGetSound:
        if (sound != nullptr && q.a <= kMaxSoundRequest) {
          if (hooks.before_sound != nullptr) hooks.before_sound(sound_position, q.a);
          buffer.resize(q.a);
          a.payload_bytes = GstSoundGet(sound, buffer.data(), q.a);
          sound_position += a.payload_bytes;
          payload = buffer.data();
          a.ok = 1;
        }
        break;
      case kSeekSound:
        if (sound != nullptr) {
          GstSoundSeek(sound, q.c);
          sound_position = q.c;
          a.ok = 1;
        }
        break;
      default:
        break;
    }
    const bool sent = SendAll(socket_fd, &a, sizeof a) &&
                      (a.payload_bytes == 0 || SendAll(socket_fd, payload, a.payload_bytes));
    // The caller has moved on to the new image: the one it showed before
    // may be reused.
    if (a.changed != 0) {
      GstImageRelease(held);
      held = new_hold;
    }
    if (!sent) break;
  }
  GstImageRelease(held);
  if (video != nullptr) GstVideoClose(video);
  if (sound != nullptr) GstSoundClose(sound);
  return 0;
}

}  // namespace zelk::media
