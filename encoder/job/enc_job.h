#pragma once
// EncoderJob internals: the record behind the caller's handle, the frame
// queue, the temporary file and the two counters that keep header patches
// away from packet writing.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "encoder/core/enc_plane_writer.h"
#include "encoder/core/enc_rate_model.h"
#include "encoder/job/enc_job_file.h"
#include "encoder/job/enc_job_pixels.h"
#include "zelk/zelkmake.h"

namespace zelk::audio {
struct ZelkAudioEncoder;
}

namespace zelk::enc {

inline constexpr uint32_t kMaxLookahead = 64;
inline constexpr uint32_t kMaxTracks = 256;
inline constexpr uint32_t kMaxPlannedFrames = 1000000;
inline constexpr uint32_t kJobFileBuffer = 131072;
inline constexpr uint32_t kPatchBytesStep = 200000;
inline constexpr uint32_t kPatchMsStep = 60000;
inline constexpr uint32_t kPatchGiveUpMs = 250;

inline constexpr uint32_t kFlagGrayscale = 0x20000;
inline constexpr uint32_t kFlagAlpha = 0x100000;

enum JobPlane : int { kJobY = 0, kJobCr = 1, kJobCb = 2, kJobAlpha = 3, kJobPlaneCount = 4 };


struct SoundTrackState {
  uint32_t trackId = 0, sampleRate = 0, bitsPerSample = 0, channels = 0;
  uint32_t bytesIn = 0;   // sound bytes delivered (8-bit tracks count half)
  uint32_t bytesOut = 0;  // coded bytes written
  uint32_t format = 0;    // the track's sound format word in the file
  uint32_t largestBlock = 0;
  uint32_t lead = 0;            // bytes the track runs ahead of the video (0.75 s)
  uint32_t bytesPerSecond = 0;  // decoded bytes per second
  uint32_t remaining = 0;       // decoded bytes still to produce
  uint32_t produced = 0;        // decoded bytes produced
  uint32_t quality = 0;
  bool secondVariant = false;
  audio::ZelkAudioEncoder* encoder = nullptr;
  std::vector<uint8_t> block;  // the sound block being built
  void* userData = nullptr;
  SoundReadCallback readSound = nullptr;
};

// Per 8x8 luma block of a queued frame: the SAD against the block the
// picture offset brings to it from the frame before, and the block's own
// activity (its SAD from its mean).
struct BlockChanges {
  std::vector<uint16_t> change, activity;
};

struct JobState;
// Codes the planes of queue slot `slot` with a video budget of `budget`
// bytes into the job's plane output buffers. The job's rate control is the
// default; tests may put a stand-in here to exercise the lifecycle alone.
using FrameCoder = bool (*)(JobState& job, uint32_t slot, uint32_t budget);

struct JobState {
  EncoderJob pub;  // the caller-visible leading fields; must stay first

  uint32_t* frameIndex = nullptr;  // plannedFrames + 1 entries
  int32_t pitch = 0;
  uint32_t lookahead = 0;
  PlaneGeometry geometry;
  SoundTrackState* tracks = nullptr;
  uint32_t trackCount = 0;
  uint32_t keyInterval = 0;
  int32_t keyCountdown = 0;
  uint32_t displayOption = 0;
  JobFile file;

  // The look-ahead queue, oldest first.
  uint32_t targets[kMaxLookahead] = {};
  uint32_t maxima[kMaxLookahead] = {};
  uint32_t keyFlags[kMaxLookahead] = {};
  // Each queued frame's complexity, measured once when it was queued (it
  // depends only on the frame and the one before it).
  uint32_t frameComplexity[kMaxLookahead] = {};
  // Each queued frame's whole-picture offset from the frame before it, as
  // the decoder applies offsets (improved decisions' delta frames; zero
  // otherwise), and its luma blocks' changes along it (improved decisions).
  int8_t pictureOffset[kMaxLookahead][2] = {};
  BlockChanges blockChanges[kMaxLookahead];
  uint32_t queued = 0;
  int32_t bank = 0;
  uint8_t* queuePlanes[kMaxLookahead][kJobPlaneCount] = {};
  uint8_t* previousSource[kJobPlaneCount] = {};
  uint8_t* reconstruction[2][kJobPlaneCount] = {};
  uint32_t reconstructionSelector = 0;  // the set holding the last decoded frame
  uint8_t* planeOutput[kJobPlaneCount] = {};
  uint32_t planeOutputCapacity[kJobPlaneCount] = {};
  uint32_t planeBytes[kJobPlaneCount] = {};  // coded size of each plane of the frame being written
  uint32_t largestPacket = 0;
  uint32_t cancelled = 0;
  PlaneRateModel rateModels[kJobPlaneCount] = {};
  // One writer per plane: planes are written side by side, and each writer
  // keeps its staging memory from frame to frame.
  PlaneWriter planeWriters[kJobPlaneCount];
  // The block and area records of the frame being compressed: the same
  // memory from frame to frame (fresh pages every frame cost page faults).
  struct FrameWork {
    void* block = nullptr;
    size_t size = 0;
    FrameWork() = default;
    FrameWork(const FrameWork&) = delete;
    FrameWork& operator=(const FrameWork&) = delete;
    ~FrameWork();
  } frameWork;
  // Each block's motion offset (dx, dy) in the last frame, where the next
  // frame's search looks first.
  std::vector<int8_t> lastMotion[kJobPlaneCount];
  // Mean squared error of each plane's last reconstruction (improved
  // decisions: how much error a motion offset may add to save its bits).
  double lastPlaneError[kJobPlaneCount] = {};
  EncoderCallback callback = nullptr;
  uint32_t nextPatchBytes = 0;
  uint32_t nextPatchTime = 0;
  std::atomic<uint8_t> writers{0};   // threads inside a file-writing section (0 or 1)
  std::atomic<uint8_t> patching{0};  // threads inside or waiting for the header patch
  std::mutex patchTurn;              // one header patch at a time

  // Squared error of the reconstruction against the source planes, over
  // the visible part of each coded plane, summed over the frames written.
  struct QualityTotals {
    uint64_t squaredError[kJobPlaneCount] = {};
    uint64_t samples[kJobPlaneCount] = {};
  } quality;
  // When set, Close copies the final totals here (the job itself is freed).
  QualityTotals* qualityReport = nullptr;

  // Decision set (ZELK_TUNING_*): the documented one by default.
  uint32_t tuning = ZELK_TUNING_DOCUMENTED;
  bool improved() const { return tuning == ZELK_TUNING_IMPROVED; }

  // Rate control state of the batch under way.
  uint32_t complexity[kMaxLookahead] = {};
  int64_t pool = 0;
  uint32_t lastBudget = 0;
  FrameCoder coder = nullptr;

  bool grayscale() const { return (pub.flags & kFlagGrayscale) != 0; }
  bool alpha() const { return (pub.flags & kFlagAlpha) != 0; }
  bool PlaneCoded(int plane) const {
    if (plane == kJobAlpha) return alpha();
    if (plane == kJobCr || plane == kJobCb) return !grayscale();
    return true;
  }
  uint32_t PlaneWidth(int plane) const {
    return (plane == kJobCr || plane == kJobCb) ? geometry.chromaWidth : geometry.paddedWidth;
  }
  uint32_t PlaneHeight(int plane) const {
    return (plane == kJobCr || plane == kJobCb) ? geometry.chromaHeight : geometry.paddedHeight;
  }
  uint8_t* CurrentReconstruction(int plane) const { return reconstruction[reconstructionSelector][plane]; }
  uint8_t* NextReconstruction(int plane) const { return reconstruction[reconstructionSelector ^ 1][plane]; }
};

inline JobState* StateOf(EncoderJob* job) { return reinterpret_cast<JobState*>(job); }

// Calls the job's callback with a progress text; a non-zero answer cancels.
void ReportProgress(JobState& job, const char* text);

// Header patch: brings the header, track tables and index in the file up to
// date. Returns false when it could not get in within 250 ms.
bool PatchHeader(JobState& job);

// A section that may touch the file. Writers exclude each other and wait
// for any header patch to finish; they never time out.
class WriterSection {
 public:
  explicit WriterSection(JobState& job);
  ~WriterSection();
  WriterSection(const WriterSection&) = delete;
  WriterSection& operator=(const WriterSection&) = delete;

 private:
  JobState& job_;
};

}  // namespace zelk::enc
