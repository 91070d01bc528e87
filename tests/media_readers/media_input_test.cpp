// Frame input and sound input reading AVI and QuickTime clips through the
// media readers: the kinds they probe as, the frames and the PCM.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/media_readers/gst_clips.h"
#include "zelk/qelutil.h"

// Builds one AVI clip and one QuickTime clip in a temporary folder, then reads each back through
// the frame input and the sound input. For the frames, it checks the reported kind, size, frame
// count and sound flag, and compares a grid of pixels in each of the 12 frames against frames
// GStreamer decodes from the same file. For the sound, it checks the kind, drains the PCM and
// compares it byte for byte with the pattern the recipe encodes.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() { return "use_tls=0"; }
// Leaks reported inside libglib-2.0 and libgomp are not counted as failures.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgomp.so\n";
}

namespace {

using zelk::media_test::ClipRecipe;
using zelk::media_test::Coding;
using zelk::media_test::Container;

struct Folder {
  std::string path;
  Folder() {
    char pattern[] = "/tmp/zelk-media-input-XXXXXX";
    const char* made = mkdtemp(pattern);
    // mkdtemp fills in the XXXXXX in place; on failure path stays empty, so the destructor removes
    // nothing.
    path = made != nullptr ? made : "";
  }
  ~Folder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

GFile* OpenFrames(const std::string& path) {
  return GFileOpen(path.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 256, 0, 0, 0, nullptr, nullptr, nullptr);
}

TEST(MediaInput, AviAndMovieFramesAndSoundThroughFrameAndSoundInput) {
  Folder folder;
  struct Case {
    const char* name;
    ClipRecipe recipe;
    uint32_t frame_kind;
    uint32_t sound_kind;
  } cases[] = {
      // Anything but a movie tries the decodebin reader first.
      {"clip.avi", {Container::Avi, Coding::Raw, 64, 48, 12, 25, 1, 8000, 2, {}}, GFILE_KIND_MEDIA, 7},
      {"clip.mov", {Container::Mov, Coding::Jpeg, 64, 48, 12, 25, 1, 8000, 2, {}}, GFILE_KIND_QUICKTIME, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.path + "/" + c.name;
    ASSERT_TRUE(zelk::media_test::MakeClip(path, c.recipe));
    GFile* g = OpenFrames(path);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->kind, c.frame_kind);
    EXPECT_EQ(g->src_width, 64u);
    EXPECT_EQ(g->src_height, 48u);
    EXPECT_EQ(g->frame_count, 12u);
    EXPECT_EQ(g->has_sound, 1u);
    const auto reference = zelk::media_test::ReferenceFrames(path);
    ASSERT_EQ(reference.size(), 12u);
    for (uint32_t k = 0; k < 12; ++k) {
      ASSERT_TRUE(GFileGet(g, 0, 0, 0, 100, 1.0f, 0));
      // Only every 7th row and 5th column is checked. Our rows step by out_pitch, while the
      // reference is packed at 64 × 4 bytes a row; for example, x=5, y=7 is reference byte
      // (7·64+5)·4 = 1812. The fourth byte is not compared.
      for (uint32_t y = 0; y < 48; y += 7) {
        for (uint32_t x = 0; x < 64; x += 5) {
          const uint8_t* ours = g->out_pixels + y * g->out_pitch + x * 4;
          const uint8_t* theirs = &reference[k][(y * 64 + x) * 4];
          ASSERT_EQ(std::vector<uint8_t>(ours, ours + 3), std::vector<uint8_t>(theirs, theirs + 3))
              << "frame " << k << " at " << x << "," << y;
        }
      }
    }
    GFileClose(g);

    SFile* s = SFileOpen(path.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, c.sound_kind);
    const std::vector<uint8_t> expected = zelk::media_test::PatternSound(c.recipe);
    // The 1000 spare bytes let extra output show up as a larger count rather than run past the
    // buffer.
    std::vector<uint8_t> pcm(expected.size() + 1000);
    uint32_t got = 0;
    while (uint32_t n = SFileGet(s, pcm.data() + got, uint32_t(pcm.size()) - got)) got += n;
    // Reading stops at the first call that returns zero bytes.
    EXPECT_EQ(got, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pcm.begin()));
    SFileClose(s);
  }
}

}  // namespace
