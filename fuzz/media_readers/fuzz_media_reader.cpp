// Fuzz target: the input is a media file; its last byte picks the reader
// kind (AVI, QuickTime, decodebin) and whether video or sound is read. The
// file is opened, a few frames are read in and out of order (or the sound
// is read to its end), and what comes back must keep the readers' promises:
// frames of the reported size, sound in whole sample frames and never
// beyond the reported total.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qelutil/media_readers/media_reader.h"

// GLib keeps per-thread caches in dynamic TLS, whose scan crashes this
// toolchain's leak checker: TLS is not scanned, and what GLib holds there
// is not counted as leaked.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() { return "use_tls=0"; }
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n";
}

using zelk::media::FrameResult;
using zelk::media::kGstMediaReader;
using zelk::media::MediaKind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const std::string path = "/tmp/zelk-fuzz-media-" + std::to_string(getpid());
  const uint8_t control = data[size - 1];
  --size;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  const MediaKind kinds[] = {MediaKind::Avi, MediaKind::QuickTime, MediaKind::Any};
  const MediaKind kind = kinds[(control & 3) % 3];
  if ((control & 4) == 0) {
    zelk::media::MediaVideo* v = kGstMediaReader.open_video(kind, path.c_str(), 0, 0, nullptr);
    if (v != nullptr) {
      const zelk::media::VideoInfo info = *kGstMediaReader.video_info(v);
      if (info.width <= 0 || info.height <= 0 || info.pitch != info.width * 4 || info.frame_count < 1) std::abort();
      const size_t bytes = size_t(info.pitch) * size_t(info.height);
      const uint32_t order[] = {0, 1, 3, 2, 0, info.frame_count + 1};
      for (uint32_t k : order) {
        FrameResult result;
        const uint8_t* image = kGstMediaReader.get_frame(v, k, &result);
        if (image == nullptr) std::abort();
        volatile uint8_t touch = image[0] ^ image[bytes - 1];  // the whole image is readable
        (void)touch;
      }
      kGstMediaReader.close_video(v);
    }
  } else {
    zelk::media::MediaSound* s = kGstMediaReader.open_sound(kind, path.c_str(), (control >> 3) & 3, nullptr);
    if (s != nullptr) {
      const zelk::media::SoundInfo info = *kGstMediaReader.sound_info(s);
      if (info.block == 0 || info.total_bytes % info.block != 0) std::abort();
      std::vector<uint8_t> buffer(8191);
      uint64_t total = 0;
      for (int reads = 0; reads < 64; ++reads) {
        const uint32_t got = kGstMediaReader.get_sound(s, buffer.data(), uint32_t(buffer.size()));
        if (got % info.block != 0) std::abort();
        total += got;
        if (got == 0) break;
      }
      if (total > info.total_bytes) std::abort();
      kGstMediaReader.seek_sound(s, info.total_bytes / 2);
      kGstMediaReader.get_sound(s, buffer.data(), uint32_t(buffer.size()));
      kGstMediaReader.close_sound(s);
    }
  }
  unlink(path.c_str());
  return 0;
}
