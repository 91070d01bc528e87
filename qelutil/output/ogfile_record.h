#pragma once
// The OGFile record (opaque to callers) and the pieces of output files that
// tests reach directly.

#include <cstdint>
#include <string>
#include <vector>

#include "qelutil/output/avi_writer.h"
#include "qelutil/output/still_image.h"
#include "zelk/qelutil_flic.h"
#include "zelk/qelutil_output.h"

// The overwrite question of the utility functions, when the library has it;
// without it an existing file is kept (the create fails as if declined).
extern "C" uint8_t overwrite(const char* name, int32_t use_message_box) __attribute__((weak));

namespace zelk::output {

inline constexpr uint32_t kKindFlic = 0;
inline constexpr uint32_t kKindAvi = 128;

}  // namespace zelk::output

struct OGFile {
  // Still images: stem + number field of `digits` digits + extension.
  std::string stem, extension;
  int digits = 0;
  std::string first_name, range_text;  // for the summary: "first to latest"
  uint32_t true_color = 0;
  uint32_t width = 0, height = 0, frame_count = 0, rate_num = 0, rate_den = 0;
  uint32_t source_pitch = 0;  // in pixels
  uint32_t images_written = 0;
  uint32_t kind = 0;  // 0 FLIC, 1 BMP, 2 JPEG, 3 TGA, 4 TIF, 5 PCX, 6 GIF, 7 PNG, 128 AVI
  uint32_t out_bits = 24;
  uint64_t bytes_written = 0;
  bool write_failed = false;
  bool used_compressor = false;
  QelStatusCallback callback = nullptr;
  QelOFlic* flic = nullptr;
  std::vector<uint8_t> image;  // one converted frame, top-down
  uint32_t image_pitch = 0;
  int jpeg_quality = 100;
  // AVI
  const zelk::output::AviWriterOps* avi = nullptr;
  const zelk::output::AviWriterOps* avi_override = nullptr;
  void* avi_writer = nullptr;
  zelk::output::AviVideoSetup avi_setup{};
  std::string avi_path;
  // AVI sound track
  bool sound_created = false, sound_failed = false;
  uint32_t sound_block = 1;
  uint64_t sound_bps = 0;
  uint64_t audio_total = 0, audio_left = 0, audio_written = 0, audio_lead = 0;
  uint64_t sound_calls = 0;  // OGFilePutSound calls so far
};

namespace zelk::output {

// The name of still image `number` of an output.
std::string StillImageName(const OGFile* file, uint32_t number);
// Forces the AVI back-end of outputs created from now on (tests); null
// restores the normal choice.
void SetTestAviWriter(const AviWriterOps* ops);
const AviWriterOps* TestAviWriter();

}  // namespace zelk::output
