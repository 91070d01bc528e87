// The copy walk around the converters: changed-block copies and when they
// give way to a full copy, lateness inside the copy on a fake clock, the read
// top-up, the small cases (one-pixel YUY2, nothing to copy), and a
// changed-block copy of an encoded clip that must equal the full copy.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "codec/video/plane_decoder.h"
#include "playback/copy/copy_frame.h"
#include "playback/engine_clock.h"
#include "playback/frame_step.h"
#include "playback/pacing/pacing.h"
#include "playback/read_io.h"
#include "tests/copy/copy_test_support.h"
#include "tests/encoder_job/job_test_support.h"
#include "zelk/zelkmake.h"

namespace zelk::copy {
namespace {

using testing::FakeStream;
using testing::ModelCopy;

// Exercises ZelkCopyFrame on FakeStream records and on real encoded clips, checking what the copy
// writes and returns. WholePicture describes a copy of the whole display picture at a pitch of
// width times bytes per pixel, and Copy passes that description to ZelkCopyFrame. The
// changed-block test compares each copy with testing::Model, which writes either every pixel or
// only the pixels of marked blocks. The lateness test swaps the engine clock for FakeNow before
// its cases and restores it after them. The encoded-clip test decodes each frame with
// DecodeWithMap before copying it twice, once limited to changed blocks and once whole, and
// requires the two results to match.
ModelCopy WholePicture(FakeStream& fs, uint32_t flags) {
  ModelCopy c;
  c.flags = flags;
  c.width = fs->width;
  c.height = fs->height;
  c.rows = fs->height;
  c.pitch = static_cast<int32_t>(fs->width * testing::BytesPerPixel(flags));
  return c;
}

// extraFlags is ORed into the described flags, so a case can add ZelkCopyFullFrame or
// ZelkCopyNoRead without changing its ModelCopy; the return value is the one the lateness cases
// check.
int Copy(FakeStream& fs, const ModelCopy& c, std::vector<uint8_t>& dst, uint32_t extraFlags = 0) {
  return ZelkCopyFrame(fs.get(), dst.data(), c.pitch, c.rows, c.width, c.height, c.flags | extraFlags);
}

// A copy of a new picture with some 16x16 areas marked: below 75 percent
// changed only the marked areas change; otherwise (or when asked) all.
TEST(ChangedBlocks, OnlyMarkedAreasAreConvertedBelowThreeQuarters) {
  // share is the changedShare set before the second copy; whole says whether the model should
  // expect the whole picture rather than only the marked blocks.
  struct Case {
    const char* name;
    uint32_t share;
    uint32_t flags;
    bool redraw;
    bool whole;
  };
  const Case kCases[] = {
      {"40 percent", 40, 0, false, false},
      {"74 percent", 74, 0, false, false},
      {"75 percent", 75, 0, false, true},
      {"full frame flag", 10, ZelkCopyFullFrame, false, true},
      {"redraw requested", 10, 0, true, true},
  };
  // A fixed seed makes a failing format and option combination reproducible.
  std::mt19937 rng(5);
  for (const Case& k : kCases) {
    // Option 0 is plain, options 3 and 5 double the width, and option 5 also puts each source row
    // on an even destination row only, so one block covers 32 destination pixels across.
    for (uint32_t option : {0u, 3u, 5u}) {
      for (uint32_t format : {ZelkPixelRGB24, ZelkPixelRGB565, ZelkPixelYUY2, ZelkPixelYV12}) {
        const std::string what = std::string(k.name) + " option " + std::to_string(option) + " format " +
                                 std::to_string(format);
        // A width of 75 is not a multiple of 16, so the last block column holds only 11 pixels.
        FakeStream fs(75, 40, option, false);
        fs.Fill(rng, false);
        const ModelCopy c = WholePicture(fs, format);
        std::vector<uint8_t> dst(testing::DestinationBytes(format, c.pitch, c.rows), 0);
        // The first copy creates the block maps and copies everything.
        fs->changedShare = 10;
        Copy(fs, c, dst);
        ASSERT_NE(fs->blockMap, nullptr) << what;
        // want starts zeroed like dst, so any bytes the model leaves untouched agree with bytes
        // the copy leaves untouched.
        std::vector<uint8_t> want(dst.size(), 0);
        testing::Model(fs, c, want, 0);
        ASSERT_EQ(dst, want) << what << ": first copy";

        // The samples change everywhere, but want keeps the first copy's bytes, so any block the
        // copy skips must still hold the old picture in both buffers.
        fs.Fill(rng, false);
        std::vector<uint8_t> marks(fs->blockCount, 0);
        // About a third of the blocks are marked at random.
        for (auto& m : marks) m = (rng() % 3 == 0) ? 1 : 0;
        marks[0] = 1;  // a run that starts at the left edge
        marks[4] = 1;  // and one clipped at the right edge (75 = 4 x 16 + 11)
        // This overwrites the map the copy reads; marks holds exactly blockCount bytes.
        std::memcpy(fs->blockMap, marks.data(), marks.size());
        if (k.redraw) ZelkRedrawAll(fs.get());
        fs->changedShare = k.redraw ? 10 : k.share;
        Copy(fs, c, dst, k.flags);
        // A null map makes the model rewrite every pixel; otherwise it writes a pixel only when
        // the block at source row r/16 and source column sx/16 is marked.
        testing::Model(fs, c, want, 0, k.whole ? nullptr : marks.data());
        EXPECT_EQ(dst, want) << what;
      }
    }
  }
}

// Lateness on a fake clock, for a stream paced by sound at 30 fps whose
// frame was due at 1033 ms.
uint32_t g_now = 0;
// Each case sets g_now before it copies, so the copy sees one fixed time.
uint32_t FakeNow() { return g_now; }

TEST(Lateness, LateFramesAreSkippedUnlessNeverSkipOrLast) {
  struct Case {
    const char* name;
    uint32_t now;
    uint32_t decision;
    bool neverSkip, lastFrame, paused, soundOn;
    uint32_t rateNum;
    int result;
    bool written;
  };
  // 1233 is 200 ms after the 1033 due time, far beyond twoFrameTime. The copy returns 1 for late
  // cases even when it still writes the frame, and it returns 0 when a show decision, a pause, no
  // sound or a zero rate keeps lateness from counting.
  const Case kCases[] = {
      {"on time", 1033, pacing::kBlitUndecided, false, false, false, true, 30, 0, true},
      {"late: skipped", 1233, pacing::kBlitUndecided, false, false, false, true, 30, 1, false},
      {"late, never-skip: copied", 1233, pacing::kBlitUndecided, true, false, false, true, 30, 1, true},
      {"late at the last frame: copied", 1233, pacing::kBlitUndecided, false, true, false, true, 30, 1, true},
      {"late but decided to show", 1233, pacing::kBlitShow, false, false, false, true, 30, 0, true},
      {"decided to skip", 1033, pacing::kBlitSkip, false, false, false, true, 30, 1, false},
      {"late, paused", 1233, pacing::kBlitUndecided, false, false, true, true, 30, 0, true},
      {"late, no sound", 1233, pacing::kBlitUndecided, false, false, false, false, 30, 0, true},
      {"rate 0", 1233, pacing::kBlitUndecided, false, false, false, true, 0, 0, true},
  };
  // The clock stays replaced for every case and is restored to nullptr at the end, so later tests
  // run on the real clock.
  engine_clock::Replace(FakeNow);
  for (const Case& k : kCases) {
    FakeStream fs(16, 8, 0, false);
    fs->rateNum = k.rateNum;
    fs->rateDen = 1;
    fs->twoFrameTime = 66;
    fs->openedTracks = 1;
    fs->soundOn = k.soundOn;
    fs->paused = k.paused;
    fs->clockStart = 1000;
    fs->clockBaseFrame = 0;
    fs->framesShown = 1;
    fs->blitDecision = k.decision;
    if (k.neverSkip) fs->flags |= ZelkOpenNeverSkip;
    // FakeStream sets frameCount to 10, so this puts the stream on its last frame.
    if (k.lastFrame) fs->currentFrame = fs->frameCount;
    std::mt19937 rng(1);
    fs.Fill(rng, false);
    g_now = k.now;
    const ModelCopy c = WholePicture(fs, ZelkPixelBGRX);
    std::vector<uint8_t> dst(static_cast<size_t>(c.pitch) * c.rows, 0);
    EXPECT_EQ(Copy(fs, c, dst), k.result) << k.name;
    // The fill is random, so a written BGRX frame practically never comes out all zero.
    EXPECT_EQ(dst != std::vector<uint8_t>(dst.size(), 0), k.written) << k.name;
    // Only a skip the copy decides for itself must record kBlitSkip and count one skipped blit;
    // the preset-skip case is left out of this check.
    if (k.result == 1 && !k.written && k.decision == pacing::kBlitUndecided) {
      EXPECT_EQ(fs->blitDecision, pacing::kBlitSkip) << k.name;
      EXPECT_EQ(fs->skippedBlits, 1u) << k.name;
    }
  }
  engine_clock::Replace(nullptr);
}

// A back-end that counts service reads.
std::atomic<int> g_serviceReads{0};
// The count is atomic because the lock-busy case runs a second thread alongside the copy.
int32_t CountingServiceRead(ZelkIO*) {
  ++g_serviceReads;
  return 1;
}

TEST(ReadTopUp, OneServiceReadWhenTheRingRunsLow) {
  ZelkIOOps ops{};
  ops.ServiceRead = CountingServiceRead;
  struct Case {
    const char* name;
    int64_t fill;
    uint32_t flags;
    bool lockedElsewhere;
    int reads;
  };
  // min(peak rate 4000, target 8000) = 4000; below 3000 buffered tops up.
  const Case kCases[] = {
      {"low", 2999, 0, false, 1},
      {"three quarters there", 3000, 0, false, 0},
      {"low, no-read flag", 100, ZelkCopyNoRead, false, 0},
      {"low, lock busy", 100, 0, true, 0},
  };
  for (const Case& k : kCases) {
    FakeStream fs(16, 8, 0, false);
    // io lives only for this iteration, which is why fs->io is cleared at the end.
    ZelkIO io;
    io.ops = &ops;
    io.fill = k.fill;
    io.target = 8000;
    fs->io = &io;
    fs->peakRate = 4000;
    std::promise<void> locked, release;
    std::thread holder;
    // The recursive read lock would let the copying thread enter it again, so the lock has to be
    // held by another thread to be busy. The wait on locked ensures the lock is held before the
    // copy runs. If the copy waited for the lock instead of skipping the read, it would hang,
    // because release is only signalled after Copy returns.
    if (k.lockedElsewhere) {
      holder = std::thread([&] {
        std::lock_guard<std::recursive_mutex> hold(stream::ReadLock(fs.get()));
        locked.set_value();
        release.get_future().wait();
      });
      locked.get_future().wait();
    }
    g_serviceReads = 0;
    const ModelCopy c = WholePicture(fs, ZelkPixelBGRX);
    std::vector<uint8_t> dst(static_cast<size_t>(c.pitch) * c.rows);
    Copy(fs, c, dst, k.flags);
    EXPECT_EQ(g_serviceReads.load(), k.reads) << k.name;
    // The thread captures this iteration's locals by reference, so it is released and joined
    // before they go away.
    if (holder.joinable()) {
      release.set_value();
      holder.join();
    }
    fs->io = nullptr;
  }
}

TEST(SmallCopies, OnePixelWideYuy2WritesOneLumaChromaPair) {
  FakeStream fs(20, 4, 0, false);
  std::mt19937 rng(3);
  fs.Fill(rng, false);
  // The four rows of pitch 8 start as 0xEE, so any byte the copy writes shows up.
  std::vector<uint8_t> dst(4 * 8, 0xEE);
  ZelkCopyFrame(fs.get(), dst.data(), 8, 4, 1, 4, ZelkPixelYUY2);
  for (uint32_t r = 0; r < 4; ++r) {
    EXPECT_EQ(dst[8 * r], fs.Row(video::kPlaneY, r)[0]);
    // A single YUY2 pixel is an even pixel, so its chroma byte is Cb from chroma row r/2; no Cr is
    // written because no second pixel exists.
    EXPECT_EQ(dst[8 * r + 1], fs.Row(video::kPlaneCb, r / 2)[0]);
    for (uint32_t i = 2; i < 8; ++i) EXPECT_EQ(dst[8 * r + i], 0xEE) << r << " " << i;
  }
}

TEST(SmallCopies, NothingToCopyWritesNothing) {
  FakeStream fs(20, 4, 0, false);
  std::vector<uint8_t> dst(200, 0xEE);
  const std::vector<uint8_t> untouched = dst;
  EXPECT_EQ(ZelkCopyFrame(nullptr, dst.data(), 80, 4, 20, 4, ZelkPixelBGRX), 0);
  EXPECT_EQ(ZelkCopyFrame(fs.get(), nullptr, 80, 4, 20, 4, ZelkPixelBGRX), 0);
  // Each call makes one argument null or zero; the pitch of 2 in the last call is below the 4
  // bytes of one BGRX pixel.
  EXPECT_EQ(ZelkCopyFrame(fs.get(), dst.data(), 80, 4, 0, 4, ZelkPixelBGRX), 0);
  EXPECT_EQ(ZelkCopyFrame(fs.get(), dst.data(), 80, 4, 20, 0, ZelkPixelBGRX), 0);
  EXPECT_EQ(ZelkCopyFrame(fs.get(), dst.data(), 80, 0, 20, 4, ZelkPixelBGRX), 0);
  EXPECT_EQ(ZelkCopyFrame(fs.get(), dst.data(), 0, 4, 20, 4, ZelkPixelBGRX), 0);
  EXPECT_EQ(ZelkCopyFrame(fs.get(), dst.data(), 2, 4, 20, 4, ZelkPixelBGRX), 0);  // pitch below one pixel
  // A rectangle that scales to less than one plane pixel (display width 1
  // of a width-doubled stream).
  FakeStream doubled(20, 4, 3, false);
  // Option 3 doubles the header width of 20 to a display width of 40, so a width of 1 scales to 1
  // * 20 / 40 = 0 plane pixels.
  EXPECT_EQ(ZelkCopyFrame(doubled.get(), dst.data(), 80, 4, 1, 4, ZelkPixelBGRX), 0);
  EXPECT_EQ(dst, untouched);
  // This only has to return for a null stream.
  ZelkRedrawAll(nullptr);
}

// ---- An encoded clip ---------------------------------------------------

// Decodes the loaded packet the way the engine does: the decoder marks its
// changes in the spare map, which then becomes the copy's map.
void DecodeWithMap(ZelkStream* s) {
  // Clearing first means that only blocks the decoder marks for this packet count as changed.
  std::memset(s->blockMapSpare, 0, s->blockCount);
  video::ZelkPlanes& planes = *s->planes;
  const uint32_t ref = planes.current;
  // With two plane sets the frame decodes into the other set and references the current one; with
  // one set it decodes in place.
  const uint32_t dst = planes.setCount > 1 ? ref ^ 1 : ref;
  video::ListBuffers buffers;
  // The width is rounded up to a multiple of 16, so 95 becomes 96 and 96 stays 96.
  buffers.alignedWidth = (s->headerWidth + 15) & ~15u;
  for (int k = 0; k < video::kListKindCount; ++k) {
    buffers.buffer[k] = s->listBuffers[k];
    buffers.size[k] = s->listBufferBytes[k];
  }
  const stream::VideoPart part = stream::FindVideoPart(s);
  const video::BlockMap map{s->blockMapSpare, s->blocksAcross, s->blockCount};
  s->changedShare = video::ZelkDecodeVideo(planes, ref, dst, part.data, part.size,
                                           (s->videoFlags & video::kHeaderAlphaBit) != 0,
                                           s->flags & (video::kDecodeOldRevision | video::kDecodeGrayscale | video::kDecodeAlpha),
                                           map, buffers);
  // The decoded set becomes current, and the maps swap so that the copy reads this frame's marks
  // while the old map becomes the next spare.
  planes.current = dst;
  std::swap(s->blockMap, s->blockMapSpare);
}

TEST(EncodedClip, ChangedBlockCopyEqualsFullCopy) {
  const uint32_t kWidth = 96, kHeight = 64, kFrames = 8;
  struct Clip {
    const char* name;
    uint32_t mode;       // encoder mode: 1000 adds the alpha plane
    uint32_t openFlags;
    uint32_t copyFlags;
  };
  const Clip kClips[] = {{"colour", 0, 0, 0}, {"alpha", 1000, ZelkOpenAlpha, ZelkCopyAlphaPlane}};
  for (const Clip& clip : kClips) {
    const std::string path = ::testing::TempDir() + "copy_clip_" + clip.name + ".zlk";
    EncoderJob* job =
        ZelkMake(path.c_str(), 4 * kWidth, kWidth, kHeight, kFrames, 0, clip.mode, 30, 1, 0, nullptr, 2, nullptr);
    ASSERT_NE(job, nullptr);
    for (uint32_t f = 0; f < kFrames; ++f) {
      const std::vector<uint8_t> px = enc::testing::SceneFrame(kWidth, kHeight, f);
      ZelkMakePutVideo(job, 6000, 24000, f == 0, px.data());
    }
    ZelkMakeClose(job, 0);

    // Option 4 doubles both sizes, and option 6 drops odd source rows.
    for (uint32_t option : {0u, 4u, 6u}) {
      for (uint32_t format : {ZelkPixelBGRA, ZelkPixelRGB24, ZelkPixelARGB1555, ZelkPixelUYVY, ZelkPixelYV12}) {
        const std::string what = std::string(clip.name) + " option " + std::to_string(option) + " format " +
                                 std::to_string(format);
        ZelkStream* s = ZelkStreamOpen(path.c_str(), ZelkOpenPreload | ZelkOpenNoThread | clip.openFlags |
                                                         (option << ZelkOpenDisplayShift));
        ASSERT_NE(s, nullptr) << ZelkLastError();
        // The spare map must exist before DecodeWithMap clears and fills it.
        ASSERT_TRUE(stream::EnsureBlockMaps(s));
        const int32_t pitch = static_cast<int32_t>(s->width * testing::BytesPerPixel(format));
        const size_t bytes = testing::DestinationBytes(format, pitch, s->height);
        std::vector<uint8_t> changedOnly(bytes, 0), full(bytes, 0);
        uint32_t partialCopies = 0;
        // Frames are loaded in order, so each delta frame decodes against the planes of the frame
        // before it.
        for (uint32_t frame = 1; frame <= kFrames; ++frame) {
          ASSERT_EQ(ZelkLoadFrame(s, frame), 1);
          DecodeWithMap(s);
          if (s->changedShare < 75) ++partialCopies;
          const uint32_t flags = format | clip.copyFlags;
          // changedOnly keeps earlier frames' pixels and is updated only in changed blocks, while
          // full is rewritten each time, so equality shows that no unmarked block changed.
          ZelkCopyFrame(s, changedOnly.data(), pitch, s->height, s->width, s->height, flags);
          ZelkCopyFrame(s, full.data(), pitch, s->height, s->width, s->height, flags | ZelkCopyFullFrame);
          ASSERT_EQ(changedOnly, full) << what << " frame " << frame;
        }
        // Without frames below 75 percent, both copies would be whole and the comparison would
        // prove nothing about changed blocks.
        EXPECT_GT(partialCopies, 2u) << what << ": the clip should have frames with few changes";
        ZelkStreamClose(s);
      }
    }
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace zelk::copy
