// Morvel files through frame input (kind 129) and sound input (kind 2).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "morvel/morv_decode.h"
#include "morvel/morvel_test_util.h"
#include "qelutil/sound_packets/csfile_source.h"

namespace zelk::morvel::test {
namespace {

// Writes a five-frame 40×24 revision-4 file whose track 2 holds level-0 packets of known 8-bit
// PCM. The file is deleted when the object goes away.
struct MorvelOnDisk {
  std::string path;
  std::vector<Picture> frames;
  std::vector<uint8_t> pcm;  // track 2's sound
  MorvelOnDisk() {
    WriterOptions o;
    o.width = 40;
    o.height = 24;
    o.frameRate = -4000;  // 25 frames per second
    o.revision = 4;
    // 882 bytes is one frame's sound: 22050 / 25 samples of 8-bit mono.
    const uint32_t count = 5, perFrame = 882;
    frames = RandomFrames(12, o.width, o.height, count);
    pcm.resize(perFrame * count);
    // A non-periodic byte pattern, so a lost or shifted byte shows in the comparison.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 13 + (i >> 4));
    CSFile* cs = csfile::OpenPacketWriter(csfile::MemorySoundSource(pcm, 22050, 8, 1), 0, 0, 0, 0, 0, 0);
    o.tracks[2].format = 0xC0000000u | 22050;
    for (uint32_t f = 0; f < count; ++f) {
      o.tracks[2].chunks.push_back(Capture([&](QelFile* q) {
        CSFileSetOutput(cs, q);
        CSFilePut(cs, perFrame);
      }));
    }
    CSFileClose(cs);
    const WrittenFile w = WriteMorvel(o, frames);
    path = TempPath("morvel_input") + ".mrv";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(w.bytes.data()),
                                                static_cast<std::streamsize>(w.bytes.size()));
  }
  ~MorvelOnDisk() { std::remove(path.c_str()); }
};

TEST(MorvelInput, FramesThroughFrameInput) {
  const MorvelOnDisk file;
  GFile* g = GFileOpen(file.path.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 256, 0, 0, 0, nullptr, nullptr,
                       nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->kind, GFILE_KIND_MORVEL);
  EXPECT_EQ(g->frame_count, 5u);
  EXPECT_EQ(g->src_width, 40u);
  // Cross-multiplied so that any fraction equal to 25 passes.
  EXPECT_EQ(g->file_rate_num * 1u, 25u * g->file_rate_den);
  EXPECT_EQ(g->has_sound, 1u);
  // The second pass checks that GFileReset rewinds to the first frame with the same pictures.
  for (uint32_t pass = 0; pass < 2; ++pass) {
    for (uint32_t f = 0; f < 5; ++f) {
      ASSERT_TRUE(GFileGet(g, 0, 0, 0, 100, 1.0f, 0));  // brightness 100 %: unchanged
      const Picture& pic = file.frames[f];
      for (uint32_t y = 0; y < 24; ++y) {
        for (uint32_t x = 0; x < 40; ++x) {
          const uint8_t* px = g->out_pixels + size_t{y} * g->out_pitch + 4 * x;
          const uint8_t* rgb = pic.palette.data() + 3 * pic.pixels[size_t{y} * 40 + x];
          // Output pixels are 4 bytes in blue, green, red order, while the palette stores red,
          // green, blue.
          ASSERT_TRUE(px[0] == rgb[2] && px[1] == rgb[1] && px[2] == rgb[0])
              << "pass " << pass << " frame " << f << " at " << x << "," << y;
        }
      }
    }
    GFileReset(g);
  }
  GFileClose(g);
}

TEST(MorvelInput, TrackThroughSoundInput) {
  const MorvelOnDisk file;
  // Track 0 and track 2 must both deliver track 2's samples.
  for (const uint32_t track : {0u, 2u}) {
    SFile* s = SFileOpen(file.path.c_str(), 0, 0, 0, 0, 0, track, 0, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, 2u);
    EXPECT_EQ(s->src_rate, 22050u);
    std::vector<uint8_t> got;
    uint8_t buf[1000];
    // Reads until SFileGet returns 0.
    for (uint32_t n; (n = SFileGet(s, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
    EXPECT_EQ(got, file.pcm);
    SFileClose(s);
  }
  // Track 5 carries no sound, so opening it fails.
  EXPECT_EQ(SFileOpen(file.path.c_str(), 0, 0, 0, 0, 0, 5, 0, 0, 0, nullptr), nullptr);
}

// CSFileOpen reads its sound through sound input: a wave file packed at
// level 0 decodes back to its samples.
TEST(MorvelInput, SoundPacketsFromAWaveFile) {
  std::vector<uint8_t> pcm(4000);
  for (size_t i = 0; i < pcm.size(); i += 2) {
    const auto v = static_cast<int16_t>(9000 * std::sin(i * 0.01));
    std::memcpy(&pcm[i], &v, 2);
  }
  // A hand-built PCM wave header: 16-byte fmt chunk, format 1, two channels. The rate, byte rate
  // (11025 × 4), block align 4 and 16 bits follow.
  std::vector<uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                              1,   0,   2,   0};  // PCM, stereo
  auto put32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) wav.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  put32(11025);
  put32(11025 * 4);
  wav.insert(wav.end(), {4, 0, 16, 0, 'd', 'a', 't', 'a'});
  put32(static_cast<uint32_t>(pcm.size()));
  wav.insert(wav.end(), pcm.begin(), pcm.end());
  // The RIFF size, patched in once the total length is known.
  const uint32_t riff = static_cast<uint32_t>(wav.size() - 8);
  std::memcpy(&wav[4], &riff, 4);
  const std::string path = TempPath("morvel_sound") + ".wav";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                              static_cast<std::streamsize>(wav.size()));
  CSFile* cs = CSFileOpen(path.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
  ASSERT_NE(cs, nullptr);
  std::vector<uint8_t> decoded;
  // Three puts ask for 4800 bytes, but the source holds only 4000. The expected result is exactly
  // the source, so nothing past its end may decode.
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint8_t> packet = Capture([&](QelFile* f) {
      CSFileSetOutput(cs, f);
      CSFilePut(cs, 1600);
    });
    uint32_t unpacked;
    // The packet's second word is the unpacked byte count.
    std::memcpy(&unpacked, packet.data() + 4, 4);
    std::vector<uint8_t> out(unpacked);
    MorvDecodeSound(packet.data() + 8, packet.data() + packet.size(), unpacked, out.data(), out.data() + unpacked,
                    out.data());
    decoded.insert(decoded.end(), out.begin(), out.end());
  }
  CSFileClose(cs);
  std::remove(path.c_str());
  EXPECT_EQ(decoded, pcm);
  EXPECT_EQ(CSFileOpen("/nonexistent.wav", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr), nullptr);
}

TEST(MorvelInput, PacketSwitches) {
  char text[] = "/L45 /P /R22050 /B16 /T2";
  uint32_t level = 0, pad = 0, rate = 0, bits = 0, track = 0;
  CSFileCommandline(text, &level, &pad, &rate, &bits, nullptr, nullptr, nullptr, &track, nullptr, nullptr);
  EXPECT_EQ(level, 45u);
  EXPECT_EQ(pad, 1u);
  EXPECT_EQ(rate, 22050u);
  EXPECT_EQ(bits, 16u);
  EXPECT_EQ(track, 2u);
  char none[] = "";
  // An empty switch string sets level 104 and pad 0, overwriting the values left by the previous
  // call.
  CSFileCommandline(none, &level, &pad, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(level, 104u);
  EXPECT_EQ(pad, 0u);
}

}  // namespace
}  // namespace zelk::morvel::test
