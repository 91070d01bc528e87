// The GraphicsMagick calls of still-image input, made in a decoder child
// process (see DecoderChild): the information call pings the file, the
// frame read decodes it into shared memory as B, G, R, A bytes. Kept apart
// from the library's public header, whose names GraphicsMagick's headers
// share.

#include "qelutil/frame_input/magick_calls.h"

#include <Magick++.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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


// Pings the file in a guarded child. False when GraphicsMagick cannot read
// it (or crashed on it).
// The work of one request, run in the decoder child.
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
  image.write(0, 0, w, h, "BGRA", Magick::CharPixel, pixels);
  return true;
}

// The decoder child: a process forked on first use that serves requests
// over a pipe and leaves its results in shared memory, so that the
// decoder's set-up and memory are paid once rather than per picture. A
// fault ends only the child (the reply pipe then reads as closed); the
// next request starts a new one.
constexpr uint64_t kLargestPicture = uint64_t{8192} * 8192 * 4;

struct Request {
  uint32_t op;  // 1 ping, 2 decode
  uint32_t width, height;
  char path[4096];
};

struct Reply {
  uint32_t ok;
  StillImageInfo info;
};

class DecoderChild {
 public:
  GuardResult Call(const Request& request, Reply* reply) {
    if (pid_ <= 0 && !Start()) return GuardResult::kFailed;
    if (!WriteAll(to_child_, &request, sizeof request) || !ReadAll(from_child_, reply, sizeof *reply)) {
      // The child is gone: a crash unless an interrupt ended it.
      int status = 0;
      Stop(&status);
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) return GuardResult::kFailed;
      return GuardResult::kCrashed;
    }
    return reply->ok ? GuardResult::kDone : GuardResult::kFailed;
  }
  uint8_t* pixels() const { return pixels_; }

 private:
  static bool WriteAll(int fd, const void* data, size_t n) {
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
  static bool ReadAll(int fd, void* data, size_t n) {
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
      const ssize_t k = read(fd, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  bool Start() {
    if (!pixels_) {
      // Reserved, not committed: pages are made as pictures fill them.
      void* p = mmap(nullptr, kLargestPicture, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) return false;
      pixels_ = static_cast<uint8_t*>(p);
    }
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
      Serve(down[0], up[1]);
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    pid_ = pid;
    to_child_ = down[1];
    from_child_ = up[0];
    // A child that died leaves the write end closed: writing must fail, not
    // end the program.
    signal(SIGPIPE, SIG_IGN);
    return true;
  }

  void Serve(int in, int out) {
    Request request;
    while (ReadAll(in, &request, sizeof request)) {
      request.path[sizeof request.path - 1] = 0;
      Reply reply{};
      try {
        if (request.op == 1) {
          reply.ok = PingWork(request.path, &reply.info);
        } else if (request.op == 2 && uint64_t{request.width} * request.height * 4 <= kLargestPicture) {
          reply.ok = DecodeWork(request.path, request.width, request.height, pixels_);
        }
      } catch (...) {
        reply.ok = 0;
      }
      if (!WriteAll(out, &reply, sizeof reply)) break;
    }
  }

  void Stop(int* status) {
    close(to_child_);
    close(from_child_);
    while (waitpid(pid_, status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  uint8_t* pixels_ = nullptr;
};

DecoderChild& Decoder() {
  static DecoderChild child;
  return child;
}

}  // namespace

bool Ping(const std::string& path, StillImageInfo* info, bool* crashed) {
  InitializeOnce();
  *crashed = false;
  if (path.size() >= sizeof(Request::path)) return false;
  static Request request;
  request.op = 1;
  std::snprintf(request.path, sizeof request.path, "%s", path.c_str());
  Reply reply{};
  const GuardResult r = Decoder().Call(request, &reply);
  *crashed = r == GuardResult::kCrashed;
  if (r != GuardResult::kDone) return false;
  *info = reply.info;
  return true;
}

GuardResult DecodeStill(const std::string& path, uint32_t w, uint32_t h, uint8_t* pixels) {
  InitializeOnce();
  if (path.size() >= sizeof(Request::path) || uint64_t{w} * h * 4 > kLargestPicture) return GuardResult::kFailed;
  static Request request;
  request.op = 2;
  request.width = w;
  request.height = h;
  std::snprintf(request.path, sizeof request.path, "%s", path.c_str());
  Reply reply{};
  const GuardResult r = Decoder().Call(request, &reply);
  if (r == GuardResult::kDone) std::memcpy(pixels, Decoder().pixels(), size_t{w} * h * 4);
  return r;
}

}  // namespace qelutil
