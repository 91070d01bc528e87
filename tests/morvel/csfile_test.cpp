// Morvel sound packets: the quantiser table, track length, silence, looping
// and repetition, packet layout, and every format and level decoding within
// its threshold.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "morvel/morv_decode.h"
#include "morvel/morvel_test_util.h"
#include "qelutil/sound_packets/csfile_source.h"

namespace zelk::morvel::test {
namespace {

using csfile::MemorySoundSource;
using csfile::OpenPacketWriter;

// Reads four bytes in host byte order through memcpy, so the pointer needs no 4-byte alignment.
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Writes `count` packets of `bytes` each and decodes them back.
struct Packed {
  // Each captured packet as written, with its size word first.
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> pcm;  // decoded, all packets
  // Whether the writer's statistics report the transform codec for this stream.
  bool transform = false;
};
// Each put goes to a fresh capture, so each packet is checked alone. Its first word must equal its
// own length, a multiple of 4. With raw set, the PCM follows that word directly. Otherwise the
// second word gives the unpacked byte count, and the payload from byte 8 is decoded into a buffer
// of exactly that size. The writer is closed here, so callers must not use `cs` afterwards.
Packed PackAndDecode(CSFile* cs, uint32_t bytes, uint32_t count, bool raw = false) {
  Packed p;
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> packet = Capture([&](QelFile* f) {
      CSFileSetOutput(cs, f);
      CSFilePut(cs, bytes);
    });
    EXPECT_EQ(packet.size() % 4, 0u);
    EXPECT_EQ(Get32(packet.data()), packet.size());
    if (raw) {
      p.pcm.insert(p.pcm.end(), packet.begin() + 4, packet.end());
    } else {
      const uint32_t unpacked = Get32(packet.data() + 4);
      std::vector<uint8_t> out(unpacked);
      MorvDecodeSound(packet.data() + 8, packet.data() + packet.size(), unpacked, out.data(), out.data() + unpacked,
                      out.data());
      p.pcm.insert(p.pcm.end(), out.begin(), out.end());
    }
    p.packets.push_back(std::move(packet));
  }
  // Read before CSFileClose, which ends any further use of `cs`.
  p.transform = csfile::GetPacketStatistics(cs).transform;
  CSFileClose(cs);
  return p;
}

TEST(CSFile, QuantiserTable) {
  struct Case {
    uint32_t quality, bits, mask, threshold;
  };
  // Quality 0 and 4 keep every 8-bit bit, and so does 104. At 16 bits, quality 4 already allows an
  // error of 1.
  const Case cases[] = {{0, 8, 0xFF, 0},       {4, 8, 0xFF, 0},      {4, 16, 0xFFFF, 1},   {45, 8, 0xFC, 4},
                        {45, 16, 0xFFC0, 96},  {99, 8, 0xE0, 31},    {99, 16, 0xF800, 2969}, {20, 8, 0xFE, 2},
                        {104, 8, 0xFF, 0},     {10, 16, 0xFFFC, 4}};
  for (const Case& c : cases) {
    const csfile::DeltaQuantiser q = csfile::QuantiserFor(c.quality, c.bits);
    EXPECT_EQ(q.mask, c.mask) << c.quality << "/" << c.bits;
    EXPECT_EQ(q.threshold, c.threshold) << c.quality << "/" << c.bits;
  }
}

// A slow sine with a little seeded jitter, so the output is deterministic. 8-bit samples are 128 ±
// 100 ± 3; 16-bit samples are ±20000 ± 150. The loop steps one sample (bits / 8 bytes) at a time,
// so `bytes` must be a whole number of samples.
std::vector<uint8_t> Noise(uint32_t seed, size_t bytes, uint32_t bits) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(bytes);
  double phase = 0;
  for (size_t i = 0; i < bytes; i += bits / 8) {
    phase += 0.03;
    if (bits == 8) {
      v[i] = static_cast<uint8_t>(128 + 100 * std::sin(phase) + static_cast<int>(rng() % 7) - 3);
    } else {
      const auto s = static_cast<int16_t>(20000 * std::sin(phase) + static_cast<int>(rng() % 301) - 150);
      std::memcpy(&v[i], &s, 2);
    }
  }
  return v;
}

// Every sample decodes within the level's threshold (wrap-around
// difference), exactly at quality 0.
TEST(CSFile, DeltaLevelsDecodeWithinThreshold) {
  for (const uint32_t bits : {8u, 16u}) {
    for (const uint32_t channels : {1u, 2u}) {
      // Qualities 0, 7, …, 98: fifteen levels for each format.
      for (uint32_t q = 0; q < 100; q += 7) {
        const std::vector<uint8_t> pcm = Noise(q + bits, 6000, bits);
        CSFile* cs = OpenPacketWriter(MemorySoundSource(pcm, 11025, bits, channels), q, 0, 0, 0, 0, 0);
        // Four puts of 1500 bytes cover all 6000 bytes of the source.
        const Packed p = PackAndDecode(cs, 1500, 4);
        ASSERT_EQ(p.pcm.size(), pcm.size());
        const uint32_t threshold = csfile::QuantiserFor(q, bits).threshold;
        for (size_t i = 0; i < pcm.size(); i += bits / 8) {
          int32_t err;
          if (bits == 8) {
            // The difference is taken modulo 256, so a wrap does not count as a large error. For
            // example, decoded 0x01 against source 0xFF gives 1 − 255 = −254, which casts to int8
            // as 2.
            err = static_cast<int8_t>(p.pcm[i] - pcm[i]);
          } else {
            int16_t a, b;
            std::memcpy(&a, &p.pcm[i], 2);
            std::memcpy(&b, &pcm[i], 2);
            // The same modulo-65536 difference for 16-bit samples.
            err = static_cast<int16_t>(static_cast<uint16_t>(a - b));
          }
          ASSERT_LE(static_cast<uint32_t>(std::abs(err)), threshold)
              << "bits " << bits << " channels " << channels << " quality " << q << " byte " << i;
        }
      }
    }
  }
}

TEST(CSFile, LevelChoosesTheCoding) {
  struct Case {
    uint32_t level, rate, bits;
    bool transform;
  };
  // Only the cases listed as true must report the transform: level 104 at 22050 Hz and level 204
  // at 44100 Hz, both 16-bit.
  const Case cases[] = {{104, 22050, 16, true}, {204, 44100, 16, true}, {104, 22050, 8, false},
                        {104, 11025, 16, false}, {99, 44100, 16, false}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> pcm = Noise(1, 8000, c.bits);
    CSFile* cs = OpenPacketWriter(MemorySoundSource(pcm, c.rate, c.bits, 1), c.level, 0, 0, 0, 0, 0);
    const Packed p = PackAndDecode(cs, 2000, 1);
    EXPECT_EQ(p.transform, c.transform) << c.level << " " << c.rate << " " << c.bits;
    // Level 104 without the transform codec is quality 4: lossless.
    if (!c.transform && c.level == 104) {
      // A single put of 2000 bytes, so only the first 2000 source bytes are compared.
      EXPECT_EQ(p.pcm, std::vector<uint8_t>(pcm.begin(), pcm.begin() + 2000));
    }
  }
}

TEST(CSFile, LengthSilenceLoopAndRepeat) {
  const uint32_t rate = 1000;  // 1000 frames per second keeps the sizes readable
  // 1000 bytes of 8-bit mono at 1000 Hz make exactly one second of source.
  std::vector<uint8_t> second(1000);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char* name;
    uint32_t loop, repeat, silenceMs, durationMs, putBytes, puts;
    std::vector<uint8_t> expect;
  };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  // 0x80 is the midpoint of unsigned 8-bit PCM: the silence padding expected here. The first case
  // asks for 2100 bytes but gets only the source's 1000. "2 s without looping" asks for 2400 and
  // gets 2000.
  const std::vector<uint8_t> quiet(1000, 0x80);
  const Case cases[] = {
      {"the source's length", 0, 0, 0, 0, 700, 3, second},
      {"2 s looping a 1 s source", 1, 0, 0, 2000, 600, 4, cat({second, second})},
      {"2 s without looping", 0, 0, 0, 2000, 600, 4, cat({second, quiet})},
      // Without a duration the track is the silence and the whole source.
      {"silence first", 0, 0, 250, 0, 400, 4,
       cat({std::vector<uint8_t>(250, 0x80), second})},
      {"repeat starts again with the silence", 0, 1, 100, 500, 500, 2,
       cat({std::vector<uint8_t>(100, 0x80), std::vector<uint8_t>(second.begin(), second.begin() + 400),
            std::vector<uint8_t>(100, 0x80), std::vector<uint8_t>(second.begin(), second.begin() + 400)})},
  };
  for (const Case& c : cases) {
    CSFile* cs = OpenPacketWriter(MemorySoundSource(second, rate, 8, 1), 0, c.loop, c.repeat, c.silenceMs,
                                  c.durationMs, 0);
    const Packed p = PackAndDecode(cs, c.putBytes, c.puts);
    EXPECT_EQ(p.pcm, c.expect) << c.name;
  }
  // 500 ms of silence at 22050 Hz, 16-bit stereo: 44100 zero bytes.
  CSFile* cs = OpenPacketWriter(MemorySoundSource(Noise(2, 4000, 16), 22050, 16, 2), 0, 0, 0, 500, 0, 0);
  // 400 bytes past the silence must already be source sound, not zeros.
  const Packed p = PackAndDecode(cs, 44100 + 400, 1);
  EXPECT_EQ(std::vector<uint8_t>(p.pcm.begin(), p.pcm.begin() + 44100), std::vector<uint8_t>(44100, 0));
  EXPECT_NE(std::vector<uint8_t>(p.pcm.begin() + 44100, p.pcm.end()), std::vector<uint8_t>(400, 0));
}

TEST(CSFile, RawPacketsArePaddedPcm) {
  const std::vector<uint8_t> pcm = {1, 2, 3, 4, 5, 6, 7};
  CSFile* cs = OpenPacketWriter(MemorySoundSource(pcm, 8000, 8, 1), 0, 0, 0, 0, 0, 1);
  // One put of 3 bytes from a raw writer (last argument 1): a 4-byte size word plus 3 PCM bytes.
  const Packed p = PackAndDecode(cs, 3, 1, true);
  ASSERT_EQ(p.packets[0].size(), 8u);  // 4 + 3, padded to 8
  EXPECT_EQ(p.packets[0][4], 1);
  // Bytes 4 and 6 are the first and third samples. Byte 7 is the padding.
  EXPECT_EQ(p.packets[0][6], 3);
  EXPECT_EQ(p.packets[0][7], 0);
}

}  // namespace
}  // namespace zelk::morvel::test
