// The media readers against GStreamer-made clips of known content: the
// frames GStreamer itself decodes and the exact PCM, by index in any
// order, through both back-ends; damaged files; a helper that faults.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qelutil/media_readers/frame_slots.h"
#include "qelutil/media_readers/guarded_reader.h"
#include "qelutil/media_readers/media_reader.h"
#include "qelutil/media_readers/mpeg_rate.h"
#include "tests/media_readers/gst_clips.h"
#include "zelk/qelutil_media.h"

// Leak checking under GStreamer: GLib keeps per-thread caches in dynamic
// TLS, whose scan crashes this toolchain's leak checker, so TLS is not
// scanned and what GLib holds there is not counted as leaked; nor is the
// text of the last failed plug-in load, which the C library keeps per
// thread until the next load.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() { return "use_tls=0"; }
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:_dlerror_run\n";
}

namespace zelk::media {
namespace {

using media_test::ClipRecipe;
using media_test::Coding;
using media_test::Container;

// One folder of clips per test program, removed at exit.
struct ClipFolder {
  std::string path;
  ClipFolder() {
    char pattern[] = "/tmp/zelk-media-XXXXXX";
    const char* made = mkdtemp(pattern);
    path = made != nullptr ? made : "";
  }
  ~ClipFolder() {
    if (!path.empty() && std::getenv("ZELK_KEEP_TEST_FILES") == nullptr) std::filesystem::remove_all(path);
  }
};

const std::string& TempDir() {
  static ClipFolder folder;
  return folder.path;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

struct ClipCase {
  const char* name;
  ClipRecipe recipe;
  MediaKind kind;
};

const ClipCase kClips[] = {
    {"avi_raw", {Container::Avi, Coding::Raw, 64, 48, 30, 25, 1, 8000, 2}, MediaKind::Avi},
    {"avi_mjpeg", {Container::Avi, Coding::Jpeg, 64, 48, 30, 25, 1, 11025, 1}, MediaKind::Avi},
    {"mov_mjpeg", {Container::Mov, Coding::Jpeg, 80, 60, 30, 30000, 1001, 8000, 2}, MediaKind::QuickTime},
    {"any_mjpeg", {Container::Avi, Coding::Jpeg, 64, 48, 24, 24, 1, 8000, 2}, MediaKind::Any},
};

// Each clip is made once per test program.
const std::string& ClipPath(const ClipCase& c) {
  static std::map<std::string, std::string> made;
  auto it = made.find(c.name);
  if (it != made.end()) return it->second;
  std::string path = TempDir() + "/" + c.name + (c.recipe.container == Container::Avi ? ".avi" : ".mov");
  if (!media_test::MakeClip(path, c.recipe)) path.clear();
  return made.emplace(c.name, path).first->second;
}

const ClipCase& Clip(const char* name) {
  for (const ClipCase& c : kClips) {
    if (std::string(c.name) == name) return c;
  }
  return kClips[0];
}

std::vector<uint8_t> FrameOf(const MediaReaderOps& ops, MediaVideo* v, uint32_t index, FrameResult* result) {
  const VideoInfo* info = ops.video_info(v);
  const uint8_t* p = ops.get_frame(v, index, result);
  return std::vector<uint8_t>(p, p + size_t(info->pitch) * info->height);
}

struct Backend {
  const char* name;
  const MediaReaderOps* ops;
};
const Backend kBackends[] = {{"in_process", &kGstMediaReader}, {"guarded", &kGuardedMediaReader}};

class ReaderTest : public ::testing::TestWithParam<std::tuple<Backend, ClipCase>> {
 protected:
  const MediaReaderOps& ops() const { return *std::get<0>(GetParam()).ops; }
  const ClipCase& clip() const { return std::get<1>(GetParam()); }
};

TEST_P(ReaderTest, FramesAndSoundMatchGStreamerAndTheSource) {
  const std::string& path = ClipPath(clip());
  ASSERT_FALSE(path.empty());
  const ClipRecipe& recipe = clip().recipe;
  MediaVideo* v = ops().open_video(clip().kind, path.c_str(), 0, 0, nullptr);
  ASSERT_NE(v, nullptr);
  const VideoInfo& info = *ops().video_info(v);
  EXPECT_EQ(info.width, recipe.width);
  EXPECT_EQ(info.height, recipe.height);
  EXPECT_EQ(info.pitch, recipe.width * 4);
  EXPECT_EQ(info.frame_count, uint32_t(recipe.frames));
  EXPECT_EQ(uint64_t(info.rate_num) * recipe.rate_den, uint64_t(info.rate_den) * recipe.rate_num);
  EXPECT_TRUE(info.has_sound);
  EXPECT_FALSE(info.has_alpha);

  const auto reference = media_test::ReferenceFrames(path);
  ASSERT_EQ(reference.size(), size_t(recipe.frames));
  for (uint32_t k = 0; k < info.frame_count; ++k) {
    FrameResult result;
    const auto frame = FrameOf(ops(), v, k, &result);
    EXPECT_EQ(result, FrameResult::Delivered) << "frame " << k;
    ASSERT_EQ(frame, reference[k]) << "frame " << k;
    if (recipe.coding == Coding::Raw) {
      uint8_t bgr[3];
      media_test::PatternPixel(5, 7, int(k), bgr);
      const uint8_t* px = &frame[(7 * size_t(recipe.width) + 5) * 4];
      EXPECT_EQ(std::vector<uint8_t>(px, px + 3), std::vector<uint8_t>(bgr, bgr + 3)) << "frame " << k;
    }
  }
  // Past the end the last frame stays.
  FrameResult result;
  EXPECT_EQ(FrameOf(ops(), v, info.frame_count + 3, &result), reference.back());
  EXPECT_EQ(result, FrameResult::Delivered);
  ops().close_video(v);

  MediaSound* s = ops().open_sound(clip().kind, path.c_str(), 0, nullptr);
  ASSERT_NE(s, nullptr);
  const SoundInfo& sinfo = *ops().sound_info(s);
  EXPECT_EQ(sinfo.rate, uint32_t(recipe.sound_rate));
  EXPECT_EQ(sinfo.channels, uint32_t(recipe.sound_channels));
  EXPECT_EQ(sinfo.bits, 16u);
  EXPECT_EQ(uint64_t(sinfo.video_rate_num) * recipe.rate_den, uint64_t(sinfo.video_rate_den) * recipe.rate_num);
  const std::vector<uint8_t> expected = media_test::PatternSound(recipe);
  EXPECT_EQ(sinfo.total_bytes, expected.size());
  std::vector<uint8_t> pcm;
  std::vector<uint8_t> chunk(1001);
  while (true) {
    const uint32_t got = ops().get_sound(s, chunk.data(), uint32_t(chunk.size()));
    EXPECT_EQ(got % sinfo.block, 0u);
    pcm.insert(pcm.end(), chunk.begin(), chunk.begin() + got);
    if (got == 0) break;
  }
  EXPECT_TRUE(pcm == expected) << pcm.size() << " bytes of " << expected.size();
  // Back to a position inside the stream.
  const uint64_t middle = (expected.size() / 3) / sinfo.block * sinfo.block;
  ops().seek_sound(s, middle);
  std::vector<uint8_t> after(4000);
  ASSERT_EQ(ops().get_sound(s, after.data(), 4000), 4000u);
  EXPECT_TRUE(std::equal(after.begin(), after.end(), expected.begin() + std::ptrdiff_t(middle)));
  ops().close_sound(s);
}

TEST_P(ReaderTest, AFrameReadOutOfOrderEqualsTheSameFrameReadInOrder) {
  const std::string& path = ClipPath(clip());
  ASSERT_FALSE(path.empty());
  MediaVideo* v = ops().open_video(clip().kind, path.c_str(), 0, 0, nullptr);
  ASSERT_NE(v, nullptr);
  const uint32_t n = ops().video_info(v)->frame_count;
  std::vector<std::vector<uint8_t>> in_order;
  FrameResult result;
  for (uint32_t k = 0; k < n; ++k) in_order.push_back(FrameOf(ops(), v, k, &result));
  // k after k + 10, backwards to the start, a jump forward, frame 0 again.
  const uint32_t order[] = {15, 5, 16, 6, 29, 0, 3, 2, 1, 20, 20, 19, 0};
  for (uint32_t k : order) {
    if (k >= n) continue;
    EXPECT_EQ(FrameOf(ops(), v, k, &result), in_order[k]) << "frame " << k;
    EXPECT_EQ(result, FrameResult::Delivered) << "frame " << k;
  }
  ops().close_video(v);
}

INSTANTIATE_TEST_SUITE_P(Clips, ReaderTest, ::testing::Combine(::testing::ValuesIn(kBackends), ::testing::ValuesIn(kClips)),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param).name) + "_" + std::get<1>(param_info.param).name;
                         });

TEST(MediaReaderKinds, EachKindOpensOnlyItsOwnContainer) {
  const std::string avi = ClipPath(Clip("avi_mjpeg"));
  const std::string mov = ClipPath(Clip("mov_mjpeg"));
  struct Case {
    const std::string* path;
    MediaKind kind;
    bool opens;
  } cases[] = {{&avi, MediaKind::Avi, true},       {&avi, MediaKind::QuickTime, false}, {&avi, MediaKind::Any, true},
               {&mov, MediaKind::QuickTime, true}, {&mov, MediaKind::Avi, false},       {&mov, MediaKind::Any, true}};
  for (const Case& c : cases) {
    MediaVideo* v = kGstMediaReader.open_video(c.kind, c.path->c_str(), 0, 0, nullptr);
    EXPECT_EQ(v != nullptr, c.opens) << *c.path << " as kind " << int(c.kind);
    if (v != nullptr) kGstMediaReader.close_video(v);
  }
}

TEST(MediaReaderSound, AFileWithoutSoundOrTrackOpensNoSound) {
  ClipRecipe silent = Clip("avi_raw").recipe;
  silent.sound_rate = 0;
  silent.frames = 5;
  const std::string path = TempDir() + "/silent.avi";
  ASSERT_TRUE(media_test::MakeClip(path, silent));
  EXPECT_EQ(kGstMediaReader.open_sound(MediaKind::Avi, path.c_str(), 0, nullptr), nullptr);
  MediaVideo* v = kGstMediaReader.open_video(MediaKind::Avi, path.c_str(), 0, 0, nullptr);
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(kGstMediaReader.video_info(v)->has_sound);
  kGstMediaReader.close_video(v);
  // Track 2 of a file with one sound track.
  EXPECT_EQ(kGstMediaReader.open_sound(MediaKind::Avi, ClipPath(Clip("avi_raw")).c_str(), 2, nullptr), nullptr);
}

// Damaged files: each either fails to open or reads with bounded waits,
// keeping the previous image or giving a short count; never a crash.
TEST(MediaReaderDamage, DamagedFilesFailOpenOrReadShort) {
  const std::vector<uint8_t> avi = ReadFile(ClipPath(Clip("avi_raw")));
  const std::vector<uint8_t> mjpeg = ReadFile(ClipPath(Clip("avi_mjpeg")));
  const std::vector<uint8_t> mov = ReadFile(ClipPath(Clip("mov_mjpeg")));
  ASSERT_GT(avi.size(), 4096u);
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(std::min(n, b.size()));
    return b;
  };
  auto smash = [](std::vector<uint8_t> b, size_t from, size_t count, uint8_t value) {
    for (size_t i = from; i < from + count && i < b.size(); ++i) b[i] = value;
    return b;
  };
  // The video stream labelled as a codec the machine has no decoder for.
  auto recode = [](std::vector<uint8_t> b) {
    for (const char* chunk : {"strh", "strf"}) {
      auto at = std::search(b.begin(), b.end(), chunk, chunk + 4);
      const std::ptrdiff_t field = std::string(chunk) == "strh" ? 12 : 24;
      if (b.end() - at > field + 4) std::copy_n("H264", 4, at + field);
    }
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    MediaKind kind;
    bool may_open;
    bool sound_may_open = false;  // the sound is whole where the video is not
  } cases[] = {
      {"avi_no_decoder", recode(avi), MediaKind::Avi, false, true},
      {"empty", {}, MediaKind::Any, false},
      {"text", std::vector<uint8_t>(300, 'x'), MediaKind::Any, false},
      {"avi_header_only", cut(avi, 200), MediaKind::Avi, false},
      {"avi_cut_in_half", cut(avi, avi.size() / 2), MediaKind::Avi, true},
      {"avi_bad_riff", smash(avi, 0, 4, 'X'), MediaKind::Avi, false},
      {"avi_bad_stream_header", smash(avi, 24, 180, 0xFF), MediaKind::Avi, true},
      {"mjpeg_garbage_frames", smash(mjpeg, mjpeg.size() / 2, 3000, 0x55), MediaKind::Avi, true},
      {"mov_cut_in_half", cut(mov, mov.size() / 2), MediaKind::QuickTime, true},
      {"mov_bad_moov", smash(mov, mov.size() - 600, 400, 0xEE), MediaKind::QuickTime, true},
      {"mov_as_any_cut", cut(mov, mov.size() / 3), MediaKind::Any, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TempDir() + "/damaged_" + c.name;
    WriteFile(path, c.bytes);
    for (const Backend& backend : kBackends) {
      const MediaReaderOps& ops = *backend.ops;
      MediaVideo* v = ops.open_video(c.kind, path.c_str(), 0, 0, nullptr);
      if (!c.may_open) {
        EXPECT_EQ(v, nullptr) << backend.name;
      }
      if (v != nullptr) {
        const VideoInfo info = *ops.video_info(v);
        EXPECT_GE(info.frame_count, 1u);
        for (uint32_t k = 0; k < std::min(info.frame_count + 2, 40u); ++k) {
          FrameResult result;
          EXPECT_NE(ops.get_frame(v, k, &result), nullptr);
        }
        ops.close_video(v);
      }
      MediaSound* s = ops.open_sound(c.kind, path.c_str(), 0, nullptr);
      if (!c.may_open && !c.sound_may_open) {
        EXPECT_EQ(s, nullptr) << backend.name;
      }
      if (s != nullptr) {
        const SoundInfo info = *ops.sound_info(s);
        std::vector<uint8_t> buffer(65536);
        uint64_t total = 0;
        while (uint32_t got = ops.get_sound(s, buffer.data(), uint32_t(buffer.size()))) total += got;
        EXPECT_LE(total, info.total_bytes);
        ops.close_sound(s);
      }
    }
  }
}

// Frames at 0, 40, 120 and 160 ms in a 25 frames/s movie: frame 2's time
// (80 ms) falls between two samples and yields the earlier one.
TEST(MediaReaderTiming, ATargetBetweenTwoSamplesYieldsTheEarlierOne) {
  ClipRecipe recipe = Clip("mov_mjpeg").recipe;
  recipe.rate_num = 25;
  recipe.rate_den = 1;
  recipe.frames = 4;
  recipe.sound_rate = 0;
  recipe.times_ms = {0, 40, 120, 160};
  const std::string path = TempDir() + "/uneven.mov";
  ASSERT_TRUE(media_test::MakeClip(path, recipe));
  const auto samples = media_test::ReferenceFrames(path);
  ASSERT_EQ(samples.size(), 4u);
  for (const Backend& backend : kBackends) {
    SCOPED_TRACE(backend.name);
    MediaVideo* v = backend.ops->open_video(MediaKind::QuickTime, path.c_str(), 0, 0, nullptr);
    ASSERT_NE(v, nullptr);
    // Whatever rate the container reports, each frame is the last sample
    // starting no later than the frame's time.
    const VideoInfo info = *backend.ops->video_info(v);
    auto expected = [&](uint32_t k) {
      const double t = double(k) * info.rate_den / info.rate_num * 1000.0;
      size_t sample = 0;
      while (sample + 1 < recipe.times_ms.size() && recipe.times_ms[sample + 1] <= t + 0.5) ++sample;
      return sample;
    };
    int between = 0;
    FrameResult result;
    for (uint32_t k = 0; k < info.frame_count; ++k) {
      EXPECT_EQ(FrameOf(*backend.ops, v, k, &result), samples[expected(k)]) << "frame " << k;
      const double t = double(k) * info.rate_den / info.rate_num * 1000.0;
      if (t > recipe.times_ms[expected(k)] + 0.5) ++between;
    }
    EXPECT_GT(between, 0) << "no frame time fell between two samples";
    // The same out of order.
    for (uint32_t k : {2u, 0u, 3u, 1u}) {
      if (k < info.frame_count) {
        EXPECT_EQ(FrameOf(*backend.ops, v, k, &result), samples[expected(k)]) << "frame " << k;
      }
    }
    backend.ops->close_video(v);
  }
}

// A frame the decoder cannot decode is left out of the stream; its index
// then delivers the previous image.
TEST(MediaReaderDamage, AnUndecodableFrameGivesThePreviousImage) {
  const std::string good = ClipPath(Clip("avi_mjpeg"));
  std::vector<uint8_t> bytes = ReadFile(good);
  // The JPEG start marker of the 11th video chunk ("00db").
  size_t at = 0;
  int chunk = 0;
  for (size_t i = 0; i + 12 < bytes.size(); ++i) {
    if (std::memcmp(&bytes[i], "00db", 4) == 0 && bytes[i + 8] == 0xFF && bytes[i + 9] == 0xD8 && chunk++ == 10) {
      at = i + 8;
      break;
    }
  }
  ASSERT_NE(at, 0u);
  std::fill(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at) + 4, 0);
  const std::string path = TempDir() + "/frame10_broken.avi";
  WriteFile(path, bytes);
  const auto reference = media_test::ReferenceFrames(good);
  for (const Backend& backend : kBackends) {
    SCOPED_TRACE(backend.name);
    MediaVideo* v = backend.ops->open_video(MediaKind::Avi, path.c_str(), 0, 0, nullptr);
    ASSERT_NE(v, nullptr);
    FrameResult result;
    for (uint32_t k = 0; k < 30; ++k) {
      EXPECT_EQ(FrameOf(*backend.ops, v, k, &result), reference[k == 10 ? 9 : k]) << "frame " << k;
    }
    backend.ops->close_video(v);
  }
}

// A movie cut short: the frames that are there come through; past the cut
// the last one stays; the sound gives what there is, never more than its
// total, without waiting out any time limit.
TEST(MediaReaderDamage, AMovieCutShortReadsWhatIsThere) {
  const std::string good = ClipPath(Clip("mov_mjpeg"));
  std::vector<uint8_t> bytes = ReadFile(good);
  bytes.resize(bytes.size() / 2);
  const std::string path = TempDir() + "/cut.mov";
  WriteFile(path, bytes);
  const auto reference = media_test::ReferenceFrames(good);
  for (const Backend& backend : kBackends) {
    SCOPED_TRACE(backend.name);
    MediaVideo* v = backend.ops->open_video(MediaKind::QuickTime, path.c_str(), 0, 0, nullptr);
    ASSERT_NE(v, nullptr);
    const uint32_t n = backend.ops->video_info(v)->frame_count;
    std::vector<std::vector<uint8_t>> frames;
    FrameResult result;
    for (uint32_t k = 0; k < n; ++k) frames.push_back(FrameOf(*backend.ops, v, k, &result));
    uint32_t good_frames = 0;
    while (good_frames < n && frames[good_frames] == reference[good_frames]) ++good_frames;
    EXPECT_GT(good_frames, 3u);
    EXPECT_LT(good_frames, n);
    for (uint32_t k = good_frames; k < n; ++k) EXPECT_EQ(frames[k], frames[good_frames - 1]) << "frame " << k;
    backend.ops->close_video(v);

    MediaSound* s = backend.ops->open_sound(MediaKind::QuickTime, path.c_str(), 0, nullptr);
    ASSERT_NE(s, nullptr);
    const SoundInfo info = *backend.ops->sound_info(s);
    const std::vector<uint8_t> expected = media_test::PatternSound(Clip("mov_mjpeg").recipe);
    std::vector<uint8_t> pcm(expected.size() + 4096);
    const uint32_t got = backend.ops->get_sound(s, pcm.data(), uint32_t(pcm.size()));
    EXPECT_LE(got, info.total_bytes);
    EXPECT_GT(got, 0u);
    // What came before the cut is the sound itself.
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + 1000, expected.begin()));
    backend.ops->close_sound(s);
  }
}

// The messages of a guarded read whose helper crashed once: the warning
// once, and the progress line before and after the new helper.
void ExpectOneCrashWarning(const std::vector<std::pair<std::string, int>>& messages) {
  int warnings = 0, lines = 0;
  for (const auto& [text, level] : messages) {
    if (level == 4) {
      ++warnings;
      EXPECT_EQ(text, CrashMessage(MediaKind::Avi));
    }
    if (level == 0 && text == "Crash while reading input file...") ++lines;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(lines, 2);
}

// The test helper faults on the frame named by ZELK_TEST_FAULT_FRAME.
TEST(MediaReaderGuard, AFaultingDecoderCostsAFrameNotTheProcess) {
  const std::string path = ClipPath(Clip("avi_raw"));
  setenv("ZELK_MEDIA_READER_HELPER", ZELK_TEST_FAULTING_HELPER, 1);
  setenv("ZELK_TEST_FAULT_FRAME", "5", 1);
  static std::vector<std::pair<std::string, int>> messages;
  messages.clear();
  auto status = +[](const char* text, int32_t level) -> uint8_t {
    messages.emplace_back(text, level);
    return 0;
  };
  MediaVideo* v = kGuardedMediaReader.open_video(MediaKind::Avi, path.c_str(), 0, 0, status);
  ASSERT_NE(v, nullptr);
  const auto reference = media_test::ReferenceFrames(path);
  FrameResult result;
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(FrameOf(kGuardedMediaReader, v, k, &result), reference[k]);
  EXPECT_EQ(FrameOf(kGuardedMediaReader, v, 5, &result), reference[4]);
  EXPECT_EQ(result, FrameResult::Crashed);
  // A new helper takes over at the next frame; the same fault again shows
  // the warning no second time.
  EXPECT_EQ(FrameOf(kGuardedMediaReader, v, 6, &result), reference[6]);
  EXPECT_EQ(result, FrameResult::Delivered);
  EXPECT_EQ(FrameOf(kGuardedMediaReader, v, 5, &result), reference[6]);
  EXPECT_EQ(result, FrameResult::Crashed);
  EXPECT_EQ(FrameOf(kGuardedMediaReader, v, 7, &result), reference[7]);
  kGuardedMediaReader.close_video(v);
  unsetenv("ZELK_MEDIA_READER_HELPER");
  unsetenv("ZELK_TEST_FAULT_FRAME");
  ExpectOneCrashWarning(messages);
}

// The test helper faults when a sound request takes in the byte named by
// ZELK_TEST_FAULT_SOUND_BYTE: that read comes back short (empty) every time
// it is tried, the warning shows once, and a new helper reads on exactly
// where it is sent.
TEST(MediaReaderGuard, AFaultingSoundDecoderGivesAShortCountAndReadingGoesOn) {
  const ClipCase& clip = Clip("avi_raw");
  const std::string path = ClipPath(clip);
  const std::vector<uint8_t> expected = media_test::PatternSound(clip.recipe);
  constexpr uint64_t kFaultByte = 10000;
  ASSERT_GT(expected.size(), 20000u);
  setenv("ZELK_MEDIA_READER_HELPER", ZELK_TEST_FAULTING_HELPER, 1);
  setenv("ZELK_TEST_FAULT_SOUND_BYTE", std::to_string(kFaultByte).c_str(), 1);
  static std::vector<std::pair<std::string, int>> messages;
  messages.clear();
  auto status = +[](const char* text, int32_t level) -> uint8_t {
    messages.emplace_back(text, level);
    return 0;
  };
  MediaSound* s = kGuardedMediaReader.open_sound(MediaKind::Avi, path.c_str(), 0, status);
  ASSERT_NE(s, nullptr);
  const uint64_t total = kGuardedMediaReader.sound_info(s)->total_bytes;
  std::vector<uint8_t> chunk(4000);
  auto read_matches = [&](uint64_t at) {
    const uint32_t got = kGuardedMediaReader.get_sound(s, chunk.data(), 4000);
    return got == 4000 && std::equal(chunk.begin(), chunk.end(), expected.begin() + std::ptrdiff_t(at));
  };
  EXPECT_TRUE(read_matches(0));
  EXPECT_TRUE(read_matches(4000));
  // [8000, 12000) holds the faulting byte: nothing comes, twice.
  EXPECT_EQ(kGuardedMediaReader.get_sound(s, chunk.data(), 4000), 0u);
  EXPECT_EQ(kGuardedMediaReader.get_sound(s, chunk.data(), 4000), 0u);
  // A read that stops short of the byte is served by a new helper.
  EXPECT_EQ(kGuardedMediaReader.get_sound(s, chunk.data(), 2000), 2000u);
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.begin() + 2000, expected.begin() + 8000));
  // Past it, and back to the start, the sound is exact.
  kGuardedMediaReader.seek_sound(s, 12000);
  EXPECT_TRUE(read_matches(12000));
  kGuardedMediaReader.seek_sound(s, 0);
  EXPECT_TRUE(read_matches(0));
  // To the end: whole, then nothing more.
  kGuardedMediaReader.seek_sound(s, 16000);
  std::vector<uint8_t> rest(size_t(total - 16000) + 100);
  EXPECT_EQ(kGuardedMediaReader.get_sound(s, rest.data(), uint32_t(rest.size())), total - 16000);
  EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + std::ptrdiff_t(total - 16000), expected.begin() + 16000));
  EXPECT_EQ(kGuardedMediaReader.get_sound(s, chunk.data(), 4000), 0u);
  kGuardedMediaReader.close_sound(s);
  unsetenv("ZELK_MEDIA_READER_HELPER");
  unsetenv("ZELK_TEST_FAULT_SOUND_BYTE");
  ExpectOneCrashWarning(messages);
}

// Pools over the frame slots: each buffer is a slot of its own; a slot is
// taken from the moment a buffer holds it until its memory is freed, across
// pools (a new pipeline's pool while the caller still shows a frame of the
// last one); with none free a pool falls back to ordinary memory.
TEST(FrameSlots, PoolBuffersAreDistinctSlotsUntilTheirMemoryGoes) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  const int fd = memfd_create("frame-slots-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr size_t kFrame = 5000;
  FrameSlots slots(fd);
  auto start = [&](GstBufferPool* pool) {
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, nullptr, kFrame, 0, 0);
    EXPECT_TRUE(gst_buffer_pool_set_config(pool, config));
    EXPECT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
  };
  auto slot_of = [&](GstBuffer* b) {
    GstMapInfo map;
    EXPECT_TRUE(gst_buffer_map(b, &map, GST_MAP_WRITE));
    EXPECT_EQ(map.size, kFrame);
    std::memset(map.data, 0xA5, map.size);  // the whole frame is writable
    const int slot = slots.PoolSlotOf(map.data);
    gst_buffer_unmap(b, &map);
    return slot;
  };
  GstBufferPool* first = slots.NewPool(kFrame);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(slots.NewPool(slots.slot_bytes() + 1), nullptr);  // too large for a slot
  EXPECT_EQ(slots.slot_bytes() % 4096, 0u);
  start(first);
  std::vector<GstBuffer*> held;
  std::vector<int> seen;
  for (uint32_t i = 0; i < FrameSlots::kPoolBuffers; ++i) {
    GstBuffer* b = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(first, &b, nullptr), GST_FLOW_OK);
    seen.push_back(slot_of(b));
    held.push_back(b);
  }
  // The pool ends; one frame of it stays shown.
  GstBuffer* shown = held.back();
  held.pop_back();
  for (GstBuffer* b : held) gst_buffer_unref(b);
  gst_buffer_pool_set_active(first, FALSE);
  gst_object_unref(first);

  GstBufferPool* second = slots.NewPool(kFrame);
  ASSERT_NE(second, nullptr);
  start(second);
  const int shown_slot = slot_of(shown);
  std::vector<GstBuffer*> from_second;
  for (uint32_t i = 0; i < FrameSlots::kPoolBuffers; ++i) {
    GstBuffer* b = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(second, &b, nullptr), GST_FLOW_OK);
    const int slot = slot_of(b);
    EXPECT_GE(slot, 0);
    EXPECT_NE(slot, shown_slot);
    seen.push_back(slot);
    from_second.push_back(b);
  }
  std::vector<int> second_slots(seen.end() - FrameSlots::kPoolBuffers, seen.end());
  std::sort(second_slots.begin(), second_slots.end());
  EXPECT_EQ(std::adjacent_find(second_slots.begin(), second_slots.end()), second_slots.end());
  gst_buffer_pool_set_active(second, FALSE);
  // Every slot taken: a third pool's buffer is ordinary memory.
  GstBufferPool* third = slots.NewPool(kFrame);
  start(third);
  GstBuffer* ordinary = nullptr;
  ASSERT_EQ(gst_buffer_pool_acquire_buffer(third, &ordinary, nullptr), GST_FLOW_OK);
  EXPECT_EQ(slot_of(ordinary), -1);
  gst_buffer_unref(ordinary);
  // The shown frame's slot comes back once it is released.
  gst_buffer_unref(shown);
  GstBuffer* again = nullptr;
  ASSERT_EQ(gst_buffer_pool_acquire_buffer(third, &again, nullptr), GST_FLOW_OK);
  EXPECT_EQ(slot_of(again), shown_slot);
  gst_buffer_unref(again);
  for (GstBuffer* b : from_second) gst_buffer_unref(b);
  gst_object_unref(second);
  gst_buffer_pool_set_active(third, FALSE);
  gst_object_unref(third);
  // Configured for frames larger than a slot, a pool still works, from
  // ordinary memory.
  GstBufferPool* large = slots.NewPool(kFrame);
  GstStructure* config = gst_buffer_pool_get_config(large);
  gst_buffer_pool_config_set_params(config, nullptr, static_cast<guint>(slots.slot_bytes() + 1), 0, 0);
  ASSERT_TRUE(gst_buffer_pool_set_config(large, config));
  ASSERT_TRUE(gst_buffer_pool_set_active(large, TRUE));
  GstBuffer* big = nullptr;
  ASSERT_EQ(gst_buffer_pool_acquire_buffer(large, &big, nullptr), GST_FLOW_OK);
  EXPECT_EQ(gst_buffer_get_size(big), slots.slot_bytes() + 1);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(big, &map, GST_MAP_READ));
  EXPECT_EQ(slots.PoolSlotOf(map.data), -1);
  gst_buffer_unmap(big, &map);
  gst_buffer_unref(big);
  gst_buffer_pool_set_active(large, FALSE);
  gst_object_unref(large);
  close(fd);
}

TEST(MpegRate, FrameRateCodesFollowTheStandardTable) {
  struct Case {
    uint32_t code, num, den;
    bool ok;
  } cases[] = {{0, 0, 0, false},   {1, 24000, 1001, true}, {2, 24, 1, true}, {3, 25, 1, true},
               {4, 30000, 1001, true}, {5, 30, 1, true},   {6, 50, 1, true}, {7, 60000, 1001, true},
               {8, 60, 1, true},   {9, 0, 0, false},       {15, 0, 0, false}};
  for (const Case& c : cases) {
    // A sequence header after two bytes of something else: 352 × 288.
    const uint8_t header[] = {0x47, 0x11, 0, 0, 1, 0xB3, 0x16, 0x01, 0x20, uint8_t(0x10 | c.code), 0xFF, 0xFF};
    uint32_t num = 0, den = 0;
    EXPECT_EQ(MpegFrameRateFromSequenceHeader(header, sizeof header, &num, &den), c.ok) << c.code;
    if (c.ok) {
      EXPECT_EQ(num, c.num);
      EXPECT_EQ(den, c.den);
    }
  }
  const uint8_t cut[] = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20};
  uint32_t num = 0, den = 0;
  EXPECT_FALSE(MpegFrameRateFromSequenceHeader(cut, sizeof cut, &num, &den));
}

TEST(QuickTimeApi, MovieFramesAndSoundThroughTheExportedCalls) {
  const std::string path = ClipPath(Clip("mov_mjpeg"));
  QelAVIInit();
  EXPECT_EQ(QTFileOpen("/nonexistent/movie.mov", 0, 0, nullptr), nullptr);
  QTFile* f = QTFileOpen(path.c_str(), 0, 0, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->width, 80);
  EXPECT_EQ(f->height, 60);
  EXPECT_EQ(f->bits, 32);
  EXPECT_EQ(f->frame_count, 30u);
  EXPECT_EQ(f->rate_num, 30000u);
  EXPECT_EQ(f->rate_den, 1001u);
  EXPECT_EQ(f->has_sound, 1);
  const auto reference = media_test::ReferenceFrames(path);
  QTFileGoto(f, 12);
  EXPECT_EQ(QTFileGet(f), 1);
  EXPECT_EQ(f->frame_index, 13u);
  EXPECT_TRUE(std::equal(reference[12].begin(), reference[12].end(), f->pixels));
  EXPECT_EQ(QTFileGet(f), 1);
  EXPECT_TRUE(std::equal(reference[13].begin(), reference[13].end(), f->pixels));
  QTFileClose(f);

  QTSFile* s = QTSFileOpen(path.c_str(), 0, nullptr);
  ASSERT_NE(s, nullptr);
  const std::vector<uint8_t> expected = media_test::PatternSound(Clip("mov_mjpeg").recipe);
  EXPECT_EQ(s->total_bytes, expected.size());
  EXPECT_EQ(s->block, 4u);
  QTSFileGoto(s, 500);  // 500 ms at 8000 Hz = sample frame 4000
  std::vector<uint8_t> got(400);
  EXPECT_EQ(QTSFileGet(s, got.data(), 400), 400u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + 16000));
  // At the end, nothing left: 16 bytes of silence.
  QTSFileGoto(s, 1000000);
  std::fill(got.begin(), got.end(), 0x33);
  EXPECT_EQ(QTSFileGet(s, got.data(), 400), 16u);
  EXPECT_EQ(std::count(got.begin(), got.begin() + 16, 0), 16);
  QTSFileClose(s);
  QelQTShutdown();
}

}  // namespace
}  // namespace zelk::media
