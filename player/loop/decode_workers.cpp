#include "player/loop/decode_workers.h"

#include <atomic>
#include <cstddef>
#include <semaphore>
#include <thread>

#include "playback/engine_clock.h"

namespace zelk::player {
namespace {

inline constexpr uint32_t kQueueEntries = 256;
inline constexpr uint32_t kQueueMargin = 4;  // entries kept free in every queue
inline constexpr uintptr_t kTagBits = 7;

// One direction of a worker's mailbox: a single writer and a single reader.
class Queue {
 public:
  // Fails when fewer than `needed` entries (plus the margin) are free.
  bool Write(uintptr_t entry, uint32_t needed = 1) {
    const uint32_t used = write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire);
    if (kQueueEntries - used < needed + kQueueMargin) return false;
    const uint32_t at = write_.load(std::memory_order_relaxed);
    entries_[at % kQueueEntries] = entry;
    write_.store(at + 1, std::memory_order_release);
    ready_.release();
    return true;
  }
  // Takes the next entry; waits for one when `wait`, else returns false
  // when there is none.
  bool Read(uintptr_t* entry, bool wait) {
    if (wait) {
      ready_.acquire();
    } else if (!ready_.try_acquire()) {
      return false;
    }
    const uint32_t at = read_.load(std::memory_order_relaxed);
    *entry = entries_[at % kQueueEntries];
    read_.store(at + 1, std::memory_order_release);
    return true;
  }

 private:
  uintptr_t entries_[kQueueEntries] = {};
  std::atomic<uint32_t> write_{0};
  std::atomic<uint32_t> read_{0};
  std::counting_semaphore<kQueueEntries> ready_{0};
};

}  // namespace

struct DecodeWorkers::Slot {
  Queue commands;
  Queue replies;
  std::thread thread;
};

void DecodeWorkers::Run(Slot* slot) {
  while (true) {
    uintptr_t entry = 0;
    slot->commands.Read(&entry, true);
    if (entry == 0) return;
    auto* stream = reinterpret_cast<ZelkStream*>(entry & ~kTagBits);
    ZelkDecodePacket(stream, static_cast<uint32_t>(entry >> 1) & 3);
    // The reply keeps bit 0: which busy mark the work answered.
    while (!slot->replies.Write(entry & ~uintptr_t{6})) std::this_thread::yield();
  }
}

DecodeWorkers::DecodeWorkers(uint32_t processors) {
  count_ = processors > 1 ? 2 : 1;
  for (uint32_t i = 0; i < count_; ++i) {
    slots_[i] = new Slot;
    slots_[i]->thread = std::thread(Run, slots_[i]);
  }
}

DecodeWorkers::~DecodeWorkers() {
  Finish(true);
  for (uint32_t i = 0; i < count_; ++i) {
    while (!slots_[i]->commands.Write(0)) std::this_thread::yield();
    slots_[i]->thread.join();
    delete slots_[i];
  }
}

bool DecodeWorkers::Start(ZelkStream* stream) {
  if (busy()) return false;
  // The frame is completed by Finish even when there is nothing new to
  // decode, so that the clock moves on.
  stream_ = stream;
  if (ZelkStartFrame(stream) == nullptr) return false;
  const auto address = reinterpret_cast<uintptr_t>(stream);
  if (count_ == 1) {
    busy_[0] = slots_[0]->commands.Write(address | 2 | 4);
  } else {
    busy_[0] = slots_[0]->commands.Write(address | 2);
    busy_[1] = slots_[1]->commands.Write(address | 1 | 4);
  }
  return busy();
}

bool DecodeWorkers::Finish(bool wait) {
  if (stream_ == nullptr) return true;
  for (uint32_t i = 0; i < count_; ++i) {
    bool first = true;
    uintptr_t reply = 0;
    while (busy_[i] && slots_[i]->replies.Read(&reply, wait && first)) {
      busy_[reply & 1] = false;
      first = false;
    }
  }
  if (busy()) return false;
  ZelkFinishFrame(stream_, engine_clock::Now());
  stream_ = nullptr;
  return true;
}

}  // namespace zelk::player
