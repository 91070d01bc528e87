// Stream open: header, table and index checks with their messages, the
// three kinds of source, flag and display resolution, planes, open
// parameters, replacement back-ends and the sound hook.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "playback/container.h"
#include "playback/stream.h"
#include "support/zelk_file_builder.h"
#include "zelk/playback.h"

namespace {

using zelk::test::Get32;
using zelk::test::Put32;
using zelk::test::TempFile;
using zelk::test::ZelkFileBuilder;

// Test files open without the read thread unless a test is about it.
constexpr uint32_t kQuiet = ZelkOpenNoThread;

// Each frame carries 100 video bytes. keyEvery 1 makes every frame a key frame; a larger value
// leaves delta frames between the key frames.
ZelkFileBuilder SmallFile(uint32_t frames = 5, uint32_t keyEvery = 1) {
  ZelkFileBuilder b;
  b.AddPatternFrames(frames, 100, keyEvery);
  return b;
}

// Large enough (over 300 KB) that a minimal read buffer does not preload.
ZelkFileBuilder StreamedFile(uint32_t frames = 5) {
  // The 320000 trailing bytes only add size, so that a ring opened with the smallest read buffer
  // streams the file instead of preloading it.
  ZelkFileBuilder b = SmallFile(frames);
  b.trailingBytes = 320000;
  return b;
}

// The packet expected for 0-based frame `frame`, compared against s->packet after ZelkLoadFrame(s,
// frame + 1).
std::vector<uint8_t> FramePayload(const ZelkFileBuilder& b, size_t frame) { return b.Packet(frame); }

// Opens `bytes` as a file read through the ring (with the smallest read
// buffer, so files over 300 KB are not preloaded), as a preloaded file and
// as a bounded memory image; calls `check` with each stream (or nullptr)
// and the source's name.
void ForEachSource(const std::vector<uint8_t>& bytes, uint32_t flags,
                   const std::function<void(ZelkStream*, const char*)>& check) {
  {
    // ZelkReadBufferBytes(0) is set right before the ring open, because open parameters last for a
    // single open. `check` also receives nullptr when an open fails, and ZelkStreamClose accepts
    // nullptr.
    TempFile file(bytes);
    ZelkReadBufferBytes(0);
    ZelkStream* s = ZelkStreamOpen(file.c_str(), flags | kQuiet | ZelkOpenBufferSize);
    check(s, "file");
    ZelkStreamClose(s);
    // The second open of the same file asks for a preload, so the frames are served from memory
    // instead of the ring.
    s = ZelkStreamOpen(file.c_str(), flags | kQuiet | ZelkOpenPreload);
    check(s, "preloaded file");
    ZelkStreamClose(s);
  }
  {
    // The memory source reads the vector directly, with no file involved.
    ZelkStream* s = zelk::stream::OpenImage(bytes.data(), bytes.size(), flags | kQuiet);
    check(s, "memory");
    ZelkStreamClose(s);
  }
}

// damage edits the freshly built bytes in place. A null message means the open must succeed and
// leave ZelkLastError() empty.
struct HeaderCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  const char* message;  // nullptr: opens
};

// Lets gtest print a failing case by its name instead of by its bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderValidation : public testing::TestWithParam<HeaderCase> {};

// Every damaged file must fail in the same way through all three sources: the file read through
// the ring, the preloaded file, and the memory image.
TEST_P(HeaderValidation, GivesTheMessageOfTheFirstBrokenRule) {
  const HeaderCase& c = GetParam();
  ZelkFileBuilder b = StreamedFile(3);
  b.AddTrack({512, 22050 | zelk::test::kFirstVariant, 0});
  std::vector<uint8_t> bytes = b.Build();
  c.damage(bytes);
  ForEachSource(bytes, 0, [&](ZelkStream* s, const char* source) {
    if (c.message == nullptr) {
      EXPECT_NE(s, nullptr) << source << ": " << ZelkLastError();
      EXPECT_STREQ(ZelkLastError(), "") << source;
    } else {
      EXPECT_EQ(s, nullptr) << source;
      EXPECT_STREQ(ZelkLastError(), c.message) << source;
    }
  });
}

using zelk::container::kErrorBadFrameSizes;
using zelk::container::kErrorCorruptHeader;
using zelk::container::kErrorNoFrames;
using zelk::container::kErrorNotZelk;
using zelk::container::kErrorReadingHeader;
// With one track, the index starts after the 44-byte header and one 12-byte track record.
constexpr size_t kIndexAt = 44 + 12;  // one track

// The cases mark the limits: revisions 'e' and 'j' are refused, and 43 bytes are too short for the
// header. Capacity 1000001, 257 tracks and width or height 32768 are each one past what opens.
// Truncations in the track table or in the index give the reading error, and index entries that
// fail to rise give the frame-size error.
INSTANTIATE_TEST_SUITE_P(
    Rules, HeaderValidation,
    testing::Values(
        HeaderCase{"valid", [](auto&) {}, nullptr},
        HeaderCase{"bad_signature", [](auto& b) { b[2] = 'X'; }, kErrorNotZelk},
        HeaderCase{"revision_e", [](auto& b) { b[3] = 'e'; }, kErrorNotZelk},
        HeaderCase{"revision_j", [](auto& b) { b[3] = 'j'; }, kErrorNotZelk},
        HeaderCase{"short_header", [](auto& b) { b.resize(43); }, kErrorNotZelk},
        HeaderCase{"empty_file", [](auto& b) { b.clear(); }, kErrorNotZelk},
        // No frames wins over every other broken field.
        HeaderCase{"no_frames_first",
                   [](auto& b) {
                     // With the frame count zero, the width, the rate and the index capacity are
                     // also broken, yet the no-frames message still wins.
                     Put32(b, zelk::test::kFrameCountAt, 0);
                     Put32(b, zelk::test::kWidthAt, 40000);
                     Put32(b, zelk::test::kRateNumAt, 0);
                     Put32(b, zelk::test::kIndexCapacityAt, 5000000);
                   },
                   kErrorNoFrames},
        HeaderCase{"frames_above_capacity", [](auto& b) { Put32(b, zelk::test::kFrameCountAt, 4); },
                   kErrorCorruptHeader},
        HeaderCase{"capacity_above_limit", [](auto& b) { Put32(b, zelk::test::kIndexCapacityAt, 1000001); },
                   kErrorCorruptHeader},
        HeaderCase{"largest_above_size",
                   [](auto& b) { Put32(b, zelk::test::kLargestFrameAt, Get32(b, zelk::test::kSizeMinus8At) + 1); },
                   kErrorCorruptHeader},
        HeaderCase{"too_many_tracks", [](auto& b) { Put32(b, zelk::test::kTrackCountAt, 257); },
                   kErrorCorruptHeader},
        HeaderCase{"tables_above_size",
                   [](auto& b) {
                     // (T + 1) x N x 4 = 2 x 3 x 4 = 24 > 23.
                     Put32(b, zelk::test::kSizeMinus8At, 23);
                     // The largest frame is lowered to 10 so that the largest-above-size rule,
                     // which needs it to be at most 23, passes and the table-size rule is the one
                     // that fails.
                     Put32(b, zelk::test::kLargestFrameAt, 10);
                   },
                   kErrorCorruptHeader},
        HeaderCase{"width_above_limit", [](auto& b) { Put32(b, zelk::test::kWidthAt, 32768); },
                   kErrorCorruptHeader},
        HeaderCase{"height_above_limit", [](auto& b) { Put32(b, zelk::test::kHeightAt, 32768); },
                   kErrorCorruptHeader},
        HeaderCase{"rate_num_zero", [](auto& b) { Put32(b, zelk::test::kRateNumAt, 0); }, kErrorCorruptHeader},
        HeaderCase{"rate_den_zero", [](auto& b) { Put32(b, zelk::test::kRateDenAt, 0); }, kErrorCorruptHeader},
        HeaderCase{"largest_dimensions_pass",
                   [](auto& b) {
                     // 32767 is the largest width that opens.
                     Put32(b, zelk::test::kWidthAt, 32767);
                     Put32(b, zelk::test::kHeightAt, 8);
                   },
                   nullptr},
        HeaderCase{"short_track_table", [](auto& b) { b.resize(50); }, kErrorReadingHeader},
        HeaderCase{"short_index", [](auto& b) { b.resize(kIndexAt + 8); }, kErrorReadingHeader},
        HeaderCase{"index_equal_entries",
                   [](auto& b) { Put32(b, kIndexAt + 4, Get32(b, kIndexAt)); }, kErrorBadFrameSizes},
        HeaderCase{"index_decreasing",
                   [](auto& b) { Put32(b, kIndexAt + 8, Get32(b, kIndexAt + 4) - 2); }, kErrorBadFrameSizes},
        HeaderCase{"end_entry_not_above_last",
                   [](auto& b) { Put32(b, kIndexAt + 12, Get32(b, kIndexAt + 8)); }, kErrorBadFrameSizes}),
    [](const testing::TestParamInfo<HeaderCase>& param) { return param.param.name; });

// A path that does not exist and a null source with ZelkOpenFromMemory both give the same open
// error.
TEST(StreamOpen, MissingFileCannotBeOpened) {
  EXPECT_EQ(ZelkStreamOpen("/nonexistent/zelk/file.zlk", 0), nullptr);
  EXPECT_STREQ(ZelkLastError(), "Error opening file.");
  EXPECT_EQ(ZelkStreamOpen(nullptr, ZelkOpenFromMemory), nullptr);
  EXPECT_STREQ(ZelkLastError(), "Error opening file.");
}

// Frame 1 is empty, so index entries 0 and 1 point at the same offset. Open accepts this only when
// the later entry carries the key mark; without it, it gives the bad-frame-sizes error.
TEST(StreamOpen, EqualOffsetsPassOnlyWithTheKeyMarkOnTheLaterEntry) {
  for (bool laterKey : {true, false}) {
    ZelkFileBuilder b;
    b.AddFrame(!laterKey, {});  // an empty packet: both entries share an offset
    b.AddFrame(laterKey, {1, 2, 3, 4});
    const std::vector<uint8_t> bytes = b.Build();
    ForEachSource(bytes, 0, [&](ZelkStream* s, const char* source) {
      if (laterKey) {
        ASSERT_NE(s, nullptr) << source;
        // After the open, the stream holds the empty first frame.
        EXPECT_EQ(s->packetSize, 0u);
        ASSERT_EQ(ZelkLoadFrame(s, 2), 1);
        EXPECT_EQ(s->packetSize, 4u);
        EXPECT_TRUE(s->keyFrame);
      } else {
        EXPECT_EQ(s, nullptr) << source;
        EXPECT_STREQ(ZelkLastError(), kErrorBadFrameSizes);
      }
    });
  }
}

// With no tracks the table still has one record per frame. The first packet begins at 44 + 5 x 4:
// the header, then four frame entries and the end entry of 4 bytes each.
TEST(StreamOpen, WithoutTracksTheIndexFollowsTheHeader) {
  ZelkFileBuilder b = StreamedFile(4);
  const std::vector<uint8_t> bytes = b.Build();
  ForEachSource(bytes, 0, [&](ZelkStream* s, const char* source) {
    ASSERT_NE(s, nullptr) << source;
    EXPECT_EQ(s->trackCount, 0u);
    EXPECT_EQ(zelk::container::EntryOffset(s->frameIndex[0]), 44u + 5 * 4);
    EXPECT_EQ(s->trackRecords, 1u) << "one track record even without tracks";
    for (uint32_t f = 1; f <= 4; ++f) {
      ASSERT_EQ(ZelkLoadFrame(s, f), 1);
      const std::vector<uint8_t> want = FramePayload(b, f - 1);
      ASSERT_EQ(s->packetSize, want.size());
      EXPECT_EQ(std::memcmp(s->packet, want.data(), want.size()), 0) << source << " frame " << f;
      EXPECT_EQ(s->currentFrame, f);
    }
    // Frames are numbered from 1, so frame 5 of a four-frame file does not load.
    EXPECT_EQ(ZelkLoadFrame(s, 5), 0) << "beyond the last frame";
  });
}

// The revision letter at byte 3 sets decoder flags: 'f' and 'g' set both old-revision flags, 'h'
// sets only ZelkOpenOldRevision, and 'i' sets neither.
TEST(StreamOpen, RevisionLettersSetDecoderFlags) {
  struct Case {
    char revision;
    uint32_t flags;
  };
  for (const Case& c : {Case{'f', ZelkOpenOldRevision | ZelkOpenOldestRevision},
                        Case{'g', ZelkOpenOldRevision | ZelkOpenOldestRevision}, Case{'h', ZelkOpenOldRevision},
                        Case{'i', 0}}) {
    ZelkFileBuilder b = SmallFile(1);
    b.revision = c.revision;
    const std::vector<uint8_t> bytes = b.Build();
    ZelkStream* s = zelk::stream::OpenImage(bytes.data(), bytes.size(), kQuiet);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags & (ZelkOpenOldRevision | ZelkOpenOldestRevision), c.flags) << c.revision;
    ZelkStreamClose(s);
  }
}

// The option lives in bits 28-30: the caller's in the open flags and the file's default in the
// video flags. A caller value of 0 takes the file's default, and 7 from either side gives 0. For
// example, case {2, 4}: the caller's 2 wins and only the height doubles, 48 to 96. blockCount then
// counts (96 + 15) / 16 = 6 rows of blocks.
TEST(StreamOpen, DisplayOptionResolution) {
  struct Case {
    uint32_t caller, fileDefault, option, width, height;
  };
  // Header size 64 x 48.
  const Case cases[] = {
      {0, 0, 0, 64, 48},  {0, 4, 4, 128, 96}, {2, 4, 2, 64, 96},  {7, 4, 0, 64, 48}, {3, 0, 3, 128, 48},
      {5, 0, 5, 128, 96}, {6, 0, 6, 64, 48},  {1, 6, 1, 64, 96},  {0, 7, 0, 64, 48},
  };
  for (const Case& c : cases) {
    ZelkFileBuilder b = SmallFile(1);
    b.videoFlags = c.fileDefault << 28;
    const std::vector<uint8_t> bytes = b.Build();
    ZelkStream* s = zelk::stream::OpenImage(bytes.data(), bytes.size(), kQuiet | (c.caller << 28));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((s->flags >> 28) & 7, c.option) << c.caller << "/" << c.fileDefault;
    EXPECT_EQ(s->width, c.width) << c.caller << "/" << c.fileDefault;
    EXPECT_EQ(s->height, c.height) << c.caller << "/" << c.fileDefault;
    ASSERT_NE(s->planes, nullptr);
    EXPECT_EQ(s->planes->lumaWidth, 64u) << "planes keep the coded size";
    EXPECT_EQ(s->blockCount, s->blocksAcross * ((c.height + 15) / 16));
    ZelkStreamClose(s);
  }
}

// For a 37x21 file, the luma planes come out 40x24 and the chroma planes 24x16. A second plane set
// appears only when the file has delta frames. The alpha plane is present only when the file has
// alpha and the caller asks for it, and grayscale follows the file alone. Every present plane must
// be 32-byte aligned and zero across pitch x rows.
TEST(StreamOpen, PlaneSetsAreZeroFilledAndFollowTheFile) {
  struct Case {
    uint32_t keyEvery;
    uint32_t videoFlags;
    uint32_t openFlags;
    uint32_t sets;
    bool alpha, gray;
  };
  const Case cases[] = {
      {1, 0, 0, 1, false, false},                                   // all key frames: one set
      {3, 0, 0, 2, false, false},                                   // delta frames: two
      {1, zelk::container::kVideoAlpha, ZelkOpenAlpha, 1, true, false},
      {1, 0, ZelkOpenAlpha, 1, false, false},                       // no alpha in the file
      {1, zelk::container::kVideoAlpha, 0, 1, false, false},        // alpha not asked for
      {1, zelk::container::kVideoGrayscale, 0, 1, false, true},
  };
  for (const Case& c : cases) {
    ZelkFileBuilder b = SmallFile(4, c.keyEvery);
    b.width = 37;
    b.height = 21;
    b.videoFlags = c.videoFlags;
    const std::vector<uint8_t> bytes = b.Build();
    ZelkStream* s = zelk::stream::OpenImage(bytes.data(), bytes.size(), kQuiet | c.openFlags);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->allKeyFrames, c.keyEvery == 1);
    EXPECT_EQ((s->flags & ZelkOpenAlpha) != 0, c.alpha);
    EXPECT_EQ((s->flags & ZelkOpenGrayscale) != 0, c.gray);
    const zelk::video::ZelkPlanes& p = *s->planes;
    EXPECT_EQ(p.setCount, c.sets);
    EXPECT_EQ(p.lumaWidth, 40u);
    EXPECT_EQ(p.lumaHeight, 24u);
    EXPECT_EQ(p.chromaWidth, 24u);
    EXPECT_EQ(p.chromaHeight, 16u);
    for (uint32_t set = 0; set < 2; ++set) {
      for (int slot = 0; slot < 4; ++slot) {
        const zelk::video::Plane& plane = p.sets[set].plane[slot];
        const bool want = set < c.sets && (slot != zelk::video::kPlaneAlpha || c.alpha);
        ASSERT_EQ(plane.present, want) << set << "/" << slot;
        if (!want) continue;
        const uint32_t rows = (slot == 0 || slot == 3) ? p.lumaHeight : p.chromaHeight;
        const size_t bytesInPlane = size_t{plane.pitch} * rows;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(plane.data) % 32, 0u);
        for (size_t i = 0; i < bytesInPlane; ++i) ASSERT_EQ(plane.data[i], 0) << set << "/" << slot << " @" << i;
      }
    }
    ZelkStreamClose(s);
  }
  // ZelkOpenNoFrameBuffers opens the stream with no planes at all.
  ZelkFileBuilder b = SmallFile(2);
  const std::vector<uint8_t> bytes = b.Build();
  ZelkStream* s = zelk::stream::OpenImage(bytes.data(), bytes.size(), kQuiet | ZelkOpenNoFrameBuffers);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->planes, nullptr);
  ZelkStreamClose(s);
}

// The list buffers are sized from the width rounded up to 16 (321 to 336). They lie back to back
// in kind order, each starting where the previous one ends.
TEST(StreamOpen, ListBuffersArePlannedFromTheWidthRoundedTo16) {
  ZelkFileBuilder b = SmallFile(1);
  b.width = 321;  // rounds to 336
  const std::vector<uint8_t> bytes = b.Build();
  ZelkStream* s = zelk::stream::OpenImage(bytes.data(), bytes.size(), kQuiet);
  ASSERT_NE(s, nullptr);
  const auto sizes = zelk::video::ListBufferSizes(336);
  for (int k = 0; k < zelk::video::kListKindCount; ++k) {
    EXPECT_EQ(s->listBufferBytes[k], sizes[k]);
    std::memset(s->listBuffers[k], 0xEE, sizes[k]);  // the whole buffer is ours (ASan)
    if (k > 0) {
      EXPECT_EQ(s->listBuffers[k], s->listBuffers[k - 1] + sizes[k - 1]);
    }
  }
  ZelkStreamClose(s);
}

// 60 frames of 8000 bytes at 30 fps. A request of 300000 becomes 3 x 131072 + 4096 = 397312, and
// with the 60 fps override two frames take 2000 / 60 = 33 ms. With nothing set, the buffer comes
// from the 240 KB peak second: 2 x 131072 + 4096 = 266240.
TEST(StreamOpen, ParametersApplyToOneOpenOnly) {
  ZelkFileBuilder b;
  b.AddPatternFrames(60, 8000);  // 480 KB, a peak second of 240 KB
  b.rateNum = 30;
  const std::vector<uint8_t> bytes = b.Build();
  TempFile file(bytes);
  const uint32_t flags = kQuiet | ZelkOpenNoFill | ZelkOpenBufferSize | ZelkOpenFrameRate | ZelkOpenReadSpeed;

  ZelkReadBufferBytes(300000);
  ZelkOverrideRate(60, 1);
  ZelkSimulateReadSpeed(1000000000);
  ZelkStream* s = ZelkStreamOpen(file.c_str(), flags);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->readBufferSize, 397312u);
  EXPECT_EQ(s->rateNum, 60u);
  EXPECT_EQ(s->fileRateNum, 30u);
  EXPECT_EQ(s->io->readSpeed, 1000000000u);
  EXPECT_EQ(s->twoFrameTime, 33u);
  ZelkStreamClose(s);

  // Same flags, nothing set: the defaults again.
  s = ZelkStreamOpen(file.c_str(), flags);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->readBufferSize, 266240u) << "from the peak rate";
  EXPECT_EQ(s->rateNum, 30u);
  EXPECT_EQ(s->io->readSpeed, 0u);
  ZelkStreamClose(s);

  // A parameter set before a failing open is gone too.
  ZelkReadBufferBytes(300000);
  // The failing open still uses up the buffer request made before it.
  EXPECT_EQ(ZelkStreamOpen("/nonexistent/zelk.zlk", flags), nullptr);
  s = ZelkStreamOpen(file.c_str(), flags);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->readBufferSize, 266240u);
  ZelkStreamClose(s);

  // Without its flag a parameter is not used, and still consumed.
  ZelkOverrideRate(10, 1);
  // Opening without ZelkOpenFrameRate ignores the override but still uses it up, so the next open,
  // which has the flag, keeps the file's 30.
  s = ZelkStreamOpen(file.c_str(), kQuiet);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->rateNum, 30u);
  ZelkStreamClose(s);
  s = ZelkStreamOpen(file.c_str(), kQuiet | ZelkOpenFrameRate);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->rateNum, 30u);
  ZelkStreamClose(s);
}

// The descriptor is left at offset 1000, where the Zelk data begins, and the stream must read
// relative to that point. Loading frames from last to first forces a seek for every frame, with
// and without a preload.
TEST(StreamOpen, FileDescriptorAtANonZeroPosition) {
  ZelkFileBuilder b = SmallFile(6);
  std::vector<uint8_t> bytes(1000, 0xAB);  // foreign data in front of the Zelk data
  const std::vector<uint8_t> zelk = b.Build();
  bytes.insert(bytes.end(), zelk.begin(), zelk.end());
  TempFile file(bytes);
  for (uint32_t extra : {0u, ZelkOpenPreload}) {
    const int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
    ZelkStream* s = ZelkStreamOpen(reinterpret_cast<const void*>(static_cast<intptr_t>(fd)),
                                   ZelkOpenFileHandle | kQuiet | extra);
    ASSERT_NE(s, nullptr) << ZelkLastError();
    for (uint32_t f = 6; f >= 1; --f) {  // backwards: every load repositions
      ASSERT_EQ(ZelkLoadFrame(s, f), 1);
      const std::vector<uint8_t> want = FramePayload(b, f - 1);
      ASSERT_EQ(s->packetSize, want.size());
      EXPECT_EQ(std::memcmp(s->packet, want.data(), want.size()), 0) << f;
    }
    ZelkStreamClose(s);
    // Close leaves the caller's descriptor open and puts its position back at 1000.
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the descriptor stays open";
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1000) << "and where the caller left it";
    close(fd);
  }
}

// The first frame is enlarged so the file is about 404 KB. A request whose adjusted size, rounded
// up to 128 KB plus 4096, reaches 90% of the size field preloads and closes the file. 262144 and 0
// both adjust to 266240 and stay streamed.
TEST(StreamOpen, ABufferOfNinetyPercentPreloadsAndClosesTheFile) {
  ZelkFileBuilder b = SmallFile(40);
  b.frames[0].video.resize(400000);  // about 404 KB in all
  const std::vector<uint8_t> bytes = b.Build();
  TempFile file(bytes);
  const uint32_t size = static_cast<uint32_t>(bytes.size() - 8);
  struct Case {
    uint32_t request;
    bool preload;
  };
  // The adjusted size is what counts: (request rounded up to 128 KB) + 4096.
  for (const Case& c : {Case{262144, false}, Case{(size / 10) * 9 - 4096, true}, Case{0, false}}) {
    ZelkReadBufferBytes(c.request);
    ZelkStream* s = ZelkStreamOpen(file.c_str(), kQuiet | ZelkOpenBufferSize);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((s->flags & ZelkOpenPreload) != 0, c.preload) << c.request;
    if (c.preload) {
      EXPECT_EQ(s->io->file, -1) << "file closed after preloading";
      EXPECT_NE(s->preloaded, nullptr);
    }
    // The loop loads frames 1, 14, 27 and 40.
    for (uint32_t f = 1; f <= 40; f += 13) {
      ASSERT_EQ(ZelkLoadFrame(s, f), 1);
      const std::vector<uint8_t> want = FramePayload(b, f - 1);
      EXPECT_EQ(std::memcmp(s->packet, want.data(), want.size()), 0) << f;
    }
    ZelkStreamClose(s);
  }
}

// Cutting 50 bytes leaves the third 120000-byte packet incomplete. Frame 2 still loads; frame 3
// fails, sets the error flag and leaves an empty packet.
TEST(StreamOpen, PacketsBeyondTheDataFailCleanly) {
  ZelkFileBuilder b;
  b.AddPatternFrames(3, 120000);
  std::vector<uint8_t> bytes = b.Build();
  const size_t full = bytes.size();
  bytes.resize(full - 50);  // the last packet is cut short
  ForEachSource(bytes, 0, [&](ZelkStream* s, const char* source) {
    ASSERT_NE(s, nullptr) << source;
    // The frames the file holds load, preloaded or not.
    EXPECT_EQ(ZelkLoadFrame(s, 2), 1) << source;
    EXPECT_EQ(ZelkLoadFrame(s, 3), 0) << source;
    EXPECT_TRUE(s->io->errorFlag.load()) << source;
    EXPECT_EQ(s->packetSize, 0u);
  });
  // An index pointing far beyond the end of the file.
  bytes = b.Build();
  // Entry 2 and the end entry are moved far past the file's end. After frame 3 fails, the error
  // flag also blocks frame 1.
  Put32(bytes, b.IndexEntryAt(3), 0x7FFFFF10);
  Put32(bytes, b.IndexEntryAt(2), 0x7FFFFF00);
  ForEachSource(bytes, 0, [&](ZelkStream* s, const char* source) {
    ASSERT_NE(s, nullptr) << source;
    EXPECT_EQ(ZelkLoadFrame(s, 3), 0) << source;
    EXPECT_EQ(ZelkLoadFrame(s, 1), 0) << "the error stays set: " << source;
  });
  // A packet larger than the header's largest frame.
  bytes = b.Build();
  // Here the real packets are larger than the header's largest frame, and the error flag is
  // already set once the open returns.
  Put32(bytes, zelk::test::kLargestFrameAt, 50000);
  ForEachSource(bytes, 0, [&](ZelkStream* s, const char* source) {
    ASSERT_NE(s, nullptr) << source;
    EXPECT_TRUE(s->io->errorFlag.load()) << source;
  });
}

TEST(StreamOpen, APreloadTakesMemoryForWhatTheFileHoldsNotWhatItsHeaderClaims) {
  ZelkFileBuilder b = SmallFile(3);
  std::vector<uint8_t> zelk = b.Build();
  // The size field claims about a gigabyte, but the preload must allocate less than 1 MiB. It
  // holds exactly the bytes from the first packet to the real end of the file, for both a named
  // file and a descriptor.
  Put32(zelk, zelk::test::kSizeMinus8At, 0x3FFFFF00);  // claims a gigabyte
  std::vector<uint8_t> bytes(1000, 0xAB);                // foreign data in front, for the descriptor
  bytes.insert(bytes.end(), zelk.begin(), zelk.end());
  TempFile named(zelk), behind(bytes);
  const int fd = open(behind.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
  const void* sources[] = {named.c_str(), reinterpret_cast<const void*>(static_cast<intptr_t>(fd))};
  const uint32_t kinds[] = {0, ZelkOpenFileHandle};
  for (int i = 0; i < 2; ++i) {
    ZelkStream* s = ZelkStreamOpen(sources[i], kQuiet | ZelkOpenPreload | kinds[i]);
    ASSERT_NE(s, nullptr) << ZelkLastError();
    EXPECT_LT(s->memoryUsed, uint64_t{1} << 20) << i;
    EXPECT_EQ(s->preloadedBytes, zelk.size() - zelk::container::EntryOffset(s->frameIndex[0])) << i;
    // The read fell short of the header's size, but every frame is there.
    EXPECT_FALSE(s->io->errorFlag.load()) << i;
    EXPECT_EQ(ZelkLoadFrame(s, 3), 1) << i;
    ZelkStreamClose(s);
  }
  close(fd);
}

// The copy is sized exactly, so reading the last packet plus kPacketSlack bytes stays inside
// allocated memory only if the stream provides that slack itself.
TEST(StreamOpen, PacketsAtTheEndOfAnImageKeepTheirSlackInside) {
  ZelkFileBuilder b = SmallFile(2);
  const std::vector<uint8_t> built = b.Build();
  // An exactly sized heap copy, so any read past its end is caught.
  std::vector<uint8_t> bytes(built);
  bytes.shrink_to_fit();
  ZelkStream* s = zelk::stream::OpenImage(bytes.data(), bytes.size(), kQuiet);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(ZelkLoadFrame(s, 2), 1);
  uint32_t sum = 0;
  for (size_t i = 0; i < s->packetSize + zelk::stream::kPacketSlack; ++i) sum += s->packet[i];
  EXPECT_GT(sum, 0u);
  ZelkStreamClose(s);
}

// A replacement back-end over a byte vector.
struct VectorSource {
  // The replacement source's data, the offset of its next read, and the number of times Close was
  // called.
  std::vector<uint8_t> bytes;
  int64_t position = 0;
  int closes = 0;
};

// A non-negative offset repositions first; a negative one continues from the last read. At or past
// the end nothing is copied. Otherwise it copies the smaller of the request and what remains: for
// 10 bytes with offset 8 and 5 asked, 2 are copied and position becomes 10.
uint32_t VectorRead(ZelkIO* io, int64_t offset, void* destination, uint32_t bytes) {
  auto* v = static_cast<VectorSource*>(ZelkIOUserData(io));
  if (offset >= 0) v->position = offset;
  if (v->position >= static_cast<int64_t>(v->bytes.size())) return 0;
  const auto n = static_cast<uint32_t>(std::min<int64_t>(bytes, static_cast<int64_t>(v->bytes.size()) - v->position));
  std::memcpy(destination, v->bytes.data() + v->position, n);
  v->position += n;
  return n;
}
uint32_t VectorReadFrame(ZelkIO* io, uint32_t, int64_t offset, void* destination, uint32_t bytes) {
  return VectorRead(io, offset, destination, bytes);
}
// Nothing is buffered: the requested size is returned unchanged, and setting a buffer, servicing
// and suspending do nothing.
uint32_t VectorAdjust(ZelkIO*, uint32_t requested) { return requested; }
void VectorSetBuffer(ZelkIO*, void*, uint32_t, uint64_t, uint32_t) {}
int32_t VectorService(ZelkIO*) { return 0; }
void VectorClose(ZelkIO* io) { static_cast<VectorSource*>(ZelkIOUserData(io))->closes++; }
uint32_t VectorSuspend(ZelkIO*, uint32_t) { return 0; }
// The functions are listed in the member order of ZelkIOOps.
const ZelkIOOps kVectorOps = {VectorRead, VectorReadFrame, VectorAdjust, VectorSetBuffer,
                              VectorService, VectorClose, VectorSuspend};

// The source pointer handed to open becomes the back-end's user data, which VectorRead gets back
// through ZelkIOUserData.
int OpenVector(ZelkIO* io, const void* source, uint32_t) {
  ZelkIOSetBackEnd(io, &kVectorOps, const_cast<void*>(source));
  return 1;
}
// Refuses the open with a 400-character message.
int RefuseWithMessage(ZelkIO* io, const void*, uint32_t) {
  ZelkIOSetError(io, std::string(400, 'x').c_str());
  return 0;
}

TEST(StreamOpen, ReplacementBackEnds) {
  ZelkFileBuilder b = SmallFile(4);
  VectorSource source{b.Build()};
  ZelkInstallIO(OpenVector);
  ZelkStream* s = ZelkStreamOpen(&source, kQuiet | ZelkOpenCustomIO);
  ASSERT_NE(s, nullptr) << ZelkLastError();
  ASSERT_EQ(ZelkLoadFrame(s, 3), 1);
  const std::vector<uint8_t> want = FramePayload(b, 2);
  EXPECT_EQ(std::memcmp(s->packet, want.data(), want.size()), 0);
  ZelkStreamClose(s);
  // Closing the stream calls the back-end's Close exactly once.
  EXPECT_EQ(source.closes, 1);

  // The opener is forgotten by the next open, flag or not.
  ZelkInstallIO(OpenVector);
  TempFile file(source.bytes);
  s = ZelkStreamOpen(file.c_str(), kQuiet);
  ASSERT_NE(s, nullptr);
  ZelkStreamClose(s);
  s = ZelkStreamOpen(file.c_str(), kQuiet | ZelkOpenCustomIO);
  EXPECT_NE(s, nullptr) << "the file back-end again";
  ZelkStreamClose(s);
  ZelkStreamClose(nullptr);

  // A failing opener's own message is kept, cut to 254 characters.
  ZelkInstallIO(RefuseWithMessage);
  EXPECT_EQ(ZelkStreamOpen(&source, kQuiet | ZelkOpenCustomIO), nullptr);
  EXPECT_EQ(std::string(ZelkLastError()), std::string(254, 'x'));
}

// A sound output that records the tracks opened through it.
struct FakeOutput {
  static inline std::vector<uint32_t> opened;  // play rates
  static inline int closes = 0;
  static inline bool fail = false;
  static void Close(ZelkSoundTrack*) { ++closes; }
  static void Pause(ZelkSoundTrack*, bool) {}
  static inline const zelk::sound::OutputOps kOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     Pause,   nullptr, Close,   nullptr, nullptr};
  // When not failing, it gives the track the fake ops and records the play rate it was asked for.
  static int Open(ZelkSoundTrack* track, uint32_t playRate, uint32_t, uint32_t, uint32_t, ZelkStream*) {
    if (fail) return 0;
    track->ops = &kOps;
    opened.push_back(playRate);
    return 1;
  }
  // ZelkInstallSound takes this function, which returns the track opener.
  static ZelkTrackOpenFunc Install() { return Open; }
};

// Track 0 (id 0) and track 2 (id 9) carry sound. Track 1 (id 7) has no variant bit. By default
// only identifier 0 opens. The list {9, 7, 0} opens track 2, then track 0, and an unknown
// identifier opens nothing without an error. Each opened track is closed once.
TEST(StreamOpen, SoundTracksOpenOnlyThroughAnInstalledOutput) {
  ZelkFileBuilder b = SmallFile(30);
  b.AddTrack({4096, 22050 | zelk::test::kSixteenBit | zelk::test::kFirstVariant, 0});
  b.AddTrack({4096, 44100, 7});  // neither variant bit: carries no sound
  b.AddTrack({4096, 11025 | zelk::test::kSecondVariant, 9});
  b.frames[0].sound = {zelk::test::SoundBlock(100, {1, 2}), zelk::test::SoundBlock(10, {3}), {}};
  const std::vector<uint8_t> bytes = b.Build();
  struct Case {
    std::vector<uint32_t> request;  // empty: the default
    uint32_t opened;
    std::vector<uint32_t> order;
  };
  const Case cases[] = {
      {{}, 1, {0}},          // identifier 0 by default
      {{9, 7, 0}, 2, {2, 0}},  // the silent track drops out, the rest keep their order
      {{42}, 0, {}},         // an identifier not in the file: no sound, no error
  };
  ASSERT_EQ(ZelkInstallSound(FakeOutput::Install), 1);
  for (const Case& c : cases) {
    FakeOutput::opened.clear();
    FakeOutput::closes = 0;
    uint32_t flags = kQuiet;
    if (!c.request.empty()) {
      ZelkSelectTracks(static_cast<uint32_t>(c.request.size()), c.request.data());
      flags |= ZelkOpenTrackList;
    }
    ZelkStream* s = zelk::stream::OpenImage(bytes.data(), bytes.size(), flags);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->openedTracks, c.opened);
    EXPECT_EQ(s->soundOn, c.opened > 0);
    ASSERT_EQ(s->orderedTracks, c.order.size());
    for (size_t i = 0; i < c.order.size(); ++i) {
      EXPECT_EQ(s->trackOrder[i], c.order[i]);
      EXPECT_EQ(s->tracks[i].trackNumber, c.order[i]);
      EXPECT_NE(s->tracks[i].ringStart, nullptr);
    }
    if (c.opened > 0) {
      // Replacing the output is refused while tracks are open.
      EXPECT_EQ(ZelkInstallSound(nullptr), 0) << "not replaced while tracks are open";
    }
    ZelkStreamClose(s);
    EXPECT_EQ(FakeOutput::closes, static_cast<int>(c.opened));
  }
  // The track list was reset by the last open.
  ZelkStream* s = zelk::stream::OpenImage(bytes.data(), bytes.size(), kQuiet | ZelkOpenTrackList);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->orderedTracks, 1u);
  EXPECT_EQ(s->trackOrder[0], 0u);
  ZelkStreamClose(s);
  // A failing output drops the track without failing the open.
  FakeOutput::fail = true;
  s = zelk::stream::OpenImage(bytes.data(), bytes.size(), kQuiet);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->openedTracks, 0u);
  ZelkStreamClose(s);
  FakeOutput::fail = false;
  // With no stream open, uninstalling succeeds.
  EXPECT_EQ(ZelkInstallSound(nullptr), 1);
  // No output installed: nothing is opened.
  s = zelk::stream::OpenImage(bytes.data(), bytes.size(), kQuiet);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->openedTracks, 0u);
  ZelkStreamClose(s);
}

// Under the 60 fps override the 22050 Hz track is opened at 44100.
TEST(StreamOpen, SoundPlaysAtTheOverriddenRate) {
  ZelkFileBuilder b = SmallFile(2);
  b.AddTrack({4096, 22050 | zelk::test::kSixteenBit | zelk::test::kFirstVariant, 0});
  const std::vector<uint8_t> bytes = b.Build();
  ZelkInstallSound(FakeOutput::Install);
  FakeOutput::opened.clear();
  ZelkOverrideRate(60, 1);
  ZelkStream* s = zelk::stream::OpenImage(bytes.data(), bytes.size(), kQuiet | ZelkOpenFrameRate);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(FakeOutput::opened.size(), 1u);
  EXPECT_EQ(FakeOutput::opened[0], 44100u);
  ZelkStreamClose(s);
  ZelkInstallSound(nullptr);
}

struct IndexCase {
  // The index's raw entries, with the key marks still in the values. peakStart is the 0-based
  // frame where the peak second begins.
  std::vector<uint32_t> entries;  // frameCount + 1 raw entries
  uint32_t framesPerSecond;
  uint32_t peakRate, peakStart;
  bool allKey;
};

// A second is R frames, so each span is entry[i + R] - entry[i]. With R = 2 the spans are 30, 70,
// 90 and 60, giving a peak of 90 from frame 2. With only two frames and R = 30, the rate is the
// file's average: 300 bytes over 2 frames x 30 = 4500. Raw spans 101 and 99 give 101.
TEST(IndexScan, PeakOneSecondRateAndKeyFrames) {
  const IndexCase cases[] = {
      // Spans over 2 frames: 30, 70, 90 -> 90 from frame 2 (0-based).
      {{101, 111, 131, 181, 221, 241}, 2, 90, 2, true},
      // Equal spans: the first one counts.
      {{100, 110, 120, 130, 140}, 1, 10, 0, false},
      // frameCount <= R: the average over the file.
      {{1001, 1101, 1301}, 30, 300 * 30 / 2, 0, true},
      // Key bits count in the raw spans.
      {{100, 201, 300}, 1, 101, 0, false},
  };
  for (const IndexCase& c : cases) {
    zelk::container::IndexSummary summary;
    const uint32_t frames = static_cast<uint32_t>(c.entries.size() - 1);
    ASSERT_TRUE(zelk::container::ScanIndex(c.entries.data(), frames, c.framesPerSecond, &summary));
    EXPECT_EQ(summary.peakRate, c.peakRate);
    EXPECT_EQ(summary.peakStart, c.peakStart);
    EXPECT_EQ(summary.allKeyFrames, c.allKey);
  }
}

}  // namespace
