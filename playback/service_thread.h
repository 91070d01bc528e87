#pragma once
// Service threads: background threads that wake at a fixed period and serve
// the clients registered with them, neediest first. The read-ahead of every
// stream runs on one (60 passes a second) and sound feeding on another (13 a
// second, below normal priority). At most kMaxServiceThreads exist at once.

#include <cstdint>
#include <mutex>

namespace zelk::service {

inline constexpr int kMaxServiceThreads = 8;
inline constexpr int kMaxLockCandidates = 16;  // locks tried per service step

enum class ThreadState : int { kCreated = 0, kRunning = 1, kPaused = 2, kStopping = 3, kPausing = 4 };

// A client of a service thread. The client owns the record (streams embed
// theirs); its lock is recursive because a service callback runs with the
// lock held and may take it again.
struct Client {
  void* context = nullptr;
  // Answers how badly the client needs service in this pass: 0 = not at
  // all, larger = sooner.
  uint32_t (*priority)(void* context, uint32_t pass) = nullptr;
  // Serves the client; called with `lock` held.
  void (*service)(void* context, uint32_t pass) = nullptr;
  std::recursive_mutex lock;
  Client* next = nullptr;  // owned by the thread's list
  bool linked = false;
};

class ServiceThread;

// Starts a thread with period 1000 / |rate| ms; a negative rate runs it one
// step below normal priority. Returns nullptr when all slots are in use.
// The thread starts running with its first client.
ServiceThread* StartServiceThread(int rate);
// Links the client at the head of the thread's list.
void AddClient(ServiceThread* thread, Client* client);
// Unlinks the client; on return the thread is not serving it. Returns true
// when this was the last client: the thread has then been stopped and its
// slot freed (the pointer is dead).
bool RemoveClient(ServiceThread* thread, Client* client);
// Stops a thread that has no clients (a thread started but never used).
void StopServiceThread(ServiceThread* thread);

uint32_t PassCount(const ServiceThread* thread);
int ThreadsInUse();

// One service thread shared by every stream that needs it: started by the
// first client and stopped when the last one leaves.
class SharedService {
 public:
  explicit SharedService(int rate) : rate_(rate) {}
  // False when no thread could be started (all slots used).
  bool Add(Client* client);
  void Remove(Client* client);

 private:
  std::mutex mutex_;
  ServiceThread* thread_ = nullptr;
  int rate_;
};

// The read service (rate 60) and the sound service (rate -13).
SharedService& ReadService();
SharedService& SoundService();

}  // namespace zelk::service
