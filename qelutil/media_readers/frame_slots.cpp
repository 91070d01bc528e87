// Frame slots and their buffer pools (see frame_slots.h).
//
// Which pool slots are taken is kept in a book shared by every pool over
// the slots and by every slot handed out: a slot comes back when the last
// reference to its memory goes, whichever pool made it and even after that
// pool is gone.

#include "qelutil/media_readers/frame_slots.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

namespace zelk::media {

struct SlotBook {
  uint8_t* base = nullptr;
  size_t slot_bytes = 0;
  std::mutex lock;
  uint32_t taken = 0;  // one bit per pool slot

  int Take() {
    std::lock_guard<std::mutex> g(lock);
    for (uint32_t i = 0; i < FrameSlots::kPoolSlots; ++i) {
      if ((taken & (1u << i)) == 0) {
        taken |= 1u << i;
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  void Give(int index) {
    std::lock_guard<std::mutex> g(lock);
    taken &= ~(1u << index);
  }
};

namespace {

// What a slot's memory keeps alive until it is freed.
struct SlotLoan {
  std::shared_ptr<SlotBook> book;
  int index;
};

void ReturnSlot(gpointer data) {
  auto* loan = static_cast<SlotLoan*>(data);
  loan->book->Give(loan->index);
  delete loan;
}

}  // namespace
}  // namespace zelk::media

// The pool type: GstBufferPool with its buffers' memory taken from the book.
struct ZelkSlotPool {
  GstBufferPool parent;
  std::shared_ptr<zelk::media::SlotBook>* book;
  gsize size;  // bytes of each buffer, from the configuration
};
struct ZelkSlotPoolClass {
  GstBufferPoolClass parent_class;
};

G_DEFINE_TYPE(ZelkSlotPool, zelk_slot_pool, GST_TYPE_BUFFER_POOL)

namespace {

ZelkSlotPool* AsSlotPool(GstBufferPool* pool) { return reinterpret_cast<ZelkSlotPool*>(pool); }

gboolean SlotPoolSetConfig(GstBufferPool* pool, GstStructure* config) {
  ZelkSlotPool* self = AsSlotPool(pool);
  GstCaps* caps = nullptr;
  guint size = 0, min = 0, max = 0;
  if (!gst_buffer_pool_config_get_params(config, &caps, &size, &min, &max)) return FALSE;
  if (size == 0) return FALSE;
  // Never more buffers than slots: more would only come from ordinary
  // memory and be copied.
  constexpr guint kMax = zelk::media::FrameSlots::kPoolBuffers;
  if (max == 0 || max > kMax) max = kMax;
  if (min > max) min = max;
  gst_buffer_pool_config_set_params(config, caps, size, min, max);
  self->size = size;
  return GST_BUFFER_POOL_CLASS(zelk_slot_pool_parent_class)->set_config(pool, config);
}

GstFlowReturn SlotPoolAlloc(GstBufferPool* pool, GstBuffer** buffer, GstBufferPoolAcquireParams*) {
  ZelkSlotPool* self = AsSlotPool(pool);
  const std::shared_ptr<zelk::media::SlotBook>& book = *self->book;
  GstMemory* memory = nullptr;
  // Buffers larger than a slot (a format the pool was not offered for)
  // are ordinary memory.
  const int index = self->size <= book->slot_bytes ? book->Take() : -1;
  if (index >= 0) {
    auto* loan = new (std::nothrow) zelk::media::SlotLoan{book, index};
    if (loan == nullptr) {
      book->Give(index);
    } else {
      memory = gst_memory_new_wrapped(static_cast<GstMemoryFlags>(0), book->base + size_t(index) * book->slot_bytes,
                                      book->slot_bytes, 0, self->size, loan, zelk::media::ReturnSlot);
    }
  }
  // No slot free (frames held longer than the pool expects): ordinary
  // memory, which the reader copies.
  if (memory == nullptr) memory = gst_allocator_alloc(nullptr, self->size, nullptr);
  if (memory == nullptr) return GST_FLOW_ERROR;
  *buffer = gst_buffer_new();
  gst_buffer_append_memory(*buffer, memory);
  return GST_FLOW_OK;
}

// A returned buffer is freed rather than queued, so its slot goes back to
// the book at once: a pool that is ending (its pipeline torn down while the
// caller still shows one of its frames) holds no idle slots, and making a
// buffer anew only wraps memory that is mapped already.
void SlotPoolRelease(GstBufferPool* pool, GstBuffer* buffer) {
  GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_TAG_MEMORY);
  GST_BUFFER_POOL_CLASS(zelk_slot_pool_parent_class)->release_buffer(pool, buffer);
}

}  // namespace

static void zelk_slot_pool_finalize(GObject* object) {
  delete reinterpret_cast<ZelkSlotPool*>(object)->book;
  G_OBJECT_CLASS(zelk_slot_pool_parent_class)->finalize(object);
}

static void zelk_slot_pool_class_init(ZelkSlotPoolClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = zelk_slot_pool_finalize;
  GstBufferPoolClass* pool_class = GST_BUFFER_POOL_CLASS(klass);
  pool_class->set_config = SlotPoolSetConfig;
  pool_class->alloc_buffer = SlotPoolAlloc;
  pool_class->release_buffer = SlotPoolRelease;
}

static void zelk_slot_pool_init(ZelkSlotPool*) {}

namespace zelk::media {

FrameSlots::FrameSlots(int fd) : fd_(fd) {}

FrameSlots::~FrameSlots() {
  if (base_ != nullptr) munmap(base_, slot_bytes_ * kSlots);
}

bool FrameSlots::Ensure(size_t frame_bytes) {
  std::lock_guard<std::mutex> g(lock_);
  if (base_ != nullptr) return frame_bytes <= slot_bytes_;
  if (frame_bytes == 0 || frame_bytes > (size_t{1} << 31)) return false;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t slot = (frame_bytes + page - 1) / page * page;
  const size_t total = slot * kSlots;
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  if (static_cast<size_t>(st.st_size) < total && ftruncate(fd_, static_cast<off_t>(total)) != 0) return false;
  void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) return false;
  base_ = static_cast<uint8_t*>(m);
  slot_bytes_ = slot;
  book_ = std::make_shared<SlotBook>();
  book_->base = base_;
  book_->slot_bytes = slot_bytes_;
  return true;
}

GstBufferPool* FrameSlots::NewPool(size_t frame_bytes) {
  if (!Ensure(frame_bytes)) return nullptr;
  auto* pool = static_cast<ZelkSlotPool*>(g_object_new(zelk_slot_pool_get_type(), nullptr));
  // Pools start floating; the caller gets a plain reference.
  gst_object_ref_sink(pool);
  {
    std::lock_guard<std::mutex> g(lock_);
    pool->book = new std::shared_ptr<SlotBook>(book_);
  }
  return GST_BUFFER_POOL(pool);
}

int FrameSlots::PoolSlotOf(const uint8_t* p) const {
  if (base_ == nullptr || p < base_ || p >= base_ + slot_bytes_ * kPoolSlots) return -1;
  const size_t offset = static_cast<size_t>(p - base_);
  return offset % slot_bytes_ == 0 ? static_cast<int>(offset / slot_bytes_) : -1;
}

}  // namespace zelk::media
