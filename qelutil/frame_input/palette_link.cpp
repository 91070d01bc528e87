// GFileBestPalette: the palette builder reads the analysis input's frames
// through an AnalysisSource that this file fills over a GFile.

#include "qelutil/frame_input/gfile_internal.h"
#include "qelutil/palette/best_palette.h"

namespace qelutil {
namespace {

// Turns the opaque self pointer of the AnalysisSource callbacks back into the GFile it was made
// from.
GFileImpl* Self(void* self) { return static_cast<GFileImpl*>(self); }

// Clears the frame flag first, so a failed or finished read leaves Current with nothing to
// deliver. It uses the filter settings that GFileBestPalette stored on the GFile.
bool Advance(void* self) {
  GFileImpl* a = Self(self);
  a->analysis_has_frame = false;
  if (a->out_frames_done >= a->out_frame_count) return false;
  if (!GFileGet(a, a->filter_median, a->filter_soften, a->filter_levels, a->filter_brightness, a->filter_gamma,
                a->filter_threshold))
    return false;
  a->analysis_has_frame = true;
  return true;
}

// Hands out the last delivered output buffer without copying it. The palette change is reported
// once and then cleared, so the next frame reports false unless the palette changes again.
bool Current(void* self, zelk::palette::AnalysisFrame* frame) {
  GFileImpl* a = Self(self);
  if (!a->analysis_has_frame) return false;
  // The window's black bands are part of the delivered picture already.
  frame->pixels = a->out_pixels;
  frame->pitch = a->out_pitch;
  frame->width = a->out_width;
  frame->height = a->out_height;
  frame->bytesPerPixel = 4;
  frame->uncovered = 0;
  frame->paletteChanged = a->palette_changed;
  a->palette_changed = false;
  return true;
}

uint32_t FrameNumber(void* self) { return Self(self)->out_frames_done; }

// The text is passed as a "%s" argument, so percent signs in it are not read as formats.
uint8_t ReportTo(void* self, const char* text, int32_t level) { return Report(Self(self), level, "%s", text); }

}  // namespace
}  // namespace qelutil

// Returns 0 when the GFile or the palette buffer is null. The filter settings are stored on the
// GFile before anything is read, so each Advance, including the one made inside BuildBestPalette,
// filters frames the same way.
extern "C" uint32_t GFileBestPalette(GFile* analysis, uint8_t* palette_out, const uint8_t* current_image,
                                     uint32_t width, uint32_t height, uint32_t pitch, uint32_t offset_x,
                                     uint32_t offset_y, uint32_t border_x, uint32_t border_y, uint32_t median,
                                     uint32_t soften, uint32_t levels, int32_t brightness, float gamma,
                                     int32_t threshold) {
  using namespace qelutil;
  if (!analysis || !palette_out) return 0;
  GFileImpl* a = static_cast<GFileImpl*>(analysis);
  a->filter_median = median;
  a->filter_soften = soften;
  a->filter_levels = levels;
  a->filter_brightness = brightness;
  a->filter_gamma = gamma;
  a->filter_threshold = threshold;
  // The first frame of a run is read ahead.
  if (!a->analysis_has_frame && !Advance(a)) return zelk::palette::kEndOfInput;

  zelk::palette::AnalysisSource source;
  source.self = a;
  source.request.first = a->palette_first;
  source.request.count = a->palette_count;
  source.request.framesPerPalette = a->frames_per_palette;
  source.request.mode = static_cast<int>(a->palette_mode);
  source.request.systemColours = static_cast<int>(a->system_colours);
  source.sourceBits = a->src_bits;
  source.sourcePalette = a->source_palette;
  source.message = a->message.c_str();
  source.lastFrame = a->out_frame_count;
  source.current = Current;
  source.advance = Advance;
  source.frameNumber = FrameNumber;
  // Messages go out only when the GFile has a callback.
  source.report = a->callback ? ReportTo : nullptr;
  zelk::palette::CurrentImage current;
  zelk::palette::CurrentImage* current_ptr = nullptr;
  // The current image is optional: without it BuildBestPalette gets a null pointer.
  if (current_image) {
    current.pixels = current_image;
    current.width = width;
    current.height = height;
    current.pitch = pitch;
    current.offsetX = offset_x;
    current.offsetY = offset_y;
    current.borderX = border_x;
    current.borderY = border_y;
    current_ptr = &current;
  }
  return zelk::palette::BuildBestPalette(source, palette_out, current_ptr);
}
