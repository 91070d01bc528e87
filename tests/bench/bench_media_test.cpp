// The benchmark tools' readers and PSNR: every figure in the comparison
// table passes through them, so damaged input must be refused and the
// numbers must be right.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/peers/packet_file.h"
#include "bench/peers/ppm.h"
#include "bench/peers/psnr.h"
#include "bench/peers/y4m.h"

namespace zelk::bench {
namespace {

// A stdio stream over bytes in memory, closed on scope exit.
struct MemoryFile {
  explicit MemoryFile(const std::string& bytes) : data(bytes) {
    // The buffer is the `data` member, which lives as long as the stream reading from it.
    file = fmemopen(data.empty() ? nullptr : data.data(), data.size(), "rb");
    // Empty input gets an empty temporary file instead, so readers see end of file at once.
    if (data.empty()) file = std::tmpfile();
  }
  ~MemoryFile() {
    if (file != nullptr) std::fclose(file);
  }
  std::string data;
  std::FILE* file = nullptr;
};

// For refused lines the numeric fields stay zero and are not checked.
struct HeaderCase {
  const char* line;
  bool ok;
  int width, height, fpsNum, fpsDen;
};

TEST(Y4mHeader, AcceptsFourTwoZeroAndRefusesTheRest) {
  // Accepted lines show fields in any order, doubled spaces, X tags, and 30:1 when F is missing.
  // Refused lines show a wrong or extended magic, a missing or bad size (zero, negative, above
  // 16384, overflowing, trailing letters), chroma other than 8-bit 420, a zero or missing
  // frame-rate denominator, and an empty line.
  const HeaderCase cases[] = {
      {"YUV4MPEG2 W640 H480 F30:1 Ip A1:1 C420jpeg", true, 640, 480, 30, 1},
      {"YUV4MPEG2 W1280 H720 F30000:1001", true, 1280, 720, 30000, 1001},
      {"YUV4MPEG2  W3 H5  C420mpeg2 XYSCSS=420", true, 3, 5, 30, 1},
      {"YUV4MPEG2 H480 W640 C420paldv F25:1", true, 640, 480, 25, 1},
      {"YUV4MPEG2 W640 H480 C420", true, 640, 480, 30, 1},
      {"YUV4MPEG W640 H480", false},
      {"YUV4MPEG2X W640 H480", false},
      {"YUV4MPEG2 W640", false},
      {"YUV4MPEG2 W0 H480", false},
      {"YUV4MPEG2 W-4 H480", false},
      {"YUV4MPEG2 W16385 H480", false},
      {"YUV4MPEG2 W99999999999 H480", false},
      {"YUV4MPEG2 W64a H48", false},
      {"YUV4MPEG2 W64 H48 C444", false},
      {"YUV4MPEG2 W64 H48 C420p10", false},
      {"YUV4MPEG2 W64 H48 F30:0", false},
      {"YUV4MPEG2 W64 H48 F30", false},
      {"", false},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.line);
    ClipFormat format;
    std::string error;
    EXPECT_EQ(ParseY4mHeader(c.line, format, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(format.width, c.width);
      EXPECT_EQ(format.height, c.height);
      EXPECT_EQ(format.fpsNum, c.fpsNum);
      EXPECT_EQ(format.fpsDen, c.fpsDen);
    } else {
      // Every refusal must say why.
      EXPECT_FALSE(error.empty());
    }
  }
}

// Odd sizes make chroma planes of rounded-up size; a writer and reader that
// disagree on that would shift every later frame.
TEST(Y4mClip, RoundTripsOddSizesAndReportsTruncation) {
  const ClipFormat format{5, 3, 25, 1};
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Y4mWriter writer;
  ASSERT_TRUE(writer.Open(file, format));
  std::vector<Frame420> frames(2);
  for (int f = 0; f < 2; ++f) {
    frames[f].Allocate(format);
    // The bytes differ by position and by frame, so a shifted plane or a repeated frame fails the
    // comparison.
    for (size_t i = 0; i < frames[f].bytes.size(); ++i) frames[f].bytes[i] = static_cast<uint8_t>(i * 7 + f);
    ASSERT_TRUE(writer.WriteFrame(frames[f].View()));
  }
  EXPECT_EQ(format.FrameBytes(), 15u + 2 * 3 * 2);
  std::fflush(file);
  // ftell after the flush gives the full length: header plus both frames.
  std::string bytes(static_cast<size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);

  {
    MemoryFile whole(bytes);
    Y4mReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(whole.file, error)) << error;
    EXPECT_EQ(reader.Format().fpsNum, 25);
    Frame420 frame;
    for (int f = 0; f < 2; ++f) {
      ASSERT_TRUE(reader.ReadFrame(frame, error)) << error;
      EXPECT_EQ(frame.bytes, frames[f].bytes);
    }
    EXPECT_FALSE(reader.ReadFrame(frame, error));
    EXPECT_TRUE(error.empty()) << "a clean end is not an error";
  }
  // Each cut removes 1, 10 or 27 bytes from the end of the file. This leaves the first frame whole
  // and takes some or all of the second frame's 27 sample bytes. The second read must then fail
  // with a message, unlike the clean end above.
  for (size_t cut : {bytes.size() - 1, bytes.size() - 10, bytes.size() - 27}) {
    MemoryFile truncated(bytes.substr(0, cut));
    Y4mReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(truncated.file, error));
    Frame420 frame;
    ASSERT_TRUE(reader.ReadFrame(frame, error));
    EXPECT_FALSE(reader.ReadFrame(frame, error));
    EXPECT_FALSE(error.empty()) << "cut at " << cut;
  }
}

TEST(PnmImage, ReadsColourGreyAndSmallMaxvalAndRefusesDamage) {
  {
    MemoryFile file(std::string("P6\n# made by hand\n2 1\n255\n") + "\x01\x02\x03\xfd\xfe\xff");
    RgbImage image;
    std::string error;
    ASSERT_TRUE(ReadPnm(file.file, image, error)) << error;
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.rgb, (std::vector<uint8_t>{1, 2, 3, 253, 254, 255}));
  }
  {
    // A maxval of 15 is scaled to 255: 15 becomes 255 and 5 becomes 85. Grey is spread to all
    // three channels.
    MemoryFile file(std::string("P5 2 1 15\n") + "\x0f\x05");
    RgbImage image;
    std::string error;
    ASSERT_TRUE(ReadPnm(file.file, image, error)) << error;
    EXPECT_EQ(image.rgb, (std::vector<uint8_t>{255, 255, 255, 85, 85, 85}));
  }
  // The cases are an ASCII P3, a 16-bit maxval, short pixel data, zero width, an oversized width,
  // a header cut short, no separator after maxval, and a wrong magic.
  for (const char* damaged : {"P3 2 1 255\n", "P6 2 1 65535\n", "P6 2 1 255\n\x01\x02", "P6 0 1 255\n",
                              "P6 99999 1 255\n", "P6 2", "P6 2 1 255", "Q6 2 1 255\n"}) {
    MemoryFile file(damaged);
    RgbImage image;
    std::string error;
    EXPECT_FALSE(ReadPnm(file.file, image, error)) << damaged;
  }
}

TEST(PacketFile, RoundTripsAndRefusesEveryTruncation) {
  PacketClip clip;
  clip.codec = "theora";
  clip.format = {64, 48, 30, 1};
  clip.frames = 2;
  clip.packets = {{kPacketSetup | kPacketFirst, {1, 2, 3}}, {kPacketKey, {}}, {0, std::vector<uint8_t>(300, 9)}};
  // mkstemp fills in the X's. The descriptor is closed because the packet file functions take a
  // path.
  char path[] = "/tmp/zelk_packets_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string error;
  ASSERT_TRUE(WritePacketFile(path, clip, error)) << error;
  PacketClip back;
  ASSERT_TRUE(ReadPacketFilePath(path, back, error)) << error;
  EXPECT_EQ(back.codec, "theora");
  EXPECT_EQ(back.format.height, 48);
  EXPECT_EQ(back.frames, 2u);
  ASSERT_EQ(back.packets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.packets[i].flags, clip.packets[i].flags);
    EXPECT_EQ(back.packets[i].data, clip.packets[i].data);
  }
  // 3 + 0 + 300 bytes of packet data.
  EXPECT_EQ(back.TotalBytes(), 303u);

  std::FILE* file = std::fopen(path, "rb");
  std::string bytes(4096, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
  std::fclose(file);
  std::remove(path);
  // Every strict prefix, including the empty one, must be refused.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    MemoryFile truncated(bytes.substr(0, cut));
    PacketClip damaged;
    EXPECT_FALSE(ReadPacketFile(truncated.file, damaged, error)) << "cut at " << cut;
  }
}

TEST(Psnr, MatchesHandComputedValues) {
  const ClipFormat format{4, 4, 30, 1};
  Frame420 reference;
  reference.Allocate(format);
  // The copy makes the two frames equal whatever Allocate put in them.
  Frame420 decoded = reference;

  PsnrMeter same;
  same.Add(reference.View(), decoded.View());
  EXPECT_EQ(same.PlanePsnr(0), kPsnrIdentical);
  EXPECT_EQ(same.YuvPsnr(), kPsnrIdentical);

  // Every luma sample off by 2, chroma exact: luma MSE 4, pooled MSE 4*16/24.
  for (int i = 0; i < 16; ++i) decoded.Plane(0)[i] = 2;
  PsnrMeter meter;
  meter.Add(reference.View(), decoded.View());
  meter.Add(reference.View(), reference.View());  // an exact frame halves the clip's MSE
  // Luma squared error totals 64 over the 32 luma samples of both frames, an MSE of 2.
  EXPECT_NEAR(meter.PlanePsnr(0), 10 * std::log10(255.0 * 255.0 / 2.0), 1e-9);
  EXPECT_EQ(meter.PlanePsnr(1), kPsnrIdentical);
  // Each frame has 16 luma and 8 chroma samples, so the pooled error is 64 over 48 samples.
  EXPECT_NEAR(meter.YuvPsnr(), 10 * std::log10(255.0 * 255.0 / (4.0 * 16 / 48)), 1e-9);
  EXPECT_EQ(meter.Frames(), 2);
}

}  // namespace
}  // namespace zelk::bench
