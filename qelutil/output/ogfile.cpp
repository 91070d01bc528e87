// Output files: the kind from the extension, numbered still images, FLIC
// through the FLC writer, AVI through a back-end with a PCM track written by
// amount.

#include "qelutil/output/ogfile_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "platform/profile.h"
#include "qelutil/flic/flic_writer.h"
#include "qelutil/output/codecs.h"
#include "qelutil/output/pixel_pack.h"
#include "zelk/qelutil.h"

namespace zelk::output {
namespace {

// Level 2 is used for every error that stops a file from being created; the two long GStreamer
// texts below go out at level 4, and kMsgFrameError at level 0.
constexpr const char* kMsgFlic = "Error creating the output flic.";
constexpr const char* kMsgAvi = "Error creating the output AVI file.";
constexpr const char* kMsgUnsupported = "Unsupported output file type or color depth.";
constexpr const char* kMsgMemory = "Out of memory.";
constexpr const char* kMsgSound = "Error creating the output sound track.";
constexpr const char* kMsgFrameError = "Error writing frame...";
constexpr const char* kMsgFrameFailed =
    "GStreamer failed while compressing this frame of the AVI file.\n\nThis usually means that the codec you chose "
    "is broken somehow.\n\nZelk will skip this compressing this frame, but you might get a corrupted AVI file as a "
    "result.";
constexpr const char* kMsgSoundFailed =
    "GStreamer failed while submitting new audio to the AVI file.\n\nThis usually means that the GStreamer "
    "installation is broken somehow.\n\nZelk will skip this sound, but you might get a corrupted or out of synch AVI "
    "file as a result.";

// Set through SetTestAviWriter and copied into each new file's avi_override, where it replaces
// ChooseAviWriter's pick.
const AviWriterOps* g_test_writer = nullptr;

// Shown once per process.
bool g_frame_failure_shown = false;
// The frame and sound flags are separate, so one frame failure and one sound failure are each
// shown once.
bool g_sound_failure_shown = false;

// With no callback every message, the level-3 refusal included, is dropped silently.
void Say(const OGFile* f, const char* text, int32_t level) {
  if (f->callback != nullptr) f->callback(text, level);
}

std::string Lower(std::string s) {
  // ASCII only, enough for extension matching: ".AVI" and ".Avi" both become ".avi".
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The extension as typed: from the last dot of the file's own name.
std::string ExtensionOf(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  // The dot is kept in the result; "out/clip.v2/frame" gives "" because its last dot lies before
  // the last slash, while "a/b.PNG" gives ".PNG".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return name.substr(dot);
}

uint64_t FileBytes(const std::string& path) {
  struct stat st;
  // A file that cannot be stat'ed counts as 0 bytes, so a failed still image adds nothing to the
  // total.
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool FileExists(const std::string& path) {
  // Existence is tested by opening for reading, so a file that exists but cannot be read counts as
  // absent.
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Digits of the number field for a sequence of count images.
int NumberDigits(uint32_t count) {
  // For example 250 images take 3 digits (000 to 249); 0 or 1 image gives 0, meaning no number at
  // all, and counts past 99999 keep 5 digits but longer numbers are not cut.
  if (count >= 10000) return 5;
  if (count >= 1000) return 4;
  if (count >= 100) return 3;
  if (count >= 10) return 2;
  if (count >= 2) return 1;
  return 0;
}

}  // namespace

void SetTestAviWriter(const AviWriterOps* ops) { g_test_writer = ops; }
const AviWriterOps* TestAviWriter() { return g_test_writer; }

// With stem "shot", extension ".bmp" and 3 digits, number 7 gives "shot007.bmp"; numbers wider
// than the field are written in full.
std::string StillImageName(const OGFile* f, uint32_t number) {
  if (f->digits == 0) return f->stem + f->extension;
  std::string digits = std::to_string(number);
  if (digits.size() < static_cast<size_t>(f->digits)) digits.insert(0, f->digits - digits.size(), '0');
  return f->stem + digits + f->extension;
}

bool AskOverwrite(const OGFile* f, const std::string& path, uint32_t flags) {
  if ((flags & OGFILE_NEVER_ASK) != 0) return true;
  // Bits 0 and 1 of flags become the 1 or 0 passed to overwrite; a refusal is reported as an empty
  // message at level 3.
  const bool go_ahead = overwrite != nullptr ? overwrite(path.c_str(), (flags & 3u) != 0 ? 1 : 0) != 0
                                             : !FileExists(path);  // nobody to ask: keep the file
  if (!go_ahead) Say(f, "", 3);
  return go_ahead;
}

// Converts one source frame into the output image: 24-bit B, G, R rows or
// 8-bit index rows, top-down, image_pitch bytes apart.
void ConvertFrame(OGFile* f, const void* pixels, const uint8_t* palette, uint8_t* image, bool bottom_up) {
  const PackBgrRowFn pack = PackBgrRow();
  // True-colour sources are 4 bytes a pixel with source_pitch counted in pixels; 8-bit sources use
  // source_pitch in bytes. Bytes past the row's pixels are never written, so the buffer's zeroed
  // padding stays zero.
  for (uint32_t y = 0; y < f->height; ++y) {
    // Bottom-up puts source row 0 at image row height-1, matching the order DIB chunks store.
    uint8_t* dst = image + size_t{bottom_up ? f->height - 1 - y : y} * f->image_pitch;
    if (f->true_color) {
      const uint8_t* src = static_cast<const uint8_t*>(pixels) + size_t{y} * f->source_pitch * 4;
      pack(src, dst, f->width);
    } else {
      const uint8_t* src = static_cast<const uint8_t*>(pixels) + size_t{y} * f->source_pitch;
      if (f->out_bits == 8) {
        std::memcpy(dst, src, f->width);
      } else {
        for (uint32_t x = 0; x < f->width; ++x) {
          // The palette holds R, G, B triples; they are written reversed as B, G, R.
          const uint8_t* c = palette + src[x] * 3;
          dst[x * 3] = c[2];
          dst[x * 3 + 1] = c[1];
          dst[x * 3 + 2] = c[0];
        }
      }
    }
  }
}

namespace {

bool CreateFlic(OGFile* f, const char* name, uint32_t flags) {
  // FLIC frames are padded to a width that is a multiple of 4: 13 pixels become 16 columns.
  const uint32_t width4 = (f->width + 3) & ~3u;
  if (!AskOverwrite(f, name, flags)) return false;
  // At 25 frames a second (25/1) this is -4000; the clamp below keeps a very slow rate from
  // wrapping when cast to int32.
  const int64_t frame_time = -(int64_t{100000} * f->rate_den / f->rate_num);
  try {
    f->image.assign(size_t{width4} * f->height, 0);  // padding columns stay index 0
  } catch (const std::bad_alloc&) {
    Say(f, kMsgMemory, 2);
    return false;
  }
  f->image_pitch = width4;
  f->flic = QelOFlicCreate(name, width4, f->height, static_cast<int32_t>(std::max<int64_t>(frame_time, INT32_MIN)));
  if (f->flic == nullptr) {
    Say(f, kMsgFlic, 2);
    return false;
  }
  return true;
}

bool CreateAvi(OGFile* f, const char* name, uint32_t flags) {
  // The question comes before any buffer is allocated or file touched, so a refusal leaves the
  // existing file intact.
  if (!AskOverwrite(f, name, flags)) return false;
  f->avi_path = name;
  QelFileErase(name);
  // Created here so that a path that cannot be written fails now, not at
  // the first frame when the muxer starts.
  QelFile* probe = QelFileCreate(4096, name);
  if (probe == nullptr) {
    Say(f, kMsgAvi, 2);
    return false;
  }
  QelFileClose(probe);
  const char* codec = ChosenCodec();
  // Encoders take colours: 8-bit frames go to them expanded through their palette.
  const bool compressed = std::strcmp(codec, "uncompressed") != 0;
  // An 8-bit source with "jpeg" gives 24 here, and ConvertFrame then expands each index through
  // the palette.
  f->out_bits = f->true_color || compressed ? 24 : 8;
  f->used_compressor = compressed;
  f->avi_setup = AviVideoSetup{f->width, f->height, f->out_bits, f->rate_num, f->rate_den, codec, f->frame_count};
  f->image_pitch = DibPitch(f->out_bits, f->width);
  try {
    // The image buffer is only used when the back-end offers no frame target; it is sized with the
    // DIB pitch so both paths share ConvertFrame.
    f->image.assign(size_t{f->image_pitch} * f->height, 0);
  } catch (const std::bad_alloc&) {
    Say(f, kMsgMemory, 2);
    return false;
  }
  // A null back-end, when no writer can take the setup, is reported like a failed open.
  f->avi = f->avi_override != nullptr ? f->avi_override : ChooseAviWriter(f->avi_setup);
  std::string error;
  f->avi_writer = f->avi != nullptr ? f->avi->open(name, f->avi_setup, &error) : nullptr;
  if (f->avi_writer == nullptr) {
    Say(f, kMsgAvi, 2);
    return false;
  }
  return true;
}

bool CreateStill(OGFile* f, const std::string& name, uint32_t flags) {
  f->extension = ExtensionOf(name);
  // Cut at the first dot whose tail is the extension (a folder may hold
  // the extension's text too).
  size_t cut = name.size() - f->extension.size();
  // For "a.b.png" the first dot's tail ".b.png" differs from ".png", so the cut falls at the
  // second dot and the stem is "a.b".
  for (size_t p = name.find('.'); p != std::string::npos; p = name.find('.', p + 1)) {
    if (name.compare(p, std::string::npos, f->extension) == 0) {
      cut = p;
      break;
    }
  }
  f->stem = name.substr(0, cut);
  f->digits = NumberDigits(f->frame_count);
  if (f->kind == static_cast<uint32_t>(StillKind::kJpeg)) {
    // The profile value defaults to 100 and is forced into 1 to 100.
    f->jpeg_quality = std::clamp(profile::GetInt("Qel Video Tools", "JPEGLevel", 100), 1, 100);
  }
  // Still images use unpadded rows: width bytes, or three per pixel.
  f->image_pitch = f->out_bits == 8 ? f->width : f->width * 3;
  try {
    f->image.assign(size_t{f->image_pitch} * f->height, 0);
  } catch (const std::bad_alloc&) {
    Say(f, kMsgMemory, 2);
    return false;
  }
  // Only the name of image 0 is checked; later numbered names are overwritten without asking.
  return AskOverwrite(f, StillImageName(f, 0), flags);
}

void ReportAviFailure(OGFile* f, bool sound) {
  // write_failed is set for every back-end, even when nothing is shown.
  f->write_failed = true;
  // Our own writer only fails on the disk; the muxer's failures are told.
  if (f->avi != &kGstAviWriter) return;
  bool& shown = sound ? g_sound_failure_shown : g_frame_failure_shown;
  if (!shown) {
    shown = true;
    Say(f, sound ? kMsgSoundFailed : kMsgFrameFailed, 4);
  }
  // This level-0 line follows each failure, sound failures included, after the one-time warning.
  Say(f, kMsgFrameError, 0);
}

// Writes the stream format's image size (height x pitch) where the muxer
// put the width times the height.
void PatchImageSize(const std::string& path, uint32_t image_bytes) {
  // Any open, read or write failure here is silent and leaves the file as the muxer wrote it.
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return;
  uint8_t head[8192];
  const ssize_t n = pread(fd, head, sizeof head, 0);
  for (ssize_t i = 0; n > 0 && i + 8 <= n; ++i) {
    // Only the first 'strh' whose type is 'vids' is examined; the outer loop stops after it
    // whether or not a 'strf' follows.
    if (std::memcmp(head + i, "strh", 4) != 0 || i + 12 > n || std::memcmp(head + i + 8, "vids", 4) != 0) continue;
    for (ssize_t j = i + 8; j + 8 + 24 <= n; ++j) {
      if (std::memcmp(head + j, "strf", 4) != 0) continue;
      uint8_t size[4];
      for (int k = 0; k < 4; ++k) size[k] = static_cast<uint8_t>(image_bytes >> (8 * k));
      // Offset 20 into the 'strf' data is the image-size field of the BITMAPINFOHEADER (after
      // size, width, height, planes, bit count and compression).
      if (pwrite(fd, size, 4, j + 8 + 20) != 4) break;
      break;
    }
    break;
  }
  close(fd);
}

}  // namespace
}  // namespace zelk::output

using namespace zelk::output;

extern "C" {

OGFile* OGFileCreate(void* /*owner_window*/, const char* name, uint32_t frame_count, uint32_t rate_num,
                     uint32_t rate_den, uint32_t width, uint32_t height, uint32_t source_pitch,
                     QelStatusCallback callback, uint32_t flags, uint32_t format) {
  OGFile* f = new (std::nothrow) OGFile();
  if (f == nullptr) {
    if (callback != nullptr) callback(kMsgMemory, 2);
    return nullptr;
  }
  f->callback = callback;
  // A format of 0 in the low three bits means true-colour source frames; any other value means
  // 8-bit indexed ones.
  f->true_color = (format & 7u) == 0;
  f->out_bits = f->true_color ? 24 : 8;
  f->width = width;
  f->height = height;
  f->frame_count = frame_count;
  f->rate_num = rate_num;
  f->rate_den = rate_den;
  f->source_pitch = source_pitch;
  f->avi_override = TestAviWriter();
  const std::string path = name != nullptr ? name : "";
  const std::string ext = Lower(ExtensionOf(path));
  // A frame of no pixels, a pitch shorter than a row or a rate without a
  // number of frames per second cannot be written in any kind.
  const bool sane = width > 0 && height > 0 && width <= 32768 && height <= 32768 && source_pitch >= width &&
                    rate_num > 0 && rate_den > 0;
  bool ok = false;
  // FLIC takes only 8-bit sources; a true-colour ".flc" falls through to the still branch, where
  // kind stays 0 and the type is reported unsupported.
  if (!f->true_color && ext == ".flc") {
    f->kind = kKindFlic;
    ok = sane ? CreateFlic(f, path.c_str(), flags) : (Say(f, kMsgFlic, 2), false);
  } else if (ext == ".avi") {
    f->kind = kKindAvi;
    ok = sane ? CreateAvi(f, path.c_str(), flags) : (Say(f, kMsgAvi, 2), false);
  } else {
    uint32_t kind = 0;
    if (ext == ".bmp") kind = 1;
    if (ext == ".jpg") kind = 2;
    if (ext == ".png") kind = 7;
    if (ext == ".tga") {
      kind = 3;
      // Targa output is always written as 24-bit, whatever the source.
      f->out_bits = 24;
    }
    if (ext == ".tif") kind = 4;
    // PCX and GIF are offered only for 8-bit sources.
    if ((ext == ".pcx" || ext == ".gif") && !f->true_color) kind = ext == ".pcx" ? 5 : 6;
    // JPEG holds no palette: 8-bit frames are written as their colours.
    if (kind == 2) f->out_bits = 24;
    if (kind == 0 || !sane) {
      // With OGFILE_ASK_IN_BOX set the unsupported-type message is not shown.
      if ((flags & OGFILE_ASK_IN_BOX) == 0) Say(f, kMsgUnsupported, 2);
    } else {
      f->kind = kind;
      ok = CreateStill(f, path, flags);
    }
  }
  if (!ok) {
    // Only the FLIC writer may need closing here; a failed AVI setup has no writer open.
    if (f->flic != nullptr) QelOFlicClose(f->flic);
    delete f;
    return nullptr;
  }
  return f;
}

void OGFilePut(OGFile* f, const void* pixels, const uint8_t* palette) {
  if (f == nullptr || pixels == nullptr) return;
  // An 8-bit frame without a palette uses this zeroed 768-byte table, so every palette read stays
  // in bounds.
  static const uint8_t kGrey[768] = {};
  if (!f->true_color && palette == nullptr) palette = kGrey;
  if (f->kind == kKindFlic) {
    for (uint32_t y = 0; y < f->height; ++y) {
      // Rows are copied into the width4-wide buffer; the padding columns stay index 0 from
      // CreateFlic.
      std::memcpy(f->image.data() + size_t{y} * f->image_pitch,
                  static_cast<const uint8_t*>(pixels) + size_t{y} * f->source_pitch, f->width);
    }
    if (!QelOFlicPutNext(f->flic, f->image.data(), palette)) f->write_failed = true;
    if (zelk::flic::WriterFailed(f->flic)) f->write_failed = true;
    // The byte count follows the FLIC writer's own size after each frame.
    f->bytes_written = zelk::flic::WriterSize(f->flic);
    ++f->images_written;
    return;
  }
  if (f->kind == kKindAvi) {
    // Straight into the writer's own frame memory where it offers it.
    bool bottom_up = false;
    uint8_t* target = f->avi->frame_target != nullptr ? f->avi->frame_target(f->avi_writer, &bottom_up) : nullptr;
    if (target == nullptr) {
      target = f->image.data();
      bottom_up = false;
    }
    ConvertFrame(f, pixels, palette, target, bottom_up);
    if (!f->avi->put_frame(f->avi_writer, target, palette)) ReportAviFailure(f, false);
    // The count advances even when the frame was lost, so frame numbering stays in step.
    ++f->images_written;
    return;
  }
  ConvertFrame(f, pixels, palette, f->image.data(), false);
  // The number advances even when writing fails, so a lost image leaves a gap rather than shifting
  // later names.
  const std::string file_name = StillImageName(f, f->images_written++);
  const StillFrame frame{f->width, f->height, f->out_bits, f->image_pitch, f->image.data(), palette};
  if (!WriteStillImage(static_cast<StillKind>(f->kind), file_name, frame, f->jpeg_quality)) f->write_failed = true;
  f->bytes_written += FileBytes(file_name);
  if (f->first_name.empty()) f->first_name = FileNameOf(file_name);
  f->range_text = f->first_name + " to " + FileNameOf(file_name);
}

uint32_t OGFilePutSoundAmount(OGFile* f, uint32_t rate, uint32_t bits, uint32_t channels) {
  if (f == nullptr || f->kind != kKindAvi || f->sound_failed) return 0;
  if (!f->sound_created) {
    const uint32_t block = bits * channels / 8;
    const bool valid = (bits == 8 || bits == 16) && channels > 0 && channels <= 8 && rate > 0;
    // Three quarters of a second of sound, rounded up to a multiple of 4 samples: 44100 Hz gives
    // 33075, then 33076.
    const uint32_t lead_samples = (rate * 3 / 4 + 3) & ~3u;
    AviSoundSetup sound{rate, bits, channels, lead_samples * block, 0};
    f->sound_block = block;
    f->sound_bps = uint64_t{rate} * block;
    f->audio_lead = uint64_t{lead_samples} * block;
    // 100 frames at 25/1 with 16-bit stereo at 44100 Hz (176400 bytes a second) gives 705600
    // bytes; with frame_count 0 the total is 0 and every later amount is 0.
    const uint64_t total = valid ? uint64_t{f->frame_count} * f->rate_den * f->sound_bps / f->rate_num : 0;
    f->audio_total = f->audio_left = valid ? total / block * block : 0;
    sound.total_bytes = f->audio_total;
    // sound_failed makes every later call return 0, so setup is never retried.
    if (!valid || !f->avi->add_sound(f->avi_writer, sound)) {
      f->sound_failed = true;
      Say(f, kMsgSound, 2);
      return 0;
    }
    f->sound_created = true;
  }
  // Each OGFilePutSound call counts as one frame's interval: after 10 calls at 25 fps, due is
  // 176400 x 10 / 25 = 70560 bytes, and the lead keeps the track ahead of that.
  const uint64_t due = f->sound_bps * f->sound_calls * f->rate_den / f->rate_num;
  const uint64_t ahead = due + f->audio_lead;
  const uint64_t wanted = ahead > f->audio_written ? ahead - f->audio_written : 0;
  // Whole sample frames only: a caller that reads exactly this much sound
  // must not be left with part of a sample.
  const uint64_t amount = std::min<uint64_t>({f->audio_left, wanted, 0xFFFFFFFFu});
  return static_cast<uint32_t>(amount / f->sound_block * f->sound_block);
}

uint32_t OGFilePutSound(OGFile* f, const void* data, uint32_t bytes) {
  if (f == nullptr || !f->sound_created || data == nullptr) return 0;
  // Part of a sample frame at the end of data is dropped, not written.
  bytes = bytes / f->sound_block * f->sound_block;
  const bool ok = f->avi->put_sound(f->avi_writer, static_cast<const uint8_t*>(data), bytes);
  if (!ok) ReportAviFailure(f, true);
  // The track moves on even when the sound was lost, so it stays in step.
  f->audio_written += bytes;
  f->audio_left -= std::min<uint64_t>(f->audio_left, bytes);
  ++f->sound_calls;
  // Once nothing is left, each further call tells the back-end again that the track is complete.
  if (f->audio_left == 0) f->avi->end_sound(f->avi_writer);
  return ok ? bytes : 0;
}

uint64_t OGFileClose(OGFile* f) {
  if (f == nullptr) return 0;
  // Still images return the sum of their file sizes; FLIC and AVI replace it with the writer's
  // count or the file's size on disk.
  uint64_t total = f->bytes_written;
  if (f->kind == kKindFlic) {
    total = QelOFlicClose(f->flic);
  } else if (f->kind == kKindAvi) {
    if (!f->avi->close(f->avi_writer)) f->write_failed = true;
    // Only uncompressed streams written by the muxer get their stream format's image size
    // rewritten, using the 24-bit DIB pitch.
    if (f->avi == &kGstAviWriter && !f->used_compressor) {
      PatchImageSize(f->avi_path, DibPitch(24, f->width) * f->height);
    }
    total = FileBytes(f->avi_path);
  }
  delete f;
  return total;
}

bool OGFileCodecInfo(uint32_t index, const char** name, const char** description) {
  return OfferedCodec(index, name, description);
}

bool OGFileChooseCodec(const char* name) { return ChooseCodec(name); }

}  // extern "C"
