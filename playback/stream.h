#pragma once
// The stream record behind the opaque ZelkStream of the public header: what
// stream open found in the file and built for it. Video decoding reads the
// flags, planes, block maps, list buffers and the loaded packet from here;
// the playback engine adds its clock and statistics on top.
//
// Life: one block from the library allocator holds this record followed by
// its planned pieces (statistics rings, track records, track order, list
// buffers and, when copied, the track tables and frame index). The planes,
// the read or preload buffer, the block maps and the I/O record are blocks
// of their own; ZelkStreamClose frees all of them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "codec/video/list_buffers.h"
#include "codec/video/planes.h"
#include "playback/container.h"
#include "playback/read_io.h"
#include "playback/service_thread.h"
#include "playback/sound.h"
#include "zelk/playback.h"

namespace zelk::stream {

inline constexpr uint32_t kPacketSlack = 1024;  // bytes after every packet the decoders may over-read
// The statistics rings hold one second of frames; a rate beyond any real
// video is held to this many entries so a damaged header cannot ask for
// gigabytes of rings.
inline constexpr uint32_t kMaxStatisticsRing = 65536;

enum StatisticsRing : int {
  kFinishTime = 0,
  kVideoDecodeTime,
  kAudioDecodeTime,
  kBlitTime,
  kFrameReadTime,
  kIdleReadTime,
  kBackgroundReadTime,
  kStatisticsRingCount
};

}  // namespace zelk::stream

struct ZelkStream {
  // Display size after the display option.
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frameCount = 0;
  uint32_t currentFrame = 0;  // 1-based frame whose packet is loaded (0xFFFFFFFF before the first load)
  uint32_t lastDecodedFrame = 0;
  uint32_t rateNum = 0;  // playback rate (override or header)
  uint32_t rateDen = 0;
  uint32_t fileRateNum = 0;  // the header's rate
  uint32_t fileRateDen = 0;
  uint32_t flags = 0;  // resolved open flags
  uint32_t videoFlags = 0;
  uint32_t sizeMinus8 = 0;
  uint32_t largestFrame = 0;
  uint32_t indexCapacity = 0;
  uint32_t trackCount = 0;
  uint32_t headerWidth = 0;  // the coded frame size
  uint32_t headerHeight = 0;
  char revision = 0;
  uint32_t blocksAcross = 0;  // block map stride
  uint32_t blockCount = 0;
  uint32_t peakRate = 0;
  uint32_t peakFrame = 0;  // 1-based
  bool allKeyFrames = false;

  const uint32_t* frameIndex = nullptr;  // indexCapacity + 1 raw entries
  const uint32_t* trackBufferSizes = nullptr;
  const uint32_t* trackFormats = nullptr;
  const uint32_t* trackIds = nullptr;

  // The loaded packet: in the packet buffer, or in place in preloaded data.
  // packetSize bytes, followed by at least kPacketSlack readable bytes.
  const uint8_t* packet = nullptr;
  uint32_t packetSize = 0;
  bool keyFrame = false;                 // the loaded packet's key mark
  uint8_t* packetBuffer = nullptr;       // largestFrame + kPacketSlack bytes
  const uint8_t* preloaded = nullptr;    // all frame data from the first packet on
  uint64_t preloadedBytes = 0;           // frame data in `preloaded`
  uint8_t* preloadBlock = nullptr;       // owned preload buffer (file sources)
  const uint8_t* image = nullptr;        // memory source
  uint8_t* readBuffer = nullptr;         // owned read buffer block (ring + packet)
  uint32_t readBufferSize = 0;
  // Memory sources: packets too close to the image's end for their slack
  // are copied here.
  uint8_t* tailPacket = nullptr;
  uint64_t tailPacketBytes = 0;

  ZelkIO* io = nullptr;
  bool backEndOpen = false;  // Close still to be called (not after preload)

  zelk::video::ZelkPlanes* planes = nullptr;  // at the head of the planes block
  uint8_t* blockMap = nullptr;                // blockCount + 16 bytes each, allocated on first use
  uint8_t* blockMapSpare = nullptr;

  // The nine value-list buffers of the video decoder, planned from the
  // header width rounded up to 16 (consecutive, each a multiple of 16).
  uint8_t* listBuffers[zelk::video::kListKindCount] = {};
  uint32_t listBufferBytes[zelk::video::kListKindCount] = {};

  uint32_t framesPerSecond = 1;  // file rate rounded, at least 1
  uint32_t statisticsLength = 1;  // entries per statistics ring
  uint32_t* statistics[zelk::stream::kStatisticsRingCount] = {};
  uint32_t statisticsIndex = 0;

  ZelkSoundTrack* tracks = nullptr;  // max(requested, 1) records
  uint32_t trackRecords = 0;
  uint32_t openedTracks = 0;
  uint32_t* trackOrder = nullptr;  // indices into the track tables
  uint32_t orderedTracks = 0;
  bool soundOn = false;

  uint32_t twoFrameTime = 0;  // ms of lateness before a blit may be skipped

  // Pacing: the frame clock. Frame k (counted in framesShown) is due at
  // clockStart + (k - clockBaseFrame) x 1000 x rateDen / rateNum.
  uint32_t clockStart = 0;  // 0 = not started
  uint32_t clockBaseFrame = 0;
  uint32_t pauseOffset = 0;
  uint32_t framesShown = 0;  // frames whose decode finished since open
  bool paused = false;
  uint32_t lateRun = 0;  // consecutive skipped blits
  bool resyncNeeded = false;
  uint32_t skippedBlits = 0;
  uint32_t soundSkips = 0;
  int64_t callStart = -1;  // start of the current playback call (-1 none, 0 closed)
  uint32_t callTime = 0;   // ms spent in playback calls
  bool previousSkipped = false;  // the last frame's blit was skipped: its changes wait in the map
  uint32_t decodeShare = 0;      // changed share the decoder reported for the frame in work
  uint32_t changedShare = 100;   // changed share of the frame in the copied planes
  uint32_t decodeSet = 0;        // plane set the frame in work is decoded into
  bool decodePrepared = false;   // ZelkStartFrame prepared a decode that has not finished
  uint32_t playStart = 0;        // time the first frame finished
  uint32_t lastFinish = 0;       // time the previous frame finished
  uint32_t slowestTime = 0, slowestFrame = 0, secondSlowestTime = 0, secondSlowestFrame = 0;
  // Decoding of a packet in two parts on two threads: the part that is not
  // the luma plane writes its own block map and list buffers, merged or
  // dropped when the frame finishes.
  std::atomic<uint32_t> partShare[2] = {};  // changed share found by each part
  std::atomic<uint32_t> videoTime{0};       // ms decoding pictures, all parts
  std::atomic<uint32_t> audioTime{0};       // ms decoding sound
  uint8_t* otherPartMap = nullptr;          // blockCount + 16 bytes
  uint8_t* otherPartLists = nullptr;        // one block holding the nine list buffers
  uint8_t* extraPlaneSet = nullptr;         // the second plane set of an all-key stream

  // Frame loading state shared with the playback engine.
  uint32_t blitDecision = 0;
  uint32_t lastFrameOneTime = 0;
  bool loopResync = false;
  bool failed = false;
  bool busy = false;

  uint32_t openTime = 0;    // ms the open took
  uint64_t memoryUsed = 0;  // bytes in the stream's blocks

  // Run by close before anything is torn down (the player waits there for
  // decode work still using the stream).
  void (*closeHook)(ZelkStream* stream, void* context) = nullptr;
  void* closeHookContext = nullptr;

  // The stream's read lock is the read client's lock and its sound lock
  // the sound client's; both exist whether or not a thread serves them.
  zelk::service::Client readClient;
  zelk::service::Client soundClient;
  uint32_t readServicePass = 0;   // pass of the last read service
  uint32_t soundServicePass = 0;  // pass of the last sound service
  bool readThreadClient = false;
  bool soundThreadClient = false;

  // Sound: the frame state the sound service thread feeds by. The player
  // thread owns currentFrame and framesShown; its feeds publish them here.
  std::atomic<uint32_t> feedFrame{0};
  std::atomic<bool> feedShown{false};

  // Frame copy: ZelkRedrawAll asked for a full copy at the next ZelkCopyFrame.
  bool redrawPending = false;
};

namespace zelk::stream {

// Opens a memory image of `size` bytes (nothing outside it is ever read).
ZelkStream* OpenImage(const void* image, size_t size, uint32_t flags);

// The read lock of the stream (also taken by the read service thread).
inline std::recursive_mutex& ReadLock(ZelkStream* s) { return s->readClient.lock; }
inline std::recursive_mutex& SoundLock(ZelkStream* s) { return s->soundClient.lock; }

// Shows the stream with display option `option` (0-6; 7 counts as none)
// from now on: the flags' option bits and the display size change. Used by
// the player to have the frame copy do an exact doubling.
void SetDisplayOption(ZelkStream* stream, uint32_t option);

// Allocates the two block maps (zero-filled) if they are not there yet.
bool EnsureBlockMaps(ZelkStream* stream);

// Sets the last-error text of this thread (at most 254 characters kept).
void SetLastError(const char* text);

}  // namespace zelk::stream
