/*
 * Keeps up to kMaxServiceThreads service threads in a table of slots guarded by a global mutex.
 * Each thread loops: under its own mutex it runs a pass, then waits its period on a condition
 * variable that Stop signals. A pass keeps ranking the linked clients by their priority answers
 * and serves one whose lock it can take, until every client answers 0 or the thread stops. Adding
 * and removing clients take the same mutex, so a removal waits for the pass in progress; removing
 * the last client stops, joins and deletes the thread. SharedService starts its thread on first
 * use and forgets it when the last client leaves.
 */
#include "playback/service_thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zelk::service {

class ServiceThread {
 public:
  // Integer division: rate 60 gives 16 ms, rate -13 gives 76 ms at lower priority. Rate 0 must not
  // reach here; StartServiceThread returns nullptr for it first.
  ServiceThread(int rate, int slot)
      : period_(std::chrono::milliseconds(1000 / (rate < 0 ? -rate : rate))), lowPriority_(rate < 0), slot_(slot) {}

  std::mutex mutex;  // held during a pass; adding and removing clients wait for it
  std::atomic<int> state{static_cast<int>(ThreadState::kCreated)};
  std::atomic<uint32_t> pass{0};
  Client* clients = nullptr;
  std::thread thread;

  int slot() const { return slot_; }

  // State becomes running before the thread exists, so the first pass's Running() loop does not
  // end at once. AddClient calls this under `mutex`, so the first pass waits until the client is
  // linked.
  void Start() {
    state.store(static_cast<int>(ThreadState::kRunning));
    thread = std::thread([this] { Run(); });
  }

  // State is set first so a pass in progress leaves its loop at the next Running() check. The flag
  // is set under eventMutex_ so a waiting Run cannot miss it between its predicate check and the
  // wait.
  void Stop() {
    state.store(static_cast<int>(ThreadState::kStopping));
    {
      std::lock_guard<std::mutex> guard(eventMutex_);
      stopEvent_ = true;
    }
    event_.notify_all();
    if (thread.joinable()) thread.join();
  }

 private:
  bool Running() const { return state.load() == static_cast<int>(ThreadState::kRunning); }

  void Run() {
    if (lowPriority_) {
      // One step below normal for this thread only.
      const auto tid = static_cast<id_t>(syscall(SYS_gettid));
      // getpriority may legitimately return -1, so only errno tells failure apart.
      errno = 0;
      const int current = getpriority(PRIO_PROCESS, tid);
      if (errno == 0) setpriority(PRIO_PROCESS, tid, current + 1);
    }
    std::vector<Client*> order;
    std::vector<uint32_t> answers;
    while (true) {
      {
        std::lock_guard<std::mutex> guard(mutex);
        if (state.load() == static_cast<int>(ThreadState::kStopping)) return;
        Pass(order, answers);
      }
      std::unique_lock<std::mutex> wait(eventMutex_);
      if (event_.wait_for(wait, period_, [this] { return stopEvent_; })) return;
      if (state.load() == static_cast<int>(ThreadState::kStopping)) return;
    }
  }

  void Pass(std::vector<Client*>& order, std::vector<uint32_t>& answers) {
    // Pass numbers start at 1.
    const uint32_t passNumber = pass.fetch_add(1) + 1;
    // Each round asks all clients again and serves at most one. Example: answers 3, 7, 3 in list
    // order give the order [second, third, first].
    while (Running()) {
      // Neediest first; a client goes before the first listed one whose
      // answer is not larger, so among equals the later-asked comes first.
      order.clear();
      answers.clear();
      for (Client* c = clients; c != nullptr; c = c->next) {
        const uint32_t answer = c->priority(c->context, passNumber);
        if (answer == 0) continue;
        size_t at = 0;
        while (at < answers.size() && answers[at] > answer) ++at;
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), c);
        answers.insert(answers.begin() + static_cast<std::ptrdiff_t>(at), answer);
      }
      if (order.empty()) return;
      // Wait up to 1 ms for any of the first candidates' locks; the first
      // listed free lock wins.
      const size_t candidates = order.size() < kMaxLockCandidates ? order.size() : kMaxLockCandidates;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      Client* chosen = nullptr;
      while (chosen == nullptr) {
        for (size_t i = 0; i < candidates && chosen == nullptr; ++i) {
          // If no candidate lock frees within 1 ms, nobody is served and the round repeats with
          // fresh answers.
          if (order[i]->lock.try_lock()) chosen = order[i];
        }
        if (chosen != nullptr || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::yield();
      }
      if (chosen != nullptr) {
        chosen->service(chosen->context, passNumber);
        chosen->lock.unlock();
      }
    }
  }

  std::chrono::milliseconds period_;
  bool lowPriority_;
  int slot_;
  std::mutex eventMutex_;
  std::condition_variable event_;
  bool stopEvent_ = false;
};

namespace {

std::mutex g_slotsMutex;
ServiceThread* g_slots[kMaxServiceThreads] = {};

void FreeSlot(ServiceThread* thread) {
  std::lock_guard<std::mutex> guard(g_slotsMutex);
  g_slots[thread->slot()] = nullptr;
}

}  // namespace

ServiceThread* StartServiceThread(int rate) {
  if (rate == 0) return nullptr;
  std::lock_guard<std::mutex> guard(g_slotsMutex);
  for (int i = 0; i < kMaxServiceThreads; ++i) {
    if (g_slots[i] == nullptr) {
      g_slots[i] = new ServiceThread(rate, i);
      return g_slots[i];
    }
  }
  return nullptr;
}

void AddClient(ServiceThread* thread, Client* client) {
  std::lock_guard<std::mutex> guard(thread->mutex);
  // New clients go to the head, so among equal answers they are served after older ones.
  client->next = thread->clients;
  client->linked = true;
  thread->clients = client;
  if (thread->state.load() == static_cast<int>(ThreadState::kCreated)) thread->Start();
}

bool RemoveClient(ServiceThread* thread, Client* client) {
  bool empty;
  {
    // Taking the thread's mutex waits for a pass in progress to end.
    std::lock_guard<std::mutex> guard(thread->mutex);
    // Walking the link pointers unlinks the head and inner nodes alike; an unlisted client is only
    // marked unlinked.
    for (Client** link = &thread->clients; *link != nullptr; link = &(*link)->next) {
      if (*link == client) {
        *link = client->next;
        break;
      }
    }
    client->next = nullptr;
    client->linked = false;
    empty = thread->clients == nullptr;
  }
  // The stop runs outside thread->mutex: Run takes that mutex each loop, so joining while holding
  // it would deadlock.
  if (!empty) return false;
  StopServiceThread(thread);
  return true;
}

void StopServiceThread(ServiceThread* thread) {
  thread->Stop();
  // The slot is freed only after the join, so a new thread cannot take it while the old one still
  // runs.
  FreeSlot(thread);
  delete thread;
}

uint32_t PassCount(const ServiceThread* thread) { return thread->pass.load(); }

int ThreadsInUse() {
  std::lock_guard<std::mutex> guard(g_slotsMutex);
  int n = 0;
  for (ServiceThread* t : g_slots) n += t != nullptr;
  return n;
}

bool SharedService::Add(Client* client) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (thread_ == nullptr) thread_ = StartServiceThread(rate_);
  if (thread_ == nullptr) return false;
  AddClient(thread_, client);
  return true;
}

void SharedService::Remove(Client* client) {
  std::lock_guard<std::mutex> guard(mutex_);
  // An unlinked client makes a second Remove a no-op.
  if (thread_ == nullptr || !client->linked) return;
  // RemoveClient has deleted the thread in this case, so the pointer must not be kept.
  if (RemoveClient(thread_, client)) thread_ = nullptr;
}

SharedService& ReadService() {
  static SharedService service(60);
  return service;
}

SharedService& SoundService() {
  static SharedService service(-13);
  return service;
}

}  // namespace zelk::service
