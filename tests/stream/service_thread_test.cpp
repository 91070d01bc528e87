// Service threads: the order clients are served in within a pass, the
// limit of eight threads, and many streams opening, reading and closing at
// once while the read service thread fills their rings.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "playback/service_thread.h"
#include "playback/stream.h"
#include "support/zelk_file_builder.h"
#include "zelk/playback.h"

namespace {

using namespace std::chrono_literals;
using zelk::service::Client;

// Clients with fixed answers that record the order they were served in,
// each at most once per pass.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, int>> served;  // (pass, client)
  std::atomic<bool> armed{false};
};

struct FixedClient {
  Client client;
  Recorder* recorder = nullptr;
  uint32_t answer = 0;
  int name = 0;
  uint32_t lastPass = 0;  // touched only by the service thread
};

uint32_t FixedPriority(void* context, uint32_t pass) {
  auto* c = static_cast<FixedClient*>(context);
  if (!c->recorder->armed.load() || c->lastPass == pass) return 0;
  return c->answer;
}

void FixedService(void* context, uint32_t pass) {
  auto* c = static_cast<FixedClient*>(context);
  c->lastPass = pass;
  std::lock_guard<std::mutex> guard(c->recorder->mutex);
  c->recorder->served.emplace_back(pass, c->name);
}

TEST(ServiceThread, ServesNeediestFirstAndLaterAskedAmongEquals) {
  Recorder recorder;
  FixedClient clients[4];
  const uint32_t answers[4] = {5, 9, 5, 1};
  zelk::service::ServiceThread* thread = zelk::service::StartServiceThread(60);
  ASSERT_NE(thread, nullptr);
  for (int i = 0; i < 4; ++i) {
    clients[i].recorder = &recorder;
    clients[i].answer = answers[i];
    clients[i].name = i;
    clients[i].client.context = &clients[i];
    clients[i].client.priority = FixedPriority;
    clients[i].client.service = FixedService;
    zelk::service::AddClient(thread, &clients[i].client);  // each goes to the head
  }
  recorder.armed.store(true);
  // Wait for two passes that saw all four.
  std::vector<int> order;
  for (int tries = 0; tries < 500 && order.empty(); ++tries) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard<std::mutex> guard(recorder.mutex);
    if (recorder.served.size() < 8) continue;
    // The first pass in which all four were served.
    const uint32_t first = recorder.served.front().first;
    for (const auto& [pass, name] : recorder.served) {
      if (pass == first + 1) order.push_back(name);
    }
  }
  // Asked in list order 3, 2, 1, 0: answers 1, 5, 9, 5. Client 0 (asked
  // last) goes before client 2 among the fives.
  EXPECT_EQ(order, (std::vector<int>{1, 0, 2, 3}));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(zelk::service::RemoveClient(thread, &clients[i].client));
  EXPECT_TRUE(zelk::service::RemoveClient(thread, &clients[3].client)) << "the last client stops the thread";
}

TEST(ServiceThread, AtMostEightThreads) {
  const int before = zelk::service::ThreadsInUse();
  std::vector<zelk::service::ServiceThread*> threads;
  while (zelk::service::ServiceThread* t = zelk::service::StartServiceThread(-13)) threads.push_back(t);
  EXPECT_EQ(static_cast<int>(threads.size()) + before, zelk::service::kMaxServiceThreads);
  zelk::service::StopServiceThread(threads.back());
  threads.pop_back();
  zelk::service::ServiceThread* again = zelk::service::StartServiceThread(60);
  EXPECT_NE(again, nullptr) << "a freed slot is used again";
  threads.push_back(again);
  for (auto* t : threads) zelk::service::StopServiceThread(t);
  EXPECT_EQ(zelk::service::ThreadsInUse(), before);
}

TEST(ServiceThread, ManyStreamsOpenReadAndCloseWhileTheReaderRuns) {
  // Files big enough to be streamed through a small ring rather than
  // preloaded, so the read service thread has work.
  zelk::test::ZelkFileBuilder b;
  b.AddPatternFrames(40, 12000, 4);
  const std::vector<uint8_t> bytes = b.Build();
  zelk::test::TempFile file(bytes);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t f = 0; f < b.frames.size(); ++f) packets.push_back(b.Packet(f));

  std::atomic<int> failures{0};
  auto worker = [&](int seed) {
    for (int round = 0; round < 6; ++round) {
      ZelkReadBufferBytes(0);
      ZelkStream* s = ZelkStreamOpen(file.c_str(), ((seed + round) % 2 ? ZelkOpenNoFill : 0) | ZelkOpenBufferSize);
      if (s == nullptr) {
        ++failures;
        continue;
      }
      if (s->flags & ZelkOpenNoFill) {
        // Nothing was read ahead at open: wait until the service thread
        // has filled some of the ring, so its reads meet ours.
        for (int wait = 0; wait < 2000 && s->io->highestFill.load() == 0; ++wait) std::this_thread::sleep_for(1ms);
        if (s->io->highestFill.load() == 0) ++failures;
      }
      for (uint32_t f = 1; f <= s->frameCount; ++f) {
        if (ZelkLoadFrame(s, f) != 1 || s->packetSize != packets[f - 1].size() ||
            std::memcmp(s->packet, packets[f - 1].data(), s->packetSize) != 0) {
          ++failures;
          break;
        }
        if (f % 5 == 0) std::this_thread::sleep_for(2ms);  // let the reader catch up now and then
      }
      ZelkStreamClose(s);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(zelk::service::ThreadsInUse(), 0) << "the read service stopped with its last client";
}

}  // namespace
