#pragma once
// Shared pieces of the sound tests: a fake engine clock, Zelk images whose
// tracks carry real coded sound (the audio encoder, packed as the file
// writer packs it: the first packet 0.75 s ahead), the decoded reference of
// a track through the track reader, and a loop that plays a stream the way
// the player's decode and feed steps do.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "codec/audio/enc_audio.h"
#include "playback/engine_clock.h"
#include "playback/sound.h"
#include "playback/sound_out/audio_device.h"
#include "playback/sound_out/outputs.h"
#include "playback/stream.h"
#include "support/zelk_file_builder.h"
#include "zelk/playback.h"

namespace zelk::sound::testing {

// The fake clock every test here runs on.
inline uint32_t g_fakeNow = 1000;
inline uint32_t FakeNow() { return g_fakeNow; }

struct TrackParams {
  uint32_t rate = 22050;
  uint32_t channels = 2;
  uint32_t bits = 16;
  uint32_t frames = 30;         // video frames
  uint32_t fileRateNum = 30;
  uint32_t fileRateDen = 1;
  double seconds = 0;           // sound length; 0 = the video's length
  audio::Variant variant = audio::Variant::kDct;
};

// A tone with a constant offset, so the first decoded sample is not 0 and
// the sound can be found after the leading silence of a capture.
inline std::vector<int16_t> TestTone(uint32_t rate, uint32_t channels, double seconds) {
  const auto frames = static_cast<size_t>(rate * seconds);
  std::vector<int16_t> pcm(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (uint32_t c = 0; c < channels; ++c) {
      pcm[i * channels + c] = static_cast<int16_t>(3000 + 5000 * std::sin(2 * std::numbers::pi * (330.0 + 110 * c) * t) +
                                                   2000 * std::sin(2 * std::numbers::pi * 1700.0 * t));
    }
  }
  return pcm;
}

// One track of coded sound in a builder: each packet carries whole coded
// frames up to 0.75 s ahead of its frame's end time.
inline test::ZelkFileBuilder SoundFile(const TrackParams& p) {
  test::ZelkFileBuilder b;
  b.rateNum = p.fileRateNum;
  b.rateDen = p.fileRateDen;
  const double seconds = p.seconds > 0 ? p.seconds : static_cast<double>(p.frames) * p.fileRateDen / p.fileRateNum;
  const std::vector<int16_t> pcm = TestTone(p.rate, p.channels, seconds);
  audio::ZelkAudioEncoder* enc = audio::ZelkAudioEncoderOpen(p.rate, p.channels, p.variant == audio::Variant::kDct);
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total = pcm.size() * 2;
  const uint64_t perSecond = uint64_t{p.rate} * p.channels * 2;
  size_t pos = 0;
  uint64_t decoded = 0;
  uint32_t largest = 0;
  std::vector<std::vector<uint8_t>> blocks;
  for (uint32_t f = 0; f < p.frames; ++f) {
    const uint64_t due = perSecond * 3 / 4 + perSecond * (f + 1) * p.fileRateDen / p.fileRateNum;
    std::vector<uint8_t> block(4);
    uint32_t count = 0;
    while (decoded < due && (pos < total || audio::ZelkAudioEncoderPendingBytes(enc) > 0)) {
      uint32_t capacity = 0;
      uint8_t* space = audio::ZelkAudioEncoderInput(enc, &capacity);
      const auto n = static_cast<uint32_t>(std::min<size_t>(capacity, total - pos));
      std::memcpy(space, bytes + pos, n);
      pos += n;
      const audio::EncodedAudioFrame e = audio::ZelkAudioEncodeFrame(enc, n, 4);
      block.insert(block.end(), e.data, e.data + e.bytes);
      count += e.decodedBytes;
      decoded += e.decodedBytes;
    }
    std::memcpy(block.data(), &count, 4);
    largest = std::max(largest, count);
    blocks.push_back(count > 0 ? block : std::vector<uint8_t>{});
  }
  audio::ZelkAudioEncoderClose(enc);
  b.AddTrack({largest, audio::SoundFormatWord(p.rate, p.channels, p.bits, p.variant), 0});
  for (uint32_t f = 0; f < p.frames; ++f) b.AddFrame(true, {1, 2, 3, 4}, {blocks[f]});
  return b;
}

// The track's decoded sound as the outputs play it (one byte per sample for
// 8-bit tracks), through the track reader.
inline std::vector<uint8_t> DecodedTrack(const std::vector<uint8_t>& image, uint32_t track = 0) {
  std::vector<uint8_t> out;
  ZelkStream* s = stream::OpenImage(image.data(), image.size(), ZelkOpenNoThread | ZelkOpenNoFrameBuffers);
  if (s == nullptr) return out;
  ZelkTrackReader* reader = ZelkTrackReaderOpen(s, track);
  std::vector<uint8_t> piece(reader->packetLimit);
  for (uint32_t f = 1; f <= s->frameCount; ++f) {
    ZelkLoadFrame(s, f);
    const uint32_t n = ZelkTrackReaderRead(reader, piece.data());
    out.insert(out.end(), piece.begin(), piece.begin() + n);
  }
  ZelkTrackReaderClose(reader);
  ZelkStreamClose(s);
  return out;
}

// Opens an image with the installed sound output. `serviced` false takes
// the stream off the sound service thread, so only the test feeds it.
inline ZelkStream* OpenWithSound(const std::vector<uint8_t>& image, bool serviced = false, uint32_t flags = 0) {
  ZelkStream* s = stream::OpenImage(image.data(), image.size(), ZelkOpenNoThread | ZelkOpenNoFrameBuffers | flags);
  if (s != nullptr && !serviced && s->soundThreadClient) {
    service::SoundService().Remove(&s->soundClient);
    s->soundThreadClient = false;
  }
  return s;
}

// One frame the way the player takes it: load (frame 1 is loaded by the
// open), decode the sound part, finish (a frame is shown), then the clock
// runs one frame time and the sound is fed.
inline void PlayFrame(ZelkStream* s, uint32_t frame, uint32_t frameMs) {
  if (frame != 1) ZelkLoadFrame(s, frame);
  AppendPacketSound(s);
  s->lastDecodedFrame = frame;
  s->framesShown += 1;
  g_fakeNow += frameMs;
  FeedSound(s);
}

// Index of the first byte that differs from `silence`.
inline size_t FirstSound(const std::vector<uint8_t>& bytes, uint8_t silence) {
  size_t i = 0;
  while (i < bytes.size() && bytes[i] == silence) ++i;
  return i;
}

// Watches one track's submissions: put in front of the output's own
// operations with Watch(track), taken away with Unwatch(track).
struct Submission {
  uint32_t offered = 0;    // what GetBuffer offered
  uint32_t submitted = 0;  // what was submitted
  uint32_t frame = 0;      // the stream's frame then
  uint64_t written = 0;    // the output's count afterwards
  bool started = false;    // the output's state afterwards
};
inline const OutputOps* g_watchedOps = nullptr;
inline std::vector<Submission> g_submissions;
inline uint32_t g_offered = 0;
inline const OutputOps kWatchOps = {
    [](ZelkSoundTrack* t) { return g_watchedOps->Ready(t); },
    [](ZelkSoundTrack* t, uint32_t* bytes) {
      uint8_t* p = g_watchedOps->GetBuffer(t, bytes);
      g_offered = *bytes;
      return p;
    },
    [](ZelkSoundTrack* t, uint32_t bytes) {
      g_watchedOps->Submit(t, bytes);
      t->ops = g_watchedOps;
      OutputReport r;
      ReportOutput(t, &r);
      t->ops = &kWatchOps;
      g_submissions.push_back({g_offered, bytes, t->stream->currentFrame, r.written, r.started});
    },
    [](ZelkSoundTrack* t, uint32_t v) { g_watchedOps->SetVolume(t, v); },
    [](ZelkSoundTrack* t, uint32_t v) { g_watchedOps->SetPan(t, v); },
    [](ZelkSoundTrack* t, bool on) { g_watchedOps->Pause(t, on); },
    [](ZelkSoundTrack* t, bool on) { return g_watchedOps->OnOff(t, on); },
    [](ZelkSoundTrack* t) { g_watchedOps->Close(t); },
    nullptr,
    nullptr};
inline void Watch(ZelkSoundTrack* t) {
  g_watchedOps = t->ops;
  g_submissions.clear();
  t->ops = &kWatchOps;
}
inline void Unwatch(ZelkSoundTrack* t) { t->ops = g_watchedOps; }
// ReportOutput for a watched track.
inline bool ReportWatched(ZelkSoundTrack* t, OutputReport* r) {
  Unwatch(t);
  const bool ok = ReportOutput(t, r);
  t->ops = &kWatchOps;
  return ok;
}

// Every test starts on the fake clock with the null device, capturing.
class SoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fakeNow = 1000;
    engine_clock::Replace(FakeNow);
    UseAudioDevice(&kNullAudioDevice);
    null_device::FailOpens(false);
    null_device::Capture(true);
  }
  void TearDown() override {
    null_device::Capture(false);
    ZelkInstallSound(nullptr);
    engine_clock::Replace(nullptr);
  }
};

}  // namespace zelk::sound::testing
