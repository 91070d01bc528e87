/*
 * Sets up each sound track, opens its audio encoder, writes one sound block per frame, and closes
 * the encoder. InitTrackState must run before OpenTrackCoder, and both before any WriteSoundBlock
 * call. Across those calls, the fields `produced` and `remaining` carry the track's position: each
 * block encodes frames until the decoded bytes reach the frame's time plus `lead`, or until the
 * track's length is used up.
 */
#include "encoder/job/enc_sound_block.h"

#include <algorithm>
#include <cstring>

#include "codec/audio/enc_audio.h"

namespace zelk::enc {
namespace {

void AppendLittle32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  out.insert(out.end(), b, b + 4);
}

void StoreLittle32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void InitTrackState(SoundTrackState& s, const SoundTrackDesc& d, uint32_t plannedFrames, uint32_t rateNum,
                    uint32_t rateDen) {
  s.trackId = d.trackId;
  s.sampleRate = d.sampleRate;
  s.bitsPerSample = d.bitsPerSample;
  s.channels = d.channels;
  s.bytesIn = 45;
  s.bytesOut = 10;
  s.secondVariant = d.compression < 100;
  s.format = d.sampleRate + (d.bitsPerSample == 16 ? 0x40000000u : 0u) + (d.channels == 2 ? 0x20000000u : 0u) +
             (s.secondVariant ? 0x10000000u : 0x80000000u);
  s.bytesPerSecond = d.sampleRate * d.channels * 2;
  // This is 0.75 s of sound. For example, 44100 Hz stereo gives 176400 bytes per second and a lead
  // of 132300.
  s.lead = s.bytesPerSecond * 3 / 4;
  // Rounds the track's length up to a multiple of 4. The clamp at 0xFFFFFFFC keeps that alignment.
  const uint64_t total =
      (static_cast<uint64_t>(s.bytesPerSecond) * plannedFrames * rateDen / rateNum + 3) & ~uint64_t{3};
  s.remaining = total > 0xFFFFFFFCu ? 0xFFFFFFFCu : static_cast<uint32_t>(total);
  // For example, compression 150 selects the first variant with quality 50.
  s.quality = d.compression % 100;
  s.userData = d.userData;
  s.readSound = d.readSound;
}

bool OpenTrackCoder(SoundTrackState& track) {
  track.encoder = audio::ZelkAudioEncoderOpen(track.sampleRate, track.channels, track.secondVariant);
  return track.encoder != nullptr;
}

void CloseTrackCoder(SoundTrackState& track) {
  audio::ZelkAudioEncoderClose(track.encoder);
  track.encoder = nullptr;
  // Swapping with an empty vector frees the buffer's memory; clear() alone would keep it.
  std::vector<uint8_t>().swap(track.block);
}

uint32_t WriteSoundBlock(JobState& job, SoundTrackState& track, uint32_t frameNumber) {
  return WriteSoundBlock(job.file, &job.pub, job.pub.rateNum, job.pub.rateDen, track, frameNumber);
}

uint32_t WriteSoundBlock(JobFile& file, EncoderJob* callbackJob, uint32_t rateNum, uint32_t rateDen,
                         SoundTrackState& track, uint32_t frameNumber) {
  // Keep the track `lead` bytes ahead of this frame's time.
  const uint64_t due = static_cast<uint64_t>(track.bytesPerSecond) * frameNumber * rateDen / rateNum + track.lead;
  std::vector<uint8_t>& block = track.block;
  block.clear();
  // A track with nothing due writes only a zero length word.
  if (track.produced >= due || track.remaining == 0 || track.encoder == nullptr) {
    file.Put32(0);
    return 4;
  }
  // The block is built in memory, so its size and decoded-byte count go in
  // front without seeking in the file.
  AppendLittle32(block, 0);
  AppendLittle32(block, 0);
  const uint32_t producedBefore = track.produced;
  bool ended = false;
  do {
    uint32_t capacity = 0;
    uint8_t* area = audio::ZelkAudioEncoderInput(track.encoder, &capacity);
    uint32_t got = track.readSound(callbackJob, track.userData, area, capacity);
    if (got > capacity) got = capacity;
    if (got < capacity && track.remaining > got) {
      // A short delivery is padded with silence up to the track's length.
      const uint32_t pad = std::min(capacity - got, track.remaining - got);
      std::memset(area + got, 0, pad);
      got += pad;
    }
    // A delivery that is still short after padding means the track's length has been reached.
    if (got < capacity) ended = true;
    track.bytesIn += track.bitsPerSample == 8 ? got / 2 : got;
    const audio::EncodedAudioFrame frame = audio::ZelkAudioEncodeFrame(track.encoder, got, track.quality);
    block.insert(block.end(), frame.data, frame.data + frame.bytes);
    track.bytesOut += frame.bytes;
    // Clipping to `remaining` keeps it from wrapping below zero.
    const uint32_t consumed = std::min(frame.decodedBytes, track.remaining);
    track.produced += consumed;
    track.remaining -= consumed;
  } while (track.produced < due && track.remaining > 0 && !ended);
  // With `remaining` at zero, later calls write empty blocks.
  if (ended) track.remaining = 0;
  const uint32_t decoded = track.produced - producedBefore;
  // The stored length excludes its own 4 bytes.
  StoreLittle32(block.data(), static_cast<uint32_t>(block.size() - 4));
  StoreLittle32(block.data() + 4, decoded);
  track.largestBlock = std::max(track.largestBlock, decoded);
  file.Put(block.data(), static_cast<uint32_t>(block.size()));
  return static_cast<uint32_t>(block.size());
}

}  // namespace zelk::enc
