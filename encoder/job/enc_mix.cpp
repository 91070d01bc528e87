// ZelkMix: rewrites a finished Zelk file with new sound. The video part of
// every packet and the sound blocks of the tracks that stay are copied byte
// for byte; only replaced and added tracks are encoded, with the same block
// writer and 0.75 s lead as a fresh encode. The new file is written under
// a temporary name whose header signature stays zero until the end, so an
// interrupted mix never leaves something that looks like a Zelk file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "encoder/job/enc_job.h"
#include "encoder/job/enc_job_file.h"
#include "encoder/job/enc_sound_block.h"
#include "zelk/qelutil.h"
#include "zelk/zelkmake.h"

namespace zelk::enc {
namespace {

constexpr uint32_t kMixBuffer = 262144;
constexpr uint32_t kHeaderBytes = 44;
constexpr uint32_t kMaxIndexCapacity = 1000000;

constexpr const char* kOpenFailedText = "Couldn't open input Zelk file.";
constexpr const char* kNotZelkText = "Input file isn't a Zelk file.";
constexpr const char* kDamagedText = "The input Zelk file is damaged.";
constexpr const char* kCreateFailedText =
    "Couldn't create temporary file.\n\nSome possible reasons for this error include:\n"
    "  1) mixing to a read-only drive (like a CD-ROM),\n"
    "  2) mixing to a drive that is full (out of disk space), or\n"
    "  3) mixing multiple files to the same Zelk output filename.";
constexpr const char* kWriteFailedText = "Couldn't write the new Zelk file.";
constexpr const char* kOutOfMemoryText = "Out of memory!";
constexpr const char* kBadTracksText = "Zelk can't mix with these sound tracks.";
constexpr const char* kOverwriteFailedFormat = "Zelk couldn't overwrite, '%s', so the new Zelk file is called: '%s'.";

uint32_t Little32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// What callbacks receive as their job: the frame being rewritten first.
// It is as large as an EncoderJob, so a caller that reads the job's
// leading fields stays inside it.
union MixRecord {
  uint32_t frame;
  EncoderJob asJob;
};

enum class TrackMode : uint8_t { kCopied, kEncoded, kRemoved };

// An encoded track's sound: leading silence, then the caller's callback.
struct DelayedSound {
  uint32_t silence = 0;  // bytes of silence still to deliver
  SoundReadCallback readSound = nullptr;
  void* userData = nullptr;
  MixRecord* record = nullptr;
};

uint32_t ReadDelayedSound(EncoderJob*, void* context, void* buffer, uint32_t bytes) {
  auto* d = static_cast<DelayedSound*>(context);
  const uint32_t quiet = std::min(d->silence, bytes);
  std::memset(buffer, 0, quiet);
  d->silence -= quiet;
  if (quiet == bytes) return bytes;
  return quiet + d->readSound(&d->record->asJob, d->userData, static_cast<uint8_t*>(buffer) + quiet, bytes - quiet);
}

struct OutputTrack {
  TrackMode mode = TrackMode::kCopied;
  int32_t input = -1;  // the input track it stands in for, -1 for added tracks
  SoundTrackState state;
  DelayedSound sound;
  uint32_t bufferSize = 0, format = 0, trackId = 0;  // table entries of a copied track
};

class InputFile {
 public:
  ~InputFile() { Close(); }
  bool Open(const char* name) {
    file_ = QelFileOpen(static_cast<int32_t>(kMixBuffer), name, QEL_FILE_READ);
    return file_ != nullptr;
  }
  void Close() {
    if (file_ != nullptr) QelFileClose(file_);
    file_ = nullptr;
  }
  bool Read(void* to, uint32_t bytes) { return QelFileGetNB(file_, to, bytes) == bytes; }
  void Seek(uint64_t at) { QelFileSetPos(file_, at); }
  uint64_t Size() { return QelFileSize(file_); }

 private:
  QelFile* file_ = nullptr;
};

struct Mix {
  const char* inputName;
  const char* outputName;
  uint32_t inputOffset;
  uint32_t rateNum, rateDen;
  int32_t delay;
  uint32_t descCount;
  const SoundTrackDesc* descs;
  EncoderCallback callback;

  MixRecord record{};
  uint8_t header[kHeaderBytes] = {};
  uint32_t frameCount = 0, indexCapacity = 0, largestInput = 0, inputTracks = 0;
  std::vector<uint32_t> inputBufferSize, inputFormat, inputTrackId;
  std::vector<uint32_t> inputIndex, outputIndex;
  std::vector<OutputTrack> tracks;
  std::vector<uint8_t> packet;

  void Report(const char* text) {
    if (callback != nullptr) callback(2, &record.asJob, text);
  }
};

bool ValidDesc(const SoundTrackDesc& d) {
  return d.sampleRate >= 1 && d.sampleRate <= 0xFFFF && (d.bitsPerSample == 8 || d.bitsPerSample == 16) &&
         (d.channels == 1 || d.channels == 2);
}

// Reads and checks the header, the track tables and the index. The checks
// go beyond the signature so that a damaged file cannot make the copy read
// past its packet buffer.
bool ReadInput(Mix& m, InputFile& in) {
  m.frameCount = Little32(m.header + 8);
  m.largestInput = Little32(m.header + 12);
  m.indexCapacity = Little32(m.header + 16);
  m.inputTracks = Little32(m.header + 40);
  const uint32_t sizeMinus8 = Little32(m.header + 4);
  if (m.frameCount == 0 || m.frameCount > m.indexCapacity || m.indexCapacity > kMaxIndexCapacity ||
      m.inputTracks > kMaxTracks || m.largestInput > sizeMinus8) {
    return false;
  }
  const uint32_t t = m.inputTracks;
  m.inputBufferSize.resize(t), m.inputFormat.resize(t), m.inputTrackId.resize(t);
  std::vector<uint8_t> words(size_t{t} * 12 + (size_t{m.indexCapacity} + 1) * 4);
  if (!in.Read(words.data(), static_cast<uint32_t>(words.size()))) return false;
  for (uint32_t i = 0; i < t; ++i) {
    m.inputBufferSize[i] = Little32(&words[4 * i]);
    m.inputFormat[i] = Little32(&words[4 * (t + i)]);
    m.inputTrackId[i] = Little32(&words[4 * (2 * t + i)]);
  }
  m.inputIndex.resize(size_t{m.indexCapacity} + 1);
  for (uint32_t i = 0; i <= m.indexCapacity; ++i) m.inputIndex[i] = Little32(&words[12 * size_t{t} + 4 * size_t{i}]);
  // Packets lie one after another inside the file, none larger than the
  // header's largest.
  const uint64_t fileEnd = in.Size();
  if (m.largestInput > fileEnd) return false;
  for (uint32_t i = 0; i < m.frameCount; ++i) {
    const uint32_t from = m.inputIndex[i] & ~1u, to = m.inputIndex[i + 1] & ~1u;
    if (m.inputIndex[i + 1] <= m.inputIndex[i] || to - from > m.largestInput) return false;
    if (uint64_t{m.inputOffset} + to > fileEnd) return false;
  }
  return true;
}

// Step 6: input tracks in order (copied, encoded or removed by a
// descriptor of the same identifier), then added tracks.
bool MatchTracks(Mix& m) {
  std::vector<bool> used(m.descCount, false);
  for (uint32_t i = 0; i < m.inputTracks; ++i) {
    OutputTrack& out = m.tracks.emplace_back();
    out.input = static_cast<int32_t>(i);
    out.bufferSize = m.inputBufferSize[i], out.format = m.inputFormat[i], out.trackId = m.inputTrackId[i];
    for (uint32_t d = 0; d < m.descCount; ++d) {
      if (used[d] || m.descs[d].trackId != m.inputTrackId[i]) continue;
      used[d] = true;
      out.mode = m.descs[d].readSound != nullptr ? TrackMode::kEncoded : TrackMode::kRemoved;
      out.sound.readSound = m.descs[d].readSound;
      out.sound.userData = m.descs[d].userData;
      if (out.mode == TrackMode::kEncoded) InitTrackState(out.state, m.descs[d], m.frameCount, m.rateNum, m.rateDen);
      if (out.mode == TrackMode::kEncoded && !ValidDesc(m.descs[d])) return false;
      break;
    }
  }
  for (uint32_t d = 0; d < m.descCount; ++d) {
    if (used[d] || m.descs[d].readSound == nullptr) continue;
    if (!ValidDesc(m.descs[d])) return false;
    OutputTrack& out = m.tracks.emplace_back();
    out.mode = TrackMode::kEncoded;
    out.sound.readSound = m.descs[d].readSound;
    out.sound.userData = m.descs[d].userData;
    InitTrackState(out.state, m.descs[d], m.frameCount, m.rateNum, m.rateDen);
  }
  uint32_t outputCount = 0;
  for (const OutputTrack& t : m.tracks) outputCount += t.mode != TrackMode::kRemoved;
  return outputCount <= kMaxTracks;
}

void SetUpEncodedTracks(Mix& m) {
  for (OutputTrack& t : m.tracks) {
    if (t.mode != TrackMode::kEncoded) continue;
    const uint64_t bytesPerSecond = t.state.bytesPerSecond;
    uint64_t silence = 0;
    if (m.delay > 0) silence = uint64_t(m.delay - 1) * bytesPerSecond * m.rateDen / m.rateNum;
    if (m.delay < 0) silence = uint64_t(-int64_t{m.delay}) * bytesPerSecond / 1000;
    t.sound.silence = static_cast<uint32_t>(std::min<uint64_t>(silence, 0xFFFFFFFCu) & ~uint64_t{3});
    t.sound.record = &m.record;
    t.state.readSound = ReadDelayedSound;
    t.state.userData = &t.sound;
  }
}

void PutLittle32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16), p[3] = static_cast<uint8_t>(v >> 24);
}

// The header, the three track tables and the index; a placeholder when
// `final` is false (zero signature, zero largest frame).
void WriteHead(Mix& m, JobFile& out, bool final, uint32_t sizeMinus8, uint32_t largest) {
  std::vector<const OutputTrack*> kept;
  for (const OutputTrack& t : m.tracks)
    if (t.mode != TrackMode::kRemoved) kept.push_back(&t);
  uint8_t header[kHeaderBytes];
  std::memcpy(header, m.header, kHeaderBytes);
  if (!final) std::memset(header, 0, 4);
  PutLittle32(header + 4, final ? sizeMinus8 : Little32(m.header + 4));
  PutLittle32(header + 12, final ? largest : 0);
  PutLittle32(header + 28, m.rateNum);
  PutLittle32(header + 32, m.rateDen);
  PutLittle32(header + 40, static_cast<uint32_t>(kept.size()));
  out.Put(header, kHeaderBytes);
  for (const OutputTrack* t : kept) out.Put32(t->mode == TrackMode::kEncoded ? t->state.largestBlock : t->bufferSize);
  for (const OutputTrack* t : kept) out.Put32(t->mode == TrackMode::kEncoded ? t->state.format : t->format);
  for (const OutputTrack* t : kept) out.Put32(t->mode == TrackMode::kEncoded ? t->state.trackId : t->trackId);
  std::vector<uint8_t> index((size_t{m.indexCapacity} + 1) * 4, 0);
  if (final) {
    for (uint32_t i = 0; i <= m.indexCapacity; ++i) PutLittle32(&index[4 * size_t{i}], m.outputIndex[i]);
  }
  out.Put(index.data(), static_cast<uint32_t>(index.size()));
}

// Copies and rewrites every packet. False when the input is damaged (a
// sound block runs past its packet) or cannot be read.
bool CopyPackets(Mix& m, InputFile& in, JobFile& out, uint32_t* largest, bool* cancelled) {
  m.packet.resize(m.largestInput);
  m.outputIndex.assign(size_t{m.indexCapacity} + 1, 0);
  in.Seek(uint64_t{m.inputOffset} + (m.inputIndex[0] & ~1u));
  for (uint32_t i = 0; i < m.frameCount; ++i) {
    const uint64_t position = out.GetPos();
    m.record.frame = i;
    const bool cancel = m.callback != nullptr && m.callback(1, &m.record.asJob, "") != 0;
    const uint32_t length = (m.inputIndex[i + 1] & ~1u) - (m.inputIndex[i] & ~1u);
    if (!in.Read(m.packet.data(), length)) return false;
    if (position > 0xFFFFFFFEu) return false;
    m.outputIndex[i] = static_cast<uint32_t>(position) | (m.inputIndex[i] & 1u);
    uint32_t at = 0;  // read position in the input packet
    for (OutputTrack& t : m.tracks) {
      uint32_t blockStart = at, blockLength = 0;
      if (t.input >= 0) {
        if (length - at < 4) return false;
        const uint32_t s = Little32(&m.packet[at]);
        if (s > length - at - 4) return false;
        blockLength = 4 + s;
        at += blockLength;
      }
      if (t.mode == TrackMode::kCopied) out.Put(&m.packet[blockStart], blockLength);
      if (t.mode == TrackMode::kEncoded) WriteSoundBlock(out, &m.record.asJob, m.rateNum, m.rateDen, t.state, i);
    }
    out.Put(&m.packet[at], length - at);
    // Packets start at even offsets (the index keeps the key mark in bit 0).
    if (out.GetPos() & 1) out.Put("", 1);
    const uint64_t end = out.GetPos();
    if (end > 0xFFFFFFFEu) return false;
    m.outputIndex[i + 1] = static_cast<uint32_t>(end) | (m.inputIndex[i + 1] & 1u);
    *largest = std::max(*largest, static_cast<uint32_t>(end - position));
    if (cancel) {
      *cancelled = true;
      break;
    }
  }
  return true;
}

uint32_t RunMix(Mix& m) {
  if (m.descCount == 0) return 0;
  if (m.inputName == nullptr || m.outputName == nullptr || m.descs == nullptr) {
    m.Report(kOpenFailedText);
    return 0;
  }
  InputFile in;
  if (!in.Open(m.inputName)) {
    m.Report(kOpenFailedText);
    return 0;
  }
  in.Seek(m.inputOffset);
  if (!in.Read(m.header, kHeaderBytes) || std::memcmp(m.header, "ZLK", 3) != 0 || m.header[3] < 'f' ||
      m.header[3] > 'i') {
    m.Report(kNotZelkText);
    return 0;
  }
  if (!ReadInput(m, in)) {
    m.Report(kDamagedText);
    return 0;
  }
  if (m.rateNum == 0 || m.rateDen == 0) {
    m.rateNum = Little32(m.header + 28);
    m.rateDen = Little32(m.header + 32);
  }
  if (m.rateNum == 0 || m.rateDen == 0) {
    m.Report(kDamagedText);
    return 0;
  }
  if (!MatchTracks(m)) {
    m.Report(kBadTracksText);
    return 0;
  }
  SetUpEncodedTracks(m);

  const std::string tempName = std::string(m.outputName) + ".tmp";
  JobFile out;
  if (!out.Create(tempName.c_str(), kMixBuffer)) {
    m.Report(kCreateFailedText);
    return 0;
  }
  for (OutputTrack& t : m.tracks) {
    if (t.mode == TrackMode::kEncoded && !OpenTrackCoder(t.state)) {
      for (OutputTrack& u : m.tracks) CloseTrackCoder(u.state);
      out.Close();
      JobFile::Erase(tempName.c_str());
      m.Report(kOutOfMemoryText);
      return 0;
    }
  }
  WriteHead(m, out, false, 0, 0);
  uint32_t largest = 0;
  bool cancelled = false;
  const bool copied = CopyPackets(m, in, out, &largest, &cancelled);
  in.Close();
  uint64_t size = out.GetPos();
  if (copied && !cancelled) {
    out.SetPos(0);
    WriteHead(m, out, true, static_cast<uint32_t>(size - 8), largest);
    size = std::max<uint64_t>(size, out.Size());
  }
  for (OutputTrack& t : m.tracks) CloseTrackCoder(t.state);
  out.Flush(false);
  const bool writeFailed = out.WriteError();
  out.Close();
  // A cancelled, damaged or unwritten mix leaves nothing behind.
  if (!copied || cancelled || writeFailed) {
    JobFile::Erase(tempName.c_str());
    if (!copied) m.Report(kDamagedText);
    if (copied && writeFailed) m.Report(kWriteFailedText);
    return 0;
  }
  const uint8_t erased = JobFile::Erase(m.outputName);
  if (erased == 0 || erased == 1) {
    JobFile::Rename(m.outputName, tempName.c_str());
  } else if (m.callback != nullptr) {
    std::vector<char> text(std::strlen(m.outputName) + tempName.size() + 96);
    std::snprintf(text.data(), text.size(), kOverwriteFailedFormat, m.outputName, tempName.c_str());
    m.Report(text.data());
  }
  return static_cast<uint32_t>(size);
}

}  // namespace
}  // namespace zelk::enc

uint32_t ZelkMix(const char* inputName, const char* outputName, uint32_t inputOffset, uint32_t rateNum,
                 uint32_t rateDen, int32_t delay, uint32_t trackCount, const SoundTrackDesc* tracks,
                 EncoderCallback callback) {
  zelk::enc::Mix m{inputName, outputName, inputOffset, rateNum, rateDen, delay, trackCount, tracks, callback};
  if (rateNum == 0 || rateDen == 0) m.rateNum = m.rateDen = 0;
  return zelk::enc::RunMix(m);
}
