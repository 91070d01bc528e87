/*
 * Exercises the QelFile buffered file layer through its C-style calls: bit fields packed from bit
 * 0 of each byte upward, whole-byte writes that continue a partly filled byte, positions and
 * buffer refills, switching between writing and reading at one position, size, alignment, line
 * reading, result codes of open, rename and erase, file times and the write-error flag. Each
 * fixture test gets its own temporary folder, and Path() with no argument always names the same
 * file, so a test that creates that file again starts from a truncated file. A null handle is
 * expected to make every call do nothing, and a long randomized test checks scripted operations
 * against an in-memory model.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qelfile/qelfile_script.h"
#include "qelutil/fileio/qelfile_record.h"
#include "zelk/qelutil.h"

namespace {

using zelk::qelfile_test::ReadWholeFile;
using zelk::qelfile_test::TempDir;
using zelk::qelfile_test::WriteWholeFile;
using Bytes = std::vector<uint8_t>;

class QelFileTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test before its body when the temporary folder could not be made.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string Path(const std::string& name = "file.bin") const { return dir_.File(name); }
  // An existing file with the given bytes, opened for reading and writing.
  QelFile* OpenWith(const Bytes& bytes, int32_t buffer_size = 4096) {
    EXPECT_TRUE(WriteWholeFile(Path(), bytes));
    return QelFileOpen(buffer_size, Path().c_str(), QEL_FILE_READ_WRITE);
  }
  // The i / 251 term keeps the pattern from repeating every 256 bytes: i = 251 gives 1757 + 1 =
  // 1758, stored as 222, where 7 * i alone would give 221.
  static Bytes Counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
  }

  TempDir dir_;
};

// The expected bytes include the zero padding that closing adds to a partly written last byte.
struct BitCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> puts;  // (value, count)
  Bytes expected;                                   // after close
};

// Values go in low bit first and multi-byte values come out little-endian; for example 1 in 1 bit
// then 0xBEEF in 16 bits is 0xBEEF << 1 | 1 = 0x17DDF, written as DF 7D 01. Counts are reduced to
// ((count - 1) % 32) + 1, so 33 writes 1 bit and 64 writes 32.
TEST_F(QelFileTest, BitLayouts) {
  const BitCase cases[] = {
      {"3 bits of 5 then 5 zero bits", {{5, 3}, {0, 5}}, {0x05}},
      {"nibble then a byte, flushed", {{0xF, 4}, {0x12, 8}}, {0x2F, 0x01}},
      {"32 bits little-endian", {{0x12345678, 32}}, {0x78, 0x56, 0x34, 0x12}},
      {"24 bits", {{0xABCDEF, 24}}, {0xEF, 0xCD, 0xAB}},
      {"27 bits: 3 bytes then 3 bits", {{0x7ABCDEF, 27}}, {0xEF, 0xCD, 0xAB, 0x07}},
      {"1 bit then 16 bits", {{1, 1}, {0xBEEF, 16}}, {0xDF, 0x7D, 0x01}},
      {"count 0 writes nothing, 33 means 1, 64 means 32",
       {{0xFF, 0}, {1, 33}, {0, 7}, {0xCAFEBABE, 64}},
       {0x01, 0xBE, 0xBA, 0xFE, 0xCA}},
      {"single bits fill a byte from bit 0", {{1, 1}, {0, 1}, {1, 1}, {1, 1}, {0, 4}}, {0x0D}},
  };
  for (const BitCase& c : cases) {
    // A shorter case after a longer one only matches because Create truncates the existing file.
    QelFile* f = QelFileCreate(0, Path().c_str());
    ASSERT_NE(f, nullptr);
    for (auto [value, count] : c.puts) QelFilePutBits(f, value, count);
    // Close writes out any partly filled byte, padded with zero bits.
    QelFileClose(f);
    EXPECT_EQ(ReadWholeFile(Path()), c.expected) << c.name;
  }
}

// Whole-byte writes on a stream with pending bits give the same bytes as
// 8-bit PutBits, for every number of pending bits.
TEST_F(QelFileTest, ByteWritesContinueTheBitStream) {
  // With 0 to 7 bits pending, block and 8-bit writes must be shifted into the bit stream rather
  // than starting on a fresh byte, so f and g must produce identical bytes.
  for (uint32_t pending = 0; pending < 8; ++pending) {
    QelFile* f = QelFileCreate(0, Path("a").c_str());
    QelFile* g = QelFileCreate(0, Path("b").c_str());
    ASSERT_TRUE(f && g);
    QelFilePutBits(f, 0x55, pending);
    QelFilePutBits(g, 0x55, pending);
    const uint8_t block[3] = {0x81, 0x7E, 0xC3};
    EXPECT_EQ(QelFilePut(f, block, 3), 3u);
    EXPECT_EQ(QelFilePut8(f, 0x9A), 0x9A);
    EXPECT_EQ(QelFilePut16(f, 0x1234), 0x1234);
    EXPECT_EQ(QelFilePut32(f, 0xDEADBEEF), 0xDEADBEEFu);
    // The same bytes written 8 bits at a time, with Put16 and Put32 split into little-endian
    // order.
    for (uint8_t b : Bytes{0x81, 0x7E, 0xC3, 0x9A, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE}) QelFilePutBits(g, b, 8);
    EXPECT_EQ(QelFileGetPos(f), QelFileGetPos(g)) << pending;
    QelFileClose(f);
    QelFileClose(g);
    EXPECT_EQ(ReadWholeFile(Path("a")), ReadWholeFile(Path("b"))) << pending;
  }
}

TEST_F(QelFileTest, BitsReadBackWithTheSameCounts) {
  std::mt19937 rng(7);
  std::vector<std::pair<uint32_t, uint32_t>> fields;
  // Counts 0 to 39 include 0, which reads and writes nothing, and 33 to 39, which wrap around to 1
  // to 7 bits.
  for (int i = 0; i < 5000; ++i) fields.emplace_back(rng(), rng() % 40);
  QelFile* f = QelFileCreate(1024, Path().c_str());
  ASSERT_NE(f, nullptr);
  for (auto [value, count] : fields) QelFilePutBits(f, value, count);
  // Padding the last partial byte puts every written bit in the file before it is read back from
  // position 0.
  QelFileByteAlign(f);
  QelFileSetPos(f, 0);  // flushes and turns to reading on the next read
  for (auto [value, count] : fields) {
    // Mirrors the library's count rule: count 35 gives (34 % 32) + 1 = 3 bits, and 32 stays 32.
    const uint32_t bits = count == 0 ? 0 : ((count - 1) % 32) + 1;
    // The special case avoids 1u << 32, which is undefined in C++.
    const uint32_t mask = bits == 32 ? ~0u : (1u << bits) - 1;
    ASSERT_EQ(QelFileGetBits(f, count), value & mask) << count;
  }
  QelFileClose(f);
}

TEST_F(QelFileTest, PositionCountsAPartlyReadByteAsNotPassed) {
  QelFile* f = OpenWith({0xA5, 0x3C, 0x0F});
  ASSERT_NE(f, nullptr);
  // 0xA5 is 10100101 in binary, so its low 3 bits are 101 = 5, and the next 5 bits are 10100 =
  // 0x14.
  EXPECT_EQ(QelFileGetBits(f, 3), 0x5u);
  EXPECT_EQ(QelFileGetPos(f), 0u);
  EXPECT_EQ(QelFileBitPos(f), 3u);
  EXPECT_EQ(QelFileGetBits(f, 5), 0x14u);
  EXPECT_EQ(QelFileGetPos(f), 1u);
  EXPECT_EQ(QelFileBitPos(f), 0u);
  // The low nibble of 0x3C (00111100) is 1100 = 0xC, and ByteAlign then discards its upper nibble.
  EXPECT_EQ(QelFileGetBits(f, 4), 0xCu);
  QelFileByteAlign(f);  // drops the rest of 0x3C
  EXPECT_EQ(QelFileGetPos(f), 2u);
  EXPECT_EQ(QelFileGet8(f), 0x0F);
  EXPECT_TRUE(QelFileAtEnd(f));
  QelFileClose(f);

  // Writing: pending bits are not counted until their byte is complete.
  f = QelFileCreate(0, Path().c_str());
  QelFilePutBits(f, 1, 3);
  EXPECT_EQ(QelFileGetPos(f), 0u);
  QelFilePutBits(f, 1, 5);
  EXPECT_EQ(QelFileGetPos(f), 1u);
  QelFileClose(f);
}

// Reading bits past the end never moves the position back, so a loop that
// reads until QelFileAtEnd finishes.
TEST_F(QelFileTest, BitReadsPastTheEndStayAtTheEnd) {
  QelFile* f = OpenWith({0xFF});
  ASSERT_NE(f, nullptr);
  QelFileGetBits(f, 3);
  // The limit of 100 keeps the test from hanging if AtEnd is never reached.
  int reads = 0;
  while (!QelFileAtEnd(f) && reads < 100) {
    QelFileGetBits(f, 3);
    ++reads;
  }
  EXPECT_LT(reads, 100);
  EXPECT_EQ(QelFileGetPos(f), 1u);
  // A whole-byte read at the end must not move the position either.
  QelFileGet16(f);
  EXPECT_EQ(QelFileGetPos(f), 1u);
  QelFileClose(f);
}

TEST_F(QelFileTest, ShortRequestsFillTheBufferLargeOnesReadDirectly) {
  const Bytes data = Counting(20000);
  QelFile* f = OpenWith(data, 4096);
  ASSERT_NE(f, nullptr);
  Bytes got(9000);
  // The first short read fills the 4096-byte buffer with file bytes 0 to 4095.
  ASSERT_EQ(QelFileGetNB(f, got.data(), 100), 100u);
  EXPECT_TRUE(QelFileIsInBuffer(f, 0));
  EXPECT_TRUE(QelFileIsInBuffer(f, 4095));
  EXPECT_FALSE(QelFileIsInBuffer(f, 4096));

  // More than remains in the buffer, less than a buffer: refill.
  ASSERT_EQ(QelFileGetNB(f, got.data(), 4000), 4000u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4000), Bytes(data.begin() + 100, data.begin() + 4100));
  EXPECT_TRUE(QelFileIsInBuffer(f, 4096));
  EXPECT_TRUE(QelFileIsInBuffer(f, 8191));
  EXPECT_FALSE(QelFileIsInBuffer(f, 4095));

  // A move inside the buffer keeps it; the bytes come from it.
  EXPECT_EQ(QelFileSetPos(f, 5000), 4100u);
  EXPECT_TRUE(QelFileIsInBuffer(f, 5000));
  EXPECT_EQ(QelFileGet8(f), data[5000]);
  QelFileSetPos(f, 4100);

  // The rest of the buffer plus at least a buffer's worth: straight through.
  ASSERT_EQ(QelFileGetNB(f, got.data(), 4092 + 4096), 4092u + 4096u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 8188), Bytes(data.begin() + 4100, data.begin() + 12288));
  EXPECT_FALSE(QelFileIsInBuffer(f, 8191));
  EXPECT_FALSE(QelFileIsInBuffer(f, 12287));
  EXPECT_EQ(QelFileGetPos(f), 12288u);

  // At the end: a short count, position at the end.
  EXPECT_EQ(QelFileGetNB(f, got.data(), 9000), 20000u - 12288u);
  EXPECT_TRUE(QelFileAtEnd(f));
  EXPECT_EQ(QelFileGetNB(f, got.data(), 10), 0u);
  // Back to the start after reading past the end: buffered again.
  QelFileSetPos(f, 0);
  // Widening data[3] before the shift by 24 keeps it out of the int sign bit.
  EXPECT_EQ(QelFileGet32(f), data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24);
  EXPECT_TRUE(QelFileIsInBuffer(f, 4));
  QelFileClose(f);
}

TEST_F(QelFileTest, WritesAndReadsSwitchModesAtThePosition) {
  QelFile* f = QelFileCreate(4096, Path().c_str());
  ASSERT_NE(f, nullptr);
  // The file now holds 44 33 22 11 88 77 66 55, still in the write buffer.
  QelFilePut32(f, 0x11223344);
  QelFilePut32(f, 0x55667788);
  QelFileSetPos(f, 2);
  EXPECT_EQ(QelFileGet16(f), 0x1122);  // reads what is still buffered for writing
  QelFilePut16(f, 0xAABB);             // overwrites at position 4
  EXPECT_EQ(QelFileGet16(f), 0x5566);
  EXPECT_EQ(QelFileGetPos(f), 8u);
  QelFileClose(f);
  EXPECT_EQ(ReadWholeFile(Path()), (Bytes{0x44, 0x33, 0x22, 0x11, 0xBB, 0xAA, 0x66, 0x55}));
}

TEST_F(QelFileTest, SizeFollowsAFileBeingWritten) {
  QelFile* f = QelFileCreate(0, Path().c_str());
  ASSERT_NE(f, nullptr);
  const Bytes ten = Counting(10);
  QelFilePutNB(f, ten.data(), 10);
  // Size includes bytes that are still buffered, and AtEnd compares the position with that size.
  EXPECT_EQ(QelFileSize(f), 10u);
  EXPECT_TRUE(QelFileAtEnd(f));
  QelFileSetPos(f, 3);
  EXPECT_EQ(QelFileSize(f), 10u);
  EXPECT_FALSE(QelFileAtEnd(f));
  QelFileClose(f);

  f = QelFileOpen(16384, Path().c_str(), QEL_FILE_READ);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(QelFileAtEnd(f));  // the size is asked for when first needed
  EXPECT_EQ(QelFileSize(f), 10u);
  QelFileClose(f);
}

TEST_F(QelFileTest, AlignMovesOrGrowsTheFile) {
  QelFile* f = QelFileCreate(0, Path().c_str());
  ASSERT_NE(f, nullptr);
  const Bytes six = Counting(6);
  // Aligning position 5 to 4 goes to 8, past the 6-byte end, so the file grows to 8 bytes of which
  // the last two are zero.
  QelFilePutNB(f, six.data(), 6);
  QelFileSetPos(f, 5);
  QelFileAlign(f, 4);
  EXPECT_EQ(QelFileGetPos(f), 8u);
  EXPECT_EQ(QelFileSize(f), 8u);
  QelFileAlign(f, 4);
  EXPECT_EQ(QelFileGetPos(f), 8u);
  QelFileAlign(f, 0);  // only byte-aligns
  EXPECT_EQ(QelFileGetPos(f), 8u);
  QelFileClose(f);
  Bytes expected = six;
  expected.resize(8, 0);
  EXPECT_EQ(ReadWholeFile(Path()), expected);

  // Inside the file it only moves; pending bits are padded first.
  f = QelFileOpen(0, Path().c_str(), QEL_FILE_READ_WRITE);
  // Reading one bit leaves position 0 mid-byte; Align first moves to byte 1 and then rounds up to
  // 4 without growing the file.
  QelFileGetBits(f, 1);
  QelFileAlign(f, 4);
  EXPECT_EQ(QelFileGetPos(f), 4u);
  EXPECT_EQ(QelFileSize(f), 8u);
  QelFileClose(f);

  f = QelFileCreate(0, Path().c_str());
  // The 3 bits 101 become byte 0x05, and alignment to 4 then adds three zero bytes.
  QelFilePutBits(f, 5, 3);
  QelFileAlign(f, 4);
  EXPECT_EQ(QelFileGetPos(f), 4u);
  QelFileClose(f);
  EXPECT_EQ(ReadWholeFile(Path()), (Bytes{0x05, 0, 0, 0}));
}

TEST_F(QelFileTest, GetLineSplitsLongLinesAndStripsLineEnds) {
  const std::string text = "abcdef\r\none\n\r\nlast";
  QelFile* f = OpenWith(Bytes(text.begin(), text.end()));
  ASSERT_NE(f, nullptr);
  char line[64];
  // Filling with '#' proves that GetLine writes its terminating NUL even when given room for
  // nothing else.
  std::memset(line, '#', sizeof(line));
  QelFileGetLine(f, line, 1);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(QelFileGetPos(f), 0u);
  // A size of 4 holds three characters, so "abcdef" splits into two lines, and the following
  // "\r\n" is then read as an empty line.
  for (const char* want : {"abc", "def", ""}) EXPECT_STREQ(QelFileGetLine(f, line, 4), want);
  for (const char* want : {"one", "", "last"}) EXPECT_STREQ(QelFileGetLine(f, line, sizeof(line)), want);
  EXPECT_TRUE(QelFileAtEnd(f));
  EXPECT_STREQ(QelFileGetLine(f, line, sizeof(line)), "");
  QelFileClose(f);
}

TEST_F(QelFileTest, OpenRefusesBadModesNamesAndFolders) {
  ASSERT_TRUE(WriteWholeFile(Path(), Counting(4)));
  // Open must return null for each of these mode words.
  for (uint32_t mode : {0u, 249u, 252u, 0xFFFFFFFFu}) {
    EXPECT_EQ(QelFileOpen(0, Path().c_str(), mode), nullptr) << mode;
  }
  EXPECT_EQ(QelFileOpen(0, nullptr, QEL_FILE_READ), nullptr);
  EXPECT_EQ(QelFileCreate(0, nullptr), nullptr);
  EXPECT_EQ(QelFileOpen(0, Path("missing").c_str(), QEL_FILE_READ), nullptr);
  // An empty name gives the folder's own path, which is not openable as a file.
  EXPECT_EQ(QelFileOpen(0, dir_.File("").c_str(), QEL_FILE_READ), nullptr);
  const std::string long_name = Path(std::string(300, 'x'));
  EXPECT_EQ(QelFileCreate(0, long_name.c_str()), nullptr);

  // A negative buffer size still opens the file.
  QelFile* f = QelFileOpen(-5000, Path().c_str(), QEL_FILE_READ);
  ASSERT_NE(f, nullptr);
  char name[260];
  // GetName copies the path into the caller's buffer and returns that buffer.
  EXPECT_STREQ(QelFileGetName(f, name), Path().c_str());
  EXPECT_STREQ(name, Path().c_str());
  QelFileClose(f);
}

TEST_F(QelFileTest, EraseAndRenameResultCodes) {
  ASSERT_TRUE(WriteWholeFile(Path("a"), {1}));
  ASSERT_TRUE(WriteWholeFile(Path("b"), {2}));
  mkdir(Path("folder").c_str(), 0700);
  // The first argument is the new name and the second the existing one; 1 means the existing file
  // is missing.
  EXPECT_EQ(QelFileRename(Path("c").c_str(), Path("missing").c_str()), 1);
  EXPECT_EQ(QelFileRename(Path("b").c_str(), Path("a").c_str()), 2) << "an existing name is not replaced";
  EXPECT_EQ(ReadWholeFile(Path("b")), Bytes{2});
  // A new name in a folder that does not exist gives 2, as an existing target name does.
  EXPECT_EQ(QelFileRename(Path("nowhere/c").c_str(), Path("a").c_str()), 2);
  EXPECT_EQ(QelFileRename(Path("c").c_str(), Path("a").c_str()), 0);
  EXPECT_EQ(ReadWholeFile(Path("c")), Bytes{1});
  // Erase gives 0 when it removes the file, 1 when the file is missing, and 2 for a folder or a
  // null name.
  EXPECT_EQ(QelFileErase(Path("c").c_str()), 0);
  EXPECT_EQ(QelFileErase(Path("c").c_str()), 1);
  EXPECT_EQ(QelFileErase(Path("folder").c_str()), 2);
  EXPECT_EQ(QelFileErase(nullptr), 2);
}

TEST_F(QelFileTest, TimesUseHundredNanosecondUnitsSince1601) {
  QelFile* f = QelFileCreate(0, Path().c_str());
  ASSERT_NE(f, nullptr);
  // 1 January 2020 00:00:00 UTC.
  const timespec when[2] = {{1577836800, 0}, {1577836800, 0}};
  // The file time is set through the raw descriptor that the handle exposes.
  ASSERT_EQ(futimens(f->handle, when), 0);
  // Adding 11644473600 to Unix seconds moves the count to the 1601 epoch of the test name; times
  // 10^7 gives 100 ns ticks, and GetTime returns only the high 32 bits.
  const uint64_t ticks = (1577836800ull + 11644473600ull) * 10000000ull;
  EXPECT_EQ(QelFileGetTime(f), static_cast<uint32_t>(ticks >> 32));

  // SetTime flushes first, so closing writes nothing more and the time stays.
  const uint32_t time = 0x01D5C000;  // late 2019
  QelFilePut8(f, 0x42);
  QelFileFlush(f, 1);
  QelFilePut8(f, 0x43);
  // SetTime flushes the buffered 0x43 before setting the time, so Close writes nothing later that
  // would change it again.
  QelFileSetTime(f, time);
  EXPECT_EQ(QelFileGetTime(f), time);
  QelFileClose(f);
  EXPECT_EQ(ReadWholeFile(Path()), (Bytes{0x42, 0x43}));
  struct stat info {};
  ASSERT_EQ(stat(Path().c_str(), &info), 0);
  const uint64_t since_1970 = (uint64_t{time} << 32) - 116444736000000000ull;
  EXPECT_EQ(static_cast<uint64_t>(info.st_mtim.tv_sec), since_1970 / 10000000);
  EXPECT_EQ(static_cast<uint64_t>(info.st_mtim.tv_nsec), since_1970 % 10000000 * 100);
  f = QelFileOpen(0, Path().c_str(), QEL_FILE_READ);
  EXPECT_EQ(QelFileGetTime(f), time);
  QelFileClose(f);
}

// A file size limit makes the disk accept only part of a write.
TEST_F(QelFileTest, ShortWritesSetTheWriteError) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, a write past the size limit returns a short count instead of ending the
  // process.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 10000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  QelFile* f = QelFileCreate(4096, Path().c_str());
  ASSERT_NE(f, nullptr);
  const Bytes block = Counting(6000);
  EXPECT_EQ(QelFilePutNB(f, block.data(), 6000), 6000u);
  EXPECT_FALSE(zelk::qelfile::WriteFailed(f));
  // Only 4000 of the second 6000 bytes fit under the 10000-byte limit, so the count is short and
  // the error flag is set.
  EXPECT_EQ(QelFilePutNB(f, block.data(), 6000), 4000u);
  EXPECT_TRUE(zelk::qelfile::WriteFailed(f));
  EXPECT_EQ(QelFileGetPos(f), 10000u);
  QelFilePutNB(f, block.data(), 10);  // buffered; lost at close, flag stays
  // A flush that cannot write leaves the flag set.
  QelFileFlush(f, 0);
  EXPECT_TRUE(zelk::qelfile::WriteFailed(f));
  QelFileClose(f);

  // The limit and the signal handler are restored before the file is read back.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(ReadWholeFile(Path()).size(), 10000u);
}

TEST_F(QelFileTest, UnbufferedWhenTheBufferCannotBeAllocated) {
  // The refusing allocator makes the buffer allocation fail, so the file runs with no buffer.
  zelk::mem::InstallAllocator(zelk::qelfile_test::RefuseLargeBlocks, zelk::qelfile_test::FreeSmallBlock);
  QelFile* f = QelFileCreate(0, Path().c_str());
  ASSERT_NE(f, nullptr);
  // Bits and 16-bit values must still round-trip with every access going straight to the file.
  EXPECT_EQ(f->capacity, 0u);
  QelFilePutBits(f, 0x2F, 12);
  QelFilePut16(f, 0xBEEF);
  QelFileSetPos(f, 0);
  EXPECT_EQ(QelFileGetBits(f, 12), 0x2Fu);
  EXPECT_EQ(QelFileGet16(f), 0xBEEF);
  EXPECT_FALSE(QelFileIsInBuffer(f, 0));
  QelFileClose(f);
  // Passing null pointers puts the default allocator back.
  zelk::mem::InstallAllocator(nullptr, nullptr);
}

// Each call on a null handle returns zero, null, an empty string, or true for AtEnd, and the calls
// that return nothing must not crash.
TEST(QelFileClosed, EveryCallDoesNothing) {
  QelFile* f = nullptr;
  char text[8] = "xxxxxxx";
  uint8_t byte = 0;
  EXPECT_EQ(QelFileGetNB(f, &byte, 1), 0u);
  EXPECT_EQ(QelFilePut(f, &byte, 1), 0u);
  EXPECT_EQ(QelFileGetBits(f, 5), 0u);
  EXPECT_EQ(QelFilePut32(f, 7), 0u);
  EXPECT_EQ(QelFileSetPos(f, 9), 0u);
  EXPECT_EQ(QelFileSize(f), 0u);
  EXPECT_TRUE(QelFileAtEnd(f));
  EXPECT_FALSE(QelFileIsInBuffer(f, 0));
  // GetName also leaves an empty string in the caller's buffer.
  EXPECT_EQ(QelFileGetName(f, text), nullptr);
  EXPECT_STREQ(text, "");
  std::strcpy(text, "xxxxxxx");
  EXPECT_STREQ(QelFileGetLine(f, text, sizeof(text)), "");
  EXPECT_EQ(QelFileGetTime(f), 0u);
  QelFilePutBits(f, 1, 1);
  QelFileAlign(f, 4);
  QelFileSetTime(f, 1);
  QelFileFlush(f, 1);
  QelFileClose(f);
}

// Long random sequences of mixed operations against the in-memory model,
// over every buffer arrangement (at open, lazy, odd size, none).
TEST_F(QelFileTest, RandomOperationsMatchTheModel) {
  std::mt19937 rng(2024);
  zelk::qelfile_test::ScriptLimits limits;
  limits.max_operations = 3000;
  for (int script = 0; script < 32; ++script) {
    Bytes bytes(20000);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    // The first byte selects one of 16 set-ups, so 32 scripts cover each set-up twice.
    bytes[0] = static_cast<uint8_t>(script % 16);  // cycle through the set-ups
    // RunScript returns an empty string on success, otherwise a description of the first mismatch.
    const std::string failure = zelk::qelfile_test::RunScript(bytes.data(), bytes.size(), Path(), limits);
    ASSERT_EQ(failure, "") << "script " << script;
  }
}

}  // namespace
