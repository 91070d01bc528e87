// The file back-end's read-ahead ring: buffer sizing, reads served from the
// ring, skips and repositioning, direct reads, errors, suspension and the
// read-speed simulation (on a fake clock).

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "platform/allocator.h"
#include "playback/read_io.h"
#include "support/zelk_file_builder.h"

namespace {

using zelk::io::kChunkBytes;
using zelk::test::TempFile;

std::vector<uint8_t> Pattern(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  return v;
}

// A fake clock: every reading advances it by one millisecond, and pausing
// advances it by the time asked for.
struct FakeClock {
  static inline uint32_t now = 0;
  static uint32_t Read() { return now++; }
  static void Pause(uint32_t ms) { now += ms; }
};

// A file back-end over a temporary file with a ring of `ringBytes`.
class RingFixture : public testing::Test {
 protected:
  void Open(const std::vector<uint8_t>& bytes, uint32_t bufferBytes, uint32_t speed = 0) {
    data_ = bytes;
    file_ = std::make_unique<TempFile>(bytes);
    io_ = new (&storage_) ZelkIO;
    ASSERT_TRUE(zelk::io::OpenFileIO(io_, file_->c_str(), 0));
    buffer_.assign(bufferBytes, 0);
    io_->ops->SetBuffer(io_, bufferBytes ? buffer_.data() : nullptr, bufferBytes, bytes.size(), speed);
  }
  void TearDown() override {
    if (io_ != nullptr) {
      io_->ops->Close(io_);
      io_->~ZelkIO();
    }
  }
  // Reads `bytes` at `offset` and checks them against the file.
  void ExpectRead(uint64_t offset, uint32_t bytes) {
    std::vector<uint8_t> out(bytes);
    ASSERT_EQ(io_->ops->ReadFrame(io_, 1, static_cast<int64_t>(offset), out.data(), bytes), bytes);
    ASSERT_EQ(std::memcmp(out.data(), data_.data() + offset, bytes), 0) << "at " << offset;
  }
  void FillRing() {
    while (io_->ops->ServiceRead(io_) > 0) {
    }
  }

  std::vector<uint8_t> data_;
  std::unique_ptr<TempFile> file_;
  alignas(ZelkIO) unsigned char storage_[sizeof(ZelkIO)];
  ZelkIO* io_ = nullptr;
  std::vector<uint8_t> buffer_;
};

TEST(AdjustBufferSize, RoundsToChunksWithRoomForPageAlignment) {
  struct Case {
    uint32_t request, bytes, ringChunks;
  };
  const Case cases[] = {
      {0, 266240, 2},          {100000, 266240, 2},       {262144, 266240, 2},
      {262145, 397312, 3},     {300000, 397312, 3},       {0xFFFFFFFFu, 0xFFFE1000u, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zelk::io::AdjustBufferSize(c.request), c.bytes) << c.request;
    if (c.ringChunks == 0) continue;
    // The ring placed in that many bytes, wherever the buffer starts.
    std::vector<uint8_t> buffer(c.bytes + 1);
    ZelkIO io;
    io.ops = &zelk::io::FileOps();
    io.ops->SetBuffer(&io, buffer.data() + 1, c.bytes, 1u << 30, 0);
    EXPECT_EQ(io.ringSize, c.ringChunks * kChunkBytes) << c.request;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(io.ringStart) % 4096, 0u);
    EXPECT_LE(io.ringEnd, buffer.data() + 1 + c.bytes);
  }
}

TEST_F(RingFixture, ServiceReadsWholeAlignedChunksUntilTheRingIsFull) {
  Open(Pattern(1000000), zelk::io::AdjustBufferSize(300000));
  ASSERT_EQ(io_->ringSize, 3 * kChunkBytes);
  // Start as stream open does: the header part is read directly.
  std::vector<uint8_t> header(1000);
  ASSERT_EQ(io_->ops->ReadHeader(io_, 0, header.data(), 1000), 1000u);
  // The first chunk ends at the file's first 128 KB boundary.
  EXPECT_EQ(io_->ops->ServiceRead(io_), static_cast<int32_t>(kChunkBytes - 1000));
  EXPECT_EQ(io_->filePos, kChunkBytes);
  EXPECT_EQ(io_->ops->ServiceRead(io_), static_cast<int32_t>(kChunkBytes));
  EXPECT_EQ(io_->ops->ServiceRead(io_), static_cast<int32_t>(kChunkBytes));
  EXPECT_EQ(io_->ops->ServiceRead(io_), 0) << "less than a chunk free";
  EXPECT_EQ(io_->fill.load() + io_->free.load(), static_cast<int64_t>(io_->ringSize));
  ExpectRead(1000, 200000);
  EXPECT_EQ(io_->ops->ServiceRead(io_), static_cast<int32_t>(kChunkBytes)) << "a slot came free";
}

TEST_F(RingFixture, AForwardReadInsideBufferedDataDoesNotTouchTheFile) {
  Open(Pattern(600000), zelk::io::AdjustBufferSize(300000));
  FillRing();
  const uint64_t bytesRead = io_->bytesRead.load();
  const uint64_t filePos = io_->filePos;
  // Without a descriptor any file read would come up short.
  const int fd = io_->file;
  io_->file = -1;
  ExpectRead(5000, 1000);
  ExpectRead(70000, 60000);   // skip ahead inside the ring
  ExpectRead(300000, 93216);  // up to the last buffered byte
  io_->file = fd;
  EXPECT_FALSE(io_->errorFlag.load());
  EXPECT_EQ(io_->bytesRead.load(), bytesRead);
  EXPECT_EQ(io_->filePos, filePos);
  EXPECT_EQ(io_->fill.load(), 0);
}

TEST_F(RingFixture, ABackwardSeekEmptiesTheRingAndRepositions) {
  Open(Pattern(600000), zelk::io::AdjustBufferSize(300000));
  FillRing();
  ExpectRead(200000, 1000);
  ExpectRead(100, 5000);
  EXPECT_EQ(io_->fill.load(), 0);
  EXPECT_EQ(io_->filePos, 5100u) << "read directly after the seek";
  EXPECT_EQ(io_->free.load(), static_cast<int64_t>(io_->ringSize));
  // Refilling continues from the new position.
  FillRing();
  ExpectRead(5100, 300000);
}

TEST_F(RingFixture, ReadsInterleavedWithServiceMatchTheFile) {
  // A player's pattern: frames of varying size, service reads between
  // them, now and then a skip or a jump back, over a ring that wraps.
  const std::vector<uint8_t> data = Pattern(3000000);
  Open(data, zelk::io::AdjustBufferSize(262144));
  std::mt19937 rng(7);
  uint64_t position = 0;
  for (int step = 0; step < 400; ++step) {
    const uint32_t r = rng() % 100;
    if (r < 5) {
      position = rng() % (data.size() - 100000);  // jump anywhere
    } else if (r < 15) {
      position += rng() % 50000;  // skip
    }
    const uint32_t bytes = 1 + rng() % 40000;
    if (position + bytes > data.size()) position = 0;
    ExpectRead(position, bytes);
    position += bytes;
    for (uint32_t n = rng() % 3; n > 0; --n) io_->ops->ServiceRead(io_);
    ASSERT_GE(io_->fill.load(), 0);
    ASSERT_LE(io_->fill.load(), static_cast<int64_t>(io_->ringSize));
  }
  EXPECT_FALSE(io_->errorFlag.load());
}

TEST_F(RingFixture, AReadPastTheEndSetsTheErrorFlagForGood) {
  Open(Pattern(200000), zelk::io::AdjustBufferSize(0));
  FillRing();
  std::vector<uint8_t> out(10000);
  EXPECT_EQ(io_->ops->ReadFrame(io_, 1, 195000, out.data(), 10000), 5000u);
  EXPECT_TRUE(io_->errorFlag.load());
  EXPECT_EQ(io_->ops->ReadFrame(io_, 1, 0, out.data(), 100), 0u);
  EXPECT_EQ(io_->ops->ServiceRead(io_), 0);
  // Far beyond the end: nothing is read, nothing breaks.
  io_->errorFlag.store(false);
  EXPECT_EQ(io_->ops->ReadFrame(io_, 1, 0xFFFFFF00, out.data(), 100), 0u);
  EXPECT_TRUE(io_->errorFlag.load());
}

TEST_F(RingFixture, SuspendStopsAndResumesServiceReads) {
  Open(Pattern(600000), zelk::io::AdjustBufferSize(0));
  EXPECT_EQ(io_->ops->Suspend(io_, 1 | 0x80000000u), 1u);
  EXPECT_EQ(io_->ops->ServiceRead(io_), 0);
  EXPECT_EQ(io_->fill.load(), 0);
  EXPECT_EQ(io_->ops->Suspend(io_, 2 | 0x80000000u), 0u);
  EXPECT_EQ(io_->fill.load(), static_cast<int64_t>(kChunkBytes)) << "resuming with bit 31 reads at once";
}

TEST_F(RingFixture, ReadSpeedSimulationPacesReadsOnTheClock) {
  Open(Pattern(600000), zelk::io::AdjustBufferSize(0), 100000);
  io_->clock = zelk::io::Clock{FakeClock::Read, FakeClock::Pause};
  FakeClock::now = 1000;
  const uint32_t start = FakeClock::now;
  ASSERT_EQ(io_->ops->ServiceRead(io_), static_cast<int32_t>(kChunkBytes));
  // 131072 bytes at 100,000 bytes per second: about 1.31 s.
  const uint32_t elapsed = FakeClock::now - start;
  EXPECT_GE(elapsed, 1310u);
  EXPECT_LE(elapsed, 1320u);
  EXPECT_GE(io_->readTime.load(), 1310u);
  // Reading slower than the device leaves a negative debt that shortens
  // the next delay.
  io_->speedDebt = -1000;
  const uint32_t again = FakeClock::now;
  ASSERT_EQ(io_->ops->ServiceRead(io_), static_cast<int32_t>(kChunkBytes));
  EXPECT_LE(FakeClock::now - again, 320u);
}

}  // namespace
