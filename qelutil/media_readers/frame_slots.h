// Frame slots: one block of memory (the guarded reader's shared image file)
// cut into equal slots, and GStreamer buffer pools whose buffers are those
// slots. Offered to the element in front of the reader's sink, they make
// the decoder or the colour conversion write each frame straight into
// memory the caller reads, so the frame crosses the process boundary
// without a copy.
#ifndef ZELK_QELUTIL_MEDIA_READERS_FRAME_SLOTS_H
#define ZELK_QELUTIL_MEDIA_READERS_FRAME_SLOTS_H

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zelk::media {

struct SlotBook;

class FrameSlots {
 public:
  // Slots for buffer pools; one more than a pool may hold, so a new
  // pipeline's pool has its full count while the caller still shows a
  // frame of the last one.
  static constexpr uint32_t kPoolBuffers = 6;
  static constexpr uint32_t kPoolSlots = kPoolBuffers + 1;
  // Slots the reader copies frames into when they did not come from a
  // pool: two, used in turn, so the caller's frame is never the one written.
  static constexpr uint32_t kCopySlots = 2;
  static constexpr uint32_t kSlots = kPoolSlots + kCopySlots;

  // `fd`: the file the slots live in (sized and mapped on first use).
  explicit FrameSlots(int fd);
  ~FrameSlots();
  FrameSlots(const FrameSlots&) = delete;
  FrameSlots& operator=(const FrameSlots&) = delete;

  // Sizes the file for frames of frame_bytes on the first call (a slot is
  // that rounded up to whole pages, and the file never shrinks: the caller
  // may have it mapped); later calls say whether such a frame fits.
  bool Ensure(size_t frame_bytes);
  // A new pool over the pool slots for frames of `caps`, or null when they
  // do not fit. Any thread.
  GstBufferPool* NewPool(size_t frame_bytes);

  uint8_t* base() const { return base_; }
  size_t slot_bytes() const { return slot_bytes_; }
  uint8_t* Slot(uint32_t index) const { return base_ + size_t{index} * slot_bytes_; }
  // The pool slot whose first byte `p` is; -1 for any other address.
  int PoolSlotOf(const uint8_t* p) const;

 private:
  int fd_;
  std::mutex lock_;
  uint8_t* base_ = nullptr;
  size_t slot_bytes_ = 0;
  std::shared_ptr<SlotBook> book_;
};

}  // namespace zelk::media

#endif
