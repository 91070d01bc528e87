// Our own AVI writer for uncompressed DIB streams: 8-bit frames with their
// palette (the muxer has no palettized format) and 24-bit frames, whose
// rows output files convert straight into the chunk's bottom-up order (the
// muxer would take them top-down and flip each frame again). One RIFF 'AVI ' list of at most 4 GB: the header lists
// are rewritten at close into a reserved space in front of 'movi', frames
// are '00db' chunks stored bottom-up, palette changes '00pc' chunks (not indexed), sound
// '01wb' chunks, and an 'idx1' index closes the file.

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "qelutil/output/avi_writer.h"

namespace zelk::output {
namespace {

constexpr uint32_t kMoviListAt = 4096;  // header lists and padding come before
constexpr uint32_t kIndexKeyFrame = 0x10;
// Palette changes stay out of the index: GStreamer's demuxer delivers an
// indexed '00pc' chunk as a frame of its own, which would shift every later
// frame. Readers walking 'movi' still find them.
constexpr uint32_t kNotIndexed = ~0u;
constexpr uint64_t kMaxRiffBytes = 0xFFFFFF00ull;

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
void PutTag(std::vector<uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }
void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Opens a LIST or chunk and returns where its size goes.
size_t Begin(std::vector<uint8_t>& b, const char* tag, const char* list_type = nullptr) {
  PutTag(b, tag);
  const size_t at = b.size();
  Put32(b, 0);
  if (list_type != nullptr) PutTag(b, list_type);
  return at;
}
void End(std::vector<uint8_t>& b, size_t size_at) {
  Set32(b, size_at, static_cast<uint32_t>(b.size() - size_at - 4));
  if (b.size() & 1) b.push_back(0);
}

struct IndexEntry {
  char tag[4];
  uint32_t flags;
  uint32_t offset;  // from the 'movi' list type
  uint32_t size;
};

struct RiffAvi {
  int fd = -1;             // written directly: frames are large, a buffer would only copy them
  bool write_error = false;
  AviVideoSetup video{};
  uint32_t pitch = 0;
  uint32_t frame_bytes = 0;
  uint32_t frames = 0;
  bool has_palette = false;
  uint8_t first_palette[768] = {};  // the stream format's; later changes are '00pc' chunks
  uint8_t palette[768] = {};        // the palette in force
  bool has_sound = false;
  AviSoundSetup sound{};
  uint64_t sound_bytes = 0;
  uint32_t max_chunk = 0;
  uint64_t movi_end = 0;  // file offset where the next chunk goes
  std::vector<IndexEntry> index;
  std::vector<uint8_t> scratch;
  bool failed = false;
};

// Writes every part, going on after short writes; a failure is sticky.
bool WriteAll(RiffAvi* w, iovec* parts, int count) {
  while (!w->write_error && count > 0) {
    const ssize_t n = writev(w->fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      w->write_error = true;
      break;
    }
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= parts->iov_len) {
      done -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
  return !w->write_error;
}

bool WriteChunk(RiffAvi* w, const char* tag, uint32_t flags, const uint8_t* data, uint32_t bytes) {
  const uint64_t padded = bytes + (bytes & 1u);
  const uint64_t after = w->movi_end + 8 + padded + (w->index.size() + 1) * 16 + 8;
  if (after > kMaxRiffBytes) return false;  // AVI 1.0 sizes are 32-bit
  uint8_t header[8];
  std::memcpy(header, tag, 4);
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(bytes >> (8 * i));
  static const uint8_t kPad = 0;
  iovec parts[3] = {{header, 8}, {const_cast<uint8_t*>(data), bytes}, {const_cast<uint8_t*>(&kPad), bytes & 1u}};
  if (!WriteAll(w, parts, 3)) return false;
  if (flags == kNotIndexed) {
    w->movi_end += 8 + padded;
    return true;
  }
  IndexEntry e;
  std::memcpy(e.tag, tag, 4);
  e.flags = flags;
  e.offset = static_cast<uint32_t>(w->movi_end - (kMoviListAt + 8));
  e.size = bytes;
  w->index.push_back(e);
  w->movi_end += 8 + padded;
  if (bytes > w->max_chunk) w->max_chunk = bytes;
  return true;
}

std::vector<uint8_t> HeaderLists(const RiffAvi* w) {
  const AviVideoSetup& v = w->video;
  std::vector<uint8_t> b;
  const size_t hdrl = Begin(b, "LIST", "hdrl");
  const size_t avih = Begin(b, "avih");
  const uint64_t us = v.rate_num ? uint64_t{1000000} * v.rate_den / v.rate_num : 0;
  Put32(b, static_cast<uint32_t>(us));
  const uint64_t sound_bps = w->has_sound ? uint64_t{w->sound.rate} * w->sound.bits * w->sound.channels / 8 : 0;
  Put32(b, static_cast<uint32_t>(
               std::min<uint64_t>(0xFFFFFFFF, uint64_t{w->frame_bytes} * v.rate_num / (v.rate_den ? v.rate_den : 1) +
                                                  sound_bps)));
  Put32(b, 0);
  Put32(b, 0x10 | 0x100);  // has an index, interleaved
  Put32(b, w->frames);
  Put32(b, 0);
  Put32(b, w->has_sound ? 2 : 1);
  Put32(b, w->max_chunk);
  Put32(b, v.width);
  Put32(b, v.height);
  for (int i = 0; i < 4; ++i) Put32(b, 0);
  End(b, avih);

  const size_t vstrl = Begin(b, "LIST", "strl");
  const size_t vstrh = Begin(b, "strh");
  PutTag(b, "vids");
  PutTag(b, "DIB ");
  Put32(b, 0);   // flags
  Put32(b, 0);   // priority, language
  Put32(b, 0);   // initial frames
  Put32(b, v.rate_den);
  Put32(b, v.rate_num);
  Put32(b, 0);   // start
  Put32(b, w->frames);
  Put32(b, w->frame_bytes);
  Put32(b, 0xFFFFFFFF);  // quality: default
  Put32(b, 0);   // sample size: varies
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, v.width);
  Put16(b, v.height);
  End(b, vstrh);
  const size_t vstrf = Begin(b, "strf");
  Put32(b, 40);
  Put32(b, v.width);
  Put32(b, v.height);  // positive: rows bottom-up
  Put16(b, 1);
  Put16(b, v.bits);
  Put32(b, 0);  // uncompressed
  Put32(b, w->frame_bytes);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, v.bits == 8 ? 256 : 0);
  Put32(b, 0);
  if (v.bits == 8) {
    for (int i = 0; i < 256; ++i) {
      b.push_back(w->first_palette[i * 3 + 2]);
      b.push_back(w->first_palette[i * 3 + 1]);
      b.push_back(w->first_palette[i * 3]);
      b.push_back(0);
    }
  }
  End(b, vstrf);
  End(b, vstrl);

  if (w->has_sound) {
    const AviSoundSetup& s = w->sound;
    const uint32_t block = s.bits * s.channels / 8;
    const size_t astrl = Begin(b, "LIST", "strl");
    const size_t astrh = Begin(b, "strh");
    PutTag(b, "auds");
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, block);
    Put32(b, static_cast<uint32_t>(sound_bps));
    Put32(b, 0);
    Put32(b, static_cast<uint32_t>(block ? w->sound_bytes / block : 0));
    Put32(b, s.suggested_bytes);
    Put32(b, 0xFFFFFFFF);
    Put32(b, block);
    for (int i = 0; i < 4; ++i) Put16(b, 0);
    End(b, astrh);
    const size_t astrf = Begin(b, "strf");
    Put16(b, 1);  // PCM
    Put16(b, s.channels);
    Put32(b, s.rate);
    Put32(b, static_cast<uint32_t>(sound_bps));
    Put16(b, block);
    Put16(b, s.bits);
    End(b, astrf);
    End(b, astrl);
  }
  End(b, hdrl);
  return b;
}

}  // namespace

bool RiffAviFits(const AviVideoSetup& v) {
  if (v.frame_count == 0 || v.rate_num == 0) return false;
  const uint64_t frame_bytes = uint64_t{DibPitch(v.bits, v.width)} * v.height;
  // Each chunk: an 8-byte header, a pad byte, a 16-byte index entry.
  const uint64_t frames = uint64_t{v.frame_count} * (frame_bytes + 25);
  const uint64_t seconds = uint64_t{v.frame_count} * v.rate_den / v.rate_num + 2;
  const uint64_t sound = seconds * (192000 + 25 * 64);  // up to 64 sound chunks a second
  const uint64_t palettes = v.bits == 8 ? uint64_t{v.frame_count} * (8 + 1028) : 0;
  return kMoviListAt + 12 + frames + sound + palettes + 8 <= kMaxRiffBytes;
}

namespace {

bool CanWrite(const AviVideoSetup& setup) {
  return std::strcmp(setup.codec, "uncompressed") == 0 && (setup.bits == 8 || setup.bits == 24) &&
         setup.width > 0 && setup.height > 0 && setup.width <= 0x7FFF && setup.height <= 0x7FFF;
}

void* Open(const char* path, const AviVideoSetup& setup, std::string* error) {
  RiffAvi* w = new (std::nothrow) RiffAvi();
  if (w == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  w->video = setup;
  w->pitch = DibPitch(setup.bits, setup.width);
  w->frame_bytes = w->pitch * setup.height;
  try {
    w->scratch.resize(w->frame_bytes);
  } catch (const std::bad_alloc&) {
    delete w;
    *error = "out of memory";
    return nullptr;
  }
  w->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (w->fd < 0) {
    delete w;
    *error = "cannot create the file";
    return nullptr;
  }
  // The header space is written now and again at close.
  const std::vector<uint8_t> zeros(kMoviListAt + 12, 0);
  iovec part{const_cast<uint8_t*>(zeros.data()), zeros.size()};
  WriteAll(w, &part, 1);
  w->movi_end = kMoviListAt + 12;
  return w;
}

bool AddSound(void* writer, const AviSoundSetup& sound) {
  RiffAvi* w = static_cast<RiffAvi*>(writer);
  if (w->has_sound) return false;
  w->has_sound = true;
  w->sound = sound;
  return true;
}

bool PutFrame(void* writer, const uint8_t* pixels, const uint8_t* palette) {
  RiffAvi* w = static_cast<RiffAvi*>(writer);
  if (w->video.bits == 8 && palette != nullptr) {
    if (!w->has_palette) {
      std::memcpy(w->first_palette, palette, 768);
      std::memcpy(w->palette, palette, 768);
      w->has_palette = true;
    } else if (std::memcmp(w->palette, palette, 768) != 0) {
      // A palette change: first entry 0, all 256 entries (count byte 0).
      std::vector<uint8_t> change(4 + 1024);
      change[0] = 0;
      change[1] = 0;
      for (int i = 0; i < 256; ++i) {
        change[4 + i * 4] = palette[i * 3];
        change[4 + i * 4 + 1] = palette[i * 3 + 1];
        change[4 + i * 4 + 2] = palette[i * 3 + 2];
      }
      if (!WriteChunk(w, "00pc", kNotIndexed, change.data(), static_cast<uint32_t>(change.size()))) return false;
      std::memcpy(w->palette, palette, 768);
    }
  }
  // DIB rows run bottom-up; the frame target already holds them so.
  for (uint32_t y = 0; pixels != w->scratch.data() && y < w->video.height; ++y) {
    std::memcpy(w->scratch.data() + size_t{w->video.height - 1 - y} * w->pitch, pixels + size_t{y} * w->pitch,
                w->pitch);
  }
  if (!WriteChunk(w, "00db", kIndexKeyFrame, w->scratch.data(), w->frame_bytes)) return false;
  ++w->frames;
  return true;
}

uint8_t* FrameTarget(void* writer, bool* bottom_up) {
  *bottom_up = true;
  return static_cast<RiffAvi*>(writer)->scratch.data();
}

bool PutSound(void* writer, const uint8_t* data, uint32_t bytes) {
  RiffAvi* w = static_cast<RiffAvi*>(writer);
  if (!w->has_sound || bytes == 0) return bytes == 0;
  if (!WriteChunk(w, "01wb", kIndexKeyFrame, data, bytes)) return false;
  w->sound_bytes += bytes;
  return true;
}

void EndSound(void*) {}

bool Close(void* writer) {
  RiffAvi* w = static_cast<RiffAvi*>(writer);
  std::vector<uint8_t> idx;
  idx.reserve(8 + w->index.size() * 16);
  PutTag(idx, "idx1");
  Put32(idx, static_cast<uint32_t>(w->index.size() * 16));
  for (const IndexEntry& e : w->index) {
    idx.insert(idx.end(), e.tag, e.tag + 4);
    Put32(idx, e.flags);
    Put32(idx, e.offset);
    Put32(idx, e.size);
  }
  iovec part{idx.data(), idx.size()};
  WriteAll(w, &part, 1);
  const uint64_t file_size = w->movi_end + idx.size();

  std::vector<uint8_t> head;
  PutTag(head, "RIFF");
  Put32(head, static_cast<uint32_t>(file_size - 8));
  PutTag(head, "AVI ");
  const std::vector<uint8_t> lists = HeaderLists(w);
  head.insert(head.end(), lists.begin(), lists.end());
  // Padding up to the 'movi' list.
  PutTag(head, "JUNK");
  Put32(head, static_cast<uint32_t>(kMoviListAt - head.size() - 4));
  head.resize(kMoviListAt, 0);
  PutTag(head, "LIST");
  Put32(head, static_cast<uint32_t>(w->movi_end - kMoviListAt - 8));
  PutTag(head, "movi");
  if (pwrite(w->fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) w->write_error = true;
  const bool ok = !w->write_error;
  close(w->fd);
  delete w;
  return ok;
}

}  // namespace

const AviWriterOps kRiffAviWriter = {
    "riff", "uncompressed DIB frames, written directly", CanWrite, Open, AddSound, FrameTarget, PutFrame, PutSound, EndSound,
    Close};

}  // namespace zelk::output

