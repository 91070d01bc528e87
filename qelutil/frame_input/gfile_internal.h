#pragma once
// Frame input's private record and its reader registry. Each input kind is
// a const FrameReader; the probe order is the list built by ProbeOrder in
// gfile.cpp.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qelutil/frame_input/chain.h"
#include "qelutil/frame_input/list_reader.h"
#include "qelutil/frame_input/magick_calls.h"
#include "qelutil/frame_input/scaler.h"
#include "zelk/qelutil.h"

struct ZelkStream;
namespace zelk::palette {
class NearestColourCache;
}
namespace zelk::media {
struct MediaReaderOps;
struct MediaVideo;
}

namespace qelutil {

struct GFileImpl;
struct MorvelInput;  // qelutil/morvel_input


// One input kind. `open` probes `path` (the probe's copy with the default
// extension added when the name had none) and, when it accepts the file,
// fills src_width, src_height, src_bits, frame_count, the file rate and the
// flags of what the source carries, and returns true. `read` decodes source
// frame `index` (0-based, absolute) into the impl's `source` pixels;
// sequential readers may ignore `index` and take the next frame. It returns
// false when no frame could be read (the previous image stays).
struct FrameReader {
  uint32_t kind;
  const char* kind_name;
  const char* default_extension;  // with its dot; nullptr for none
  bool (*open)(GFileImpl* g, const char* path);
  bool (*read)(GFileImpl* g, uint32_t index);
  void (*reset)(GFileImpl* g);
  void (*close)(GFileImpl* g);
};

// Readers built elsewhere plug in through these: each returns the kind's
// descriptor, or a stand-in whose open always answers "not this file".
const FrameReader* MediaFrameReader();      // platform media (kind 34)
const FrameReader* AviFrameReader();        // AVI files (kind 32)
const FrameReader* QuickTimeFrameReader();  // QuickTime (kind 33)
const FrameReader* MorvelFrameReader();     // Morvel (kind 129)
const FrameReader* FlicFrameReader();       // FLIC (kind 128)

// AVI, QuickTime and other media (media_frames.cpp).
extern const FrameReader kMediaReader, kAviReader, kQuickTimeReader;

// The still-image, RLA, raw, Zelk, sound-only readers.
extern const FrameReader kBmpReader, kPcxReader, kTgaReader, kGifReader, kTifReader, kJpegReader, kPngReader;
extern const FrameReader kRlaReader, kRawReader, kZelkReader, kSoundOnlyReader, kWaveSoundReader;

struct GFileImpl : GFile {
  GFileImpl();   // the GFile fields start zeroed
  ~GFileImpl();  // both in gfile.cpp, where the colour cache is a complete type
  const FrameReader* reader = nullptr;
  QelStatusCallback callback = nullptr;
  std::string message = "Processing";
  std::string path;  // the name the reader opened

  // Open arguments kept for sub-inputs and the output stage.
  int32_t rate_args[4] = {};
  int32_t crop_width = 0, crop_height = 0;
  uint32_t palette_mode = 0, palette_first = 0, palette_count = 256, frames_per_palette = 0x10000;
  uint32_t palette_reserve = 0, system_colours = 0, analysis_mode = 0;
  std::string palette_file;
  bool premultiply = false, unpremultiply = false;
  uint32_t deinterlace = 0;  // 1 or 2, plus 8 for blending

  // The current source frame as 32-bit B, G, R, A pixels (src_width x
  // src_height, rows 4 x src_width apart).
  std::vector<uint32_t> source;
  bool source_valid = false;
  // The reader gave the last source frame a zero alpha byte already.
  bool source_alpha_cleared = false;
  bool palette_changed = false;

  // The first and second resampler (the second only when softening).
  ScalerSlot scaler_first, scaler_second;
  // The processing chain's image and the softening's middle size, kept
  // from frame to frame so that they are not allocated again.
  ChainImage work;
  std::vector<uint32_t> soften_middle;

  // Delivered image (owned; out_pixels points into it).
  std::vector<uint8_t> output;

  // Still images.
  std::unique_ptr<StillImageInfo> still;
  // RLA and raw frame files.
  std::vector<uint8_t> file_bytes;
  QelFile* raw_file = nullptr;
  uint32_t raw_pitch = 0;
  std::vector<uint8_t> raw_pixels;
  // Zelk streams.
  ZelkStream* zelk = nullptr;
  // Morvel files.
  MorvelInput* morvel = nullptr;
  // FLI and FLC animations: the reader and its picture of palette indices
  // (width and height rounded up to 4).
  QelFlic* flic = nullptr;
  std::vector<uint8_t> flic_image;
  uint32_t zelk_frames_decoded = 0;
  // AVI, QuickTime and other media.
  const zelk::media::MediaReaderOps* media_ops = nullptr;
  zelk::media::MediaVideo* media_video = nullptr;
  // Sequential readers: frames decoded since open or reset.
  uint32_t sequential_position = 0;

  // Lists: the entries with their frame counts (found at open), the entry
  // whose child is open and the child.
  struct ListItem {
    ListEntry entry;
    uint32_t frames = 0;
  };
  std::vector<ListItem> list_items;
  size_t list_index = 0;
  uint32_t child_frames_left = 0;
  GFileImpl* child = nullptr;

  // 8-bit output: the palette analysis input, the frames the current
  // palette still serves, which half of a reserved window is next, the
  // nearest-colour cache and the 32-bit picture before mapping.
  GFileImpl* palette_input = nullptr;
  uint32_t palette_frames_left = 0;
  bool palette_done = false;
  bool palette_second_half = false;
  std::unique_ptr<zelk::palette::NearestColourCache> colour_cache;
  std::vector<uint32_t> true_colour;
  // As an analysis input: the frame read ahead and the filters to use.
  bool analysis_has_frame = false;
  uint32_t filter_median = 0, filter_soften = 0, filter_levels = 0;
  int32_t filter_brightness = 100, filter_threshold = 0;
  float filter_gamma = 1.0f;
};

// Reports through the record's callback, if any; returns its answer.
uint8_t Report(const GFileImpl* g, int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The path with `extension` appended when its last component has none.
std::string WithDefaultExtension(const std::string& path, const char* extension);
// True when the path's extension equals `extension` (ASCII case ignored).
bool ExtensionIs(const std::string& path, const char* extension);

// The show-once crash messages of the guarded readers.
void ReportReaderCrash(const GFileImpl* g);

// Lets the still-image decoders decode these files ahead (nearest first),
// those of them that were opened as still images lately.
void ReadStillsAhead(const std::vector<std::string>& paths);

}  // namespace qelutil
