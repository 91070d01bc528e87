// The FLC writer: one frame record per call with a palette chunk when the
// palette changed and the cheapest image chunk, and at close the ring frame
// that leads from the last frame back to the first.

#include "qelutil/flic/flic_writer.h"

#include <cstring>
#include <new>
#include <string>

#include "qelutil/fileio/qelfile_record.h"
#include "qelutil/flic/flic_encode.h"
#include "qelutil/flic/flic_format.h"

namespace {

using namespace zelk::flic;

bool HasExtension(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// The stored size counts the 6-byte header too: 100 data bytes give 106.
void AppendChunk(std::vector<uint8_t>& frame, uint16_t type, const std::vector<uint8_t>& data) {
  uint8_t header[kChunkHeaderBytes];
  Write32(header, static_cast<uint32_t>(data.size() + kChunkHeaderBytes));
  Write16(header + 4, type);
  frame.insert(frame.end(), header, header + kChunkHeaderBytes);
  frame.insert(frame.end(), data.begin(), data.end());
}

// Builds and writes one frame record: image is width x height, palette 768
// bytes or null.
void WriteFrame(QelOFlic* w, const uint8_t* image, const uint8_t* palette) {
  const size_t area = size_t{w->width} * w->height;
  const bool first = w->frames_written == 0;
  std::vector<uint8_t>& frame = w->frame;
  // The 16 header bytes are reserved now and filled in at the end, once the size and chunk count
  // are known.
  frame.assign(kFrameHeaderBytes, 0);
  uint16_t chunks = 0;

  if (palette != nullptr) {
    w->chunk.clear();
    // Before any palette, all 256 entries are written; after that only the changed ones. An
    // unchanged palette adds no chunk.
    EncodePalette(w->has_palette ? w->previous_palette : nullptr, palette, w->chunk);
    if (!w->chunk.empty()) {
      AppendChunk(frame, kChunkColor256, w->chunk);
      ++chunks;
    }
    // previous_palette is updated even when no chunk was written, so the next frame compares
    // against this palette.
    std::memcpy(w->previous_palette, palette, 768);
    w->has_palette = true;
  }

  // An image identical to the previous one gets no image chunk; the first frame always gets one.
  const bool unchanged = !first && std::memcmp(w->previous.data(), image, area) == 0;
  if (!unchanged) {
    bool coded = false;
    w->chunk.clear();
    if (!first) {
      // 320 x 200 uses the byte delta, whose 64000-byte bound is exactly that area. Other sizes
      // use the word delta, which needs the even width QelOFlicCreate enforces.
      const bool byte_lines = w->width == 320 && w->height == 200;
      // The limit is the image area: a delta as large as the raw pixels is abandoned, and the
      // frame becomes a key frame.
      coded = byte_lines ? EncodeByteDelta(w->previous.data(), image, w->width, w->height, area, w->chunk)
                         : EncodeWordDelta(w->previous.data(), image, w->width, w->height, area, w->chunk);
      if (coded) AppendChunk(frame, byte_lines ? kChunkByteDelta : kChunkWordDelta, w->chunk);
    }
    if (!coded) {
      w->chunk.clear();
      // The key frame is a byte run when it stays under the area, otherwise the raw pixels as a
      // copy chunk.
      if (EncodeByteRun(image, w->width, w->height, area, w->chunk)) {
        AppendChunk(frame, kChunkByteRun, w->chunk);
      } else {
        w->chunk.assign(image, image + area);
        AppendChunk(frame, kChunkCopy, w->chunk);
      }
    }
    // A changed image always adds exactly one image chunk.
    ++chunks;
    std::memcpy(w->previous.data(), image, area);
  }

  // The frame size counts the 16-byte header and all chunks.
  Write32(frame.data(), static_cast<uint32_t>(frame.size()));
  Write16(frame.data() + 4, kFrameType);
  Write16(frame.data() + 6, chunks);
  // Write errors are not checked here; callers see them through WriteFailed and write_error.
  QelFilePutNB(w->file, frame.data(), static_cast<uint32_t>(frame.size()));
  ++w->frames_written;
}

}  // namespace

namespace zelk::flic {

bool WriterFailed(const QelOFlic* writer) {
  return writer == nullptr || writer->write_error || zelk::qelfile::WriteFailed(writer->file);
}

uint64_t WriterSize(const QelOFlic* writer) { return writer != nullptr ? QelFileSize(writer->file) : 0; }

}  // namespace zelk::flic

extern "C" {

QelOFlic* QelOFlicCreate(const char* name, uint32_t width, uint32_t height, int32_t frame_time) {
  // The width must be even for the word delta, and both sides must fit the 16-bit header fields.
  if (name == nullptr || width == 0 || height == 0 || (width & 1) != 0 || width > 0xFFFF || height > 0xFFFF) {
    return nullptr;
  }
  std::string path(name);
  if (!HasExtension(path)) path += ".flc";
  QelOFlic* w = new (std::nothrow) QelOFlic();
  if (w == nullptr) return nullptr;
  // The frame-sized buffers are sized here, so an allocation failure shows up as a null writer.
  try {
    const size_t area = size_t{width} * height;
    w->previous.resize(area);
    w->first_image.resize(area);
    w->chunk.reserve(area + 1024);
    w->frame.reserve(area + 2048);
  } catch (const std::bad_alloc&) {
    delete w;
    return nullptr;
  }
  w->file = QelFileCreate(64000, path.c_str());
  if (w->file == nullptr) {
    delete w;
    return nullptr;
  }
  w->width = width;
  w->height = height;
  uint8_t* h = w->header;
  std::memset(h, 0, kHeaderBytes);
  // The file size is a placeholder until QelOFlicClose rewrites the header.
  Write32(h + kOffFileSize, kHeaderBytes);
  Write16(h + kOffMagic, kMagicFlc);
  Write16(h + kOffWidth, static_cast<uint16_t>(width));
  Write16(h + kOffHeight, static_cast<uint16_t>(height));
  Write16(h + kOffDepth, 8);
  Write16(h + kOffFlags, 3);
  // A negative frame_time, in 10-microsecond units, becomes milliseconds for speed (-3333 / -100 =
  // 33), and the exact value is kept for the reader. A non-negative frame_time is written as the
  // speed as it is.
  Write32(h + kOffSpeed, frame_time < 0 ? static_cast<uint32_t>(frame_time / -100) : static_cast<uint32_t>(frame_time));
  Write32(h + kOffFrameTime, frame_time < 0 ? static_cast<uint32_t>(frame_time) : 0);
  const bool vga = width == 320 && height == 200;
  // Only 320 x 200 gets the aspect 6:5; every other size gets 1:1.
  Write16(h + kOffAspectX, vga ? 6 : 1);
  Write16(h + kOffAspectY, vga ? 5 : 1);
  Write32(h + kOffFirstFrame, kHeaderBytes);
  QelFilePutNB(w->file, h, kHeaderBytes);
  return w;
}

bool QelOFlicPutNext(QelOFlic* writer, const uint8_t* pixels, const uint8_t* palette) {
  if (writer == nullptr || pixels == nullptr) return false;
  // An earlier failure is latched before writing, so it stays reported even if later writes
  // succeed.
  if (zelk::qelfile::WriteFailed(writer->file)) writer->write_error = true;
  const bool first = writer->frames_written == 0;
  WriteFrame(writer, pixels, palette);
  // The first frame is kept for the ring frame, and the file position after it becomes the
  // header's second-frame offset.
  if (first) {
    std::memcpy(writer->first_image.data(), pixels, writer->first_image.size());
    writer->first_has_palette = palette != nullptr;
    if (palette != nullptr) std::memcpy(writer->first_palette, palette, 768);
    writer->second_frame_offset = static_cast<uint32_t>(QelFileGetPos(writer->file));
  }
  if (zelk::qelfile::WriteFailed(writer->file)) writer->write_error = true;
  return !writer->write_error;
}

uint32_t QelOFlicClose(QelOFlic* writer) {
  if (writer == nullptr) return 0;
  if (writer->frames_written > 0) {
    // The ring frame encodes the first image and palette against the last ones, so playback loops
    // smoothly.
    WriteFrame(writer, writer->first_image.data(), writer->first_has_palette ? writer->first_palette : nullptr);
  }
  const uint64_t size = QelFileGetPos(writer->file);
  Write32(writer->header + kOffFileSize, static_cast<uint32_t>(size));
  // The ring frame is not counted: 10 calls to QelOFlicPutNext write 11 frames and record 10.
  const uint32_t frames = writer->frames_written > 0 ? writer->frames_written - 1 : 0;
  Write16(writer->header + kOffFrames, static_cast<uint16_t>(frames));
  Write32(writer->header + kOffSecondFrame, writer->second_frame_offset);
  // The header is rewritten last, with the real size, frame count and second-frame offset.
  QelFileSetPos(writer->file, 0);
  QelFilePutNB(writer->file, writer->header, kHeaderBytes);
  QelFileClose(writer->file);
  delete writer;
  return static_cast<uint32_t>(size);
}

}  // extern "C"
