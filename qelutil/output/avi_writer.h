#pragma once
// AVI writing back-ends. Each is a table of operations; output files pick
// one by codec and frame format. Frames reach a back-end top-down: 24-bit
// B, G, R rows or 8-bit index rows, each row `pitch` bytes (the DIB pitch,
// (bits x width + 31) / 32 x 4).

#include <cstdint>
#include <string>

namespace zelk::output {

struct AviVideoSetup {
  uint32_t width;
  uint32_t height;
  uint32_t bits;  // 24, or 8 with a palette
  uint32_t rate_num;
  uint32_t rate_den;
  const char* codec;  // "uncompressed", "jpeg", "vp8"
  uint32_t frame_count = 0;  // frames the caller expects to write; 0 = unknown
};

struct AviSoundSetup {
  uint32_t rate;
  uint32_t bits;
  uint32_t channels;
  uint32_t suggested_bytes;
  uint64_t total_bytes;  // what the track will hold when complete
};

struct AviWriterOps {
  const char* name;
  const char* description;
  // Whether this back-end can write the setup on this machine.
  bool (*can_write)(const AviVideoSetup& setup);
  // Creates the file. Null on failure, with *error set.
  void* (*open)(const char* path, const AviVideoSetup& setup, std::string* error);
  // Adds the sound track; only before the first sound is written.
  bool (*add_sound)(void* writer, const AviSoundSetup& sound);
  // Optional (may be null or return null): memory of pitch x height bytes
  // the next frame may be converted into, saving a copy; *bottom_up tells
  // whether its rows run bottom-up. Passing it to put_frame writes it.
  uint8_t* (*frame_target)(void* writer, bool* bottom_up);
  // One frame, top-down (or the frame target); palette (256 R, G, B
  // triples) for 8-bit frames.
  bool (*put_frame)(void* writer, const uint8_t* pixels, const uint8_t* palette);
  bool (*put_sound)(void* writer, const uint8_t* data, uint32_t bytes);
  // No more sound will come (the track is complete).
  void (*end_sound)(void* writer);
  // Finishes the file and frees the writer; false when finishing failed.
  bool (*close)(void* writer);
};

// Writes uncompressed DIB streams itself (8-bit with palette, and 24-bit),
// in one RIFF list of at most 4 GB.
extern const AviWriterOps kRiffAviWriter;
// Whether a file of the setup's frames, with sound of up to 48 kHz 16-bit
// stereo, stays within what our own writer can hold; false when the frame
// count is unknown.
bool RiffAviFits(const AviVideoSetup& setup);
// GStreamer's avimux fed by appsrc, with an encoder for "jpeg" and "vp8".
extern const AviWriterOps kGstAviWriter;
// Takes everything and writes nothing (tests).
extern const AviWriterOps kNullAviWriter;

// The back-end for a setup: for uncompressed frames our own writer when
// the file fits it (the muxer flips every frame's rows once more), else the
// muxer where it writes the format exactly (it writes files past 4 GB),
// else our own writer; null when none can.
const AviWriterOps* ChooseAviWriter(const AviVideoSetup& setup);

// True when GStreamer has the named element factory (GStreamer is
// initialised on first use).
bool HaveElement(const char* factory);

inline uint32_t DibPitch(uint32_t bits, uint32_t width) { return (bits * width + 31) / 32 * 4; }

}  // namespace zelk::output
