// Morvel sound packets: PCM from a sound source, with leading silence, a
// fixed length, looping and repetition, packed as delta-coded PCM with
// Huffman trees, as transform-coded blocks or as plain PCM.

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "codec/audio/enc_audio.h"
#include "qelutil/sound_packets/csfile_source.h"
#include "zelk/qelutil.h"

namespace zelk::csfile {

namespace {

// One row per tens digit of the quality; each bit width has a delta mask and two ends between
// which the units digit interpolates the threshold.
struct QuantRow {
  uint32_t mask8, from8, to8, mask16, from16, to16;
};
constexpr QuantRow kQuant[10] = {
    {0xFF, 0, 1, 0xFFFF, 0, 4},          {0xFE, 1, 2, 0xFFFC, 4, 8},
    {0xFE, 2, 2, 0xFFF8, 8, 16},         {0xFC, 2, 3, 0xFFF0, 16, 64},
    {0xFC, 3, 6, 0xFFC0, 64, 128},       {0xF8, 6, 8, 0xFF80, 128, 256},
    {0xF8, 8, 12, 0xFF00, 256, 512},     {0xF0, 12, 16, 0xFE00, 512, 1024},
    {0xF0, 16, 24, 0xFC00, 1024, 2048},  {0xE0, 24, 32, 0xF800, 2048, 3072},
};

// Counts above this are scaled down before they reach the Huffman encoder:
// a tree over fewer occurrences can never need a code longer than 30 bits.
constexpr uint64_t kMaxTreeWeight = 1000000;

}  // namespace

// Quality 35 at 16 bits takes row 3 with units digit 5: mask 0xFFF0, threshold 16 + (64 - 16) * 5
// / 10 = 40. At 8 bits the same quality gives mask 0xFC, threshold 2 + 1 * 5 / 10 = 2. Only
// quality % 100 counts, so 135 gives the same.
DeltaQuantiser QuantiserFor(uint32_t quality, uint32_t bits) {
  const QuantRow& r = kQuant[(quality % 100) / 10];
  const uint32_t f = quality % 10;
  if (bits == 16) return {r.mask16, r.from16 + (r.to16 - r.from16) * f / 10};
  return {r.mask8, r.from8 + (r.to8 - r.from8) * f / 10};
}

}  // namespace zelk::csfile

using zelk::csfile::SoundSource;

struct CSFile {
  SoundSource source;
  zelk::audio::ZelkAudioEncoder* transform = nullptr;
  uint32_t transformLevel = 0;
  uint32_t quality = 0;
  uint32_t raw = 0;
  uint8_t silence_fill = 0;
  uint64_t silence_left = 0, silence_bytes = 0;
  // total is one pass of the track in bytes and remaining what is left of the current pass; both
  // include the leading silence, of which silence_left is still to be given out.
  uint64_t remaining = 0, total = 0;
  uint32_t mask = 0, threshold = 0;
  uint32_t loop_source = 0, repeat = 0;
  QelFile* output = nullptr;
  // Low-byte and high-byte trees per channel, opened only for delta coding.
  HuffEncoder* trees[4] = {};
  uint32_t frameBytes = 0;
  std::vector<uint8_t> pcm;
  std::vector<uint8_t> carry;  // transform coding: PCM not yet a whole encoder frame
  zelk::csfile::PacketStatistics stats{};
};

namespace zelk::csfile {

namespace {

// Rounds up to whole frames: 10 ms at 22050 Hz is 220.5 frames, so (220500 + 999) / 1000 = 221
// frames, 884 bytes at 4 bytes a frame.
uint64_t FramesToBytes(uint64_t ms, uint32_t rate, uint32_t frameBytes) {
  return (ms * rate + 999) / 1000 * frameBytes;
}

void Restart(CSFile* f) {
  if (f->source.ops->restart != nullptr) f->source.ops->restart(f->source.context);
}

// Fills n bytes of PCM: leading silence, then the source, looping or
// padding with silence as the track asks.
void FillPcm(CSFile* f, uint8_t* out, uint32_t n) {
  std::memset(out, f->silence_fill, n);
  uint32_t filled = 0;
  while (filled < n) {
    if (f->remaining == 0) {
      // At the end of a pass the track starts over, leading silence included, only while repeat is
      // nonzero. A zero total never restarts, so the rest stays silence.
      if (f->repeat == 0 || f->total == 0) break;
      Restart(f);
      f->silence_left = f->silence_bytes;
      f->remaining = f->total;
    }
    // A step never crosses the end of the pass. Its first silence_left bytes are leading silence
    // already set by the memset; the rest come from the source.
    uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(n - filled, f->remaining));
    const auto quiet = static_cast<uint32_t>(std::min<uint64_t>(take, f->silence_left));
    f->silence_left -= quiet;
    uint32_t got = quiet;
    bool restarted = false;
    // At most one restart per gap: if the source gives nothing right after a restart, the gap
    // stays silent rather than looping forever. Any bytes read clear the flag, so a later end can
    // loop again.
    while (got < take) {
      const uint32_t r = f->source.ops->read(f->source.context, out + filled + got, take - got);
      got += r;
      if (r != 0) {
        restarted = false;
        continue;
      }
      // The source ended early: loop it once per gap, or leave silence.
      if (f->loop_source == 0 || restarted) break;
      Restart(f);
      restarted = true;
    }
    filled += take;
    f->remaining -= take;
  }
}

// Pads the packet begun at start to a multiple of four bytes after byte alignment: 13 bytes get 3
// zero bytes, 16 get none.
void PutPadding(QelFile* out, uint64_t start) {
  QelFileByteAlign(out);
  static const uint8_t kZero[4] = {};
  const uint64_t size = QelFileGetPos(out) - start;
  QelFilePutNB(out, kZero, static_cast<uint32_t>((4 - size % 4) % 4));
}

// Adds the deltas' statistics; very large packets are scaled so that the
// tree stays within its depth limit.
void AddStats(HuffEncoder* tree, const std::array<uint64_t, 256>& counts) {
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  for (uint32_t v = 0; v < 256; ++v) {
    uint64_t c = counts[v];
    if (c == 0) continue;
    // Scaled counts are floored but kept at 1. With 2000000 deltas, a value seen 3 times adds 1,
    // and one seen once still adds 1, so every value present keeps a code.
    if (total > kMaxTreeWeight) c = std::max<uint64_t>(1, c * kMaxTreeWeight / total);
    for (uint64_t i = 0; i < c; ++i) HuffAddStat(tree, v);
  }
}

// Delta-codes whole frames. The bits are a flag (0 and nothing more when there is no frame), then
// the stereo and 16-bit flags, then the trees are started, the first frame's samples are written
// and the deltas are encoded frame by frame.
void WriteDelta(CSFile* f, const uint8_t* pcm, uint32_t n) {
  QelFile* out = f->output;
  const uint32_t channels = f->source.channels;
  const bool wide = f->source.bits == 16;
  const uint32_t frames = n / f->frameBytes;
  if (frames == 0) {
    QelFilePutBits(out, 0, 1);
    return;
  }
  const uint32_t full = wide ? 0xFFFF : 0xFF;
  auto sampleAt = [&](uint32_t frame, uint32_t c) -> uint32_t {
    const uint8_t* p = pcm + size_t{frame} * f->frameBytes + c * (wide ? 2 : 1);
    return wide ? (p[0] | p[1] << 8) : p[0];
  };
  // Deltas per channel, chosen against the running prediction.
  std::vector<uint32_t> deltas(size_t{frames - 1} * channels);
  const auto limit = static_cast<int32_t>(f->threshold);
  for (uint32_t c = 0; c < channels; ++c) {
    uint32_t p = sampleAt(0, c);
    for (uint32_t i = 1; i < frames; ++i) {
      const uint32_t s = sampleAt(i, c);
      // The delta is masked to a coarser step and the sample p + d would give is checked. If the
      // error exceeds threshold, the exact delta is kept. For 8-bit, mask 0xFE, threshold 1: p
      // 100, s 103 gives d 2 and error -1, which is kept, so p becomes 102. With threshold 0, d
      // would be 3.
      uint32_t d = (s - p) & f->mask;
      const uint32_t e = (p + d - s) & full;
      const int32_t err = wide ? static_cast<int16_t>(e) : static_cast<int8_t>(e);
      if (std::abs(err) > limit) d = (s - p) & full;
      p = (p + d) & full;
      deltas[size_t{i - 1} * channels + c] = d;
    }
  }
  const uint32_t treeCount = channels * (wide ? 2 : 1);
  std::array<std::array<uint64_t, 256>, 4> counts{};
  for (size_t k = 0; k < deltas.size(); ++k) {
    const uint32_t c = static_cast<uint32_t>(k % channels);
    if (wide) {
      ++counts[2 * c][deltas[k] & 0xFF];
      ++counts[2 * c + 1][deltas[k] >> 8];
    } else {
      ++counts[c][deltas[k]];
    }
  }
  QelFilePutBits(out, 1, 1);
  QelFilePutBits(out, channels == 2 ? 1 : 0, 1);
  QelFilePutBits(out, wide ? 1 : 0, 1);
  for (uint32_t t = 0; t < treeCount; ++t) {
    HuffSetOutput(f->trees[t], out);
    HuffInitStats(f->trees[t]);
    AddStats(f->trees[t], counts[t]);
    HuffStartEncode(f->trees[t]);
  }
  // The first frame goes out unpacked, last channel first, high byte before low byte at 16 bits.
  for (uint32_t c = channels; c-- > 0;) {
    const uint32_t s = sampleAt(0, c);
    if (wide) QelFilePutBits(out, s >> 8, 8);
    QelFilePutBits(out, s & 0xFF, 8);
  }
  for (size_t k = 0; k < deltas.size(); ++k) {
    const uint32_t c = static_cast<uint32_t>(k % channels);
    if (wide) {
      HuffEncode(f->trees[2 * c], deltas[k] & 0xFF);
      HuffEncode(f->trees[2 * c + 1], deltas[k] >> 8);
    } else {
      HuffEncode(f->trees[c], deltas[k]);
    }
  }
}

// Codes whole encoder frames from the carried PCM; at the end of the track
// the rest is coded too. Returns the decoded bytes the frames stand for.
uint32_t WriteTransform(CSFile* f, bool last) {
  uint32_t decoded = 0;
  size_t used = 0;
  for (;;) {
    uint32_t capacity = 0;
    uint8_t* area = audio::ZelkAudioEncoderInput(f->transform, &capacity);
    const size_t have = f->carry.size() - used;
    // Stops while less than a full input area is carried. On the last call it goes on with partial
    // or empty input as long as carry or the encoder still holds bytes.
    if (have < capacity && !(last && (have > 0 || audio::ZelkAudioEncoderPendingBytes(f->transform) > 0))) break;
    const auto n = static_cast<uint32_t>(std::min<size_t>(have, capacity));
    std::memcpy(area, f->carry.data() + used, n);
    used += n;
    const audio::EncodedAudioFrame frame = audio::ZelkAudioEncodeFrame(f->transform, n, f->transformLevel);
    QelFilePutNB(f->output, frame.data, frame.bytes);
    // The unpacked count is what the frames decode to, which can differ from the PCM added in this
    // call.
    decoded += frame.decodedBytes;
    if (n == 0 && frame.decodedBytes == 0) break;
  }
  // Consumed bytes are dropped once, after the loop; the remainder waits for the next packet.
  f->carry.erase(f->carry.begin(), f->carry.begin() + static_cast<ptrdiff_t>(used));
  return decoded;
}

// The context pairs the PCM with a read position; reads stop at the end of the vector and then
// return 0.
uint32_t ReadSource(void* context, uint8_t* destination, uint32_t bytes) {
  auto* m = static_cast<std::pair<std::vector<uint8_t>, size_t>*>(context);
  const auto n = static_cast<uint32_t>(std::min<size_t>(bytes, m->first.size() - m->second));
  std::memcpy(destination, m->first.data() + m->second, n);
  m->second += n;
  return n;
}
bool RestartSource(void* context) {
  static_cast<std::pair<std::vector<uint8_t>, size_t>*>(context)->second = 0;
  return true;
}
void CloseSource(void* context) { delete static_cast<std::pair<std::vector<uint8_t>, size_t>*>(context); }
constexpr SoundSourceOps kMemorySource = {"memory", ReadSource, RestartSource, CloseSource};

}  // namespace

SoundSource MemorySoundSource(std::vector<uint8_t> pcm, uint32_t rate, uint32_t bits, uint32_t channels) {
  SoundSource s;
  s.lengthBytes = pcm.size();
  s.ops = &kMemorySource;
  s.context = new std::pair<std::vector<uint8_t>, size_t>(std::move(pcm), 0);
  s.rate = rate;
  s.bits = bits;
  s.channels = channels;
  return s;
}

CSFile* OpenPacketWriter(const SoundSource& source, uint32_t level, uint32_t loop_source, uint32_t repeat,
                         uint32_t silence_ms, uint32_t duration_ms, uint32_t raw) {
  // A rejected source or a failed allocation still closes the source, so the caller never closes
  // it after this call.
  const bool sane = source.ops != nullptr && (source.bits == 8 || source.bits == 16) &&
                    (source.channels == 1 || source.channels == 2);
  auto* f = sane ? new (std::nothrow) CSFile : nullptr;
  if (f == nullptr) {
    if (source.ops != nullptr && source.ops->close != nullptr) source.ops->close(source.context);
    return nullptr;
  }
  f->source = source;
  f->raw = raw != 0;
  f->loop_source = loop_source;
  f->repeat = repeat;
  f->frameBytes = source.channels * source.bits / 8;
  // 0x80 is the midpoint of unsigned 8-bit samples, and 0 that of signed 16-bit ones.
  f->silence_fill = source.bits == 16 ? 0 : 0x80;
  // The total below ignores duration_ms for raw packets and cuts the source to whole frames: 1003
  // bytes at 4 bytes a frame count as 1000.
  f->silence_bytes = f->silence_left = FramesToBytes(silence_ms, source.rate, f->frameBytes);
  // Without a fixed duration the track is the leading silence followed by
  // the whole source, so no sound is cut off by the silence.
  f->total = duration_ms != 0 && !f->raw ? FramesToBytes(duration_ms, source.rate, f->frameBytes)
                                         : f->silence_bytes + source.lengthBytes / f->frameBytes * f->frameBytes;
  f->remaining = f->total;
  f->quality = level % 100;
  // level % 100 is the quality. level / 100 of 1 or more asks for transform coding, which also
  // needs 16-bit PCM at 16000 Hz or more and no raw output; 104 gives quality 4, transformed.
  const bool transform = level / 100 >= 1 && source.bits == 16 && source.rate >= 16000 && !f->raw;
  if (transform) {
    f->transform = audio::ZelkAudioEncoderOpen(source.rate, source.channels, level / 200 >= 1);
    f->transformLevel = f->quality;
  }
  const DeltaQuantiser q = QuantiserFor(f->quality, source.bits);
  f->mask = q.mask;
  f->threshold = q.threshold;
  // Delta coding is also used when the encoder failed to open, since only a null transform is
  // tested. A tree that fails to open closes everything, the source included.
  if (!f->raw && f->transform == nullptr) {
    for (HuffEncoder*& t : f->trees) {
      t = HuffOpen(1);
      if (t == nullptr) {
        CSFileClose(f);
        return nullptr;
      }
    }
  }
  f->stats.transform = f->transform != nullptr;
  return f;
}

PacketStatistics GetPacketStatistics(const CSFile* file) { return file->stats; }

}  // namespace zelk::csfile

extern "C" {

void CSFileSetOutput(CSFile* file, QelFile* output) {
  if (file == nullptr) return;
  file->output = output;
  for (HuffEncoder* t : file->trees) HuffSetOutput(t, output);
}

uint32_t CSFilePut(CSFile* f, uint32_t bytes) {
  if (f == nullptr || f->output == nullptr) return 0;
  // Whole frames only: 1001 bytes at 4 a frame give 1000. Without repeat the packet is also cut to
  // what is left of the track, so later packets carry no PCM.
  uint64_t n = bytes / f->frameBytes * f->frameBytes;
  if (f->repeat == 0) n = std::min(n, f->remaining);
  std::vector<uint8_t>& pcm = f->pcm;
  pcm.resize(n);
  zelk::csfile::FillPcm(f, pcm.data(), static_cast<uint32_t>(n));

  QelFile* out = f->output;
  QelFileByteAlign(out);
  const uint64_t start = QelFileGetPos(out);
  // A placeholder for the packet size, patched below; the size covers the header and the padding.
  QelFilePut32(out, 0);
  uint32_t unpacked = static_cast<uint32_t>(n);
  if (f->raw) {
    QelFilePutNB(out, pcm.data(), static_cast<uint32_t>(n));
  } else {
    QelFilePut32(out, unpacked);
    if (f->transform != nullptr) {
      f->carry.insert(f->carry.end(), pcm.begin(), pcm.end());
      // The packet that ends a non-repeating track flushes the encoder.
      const bool last = f->remaining == 0 && f->repeat == 0;
      unpacked = zelk::csfile::WriteTransform(f, last);
    } else {
      zelk::csfile::WriteDelta(f, pcm.data(), static_cast<uint32_t>(n));
    }
  }
  zelk::csfile::PutPadding(out, start);
  const uint64_t end = QelFileGetPos(out);
  const auto size = static_cast<uint32_t>(end - start);
  // Seeks back to patch the header, then returns to the end so that the next packet follows it.
  QelFileSetPos(out, start);
  QelFilePut32(out, size);
  if (!f->raw) QelFilePut32(out, unpacked);
  QelFileSetPos(out, end);
  f->stats.lastUnpacked = unpacked;
  f->stats.lastPacket = size;
  f->stats.unpackedTotal += unpacked;
  f->stats.packedTotal += size;
  return size;
}

// Closes the source, the encoder and the trees, then frees the writer; a null writer is ignored.
void CSFileClose(CSFile* f) {
  if (f == nullptr) return;
  if (f->source.ops != nullptr && f->source.ops->close != nullptr) f->source.ops->close(f->source.context);
  zelk::audio::ZelkAudioEncoderClose(f->transform);
  for (HuffEncoder* t : f->trees) HuffClose(t);
  delete f;
}

}  // extern "C"
