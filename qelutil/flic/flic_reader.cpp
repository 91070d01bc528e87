// The FLIC reader: header checks, frame stepping with the wrap to the first
// frame, and seeking by decoding forward.

#include "qelutil/flic/flic_reader.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "qelutil/flic/flic_format.h"

namespace {

using namespace zelk::flic;

// True only when a dot follows the last slash, so a dotted directory such as "dir.v2/anim" has no
// extension.
bool HasExtension(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

QelFile* OpenFirstOf(const char* name) {
  const std::string given(name);
  // A name with an extension is opened as given; otherwise ".flc" is tried before ".fli", so
  // "anim" opens anim.flc when both exist.
  if (HasExtension(given)) return QelFileOpen(4096, name, QEL_FILE_READ);
  for (const char* ext : {".flc", ".fli"}) {
    if (QelFile* f = QelFileOpen(4096, (given + ext).c_str(), QEL_FILE_READ)) return f;
  }
  return nullptr;
}

// Frame time from the header, negative in 10-microsecond units.
int32_t FrameTimeOf(const uint8_t* header, uint16_t magic) {
  const uint32_t speed = Read32(header + kOffSpeed);
  if (magic == kMagicFli) {
    // The FLI speed times 100000 / 70 gives 10-microsecond units: speed 5 becomes 500000 / 70 =
    // 7142, returned as -7142.
    const int64_t units = static_cast<int64_t>(speed) * 100000 / 70;
    return -static_cast<int32_t>(units > INT32_MAX ? INT32_MAX : units);
  }
  // The FLC speed is in milliseconds, and 0 or a value above 30000 falls back to 200.
  const uint32_t ms = (speed == 0 || speed > 30000) ? 200 : speed;
  const int32_t exact = static_cast<int32_t>(Read32(header + kOffFrameTime));
  // The exact time is used only when it rounds to the same millisecond speed. Speed 33 with exact
  // -3333 (3333 / 100 = 33) returns -3333; a mismatched or non-negative exact value gives -3300.
  if (exact < 0 && static_cast<int64_t>(exact) / -100 == ms) return exact;
  return -100 * static_cast<int32_t>(ms);
}

void Rewind(QelFlic* flic) {
  // current_frame 0 makes the next QelFlicGetNext clear the image before decoding.
  QelFileSetPos(flic->file, flic->first_frame_offset);
  flic->current_frame = 0;
}

// Clears what lies outside the visible picture: it must read as black.
void ClearPadding(const QelFlic* flic, uint8_t* image) {
  if (flic->pitch > flic->width) {
    for (uint32_t y = 0; y < flic->height; ++y) {
      // Clears the bytes right of width in each row: width 318 with pitch 320 clears 2 bytes per
      // row.
      std::memset(image + size_t{y} * flic->pitch + flic->width, 0, flic->pitch - flic->width);
    }
  }
  const size_t tail = size_t{flic->height} * flic->pitch;
  // rows is height rounded up to 4, so it is never below height and the tail count cannot
  // underflow.
  std::memset(image + tail, 0, size_t{flic->rows} * flic->pitch - tail);
}

}  // namespace

extern "C" {

QelFlic* QelFlicOpen(const char* name) {
  if (name == nullptr) return nullptr;
  QelFile* file = OpenFirstOf(name);
  if (file == nullptr) return nullptr;
  uint8_t header[kHeaderBytes];
  bool ok = QelFileGetNB(file, header, kHeaderBytes) == kHeaderBytes;
  const uint16_t magic = ok ? Read16(header + kOffMagic) : 0;
  const uint32_t width = ok ? Read16(header + kOffWidth) : 0;
  const uint32_t height = ok ? Read16(header + kOffHeight) : 0;
  ok = ok && (magic == kMagicFli || magic == kMagicFlc);
  // A frame of no pixels has nothing to deliver, and an FLI's size is as
  // untrusted as an FLC's: both are bounded before callers allocate by them.
  ok = ok && width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
  // Only an FLC's depth is checked, and it must be 8.
  if (ok && magic == kMagicFlc) ok = Read16(header + kOffDepth) == 8;
  QelFlic* flic = ok ? new (std::nothrow) QelFlic() : nullptr;
  if (flic == nullptr) {
    QelFileClose(file);
    return nullptr;
  }
  flic->file = file;
  flic->file_size = Read32(header + kOffFileSize);
  flic->width = width;
  flic->height = height;
  // pitch and rows are rounded up to multiples of 4: 318 x 199 needs a 320 x 200 buffer.
  flic->pitch = (width + 3) & ~3u;
  flic->rows = (height + 3) & ~3u;
  flic->frame_count = Read16(header + kOffFrames);
  flic->frame_time = FrameTimeOf(header, magic);
  flic->first_frame_offset = kHeaderBytes;
  // A zero first-frame offset keeps the frame right after the 128-byte header.
  if (magic == kMagicFlc && Read32(header + kOffFirstFrame) != 0) {
    flic->first_frame_offset = Read32(header + kOffFirstFrame);
  }
  Rewind(flic);
  return flic;
}

uint8_t QelFlicGetNext(QelFlic* flic, uint8_t* image) {
  if (flic == nullptr || image == nullptr) return 0;
  // Past the last counted frame the reader wraps to the first frame; the FLC ring frame is never
  // decoded, because frame_count leaves it out.
  if (flic->current_frame >= flic->frame_count) Rewind(flic);
  // The first frame is decoded onto a black buffer, since later chunks may change only part of the
  // previous picture.
  if (flic->current_frame == 0) std::memset(image, 0, size_t{flic->pitch} * flic->rows);
  ++flic->current_frame;

  uint8_t header[kFrameHeaderBytes];
  if (QelFileGetNB(flic->file, header, kFrameHeaderBytes) != kFrameHeaderBytes) return 0;
  const uint32_t size = Read32(header);
  if (size < kFrameHeaderBytes) return 0;
  const uint32_t data_size = size - kFrameHeaderBytes;
  // The stated size is checked against what the file holds before anything
  // is allocated for it.
  const uint64_t pos = QelFileGetPos(flic->file);
  const uint64_t file_bytes = QelFileSize(flic->file);
  // The pos > file_bytes test keeps the unsigned subtraction from wrapping.
  if (pos > file_bytes || data_size > file_bytes - pos) return 0;
  try {
    // frame_data is reused across frames; an allocation failure returns 0 rather than letting an
    // exception out through the C interface.
    flic->frame_data.resize(data_size);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (QelFileGetNB(flic->file, flic->frame_data.data(), data_size) != data_size) return 0;
  flic->frame_data_size = data_size;

  const FrameTarget target{image, flic->width, flic->height, flic->pitch};
  // Offset 6 of the frame header holds the chunk count.
  const bool palette_changed =
      DecodeFrameChunks(flic->frame_data.data(), data_size, Read16(header + 6), target, flic->palette);
  ClearPadding(flic, image);
  // 2 means the palette changed and should be fetched with QelFlicGetPalette; 1 means only pixels
  // changed.
  return palette_changed ? 2 : 1;
}

uint8_t QelFlicGoto(QelFlic* flic, uint32_t index, uint8_t* image) {
  if (flic == nullptr || image == nullptr) return 0;
  if (index > flic->frame_count) index = flic->frame_count;
  // Going backwards rewinds and decodes forward from frame 0. Goto 0 only rewinds and leaves the
  // image as it was.
  if (index < flic->current_frame) Rewind(flic);
  uint8_t result = 1;
  // Goto 3 from frame 0 decodes three frames, and the result is 2 if any of them changed the
  // palette.
  while (flic->current_frame < index) {
    const uint8_t status = QelFlicGetNext(flic, image);
    if (status == 0) return 0;
    if (status == 2) result = 2;
  }
  return result;
}

const uint8_t* QelFlicGetPalette(QelFlic* flic) { return flic != nullptr ? flic->palette : nullptr; }

const char* QelFlicGetName(QelFlic* flic, char* destination) {
  if (flic == nullptr) return nullptr;
  return QelFileGetName(flic->file, destination);
}

void QelFlicClose(QelFlic* flic) {
  if (flic == nullptr) return;
  QelFileClose(flic->file);
  delete flic;
}

}  // extern "C"
