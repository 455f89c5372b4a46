// The waits of the render threads: the mutex-and-condition-variable form that
// Windows builds use, run here too, and the form this build uses. Each round
// ends as a parallel render ends: helpers asleep on an epoch, the last change
// followed by a wake-up, then a join. A lost wake-up leaves a helper asleep;
// the round then wakes it again and again so that it can be joined, and fails.
#include "engine/atomic_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace exm {
namespace {

struct Waits {
  const char* name;
  void (*wait)(const std::atomic<uint32_t>&, uint32_t);
  void (*wake)(std::atomic<uint32_t>&);
};

const Waits kWaits[] = {
    {"locked",
     [](const std::atomic<uint32_t>& v, uint32_t old) {
       atomic_wait::LockedWait(v, old, std::memory_order_acquire);
     },
     [](std::atomic<uint32_t>& v) { atomic_wait::LockedWakeAll(v); }},
    {"this build's",
     [](const std::atomic<uint32_t>& v, uint32_t old) {
       WaitWhileEqual(v, old, std::memory_order_acquire);
     },
     [](std::atomic<uint32_t>& v) { WakeAll(v); }},
};

TEST(AtomicWaitTest, EveryWakeUpReachesTheSleepers) {
  using Clock = std::chrono::steady_clock;
  for (const Waits& waits : kWaits) {
    for (int round = 0; round < 300; ++round) {
      std::atomic<uint32_t> epoch{0};
      std::atomic<bool> quit{false};
      std::atomic<int> ended{0};
      std::vector<std::thread> helpers;
      for (int t = 0; t < 2; ++t) {
        helpers.emplace_back([&] {
          while (!quit.load(std::memory_order_acquire)) {
            const uint32_t seen = epoch.load(std::memory_order_acquire);
            if (quit.load(std::memory_order_acquire)) break;
            waits.wait(epoch, seen);
          }
          ended.fetch_add(1);
        });
      }
      for (int k = 0; k < 10; ++k) {
        epoch.fetch_add(1, std::memory_order_release);
        waits.wake(epoch);
      }
      quit.store(true, std::memory_order_release);
      epoch.fetch_add(1, std::memory_order_release);
      waits.wake(epoch);
      const Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
      while (ended.load() < 2 && Clock::now() < give_up) std::this_thread::yield();
      const bool lost = ended.load() < 2;
      while (ended.load() < 2) {
        epoch.fetch_add(1, std::memory_order_release);
        waits.wake(epoch);
        std::this_thread::yield();
      }
      for (std::thread& helper : helpers) helper.join();
      ASSERT_FALSE(lost) << waits.name << " waits: a wake-up was lost in round " << round;
    }
  }
}

}  // namespace
}  // namespace exm
