// Whole encodes with either decision set: every frame the job writes
// decodes, with the video decoder, to exactly the reconstruction the
// encoder kept; and the bytes do not depend on the number of analysis
// threads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "codec/video/list_buffers.h"
#include "codec/video/plane_decoder.h"
#include "codec/video/planes.h"
#include "encoder/job/enc_job_workers.h"
#include "encoder/job/enc_rate.h"
#include "tests/encoder_job/job_test_support.h"
#include "zelk/zelkmake.h"

namespace zelk::enc {
namespace {

using testing::Word;

// Reconstructions the encoder kept, one entry per frame: its coded planes
// one after another.
std::vector<std::vector<uint8_t>> g_kept;

// Replaces the job's coder (see Encode). After CompressFramePlanes succeeds, it appends one g_kept
// entry made of each coded plane's reconstruction. Each plane is PlaneWidth x PlaneHeight bytes
// with no row padding, in plane index order. A failed compression returns false and records
// nothing, so g_kept would no longer match the frame count that ExpectDecodesToKept asserts.
bool KeepingCoder(JobState& job, uint32_t slot, uint32_t budget) {
  if (!CompressFramePlanes(job, slot, budget)) return false;
  std::vector<uint8_t> planes;
  for (int p = 0; p < kJobPlaneCount; ++p) {
    // Uncoded planes are left out. This must match the decoder-side comparison, which skips chroma
    // in grayscale files and alpha when absent.
    if (!job.PlaneCoded(p)) continue;
    const uint8_t* r = job.CurrentReconstruction(p);
    planes.insert(planes.end(), r, r + size_t{job.PlaneWidth(p)} * job.PlaneHeight(p));
  }
  g_kept.push_back(std::move(planes));
  return true;
}

struct Tone {
  uint32_t phase = 0;
};
// Fills the buffer with 16-bit little-endian sine samples, stepping the phase once per sample so
// that successive calls continue the wave. An odd trailing byte is neither written nor counted: 7
// bytes give 3 samples and return 6.
uint32_t ReadTone(EncoderJob*, void* user, void* buffer, uint32_t bytes) {
  auto* tone = static_cast<Tone*>(user);
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i + 1 < bytes; i += 2, ++tone->phase) {
    const auto v = static_cast<int16_t>(8000 * std::sin(tone->phase * 0.06));
    out[i] = static_cast<uint8_t>(v);
    out[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
  }
  return bytes & ~1u;
}

struct EncodeCase {
  const char* name;
  uint32_t width, height, mode, frames, lookahead, keyInterval, target;
  bool sound;
};

std::vector<uint8_t> Encode(const EncodeCase& c, const std::string& path, uint32_t tuning) {
  Tone tone;
  // The track reads through ReadTone with `tone` as its user pointer. `tone` lives in this stack
  // frame, which stays until ZelkMakeClose has run.
  SoundTrackDesc track{7, 22050, 16, 1, 4, &tone, ReadTone};
  // The pitch is 4 * width for four-byte pixels. c.sound decides whether the single track is
  // attached.
  EncoderJob* job = ZelkMake(path.c_str(), static_cast<int32_t>(4 * c.width), c.width, c.height, c.frames,
                             c.keyInterval, c.mode, 30, 1, c.sound ? 1 : 0, &track, c.lookahead, nullptr);
  EXPECT_NE(job, nullptr);
  if (job == nullptr) return {};
  // The coder is swapped before any frame is put, so every frame the job compresses passes through
  // KeepingCoder.
  StateOf(job)->coder = KeepingCoder;
  // SetTuning returns the previous setting, so this also checks that a new job starts on the
  // documented decisions.
  EXPECT_EQ(ZelkMakeSetTuning(job, tuning), ZELK_TUNING_DOCUMENTED);
  for (uint32_t f = 0; f < c.frames; ++f) {
    const std::vector<uint8_t> px = testing::SceneFrame(c.width, c.height, f);
    // Alternate generous and tight targets so every block kind gets a turn.
    const uint32_t target = (f % 3 == 2) ? c.target / 8 : c.target;
    // With target 1500, frames 2, 5, 8 and 11 get 187 and the rest get 1500. Only frame 0 sets the
    // flag argument.
    ZelkMakePutVideo(job, target, 4 * c.target, f == 0, px.data());
  }
  EXPECT_EQ(job->failed, 0u);
  ZelkMakeClose(job, 0);
  // The file is read back only after ZelkMakeClose has finished writing it.
  return testing::ReadAll(path);
}

// Decodes every frame of `file` and compares it with the kept reconstructions.
void ExpectDecodesToKept(const std::vector<uint8_t>& file, const EncodeCase& c) {
  // 44 bytes is the fixed header read here: frame count at 8, capacity at 16, flags at 36 and
  // track count at 40.
  ASSERT_GE(file.size(), 44u);
  const uint32_t frames = Word(file, 8), capacity = Word(file, 16), flags = Word(file, 36), tracks = Word(file, 40);
  ASSERT_EQ(frames, c.frames);
  ASSERT_EQ(g_kept.size(), frames);
  const bool alpha = (flags & 0x100000) != 0, gray = (flags & 0x20000) != 0;
  // Two plane sets are used alternately through `current` and `current ^ 1` below. Each present
  // plane gets zeroed storage of pitch x rows, and planes 1 and 2 use the chroma height.
  video::ZelkPlanes planes = video::DescribePlanes(c.width, c.height, 2, alpha);
  std::vector<std::vector<uint8_t>> storage;
  for (auto& set : planes.sets) {
    for (int p = 0; p < 4; ++p) {
      if (!set.plane[p].present) continue;
      const uint32_t rows = (p == 1 || p == 2) ? planes.chromaHeight : planes.lumaHeight;
      storage.emplace_back(size_t{set.plane[p].pitch} * rows, 0);
      set.plane[p].data = storage.back().data();
    }
  }
  // The width is rounded up to a multiple of 16 for the list buffers: 37 gives 48, and 64 stays
  // 64.
  const uint32_t aligned = (c.width + 15) & ~15u;
  std::vector<uint8_t> listBlock(video::ListBufferTotal(aligned) + 16);
  const video::ListBuffers buffers = video::CarveListBuffers(listBlock.data(), aligned);
  const uint32_t decodeFlags = (gray ? video::kDecodeGrayscale : 0) | (alpha ? video::kDecodeAlpha : 0);
  // The frame index follows the header and one 12-byte record per track, so with one track it
  // starts at 56. It holds frames + 1 offsets, and frame f runs from entry f to entry f + 1.
  const size_t index = 44 + 12 * size_t{tracks};
  uint32_t current = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    uint32_t at = Word(file, index + 4 * f) & ~1u;
    const uint32_t end = Word(file, index + 4 * (f + 1)) & ~1u;
    ASSERT_LE(end, file.size());
    // Each sound track's part of a packet is a 4-byte length followed by that many bytes. Skipping
    // all of them leaves `at` on the video data, which runs to `end`.
    for (uint32_t t = 0; t < tracks; ++t) at += 4 + Word(file, at);
    ASSERT_LE(at, end);
    // The decoder gets set indices current and current ^ 1. After the flip, the comparison reads
    // the set passed second.
    video::ZelkDecodeVideo(planes, current, current ^ 1, file.data() + at, end - at, alpha, decodeFlags, {}, buffers);
    current ^= 1;
    // Compare plane by plane, in the order the encoder kept them.
    const uint8_t* kept = g_kept[f].data();
    const int order[4] = {video::kPlaneY, video::kPlaneCr, video::kPlaneCb, video::kPlaneAlpha};
    for (int p : order) {
      const bool colour = p == video::kPlaneCr || p == video::kPlaneCb;
      if ((colour && gray) || (p == video::kPlaneAlpha && !alpha)) continue;
      const uint32_t w = colour ? planes.chromaWidth : planes.lumaWidth;
      const uint32_t h = colour ? planes.chromaHeight : planes.lumaHeight;
      const video::Plane& plane = planes.sets[current].plane[p];
      // Only the w visible bytes of each row are compared, never the pitch padding. `kept`
      // advances by w because KeepingCoder stored the planes packed.
      for (uint32_t y = 0; y < h; ++y, kept += w) {
        ASSERT_EQ(0, std::memcmp(plane.data + size_t{y} * plane.pitch, kept, w))
            << c.name << ": frame " << f + 1 << ", plane " << p << ", row " << y;
      }
    }
  }
  // The capacity word at 16 must equal the number of frames put.
  EXPECT_EQ(capacity, c.frames);
}

// Any value other than the improved one is named documented; the name appears in test names and
// failure messages.
const char* TuningName(uint32_t tuning) { return tuning == ZELK_TUNING_IMPROVED ? "improved" : "documented"; }

class RoundTrip : public ::testing::TestWithParam<std::tuple<EncodeCase, uint32_t>> {};

TEST_P(RoundTrip, DecodesToTheReconstruction) {
  const auto& [c, tuning] = GetParam();
  testing::ScratchDir dir;
  // g_kept is global and only appended to, so it is emptied before each encode.
  g_kept.clear();
  const std::vector<uint8_t> file = Encode(c, dir.File("rt.zlk"), tuning);
  ExpectDecodesToKept(file, c);
}

// The cases vary size (odd 37 x 29 included), mode, look-ahead, key interval, target and sound.
// Combine runs each case with both decision sets, ten tests in all.
const EncodeCase kCases[] = {
    {"colour", 64, 48, 0, 12, 4, 0, 1500, false},
    {"odd_size_alpha_sound", 37, 29, 1000, 10, 3, 4, 900, true},
    {"grayscale", 48, 40, 100, 8, 2, 0, 600, false},
    {"grayscale_alpha_tight", 72, 24, 1102, 9, 5, 3, 150, false},
    {"generous", 40, 40, 0, 6, 2, 0, 40000, false},
};
INSTANTIATE_TEST_SUITE_P(Encodes, RoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(ZELK_TUNING_DOCUMENTED, ZELK_TUNING_IMPROVED)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).name) + "_" +
                                  TuningName(std::get<1>(param.param));
                         });

// Both encodes in a pass share the case and tuning and differ only in the worker limit, so any
// byte difference comes from threading. ZelkMakeSetMaxCPUs returns the previous limit, which is
// restored at the end. The limit is set to 1 again at the top of each pass because the previous
// pass ended at 8.
TEST(Determinism, SameBytesForOneAndEightWorkers) {
  testing::ScratchDir dir;
  const EncodeCase c{"threads", 96, 64, 1000, 8, 4, 0, 2500, true};
  const uint32_t saved = ZelkMakeSetMaxCPUs(1);
  for (uint32_t tuning : {ZELK_TUNING_DOCUMENTED, ZELK_TUNING_IMPROVED}) {
    ZelkMakeSetMaxCPUs(1);
    g_kept.clear();
    const std::vector<uint8_t> one = Encode(c, dir.File("one.zlk"), tuning);
    ZelkMakeSetMaxCPUs(8);
    g_kept.clear();
    const std::vector<uint8_t> eight = Encode(c, dir.File("eight.zlk"), tuning);
    ASSERT_FALSE(one.empty());
    EXPECT_TRUE(one == eight) << TuningName(tuning);
  }
  ZelkMakeSetMaxCPUs(saved);
}

// The improved set gives the key frame a larger share of the look-ahead:
// with busy frames behind it, its packet comes out larger than under the
// documented decisions.
TEST(Tuning, ImprovedKeyFrameTakesMore) {
  testing::ScratchDir dir;
  constexpr uint32_t kWidth = 64, kHeight = 48, kFrames = 8, kTarget = 1200;
  // Returns the size of the first frame's packet. With no sound tracks the index starts at 44, so
  // packet 0 runs from the offset at 44 to the offset at 48, low bits cleared. Returns 0 when the
  // job or the file is missing.
  auto firstPacket = [&](uint32_t tuning) -> uint32_t {
    const std::string path = dir.File(std::string(TuningName(tuning)) + ".zlk");
    // A look-ahead of kFrames lets the key frame's decision see all 8 frames. There is no sound
    // track and no key interval.
    EncoderJob* job = ZelkMake(path.c_str(), 4 * kWidth, kWidth, kHeight, kFrames, 0, 0, 30, 1, 0, nullptr, kFrames,
                               nullptr);
    if (job == nullptr) return 0;
    ZelkMakeSetTuning(job, tuning);
    uint32_t noise = 99;
    std::vector<uint8_t> px(size_t{kWidth} * kHeight * 4);
    for (uint32_t f = 0; f < kFrames; ++f) {
      // An LCG seeded with 99, taking the top byte of each step. Every pixel changes on every
      // frame, and both tunings receive identical frames.
      for (uint8_t& v : px) v = static_cast<uint8_t>((noise = noise * 1103515245u + 12345u) >> 24);
      ZelkMakePutVideo(job, kTarget, 20 * kTarget, f == 0, px.data());
    }
    ZelkMakeClose(job, 0);
    const std::vector<uint8_t> f = testing::ReadAll(path);
    return f.size() >= 52 ? (Word(f, 48) & ~1u) - (Word(f, 44) & ~1u) : 0;
  };
  const uint32_t documented = firstPacket(ZELK_TUNING_DOCUMENTED);
  ASSERT_GT(documented, 0u);
  EXPECT_GT(firstPacket(ZELK_TUNING_IMPROVED), documented);
}

TEST(Tuning, SetTuningChecksItsArguments) {
  testing::ScratchDir dir;
  // A null job and tuning value 2 are both rejected with 0xFFFFFFFF. Valid calls return the
  // previous tuning, so switching back and forth returns each in turn.
  EXPECT_EQ(ZelkMakeSetTuning(nullptr, ZELK_TUNING_IMPROVED), 0xFFFFFFFFu);
  const std::string path = dir.File("t.zlk");
  EncoderJob* job = ZelkMake(path.c_str(), 4 * 16, 16, 16, 1, 0, 0, 30, 1, 0, nullptr, 2, nullptr);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(ZelkMakeSetTuning(job, 2), 0xFFFFFFFFu);
  EXPECT_EQ(ZelkMakeSetTuning(job, ZELK_TUNING_IMPROVED), ZELK_TUNING_DOCUMENTED);
  EXPECT_EQ(ZelkMakeSetTuning(job, ZELK_TUNING_DOCUMENTED), ZELK_TUNING_IMPROVED);
  ZelkMakeClose(job, 1);
}

}  // namespace
}  // namespace zelk::enc
