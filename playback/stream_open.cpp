// Opening and closing streams: the open parameters, validation of the
// header, tables and index, the memory plan, the planes, the read buffer or
// preload, the first frame, sound tracks and the read service.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/allocator.h"
#include "platform/memory_plan.h"
#include "platform/timer.h"
#include "playback/container.h"
#include "playback/stream.h"

namespace zelk::stream {
namespace {

using container::ZelkHeader;

// Caps how many track identifiers one ZelkSelectTracks call can store; longer lists are cut to
// this many.
inline constexpr uint32_t kMaxTrackRequests = 256;
// Marks a memory image whose length the caller does not know, so Open takes the length from the
// header's size field.
inline constexpr size_t kUnknownImageSize = SIZE_MAX;

// Each thread has its own error text, so opens on two threads do not overwrite each other's
// message; 255 bytes hold 254 characters and the terminator.
thread_local char t_lastError[255];

// Settings made by the Zelk* setter calls below and used by the next open on any thread; each
// `...Set` field tells whether its value was given at all.
struct OpenParameters {
  bool rateSet = false;
  uint32_t rateNum = 0;
  uint32_t rateDen = 0;
  // trackIds is zero-filled, so the default single request asks for identifier 0.
  uint32_t trackRequests = 1;  // default: the track with identifier 0
  uint32_t trackIds[kMaxTrackRequests] = {};
  bool bufferSet = false;
  uint32_t bufferBytes = 0;
  bool speedSet = false;
  uint32_t speed = 0;
  ZelkIOOpener ioOpener = nullptr;
};

// Guards g_parameters, since setters and opens may run on different threads.
std::mutex g_parametersMutex;
OpenParameters g_parameters;

// Every open takes all parameters and leaves them unset, so each applies
// to one open only (also when that open fails).
OpenParameters TakeParameters() {
  // Copy and reset happen under one lock, so a setter cannot slip in between and be lost or
  // applied twice.
  std::lock_guard<std::mutex> guard(g_parametersMutex);
  OpenParameters taken = g_parameters;
  // The whole record goes back to defaults, including ioOpener, so a custom opener also serves one
  // open only.
  g_parameters = OpenParameters{};
  return taken;
}

ZelkIO* NewIO() {
  // The record comes from the library allocator zero-filled and is then constructed in place;
  // DeleteIO undoes both steps.
  void* block = mem::AllocateZeroed(sizeof(ZelkIO));
  if (block == nullptr) return nullptr;
  auto* io = new (block) ZelkIO;
  io->clock = io::SystemClock();
  return io;
}

void DeleteIO(ZelkIO* io) {
  if (io == nullptr) return;
  // The destructor runs by hand because the record was built with placement new on an allocator
  // block.
  io->~ZelkIO();
  mem::Free(io);
}

// --- lock hooks and service callbacks ------------------------------------

void LockRead(void* context) { ReadLock(static_cast<ZelkStream*>(context)).lock(); }
// Lock hooks handed to the I/O record; each one takes the stream's read lock, the same recursive
// mutex the read service thread uses.
bool TryLockRead(void* context) { return ReadLock(static_cast<ZelkStream*>(context)).try_lock(); }
void UnlockRead(void* context) { ReadLock(static_cast<ZelkStream*>(context)).unlock(); }
// The yield hook only gives up the time slice; it takes no lock.
void YieldRead(void*) { std::this_thread::yield(); }

// Ranks this stream for the read service pass: a ring under half full ranks above any other
// answer, and among those the emptier one ranks higher; a stream already served in this pass
// answers 0.
uint32_t ReadPriority(void* context, uint32_t pass) {
  auto* s = static_cast<ZelkStream*>(context);
  const ZelkIO* io = s->io;
  // A failed or suspended back-end has nothing to do (answering otherwise
  // would keep the pass asking for it forever).
  if (io->errorFlag.load(std::memory_order_acquire) || io->suspended.load(std::memory_order_acquire) != 0) return 0;
  // fill is signed and is clamped to zero before the unsigned sums below.
  const uint64_t fill = static_cast<uint64_t>(std::max<int64_t>(io->fill.load(std::memory_order_acquire), 0));
  const uint64_t target = io->target.load(std::memory_order_relaxed);
  // The +1 on both sides keeps a zero target from dividing by zero. Example: fill 400, target 1000
  // gives 401*100/1001 = 40, so the answer is ~40 = 0xFFFFFFD7.
  const uint64_t percent = (fill + 1) * 100 / (target + 1);
  if (percent < 50) return ~static_cast<uint32_t>(percent);  // emptier rings first, above all else
  if (s->readServicePass == pass) return 0;
  // Below 0x80000000, so it never outranks a ring under half full; a smaller last-served pass
  // gives a larger value, so the stream that has waited longest goes first.
  return 0x80000000u - s->readServicePass;  // longest-waiting first
}

void ReadServe(void* context, uint32_t pass) {
  auto* s = static_cast<ZelkStream*>(context);
  // The pass is recorded after the read, so ReadPriority answers 0 for the rest of this pass.
  s->io->ops->ServiceRead(s->io);
  s->readServicePass = pass;
}

uint32_t SoundPriority(void* context, uint32_t pass) {
  auto* s = static_cast<ZelkStream*>(context);
  // Same scheme as ReadPriority without the fill test: the stream served longest ago ranks
  // highest, and one served in this pass answers 0.
  return s->soundServicePass == pass ? 0 : ~s->soundServicePass;
}

void SoundServe(void* context, uint32_t pass) {
  auto* s = static_cast<ZelkStream*>(context);
  // With no opened tracks there is nothing to feed, but the pass is still recorded so the stream
  // is not asked again in this pass.
  if (s->openedTracks > 0) sound::ServiceFeed(s);
  s->soundServicePass = pass;
}

// --- teardown --------------------------------------------------------------

// Frees everything the stream holds (fields still null are skipped).
void Destroy(ZelkStream* s, bool closeBackEnd) {
  if (s->io != nullptr) {
    // The back-end is closed before its record is freed; callers pass false when it was never
    // opened or was already closed after a preload.
    if (closeBackEnd && s->io->ops != nullptr) s->io->ops->Close(s->io);
    DeleteIO(s->io);
  }
  mem::Free(s->readBuffer);
  mem::Free(s->preloadBlock);
  mem::Free(s->tailPacket);
  mem::Free(s->planes);
  mem::Free(s->blockMap);
  mem::Free(s->blockMapSpare);
  mem::Free(s->otherPartMap);
  mem::Free(s->otherPartLists);
  mem::Free(s->extraPlaneSet);
  // The stream record is freed last, because the statistics, track records, order and list buffers
  // live inside its block.
  s->~ZelkStream();
  mem::Free(s);
}

// Returns nullptr so each failing step in Open can end with `return Failure(...)`. When a stream
// exists, Destroy also frees its I/O record through s->io; io is only used when no stream was
// built yet.
ZelkStream* Failure(const char* message, ZelkStream* s, ZelkIO* io, bool closeBackEnd) {
  SetLastError(message);
  if (s != nullptr) {
    Destroy(s, closeBackEnd);
  } else if (io != nullptr) {
    if (closeBackEnd && io->ops != nullptr) io->ops->Close(io);
    DeleteIO(io);
  }
  return nullptr;
}

// The caller's three bits win unless they are 0; 7 from either side means none. Example: caller 0
// and file 5 give 5; caller 7 gives 0 whatever the file says.
uint32_t ResolveDisplayOption(uint32_t flags, uint32_t videoFlags) {
  const uint32_t caller = (flags >> ZelkOpenDisplayShift) & 7;
  if (caller == 7) return 0;  // forced off, whatever the file says
  if (caller != 0) return caller;
  const uint32_t fileDefault = (videoFlags >> container::kDisplayShift) & 7;
  return fileDefault == 7 ? 0 : fileDefault;
}

size_t PlaneBytes(const video::ZelkPlanes& p, int slot) {
  // Luma and alpha planes use the luma row count; the other slots use the chroma rows. The byte
  // count comes from set 0's pitch.
  const uint32_t rows = (slot == video::kPlaneY || slot == video::kPlaneAlpha) ? p.lumaHeight : p.chromaHeight;
  return size_t{p.sets[0].plane[slot].pitch} * rows;
}

// Describes the planes and allocates them, zero-filled, in one block
// headed by the description.
bool AllocatePlanes(ZelkStream* s) {
  const bool alpha = (s->flags & ZelkOpenAlpha) != 0;
  // A stream made only of key frames gets one plane set, any other stream gets two.
  video::ZelkPlanes desc = video::DescribePlanes(s->headerWidth, s->headerHeight, s->allKeyFrames ? 1 : 2, alpha);
  mem::MemoryPlan plan;
  size_t offsets[2][4] = {};
  for (uint32_t set = 0; set < desc.setCount; ++set) {
    for (int slot = 0; slot < 4; ++slot) {
      // Planes that are absent get no room and keep a null data pointer.
      if (!desc.sets[set].plane[slot].present) continue;
      offsets[set][slot] = plan.Add(PlaneBytes(desc, slot));
    }
  }
  // The block starts with room for the ZelkPlanes description, and the planned planes follow it.
  const size_t total = plan.AllocationSize(sizeof(video::ZelkPlanes));
  void* block = mem::AllocateZeroed(total);
  if (block == nullptr) return false;
  for (uint32_t set = 0; set < desc.setCount; ++set) {
    for (int slot = 0; slot < 4; ++slot) {
      if (desc.sets[set].plane[slot].present) {
        desc.sets[set].plane[slot].data = mem::MemoryPlan::Piece(block, sizeof(video::ZelkPlanes), offsets[set][slot]);
      }
    }
  }
  // The description is copied to the head of the block, so s->planes is both the description and
  // the pointer Destroy frees.
  s->planes = new (block) video::ZelkPlanes(desc);
  s->memoryUsed += total;
  return true;
}

ZelkStream* Open(const void* source, size_t imageSize, uint32_t flags) {
  // Step 1: parameters, error text, start time.
  OpenParameters params = TakeParameters();
  // Without ZelkOpenTrackList any stored track list is ignored, and only identifier 0 is
  // requested.
  if (!(flags & ZelkOpenTrackList)) {
    params.trackRequests = 1;
    params.trackIds[0] = 0;
  }
  // The error text is cleared first, so after a successful open ZelkLastError returns an empty
  // string.
  SetLastError("");
  const uint32_t started = timer::ReadMs();
  const bool memory = (flags & ZelkOpenFromMemory) != 0;
  const auto* image = static_cast<const uint8_t*>(source);

  // Step 2: the header bytes, from memory or through a back-end.
  uint8_t headerBytes[container::kHeaderBytes] = {};
  size_t got = 0;
  // Memory images also get an I/O record, backed by the null operations.
  ZelkIO* io = NewIO();
  if (io == nullptr) return Failure(container::kErrorOutOfMemory, nullptr, nullptr, false);
  if (memory) {
    // Nothing was opened yet, so the record is freed without a Close.
    if (image == nullptr) return Failure(container::kErrorOpening, nullptr, io, false);
    io->ops = &io::NullOps();
    // An image shorter than a header gives fewer bytes; CheckHeader receives that count and judges
    // it.
    got = std::min(imageSize, container::kHeaderBytes);
    std::memcpy(headerBytes, image, got);
  } else {
    bool opened;
    if ((flags & ZelkOpenCustomIO) && params.ioOpener != nullptr) {
      // A custom opener must return nonzero and also set its operations, normally through
      // ZelkIOSetBackEnd; otherwise the open fails.
      opened = params.ioOpener(io, source, flags) != 0 && io->ops != nullptr;
    } else {
      opened = io::OpenFileIO(io, source, flags);
    }
    if (!opened) {
      // Keep the back-end's own message when it left one.
      SetLastError(io->openError[0] != '\0' ? io->openError : container::kErrorOpening);
      // The back-end did not open, so its record is freed directly and Close is not called.
      DeleteIO(io);
      return nullptr;
    }
    got = io->ops->ReadHeader(io, 0, headerBytes, container::kHeaderBytes);
  }

  // Step 3: validation.
  ZelkHeader h{};
  if (const char* problem = container::CheckHeader(headerBytes, got, &h)) {
    return Failure(problem, nullptr, io, !memory);
  }
  // Computed in 64 bits, so a size field of 0xFFFFFFFF gives 4294967303 and does not wrap.
  const uint64_t totalSize = uint64_t{h.sizeMinus8} + 8;
  // An image of unknown size is trusted to be as long as its header says.
  if (memory && imageSize == kUnknownImageSize) imageSize = static_cast<size_t>(totalSize);

  // Step 4: flags.
  uint32_t resolved = flags & ~ZelkOpenDisplayMask;
  // A grayscale file forces the grayscale flag on, and alpha is dropped when the file has no
  // alpha.
  if (h.videoFlags & container::kVideoGrayscale) resolved |= ZelkOpenGrayscale;
  if (!(h.videoFlags & container::kVideoAlpha)) resolved &= ~ZelkOpenAlpha;
  const uint32_t option = ResolveDisplayOption(flags, h.videoFlags);
  resolved |= option << ZelkOpenDisplayShift;
  const char revision = h.signature[3];
  if (container::IsOldRevision(revision)) resolved |= ZelkOpenOldRevision;
  if (container::IsOldestRevision(revision)) resolved |= ZelkOpenOldestRevision;

  // Step 6: plan the stream block.
  const uint32_t framesPerSecond = container::RoundedRate(h.rateNum, h.rateDen);
  // Example: 30 frames per second gives 30 entries per ring; a header claiming a million gives
  // 65536.
  const uint32_t statisticsLength = std::min(framesPerSecond, kMaxStatisticsRing);
  // At least one track record is planned, even when zero tracks were requested.
  const uint32_t trackRecords = std::max<uint32_t>(params.trackRequests, 1);
  // Tables stay in a memory image when they can be read there in place.
  const bool tablesInImage = memory && reinterpret_cast<uintptr_t>(image) % alignof(uint32_t) == 0;
  // Rounded up to a multiple of 16, e.g. 100 becomes 112.
  const uint32_t alignedWidth = (h.width + 15) & ~15u;
  const auto listSizes = video::ListBufferSizes(alignedWidth);

  mem::MemoryPlan plan;
  size_t statisticsAt[kStatisticsRingCount];
  for (size_t& at : statisticsAt) at = plan.Add(size_t{statisticsLength} * 4);
  const size_t tracksAt = plan.Add(size_t{trackRecords} * sound::kTrackRecordStride);
  const size_t orderAt = plan.Add(size_t{trackRecords} * 4);
  size_t tablesAt[3] = {};
  size_t indexAt = 0;
  if (!tablesInImage) {
    for (size_t& at : tablesAt) at = plan.Add(size_t{h.trackCount} * 4);
    indexAt = plan.Add((size_t{h.indexCapacity} + 1) * 4);
  }
  const size_t listsAt = plan.Add(video::ListBufferTotal(alignedWidth));
  const size_t streamBytes = plan.AllocationSize(sizeof(ZelkStream));
  void* block = mem::AllocateZeroed(streamBytes);
  if (block == nullptr) return Failure(container::kErrorOutOfMemory, nullptr, io, !memory);

  auto* s = new (block) ZelkStream;
  s->io = io;
  // Counts the stream block and the I/O record; later blocks add their own sizes.
  s->memoryUsed = streamBytes + sizeof(ZelkIO);
  s->headerWidth = h.width;
  s->headerHeight = h.height;
  s->revision = revision;
  s->frameCount = h.frameCount;
  s->videoFlags = h.videoFlags;
  s->sizeMinus8 = h.sizeMinus8;
  s->largestFrame = h.largestFrame;
  s->indexCapacity = h.indexCapacity;
  s->trackCount = h.trackCount;
  s->flags = resolved;
  s->fileRateNum = h.rateNum;
  s->fileRateDen = h.rateDen;
  s->framesPerSecond = framesPerSecond;
  s->statisticsLength = statisticsLength;
  // Options 3, 4 and 5 double the width and options 1, 2, 4 and 5 double the height. Example:
  // 320x240 with option 4 shows as 640x480, and with option 1 as 320x480.
  s->width = h.width << ((option == 3 || option == 4 || option == 5) ? 1 : 0);
  s->height = h.height << ((option == 1 || option == 2 || option == 4 || option == 5) ? 1 : 0);
  // Counts 16-pixel blocks across and rounds them up to a multiple of 16, e.g. width 100 gives 7
  // blocks and a stride of 16.
  s->blocksAcross = (((h.width + 15) / 16) + 15) & ~15u;
  s->blockCount = s->blocksAcross * ((s->height + 15) / 16);
  for (int r = 0; r < kStatisticsRingCount; ++r) {
    s->statistics[r] = reinterpret_cast<uint32_t*>(mem::MemoryPlan::Piece(block, sizeof(ZelkStream), statisticsAt[r]));
  }
  s->trackRecords = trackRecords;
  uint8_t* trackBytes = mem::MemoryPlan::Piece(block, sizeof(ZelkStream), tracksAt);
  s->tracks = reinterpret_cast<ZelkSoundTrack*>(trackBytes);
  // Records are spaced by kTrackRecordStride, the stride the plan used, and each one is
  // constructed in place.
  for (uint32_t i = 0; i < trackRecords; ++i) new (trackBytes + size_t{i} * sound::kTrackRecordStride) ZelkSoundTrack{};
  s->trackOrder = reinterpret_cast<uint32_t*>(mem::MemoryPlan::Piece(block, sizeof(ZelkStream), orderAt));
  uint8_t* lists = mem::MemoryPlan::Piece(block, sizeof(ZelkStream), listsAt);
  // The nine list buffers are cut one after another from the single planned piece.
  for (int k = 0; k < video::kListKindCount; ++k) {
    s->listBuffers[k] = lists;
    s->listBufferBytes[k] = listSizes[k];
    lists += listSizes[k];
  }

  // Step 5: rate.
  if ((flags & ZelkOpenFrameRate) && params.rateSet) {
    s->rateNum = params.rateNum;
    s->rateDen = params.rateDen;
  } else {
    s->rateNum = h.rateNum;
    s->rateDen = h.rateDen;
  }

  // The lock hooks go in before anything else can see the stream.
  io->hooks = io::LockHooks{LockRead, TryLockRead, UnlockRead, YieldRead, s};

  // Step 7: track tables and index.
  const uint64_t tablesBytes = container::TablesBytes(h.trackCount, h.indexCapacity);
  uint32_t* tables[3] = {};
  if (memory) {
    // The header length is compared before it is subtracted, so the unsigned subtraction cannot
    // wrap on a tiny image.
    if (imageSize < container::kHeaderBytes || imageSize - container::kHeaderBytes < tablesBytes) {
      return Failure(container::kErrorReadingHeader, s, nullptr, false);
    }
    const uint8_t* at = image + container::kHeaderBytes;
    if (tablesInImage) {
      // Aligned image: the tables are read where they are.
      for (size_t t = 0; t < 3; ++t) tables[t] = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(at + size_t{t} * h.trackCount * 4));
      s->frameIndex = reinterpret_cast<const uint32_t*>(at + size_t{h.trackCount} * 12);
    } else {
      for (size_t t = 0; t < 3; ++t) {
        tables[t] = reinterpret_cast<uint32_t*>(mem::MemoryPlan::Piece(block, sizeof(ZelkStream), tablesAt[t]));
        std::memcpy(tables[t], at + size_t{t} * h.trackCount * 4, size_t{h.trackCount} * 4);
      }
      auto* index = reinterpret_cast<uint32_t*>(mem::MemoryPlan::Piece(block, sizeof(ZelkStream), indexAt));
      std::memcpy(index, at + size_t{h.trackCount} * 12, (size_t{h.indexCapacity} + 1) * 4);
      s->frameIndex = index;
    }
  } else {
    for (size_t t = 0; t < 3; ++t) {
      tables[t] = reinterpret_cast<uint32_t*>(mem::MemoryPlan::Piece(block, sizeof(ZelkStream), tablesAt[t]));
      const uint32_t bytes = h.trackCount * 4;
      // Each table must come back whole; a short read fails the open, and the back-end is closed.
      if (io->ops->ReadHeader(io, -1, tables[t], bytes) != bytes) {
        return Failure(container::kErrorReadingHeader, s, nullptr, true);
      }
    }
    auto* index = reinterpret_cast<uint32_t*>(mem::MemoryPlan::Piece(block, sizeof(ZelkStream), indexAt));
    const uint32_t bytes = (h.indexCapacity + 1) * 4;
    if (io->ops->ReadHeader(io, -1, index, bytes) != bytes) {
      return Failure(container::kErrorReadingHeader, s, nullptr, true);
    }
    s->frameIndex = index;
  }
  s->trackBufferSizes = tables[0];
  s->trackFormats = tables[1];
  s->trackIds = tables[2];

  // Step 8: the index pass.
  container::IndexSummary summary;
  // A frame index that ScanIndex rejects fails the open before any planes or buffers are
  // allocated.
  if (!container::ScanIndex(s->frameIndex, h.frameCount, framesPerSecond, &summary)) {
    return Failure(container::kErrorBadFrameSizes, s, nullptr, !memory);
  }
  s->peakRate = summary.peakRate;
  // peakStart counts from 0; the stored frame number counts from 1.
  s->peakFrame = summary.peakStart + 1;
  s->allKeyFrames = summary.allKeyFrames;

  // Step 9: planes.
  if (!(resolved & ZelkOpenNoFrameBuffers) && !AllocatePlanes(s)) {
    return Failure(container::kErrorOutOfMemory, s, nullptr, !memory);
  }

  // Step 10: read buffer size and read speed.
  const uint32_t request = ((flags & ZelkOpenBufferSize) && params.bufferSet) ? params.bufferBytes : s->peakRate;
  const uint32_t speed = ((flags & ZelkOpenReadSpeed) && params.speedSet) ? params.speed : 0;

  // Step 11: preloaded data, or the read buffer with the packet buffer.
  const uint32_t firstOffset = container::EntryOffset(s->frameIndex[0]);
  bool backEndOpen = !memory;
  if (memory) {
    s->image = image;
    // firstOffset is clamped to the image, so an offset past its end leaves zero preloaded bytes
    // instead of a pointer outside it.
    s->preloaded = image + std::min<size_t>(firstOffset, imageSize);
    s->preloadedBytes = firstOffset < imageSize ? imageSize - firstOffset : 0;
    io->ops->SetBuffer(io, nullptr, 0, totalSize, speed);
  } else {
    const uint32_t adjusted = io->ops->AdjustBufferSize(io, request);
    // Preloads when the adjusted buffer reaches nine tenths of the file: a size field of 1000000
    // gives (1000000/10)*9 = 900000.
    if (adjusted >= (h.sizeMinus8 / 10) * 9) resolved |= ZelkOpenPreload;
    s->flags = resolved;
    if (resolved & ZelkOpenPreload) {
      // All frame data from the first packet to the end of the file, plus
      // the slack every packet has behind it. The header's size is not
      // trusted with memory: a file shorter than it claims gets a block
      // for what it holds. Its frames play; loading the first packet that
      // is not there fails the stream, as reading it would.
      const uint64_t wanted =
          std::min<uint64_t>(totalSize > firstOffset ? totalSize - firstOffset : 0, 0xFFFFFFFFu - kPacketSlack);
      const uint64_t held = io::SourceBytes(io);
      const uint64_t dataBytes =
          held == UINT64_MAX ? wanted : std::min<uint64_t>(wanted, held > firstOffset ? held - firstOffset : 0);
      s->preloadBlock = static_cast<uint8_t*>(mem::Allocate(dataBytes + kPacketSlack));
      if (s->preloadBlock == nullptr) return Failure(container::kErrorOutOfMemory, s, nullptr, true);
      s->memoryUsed += dataBytes + kPacketSlack;
      io->ops->SetBuffer(io, nullptr, 0, totalSize, speed);
      // read may be smaller than dataBytes; only the bytes read count as preloaded.
      const uint32_t read = io->ops->ReadFrame(io, 0, firstOffset, s->preloadBlock, static_cast<uint32_t>(dataBytes));
      // Nothing past the bytes read is ever used; the slack behind them
      // reads as zero.
      std::memset(s->preloadBlock + read, 0, kPacketSlack);
      s->preloaded = s->preloadBlock;
      s->preloadedBytes = read;
      // After the preload the back-end is closed here, and backEndOpen is false so ZelkStreamClose
      // does not close it again.
      io->ops->Close(io);
      backEndOpen = false;
    } else {
      mem::MemoryPlan bufferPlan;
      const size_t packetAt = bufferPlan.Add(size_t{h.largestFrame} + kPacketSlack);
      // The ring takes the first `adjusted` bytes of the block and the packet buffer (largest
      // frame plus slack) follows it.
      const size_t bufferBytes = bufferPlan.AllocationSize(adjusted);
      s->readBuffer = static_cast<uint8_t*>(mem::Allocate(bufferBytes));
      if (s->readBuffer == nullptr) return Failure(container::kErrorOutOfMemory, s, nullptr, true);
      s->readBufferSize = adjusted;
      s->memoryUsed += bufferBytes;
      s->packetBuffer = mem::MemoryPlan::Piece(s->readBuffer, adjusted, packetAt);
      // The back-end receives only the ring part; the packet buffer past it belongs to the stream.
      io->ops->SetBuffer(io, s->readBuffer, adjusted, totalSize, speed);
    }
  }
  s->backEndOpen = backEndOpen;

  // Step 12: two-frame time, frame 1, open time.
  s->twoFrameTime = s->rateNum == 0
                        ? 2000
                        : static_cast<uint32_t>(std::min<uint64_t>(uint64_t{2000} * s->rateDen / s->rateNum, 0xFFFFFFFFu));
  // The sentinel stands for no packet loaded yet, so frame 1 is loaded next.
  s->currentFrame = 0xFFFFFFFFu;
  ZelkLoadFrame(s, 1);
  // Measured before the tracks open and the read buffer fills.
  s->openTime = timer::ReadMs() - started;

  // Step 13: sound tracks in request order.
  for (uint32_t r = 0; r < params.trackRequests; ++r) {
    for (uint32_t t = 0; t < h.trackCount; ++t) {
      if (s->trackIds[t] == params.trackIds[r]) {
        s->trackOrder[s->orderedTracks++] = t;
        break;
      }
    }
  }
  // The sound client is set up in every case, since its lock is the stream's sound lock; it joins
  // the service thread only when a track opened.
  s->soundClient.context = s;
  s->soundClient.priority = SoundPriority;
  s->soundClient.service = SoundServe;
  if (sound::OpenTracks(s) > 0) {
    s->soundOn = true;
    // Records whether the thread took the client, so ZelkStreamClose removes it only then.
    s->soundThreadClient = service::SoundService().Add(&s->soundClient);
  }

  // Step 14: the read service (step 15's lock hooks are already in).
  s->readClient.context = s;
  s->readClient.priority = ReadPriority;
  s->readClient.service = ReadServe;
  const bool preloaded = s->preloaded != nullptr;
  // A memory image or a preloaded file also sets preloaded, so neither gets a read thread.
  if (!(resolved & ZelkOpenNoThread) && !preloaded) {
    s->readThreadClient = service::ReadService().Add(&s->readClient);
  }

  // Step 16: fill the read buffer before the first frame is shown.
  if (!preloaded && !(resolved & ZelkOpenNoFill)) {
    while (true) {
      // The loop ends when ServiceRead returns 0; a negative result yields before trying again,
      // and a positive one retries at once.
      const int32_t r = io->ops->ServiceRead(io);
      if (r == 0) break;
      if (r < 0) std::this_thread::yield();
    }
  }
  return s;
}

}  // namespace

void SetLastError(const char* text) {
  // Text is cut to 254 characters, so a longer message still ends with a terminator.
  const size_t n = std::min(std::strlen(text), sizeof(t_lastError) - 1);
  std::memcpy(t_lastError, text, n);
  t_lastError[n] = '\0';
}

ZelkStream* OpenImage(const void* image, size_t size, uint32_t flags) {
  // The given size is known, so nothing is read past it.
  return Open(image, size, flags | ZelkOpenFromMemory);
}

void SetDisplayOption(ZelkStream* s, uint32_t option) {
  // Same masking as ResolveDisplayOption: only three bits count, and 7 means none.
  option &= 7;
  if (option == 7) option = 0;
  s->flags = (s->flags & ~ZelkOpenDisplayMask) | (option << ZelkOpenDisplayShift);
  s->width = s->headerWidth << ((option == 3 || option == 4 || option == 5) ? 1 : 0);
  s->height = s->headerHeight << ((option == 1 || option == 2 || option == 4 || option == 5) ? 1 : 0);
  // blockCount stays: the maps are sized for the coded picture, which
  // every option shows whole.
}

bool EnsureBlockMaps(ZelkStream* s) {
  // When one allocation fails, a map already allocated is kept and counted, and a later call
  // allocates only the missing one.
  if (s->blockMap != nullptr && s->blockMapSpare != nullptr) return true;
  const size_t bytes = size_t{s->blockCount} + 16;
  if (s->blockMap == nullptr) {
    s->blockMap = static_cast<uint8_t*>(mem::AllocateZeroed(bytes));
    if (s->blockMap == nullptr) return false;
    s->memoryUsed += bytes;
  }
  if (s->blockMapSpare == nullptr) {
    s->blockMapSpare = static_cast<uint8_t*>(mem::AllocateZeroed(bytes));
    if (s->blockMapSpare == nullptr) return false;
    s->memoryUsed += bytes;
  }
  return true;
}

}  // namespace zelk::stream

using zelk::stream::g_parameters;
using zelk::stream::g_parametersMutex;

ZelkStream* ZelkStreamOpen(const void* source, uint32_t flags) {
  // With ZelkOpenFromMemory this opens an image whose length comes from its own header.
  return zelk::stream::Open(source, zelk::stream::kUnknownImageSize, flags);
}

void ZelkStreamClose(ZelkStream* s) {
  if (s == nullptr) return;
  // Order matters: the tracks pause and the close hook waits for decode work before the service
  // threads drop the stream, and only then are the tracks closed and the memory freed.
  zelk::sound::PauseTracks(s);
  if (s->closeHook != nullptr) s->closeHook(s, s->closeHookContext);
  if (s->readThreadClient) zelk::service::ReadService().Remove(&s->readClient);
  if (s->soundThreadClient) zelk::service::SoundService().Remove(&s->soundClient);
  zelk::sound::CloseTracks(s);
  // backEndOpen is false after a preload, so Destroy closes the back-end only while it is still
  // open.
  zelk::stream::Destroy(s, s->backEndOpen);
}

// Returns this thread's text from its most recent open, or the text set by SetLastError.
const char* ZelkLastError(void) { return zelk::stream::t_lastError; }

void ZelkOverrideRate(uint32_t rateNum, uint32_t rateDen) {
  // A zero denominator is ignored and leaves any stored rate as it was.
  if (rateDen == 0) return;
  std::lock_guard<std::mutex> guard(g_parametersMutex);
  g_parameters.rateSet = true;
  g_parameters.rateNum = rateNum;
  g_parameters.rateDen = rateDen;
}

void ZelkSelectTracks(uint32_t count, const uint32_t* identifiers) {
  // A nonzero count with no list is ignored; a count of 0 stores an empty request list.
  if (count > 0 && identifiers == nullptr) return;
  std::lock_guard<std::mutex> guard(g_parametersMutex);
  // Counts over 256 are cut, and only that many identifiers are copied.
  g_parameters.trackRequests = std::min(count, zelk::stream::kMaxTrackRequests);
  std::copy(identifiers, identifiers + g_parameters.trackRequests, g_parameters.trackIds);
}

void ZelkReadBufferBytes(uint32_t bytes) {
  std::lock_guard<std::mutex> guard(g_parametersMutex);
  // Used only by an open passing ZelkOpenBufferSize; in every case it is reset once the next open
  // has taken it.
  g_parameters.bufferSet = true;
  g_parameters.bufferBytes = bytes;
}

void ZelkSimulateReadSpeed(uint32_t bytesPerSecond) {
  std::lock_guard<std::mutex> guard(g_parametersMutex);
  // Used only by an open passing ZelkOpenReadSpeed, which hands the rate to the back-end's
  // SetBuffer.
  g_parameters.speedSet = true;
  g_parameters.speed = bytesPerSecond;
}

void ZelkInstallIO(ZelkIOOpener opener) {
  std::lock_guard<std::mutex> guard(g_parametersMutex);
  // Used only by an open passing ZelkOpenCustomIO; it is reset with the other parameters once an
  // open has taken it.
  g_parameters.ioOpener = opener;
}

void ZelkIOSetBackEnd(ZelkIO* io, const ZelkIOOps* ops, void* user) {
  if (io == nullptr) return;
  // Custom openers call this to give the record its operations; Open checks that ops is set before
  // it reads anything.
  io->ops = ops;
  io->user = user;
}

void* ZelkIOUserData(ZelkIO* io) { return io == nullptr ? nullptr : io->user; }

void ZelkIOSetError(ZelkIO* io, const char* text) {
  if (io == nullptr) return;
  // The flag makes ReadPriority answer 0 for this stream from now on.
  io->errorFlag.store(true, std::memory_order_release);
  if (text != nullptr) {
    // The text goes to openError, which a failed open reports as its error message; it is cut to
    // fit the buffer.
    const size_t n = std::min(std::strlen(text), sizeof(io->openError) - 1);
    std::memcpy(io->openError, text, n);
    io->openError[n] = '\0';
  }
}
