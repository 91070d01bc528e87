// The encoding job: creation, the frame queue and its batches, the header
// patch, flush and close, and the exported functions of zelkmake.
#include "encoder/job/enc_job.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "encoder/core/enc_plane_writer.h"
#include "encoder/job/enc_job_workers.h"
#include "encoder/job/enc_persistence.h"
#include "encoder/job/enc_rate.h"
#include "encoder/job/enc_sound_block.h"
#include "platform/allocator.h"
#include "platform/memory_plan.h"
#include "platform/timer.h"

namespace zelk::enc {
namespace {

// Shown through the callback with code 2 when the temporary output file cannot be created.
constexpr const char* kCreateFailedText =
    "Couldn't create temporary file.\n\nSome possible reasons for this error include:\n"
    "  1) compressing to a read-only drive (like a CD-ROM),\n"
    "  2) compressing to a drive that is full (out of disk space), or\n"
    "  3) compressing multiple files to the same Zelk output filename.";
constexpr const char* kOutOfMemoryText = "Out of memory!";
constexpr const char* kRenameFailedText = "Zelk couldn't rename the temporary file.";
constexpr const char* kOverwriteFailedFormat =
    "Zelk couldn't overwrite, '%s', so the new Zelk file is called: '%s'.";
constexpr const char* kBadParametersText = "Zelk can't encode with these parameters.";

// The back-off step for the writer and patch spin loops: 1,000,000 ns is one millisecond.
void SleepOneMs() {
  timespec ts{0, 1000000};
  nanosleep(&ts, nullptr);
}

// Euclid's algorithm. A zero argument returns the other one, so Gcd(0, 0) is 0; MakeJob only calls
// it after both rate parts have been checked to be non-zero.
uint32_t Gcd(uint32_t a, uint32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  while (b != 0) {
    const uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// A track needs a read callback, a sample rate of 1 to 65535, 8 or 16 bits per sample, and one or
// two channels.
bool TrackDescValid(const SoundTrackDesc& d) {
  return d.readSound != nullptr && d.sampleRate >= 1 && d.sampleRate <= 0xFFFF &&
         (d.bitsPerSample == 8 || d.bitsPerSample == 16) && (d.channels == 1 || d.channels == 2);
}

bool ParametersValid(const char* outputName, uint32_t width, uint32_t height, uint32_t plannedFrames,
                     uint32_t rateNum, uint32_t rateDen, uint32_t trackCount, const SoundTrackDesc* tracks) {
  // The temporary name is the output name plus ".tmp" and its terminator, 5 more bytes, so a name
  // that cannot fit in tempName is rejected before anything is created.
  if (outputName == nullptr || std::strlen(outputName) + 5 > sizeof(EncoderJob{}.tempName)) return false;
  // Each side must be from 1 to 32767 pixels.
  if (width == 0 || height == 0 || width > 32767 || height > 32767) return false;
  if (plannedFrames == 0 || plannedFrames > kMaxPlannedFrames) return false;
  if (rateNum == 0 || rateDen == 0 || trackCount > kMaxTracks) return false;
  if (trackCount != 0 && tracks == nullptr) return false;
  for (uint32_t t = 0; t < trackCount; ++t) {
    if (!TrackDescValid(tracks[t])) return false;
  }
  return true;
}

// Stores v in little-endian order, the byte order used by every header field and index entry.
void PutLittle32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The three track tables and the whole index, from the current position.
void WriteTablesAndIndex(JobState& job) {
  // The three per-track tables are written one after another, each with one 32-bit word per track.
  for (uint32_t t = 0; t < job.trackCount; ++t) job.file.Put32(job.tracks[t].largestBlock);
  for (uint32_t t = 0; t < job.trackCount; ++t) job.file.Put32(job.tracks[t].format);
  for (uint32_t t = 0; t < job.trackCount; ++t) job.file.Put32(job.tracks[t].trackId);
  uint8_t chunk[4096];
  // There is one entry per planned frame plus one closing entry. They go out in 4096-byte pieces
  // of 1024 entries: 3000 entries take three writes of 1024, 1024 and 952 entries.
  const uint32_t entries = job.pub.plannedFrames + 1;
  for (uint32_t i = 0; i < entries;) {
    uint32_t n = 0;
    for (; n < sizeof(chunk) / 4 && i < entries; ++n, ++i) PutLittle32(chunk + 4 * n, job.frameIndex[i]);
    job.file.Put(chunk, 4 * n);
  }
}

void WriteInitialHeader(JobState& job) {
  // Header layout is the 4-byte tag plus ten 32-bit words, 44 bytes in all. This is why
  // PatchHeader rewrites the tables and index from offset 44.
  uint8_t header[44];
  std::memcpy(header, "ZLKi", 4);
  // Words 0 to 2 start as zero. PatchHeader later fills them with the file size minus 8, the
  // frames written and the largest packet.
  const uint32_t words[10] = {0,
                              0,
                              0,
                              job.pub.plannedFrames,
                              job.pub.width,
                              job.pub.height,
                              job.pub.rateNum,
                              job.pub.rateDen,
                              (job.displayOption << 28) | (job.pub.flags & (kFlagGrayscale | kFlagAlpha)),
                              job.trackCount};
  for (int i = 0; i < 10; ++i) PutLittle32(header + 4 + 4 * i, words[i]);
  job.file.Put(header, sizeof(header));
  WriteTablesAndIndex(job);
}

// A packet is each track's sound block for the current frame, then the video planes. The return
// value is the byte count, taken from the change in file position. The caller must hold the writer
// section.
uint32_t AppendPacket(JobState& job) {
  const uint64_t start = job.file.GetPos();
  for (uint32_t t = 0; t < job.trackCount; ++t) WriteSoundBlock(job, job.tracks[t], job.pub.framesWritten);
  CodedPlane planes[kJobPlaneCount];
  for (int p = 0; p < kJobPlaneCount; ++p) planes[p] = CodedPlane{job.planeOutput[p], job.planeBytes[p]};
  WriteVideoPart(planes, job.alpha(), job.grayscale(),
                 [&job](const void* bytes, size_t count) { job.file.Put(bytes, static_cast<uint32_t>(count)); });
  return static_cast<uint32_t>(job.file.GetPos() - start);
}

void RunPeriodicPatch(JobState& job) {
  const uint32_t now = timer::ReadMs();
  // The difference is compared as a signed value, so the deadline still works after the
  // millisecond counter wraps.
  const bool timeUp = static_cast<int32_t>(now - job.nextPatchTime) > 0;
  if (!(job.pub.fileBytes > job.nextPatchBytes || timeUp)) return;
  // Both thresholds move forward before the patch is tried. A patch that times out therefore waits
  // a full step, in bytes or time, before the next try.
  job.nextPatchBytes = job.pub.fileBytes + kPatchBytesStep;
  job.nextPatchTime = now + kPatchMsStep;
  if (PatchHeader(job)) {
    WriterSection section(job);
    job.file.Flush(true);
  }
}

// Compresses the oldest frame, or every queued frame when `final`.
void CompressBatch(JobState& job, bool final) {
  // Normally a batch compresses only the oldest queued frame and keeps the rest as lookahead. At
  // the end, the whole queue is compressed.
  const uint32_t count = final ? job.queued : 1;
  StartBatch(job);
  uint32_t compressed = 0;
  uint64_t batchTargets = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t frame = job.pub.framesWritten;
    {
      WriterSection section(job);
      const uint64_t position = job.file.GetPos();
      // The frame's start position goes into the index before it is coded. The low bit marks a key
      // frame.
      job.frameIndex[frame] = static_cast<uint32_t>(position) | (job.keyFlags[i] != 0 ? 1u : 0u);
    }
    job.pub.progressFrame = static_cast<int32_t>(frame);
    ReportProgress(job, "Compressing");
    // The budget is taken per queue slot; it is kept in lastBudget.
    const uint32_t budget = FrameBudget(job, i);
    job.lastBudget = budget;
    // If the coder fails, the frame is not counted, its index stays unfinished and no packet is
    // written.
    if (!job.coder(job, i, budget)) {
      job.pub.failed = 1;
      break;
    }
    bool writeError = false;
    {
      WriterSection section(job);
      const uint64_t start = job.file.GetPos();
      const uint32_t packetBytes = AppendPacket(job);
      const uint64_t end = start + packetBytes;
      if (packetBytes > job.largestPacket) job.largestPacket = packetBytes;
      AfterPacket(job, i, packetBytes);
      job.pub.fileBytes = static_cast<uint32_t>(job.file.Size());
      writeError = job.file.WriteError();
      // The index and the frame count change together inside the section, so
      // a header patch never sees one without the other.
      if (!writeError) {
        // The closing entry of this frame is also the start of the next one. Index entry N always
        // holds the end of the last written frame.
        job.frameIndex[frame + 1] = static_cast<uint32_t>(end);
        job.pub.framesWritten = frame + 1;
      }
    }
    ++compressed;
    batchTargets += job.targets[i];
    if (writeError) {
      job.pub.failed = 1;
      break;
    }
    // On cancel, the frames already compressed are still rotated out of the queue below.
    if (job.cancelled) break;
  }
  if (compressed > 0) {
    // The last compressed frame becomes the reference source; its slot takes
    // the old reference buffers.
    const uint32_t last = compressed - 1;
    for (int p = 0; p < kJobPlaneCount; ++p) {
      uint8_t* old = job.previousSource[p];
      // A swap rather than a copy: the slot takes the old reference buffers, so every buffer from
      // the single allocation stays owned by exactly one place.
      job.previousSource[p] = job.queuePlanes[last][p];
      job.queuePlanes[last][p] = old;
    }
    // Move the frames not compressed to the front, keeping every buffer.
    uint8_t* spare[kMaxLookahead][kJobPlaneCount];
    // The buffers of the compressed slots are parked and then put back at the end of the queue. No
    // plane buffer is lost or doubled. For example, with 4 queued and 1 compressed, slots 1 to 3
    // move to 0 to 2 and slot 0's buffers go to slot 3.
    for (uint32_t s = 0; s < compressed; ++s) std::memcpy(spare[s], job.queuePlanes[s], sizeof(spare[s]));
    const uint32_t rest = job.queued - compressed;
    for (uint32_t s = 0; s < rest; ++s) {
      std::memcpy(job.queuePlanes[s], job.queuePlanes[s + compressed], sizeof(job.queuePlanes[s]));
      job.targets[s] = job.targets[s + compressed];
      job.maxima[s] = job.maxima[s + compressed];
      job.keyFlags[s] = job.keyFlags[s + compressed];
      job.frameComplexity[s] = job.frameComplexity[s + compressed];
      std::memcpy(job.pictureOffset[s], job.pictureOffset[s + compressed], sizeof(job.pictureOffset[s]));
    }
    for (uint32_t s = 0; s < compressed; ++s) std::memcpy(job.queuePlanes[rest + s], spare[s], sizeof(spare[s]));
    // The block-change maps move in the same direction as the other per-slot data.
    std::rotate(job.blockChanges, job.blockChanges + compressed, job.blockChanges + job.queued);
    job.queued = rest;
  }
  // ClampBank receives the sum of the targets of the frames actually compressed, not of the whole
  // queue.
  ClampBank(job, batchTargets);
  RunPeriodicPatch(job);
}

}  // namespace

// Writers hold the writers flag while they use the file. Entry takes the flag from 0 to 1. If a
// patch is pending (patching is non-zero), the flag is given back and the writer retries after a
// millisecond.
WriterSection::WriterSection(JobState& job) : job_(job) {
  // Writers exclude each other (the file object is not shared safely), and
  // back off completely while a patch waits, so a patch never stalls behind
  // a writer that is itself waiting.
  while (true) {
    uint8_t expected = 0;
    if (job_.writers.compare_exchange_strong(expected, 1)) {
      if (job_.patching.load() == 0) return;
      job_.writers.store(0);
    }
    SleepOneMs();
  }
}

// Releasing is a plain store of 0, because only the holder could have set the flag to 1.
WriterSection::~WriterSection() { job_.writers.store(0); }

void ReportProgress(JobState& job, const char* text) {
  // A non-zero return from the callback with code 1 cancels the job. Cancelling stops batches and
  // further PutVideo calls.
  if (job.callback != nullptr && job.callback(1, &job.pub, text) != 0) job.cancelled = 1;
}

bool PatchHeader(JobState& job) {
  const uint32_t start = timer::ReadMs();
  // The elapsed time is found by unsigned subtraction, which stays correct across counter
  // wraparound. Both waits below share the same deadline.
  auto timed_out = [&] { return timer::ReadMs() - start > kPatchGiveUpMs; };
  // One patch at a time (the flush thread and the periodic patch may meet).
  while (!job.patchTurn.try_lock()) {
    if (timed_out()) return false;
    SleepOneMs();
  }
  // Raising patching first keeps new writers out. The loop then waits for the current writer to
  // leave and for no other patch to be counted.
  job.patching.fetch_add(1);
  while (!(job.writers.load() == 0 && job.patching.load() == 1)) {
    if (timed_out()) {
      // On timeout, patching and the turn lock are undone in reverse order, so writers can
      // continue.
      job.patching.fetch_sub(1);
      job.patchTurn.unlock();
      return false;
    }
    SleepOneMs();
  }
  // The size and position are read before seeking, and the position is restored at the end.
  // Appending then resumes exactly where it stopped.
  const uint64_t size = job.file.Size();
  const uint64_t position = job.file.GetPos();
  // Tables and index go out before the header fields that count them (each
  // move hands the buffered bytes to the system first), so a reader that
  // opens the growing file sees the new frames only once they are indexed.
  job.file.SetPos(44);
  WriteTablesAndIndex(job);
  job.file.SetPos(4);
  // Word 0 holds the file size less the tag and this word.
  job.file.Put32(static_cast<uint32_t>(size - 8));
  job.file.Put32(job.pub.framesWritten);
  job.file.Put32(job.largestPacket);
  job.file.SetPos(position);
  job.patching.fetch_sub(1);
  job.patchTurn.unlock();
  return true;
}

EncoderJob* MakeJob(const char* outputName, int32_t pitch, uint32_t width, uint32_t height, uint32_t plannedFrames,
                    uint32_t keyInterval, uint32_t mode, uint32_t rateNum, uint32_t rateDen, uint32_t trackCount,
                    const SoundTrackDesc* tracks, uint32_t lookahead, EncoderCallback callback) {
  // Called before validation so the worker count is fixed even when the job is refused.
  StageThreadCount();  // the worker count is settled on first use
  if (!ParametersValid(outputName, width, height, plannedFrames, rateNum, rateDen, trackCount, tracks)) {
    if (callback != nullptr) callback(2, nullptr, kBadParametersText);
    return nullptr;
  }
  // Public fields are filled in a local copy first, so the callback can be given the names even
  // when creating the file fails.
  EncoderJob head{};
  std::snprintf(head.outputName, sizeof(head.outputName), "%s", outputName);
  std::snprintf(head.tempName, sizeof(head.tempName), "%s.tmp", outputName);
  head.plannedFrames = plannedFrames;
  head.width = width;
  head.height = height;
  JobFile file;
  if (!file.Create(head.tempName, kJobFileBuffer)) {
    if (callback != nullptr) callback(2, &head, kCreateFailedText);
    return nullptr;
  }
  // The frame rate is reduced to lowest terms. For example, 60/2 has gcd 2 and becomes 30/1, whose
  // gcd of 1 ends the loop, while 30000/1001 is already coprime and stays as it is.
  for (uint32_t g = Gcd(rateNum, rateDen); g != 1; g = Gcd(rateNum, rateDen)) {
    rateNum /= g;
    rateDen /= g;
  }
  head.rateNum = rateNum;
  head.rateDen = rateDen;
  // The mode is read by decimal digits. The hundreds digit non-zero means grayscale, anything from
  // 1000 up means alpha, and mode % 100 is the display option. For example, 1105 gives alpha,
  // grayscale and display option 5.
  head.flags = (((mode / 100) % 10) != 0 ? kFlagGrayscale : 0u) | (mode / 1000 != 0 ? kFlagAlpha : 0u);
  // The lookahead is clamped to the range 2 to kMaxLookahead.
  if (lookahead > kMaxLookahead) lookahead = kMaxLookahead;
  if (lookahead < 2) lookahead = 2;

  const PlaneGeometry geometry = PlaneGeometry::For(width, height);
  // The Y plane is always coded. The chroma planes are coded unless grayscale, and alpha only when
  // flagged. Planes that are not coded get no buffers, and their pointers stay unset.
  auto coded = [&](int p) {
    if (p == kJobAlpha) return (head.flags & kFlagAlpha) != 0;
    if (p == kJobCr || p == kJobCb) return (head.flags & kFlagGrayscale) == 0;
    return true;
  };
  auto planeBytes = [&](int p) -> uint64_t {
    return (p == kJobCr || p == kJobCb) ? geometry.ChromaBytes() : geometry.LumaBytes();
  };
  // One block for the record and every buffer, planned piece by piece.
  mem::MemoryPlan plan;
  // The index, lookahead queue, reference sources, two reconstruction sets, output buffers and
  // track states are all offsets into one allocation. A single failure check and a single free
  // cover them all.
  const size_t indexAt = plan.Add((static_cast<size_t>(plannedFrames) + 1) * 4);
  size_t queueAt[kMaxLookahead][kJobPlaneCount] = {};
  for (uint32_t s = 0; s < lookahead; ++s)
    for (int p = 0; p < kJobPlaneCount; ++p)
      if (coded(p)) queueAt[s][p] = plan.Add(planeBytes(p));
  size_t previousAt[kJobPlaneCount] = {};
  for (int p = 0; p < kJobPlaneCount; ++p)
    if (coded(p)) previousAt[p] = plan.Add(planeBytes(p));
  size_t reconAt[2][kJobPlaneCount] = {};
  for (int set = 0; set < 2; ++set)
    for (int p = 0; p < kJobPlaneCount; ++p)
      if (coded(p)) reconAt[set][p] = plan.Add(planeBytes(p));
  size_t outputAt[kJobPlaneCount] = {};
  uint64_t outputBytes[kJobPlaneCount] = {};
  for (int p = 0; p < kJobPlaneCount; ++p) {
    if (!coded(p)) continue;
    // Each output buffer is plane size times 11/10, rounded down: a 10000-byte plane gets 11000
    // bytes.
    outputBytes[p] = (planeBytes(p) * 11) / 10;
    outputAt[p] = plan.Add(outputBytes[p]);
  }
  const size_t tracksAt = plan.Add(static_cast<size_t>(trackCount) * sizeof(SoundTrackState));
  void* block = mem::Allocate(plan.AllocationSize(sizeof(JobState)));
  if (block == nullptr) {
    if (callback != nullptr) callback(2, nullptr, kOutOfMemoryText);
    // The temporary file is removed on this failure path, so a refused job leaves no file behind.
    file.Close();
    JobFile::Erase(head.tempName);
    return nullptr;
  }
  auto piece = [&](size_t offset) { return mem::MemoryPlan::Piece(block, sizeof(JobState), offset); };

  // JobState is constructed in place at the front of the block. The pieces planned above follow
  // it.
  auto* job = new (block) JobState;
  job->pub = head;
  job->pub.progressFrame = 0;
  job->file.Adopt(file);
  job->frameIndex = reinterpret_cast<uint32_t*>(piece(indexAt));
  std::memset(job->frameIndex, 0, (static_cast<size_t>(plannedFrames) + 1) * 4);
  job->pitch = pitch;
  job->lookahead = lookahead;
  job->geometry = geometry;
  job->keyInterval = keyInterval;
  job->keyCountdown = static_cast<int32_t>(keyInterval);
  job->displayOption = mode % 100;
  job->callback = callback;
  // The coder is a function pointer that CompressBatch calls for each frame.
  job->coder = CompressFramePlanes;
  for (int p = 0; p < kJobPlaneCount; ++p) {
    if (!coded(p)) continue;
    for (uint32_t s = 0; s < lookahead; ++s) job->queuePlanes[s][p] = piece(queueAt[s][p]);
    job->previousSource[p] = piece(previousAt[p]);
    // Zeroed references give the first frame's analysis and reconstruction a defined picture to
    // read.
    std::memset(job->previousSource[p], 0, planeBytes(p));
    for (int set = 0; set < 2; ++set) {
      job->reconstruction[set][p] = piece(reconAt[set][p]);
      std::memset(job->reconstruction[set][p], 0, planeBytes(p));
    }
    job->planeOutput[p] = piece(outputAt[p]);
    job->planeOutputCapacity[p] = static_cast<uint32_t>(outputBytes[p]);
  }
  job->trackCount = trackCount;
  job->tracks = reinterpret_cast<SoundTrackState*>(piece(tracksAt));
  for (uint32_t t = 0; t < trackCount; ++t) {
    const SoundTrackDesc& d = tracks[t];
    SoundTrackState* s = new (&job->tracks[t]) SoundTrackState;
    InitTrackState(*s, d, plannedFrames, rateNum, rateDen);
  }
  for (uint32_t t = 0; t < trackCount; ++t) {
    // If any track coder fails to open, every track's coder is closed, the file is erased and the
    // block is freed before returning.
    if (!OpenTrackCoder(job->tracks[t])) {
      if (callback != nullptr) callback(2, nullptr, kOutOfMemoryText);
      for (uint32_t u = 0; u < trackCount; ++u) CloseTrackCoder(job->tracks[u]);
      job->file.Close();
      JobFile::Erase(head.tempName);
      job->~JobState();
      mem::Free(block);
      return nullptr;
    }
  }
  // The header, tables and zeroed index are written at once, so the first packet starts right
  // after the index.
  WriteInitialHeader(*job);
  InitRateModel(job->rateModels[kJobY], PlaneKind::kLuma);
  InitRateModel(job->rateModels[kJobCr], PlaneKind::kChroma);
  InitRateModel(job->rateModels[kJobCb], PlaneKind::kChroma);
  InitRateModel(job->rateModels[kJobAlpha], PlaneKind::kAlpha);
  // Callers receive a pointer to the public part inside JobState. StateOf maps it back to the full
  // state.
  return &job->pub;
}

void PutVideo(JobState& job, uint32_t target, uint32_t maximum, uint32_t forceKey, const void* pixels) {
  if (pixels == nullptr || job.cancelled) return;
  // Frames beyond the planned count, or arriving while the queue is full, are dropped without any
  // notice.
  if (job.pub.framesWritten + job.queued >= job.pub.plannedFrames || job.queued >= job.lookahead) return;
  const uint32_t slot = job.queued;
  PlaneTargets out;
  out.y = job.queuePlanes[slot][kJobY];
  out.cr = job.queuePlanes[slot][kJobCr];
  out.cb = job.queuePlanes[slot][kJobCb];
  out.alpha = job.queuePlanes[slot][kJobAlpha];
  // Bands of rows convert on the stage threads; padding follows once all
  // rows are in.
  constexpr uint32_t kBandRows = 8;  // chroma rows per item
  // The picture is converted in bands of 8 chroma rows on the stage threads. Height 1080 gives 540
  // chroma rows and 68 bands, the last with 4 rows.
  const uint32_t chromaRows = (job.geometry.height + 1) / 2;
  auto band = [&](uint32_t item) {
    ConvertPixelRows(job.geometry, static_cast<const uint8_t*>(pixels), job.pitch, out, item * kBandRows,
                     std::min(chromaRows, (item + 1) * kBandRows));
  };
  RunStage((chromaRows + kBandRows - 1) / kBandRows, band);
  PadPlanes(job.geometry, out);
  job.targets[slot] = target;
  job.maxima[slot] = maximum;
  bool request = forceKey != 0;
  // With key interval 3, the countdown goes 3 (first frame, forced key, reset), then 2, 1, 0. The
  // fourth frame is a key frame, so every third frame after a key is one.
  if (job.keyInterval != 0) {
    --job.keyCountdown;
    if (job.keyCountdown <= 0) request = true;
  }
  // A delta frame needs a frame before it: the file's first frame is a key
  // frame whatever the caller asked.
  if (job.pub.framesWritten + job.queued == 0) request = true;
  job.keyFlags[slot] = request ? 1u : 0u;
  if (request) job.keyCountdown = static_cast<int32_t>(job.keyInterval);
  // The first queue slot is compared with the last compressed frame, and later slots with the slot
  // before them.
  uint8_t* const* previous = slot == 0 ? job.previousSource : job.queuePlanes[slot - 1];
  job.frameComplexity[slot] = FrameComplexity(job, job.queuePlanes[slot], previous, request, job.pictureOffset[slot]);
  if (job.improved()) {
    MeasureBlockChanges(job, job.queuePlanes[slot][kJobY], previous[kJobY], job.pictureOffset[slot],
                        job.blockChanges[slot]);
  } else {
    job.blockChanges[slot].change.clear();  // no stale maps should the decisions change later
  }
  ++job.queued;
  const bool final = job.pub.framesWritten + job.queued == job.pub.plannedFrames;
  // A batch runs when the queue is full, or when the last planned frame has arrived; the last case
  // empties the queue.
  if (job.queued == job.lookahead || final) CompressBatch(job, final);
}

uint32_t Flush(JobState& job) {
  // A flush does nothing and returns 0 if the header patch times out.
  if (!PatchHeader(job)) return 0;
  WriterSection section(job);
  job.file.Flush(true);
  return 1;
}

uint64_t Close(JobState& job, uint32_t discard) {
  // A failed job is always discarded, so a broken file never replaces the output.
  if (job.pub.failed) discard = 1;
  if (!discard) {
    if (!job.cancelled && job.queued > 0) CompressBatch(job, true);
    if (job.pub.failed) discard = 1;
  }
  if (!discard) {
    // The final patch must land: a flush from another thread can only hold
    // it off briefly.
    while (Flush(job) == 0) {
    }
  }
  for (uint32_t t = 0; t < job.trackCount; ++t) CloseTrackCoder(job.tracks[t]);
  if (job.qualityReport != nullptr) *job.qualityReport = job.quality;
  uint64_t size = 0;
  {
    WriterSection section(job);
    size = job.file.Size();
    job.file.Close();
    if (discard) {
      JobFile::Erase(job.pub.tempName);
    } else {
      // Erase results 0 and 1 both lead to renaming the temporary file. Any other result keeps the
      // temporary name and reports both names.
      const uint8_t erased = JobFile::Erase(job.pub.outputName);
      if (erased == 0 || erased == 1) {
        if (JobFile::Rename(job.pub.outputName, job.pub.tempName) != 0 && job.callback != nullptr) {
          job.callback(2, &job.pub, kRenameFailedText);
        }
      } else if (job.callback != nullptr) {
        char text[sizeof(job.pub.outputName) + sizeof(job.pub.tempName) + 96];
        std::snprintf(text, sizeof(text), kOverwriteFailedFormat, job.pub.outputName, job.pub.tempName);
        job.callback(2, &job.pub, text);
      }
    }
  }
  void* block = &job;
  job.~JobState();
  // The block is zeroed before it is freed, so a stale pointer to it sees no live state.
  std::memset(block, 0, sizeof(JobState));
  mem::Free(block);
  return size;
}

}  // namespace zelk::enc

using namespace zelk::enc;

EncoderJob* ZelkMake(const char* outputName, int32_t pitch, uint32_t width, uint32_t height, uint32_t plannedFrames,
                     uint32_t keyInterval, uint32_t mode, uint32_t rateNum, uint32_t rateDen, uint32_t trackCount,
                     const SoundTrackDesc* tracks, uint32_t lookahead, EncoderCallback callback) {
  return MakeJob(outputName, pitch, width, height, plannedFrames, keyInterval, mode, rateNum, rateDen, trackCount,
                 tracks, lookahead, callback);
}

void ZelkMakePutVideo(EncoderJob* job, uint32_t target, uint32_t maximum, uint32_t forceKey, const void* pixels) {
  if (job == nullptr) return;
  PutVideo(*StateOf(job), target, maximum, forceKey, pixels);
}

uint32_t ZelkMakeFlush(EncoderJob* job) { return job == nullptr ? 0 : Flush(*StateOf(job)); }

uint64_t ZelkMakeClose(EncoderJob* job, uint32_t discard) {
  return job == nullptr ? 0 : Close(*StateOf(job), discard);
}

uint32_t ZelkMakeSetMaxCPUs(uint32_t count) { return SetStageThreadCount(count); }

uint32_t ZelkMakeSetTuning(EncoderJob* job, uint32_t tuning) {
  // An invalid job or tuning gives all ones. Otherwise the previous tuning is returned.
  if (job == nullptr || tuning > ZELK_TUNING_IMPROVED) return 0xFFFFFFFFu;
  JobState& state = *StateOf(job);
  const uint32_t before = state.tuning;
  state.tuning = tuning;
  return before;
}
