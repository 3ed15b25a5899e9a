#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wakeup.h"

namespace {

// Items handed one at a time through a slot, by one thread that waits for
// room and several that wait for an item: every wake in either direction
// is one `notify_one`, so a wake that got lost would hang the test (and a
// taken item counted twice, or left out, would show in the sum).
TEST(Wakeup, HandsEveryItemOverWithOneWakeEach) {
  for (const int takers : {1, 2, 7}) {
    SCOPED_TRACE(takers);
    constexpr std::uint64_t kItems = 20'000;
    std::mutex mutex;
    support::Wakeup room, ready;
    std::uint64_t slot = 0;  // 0: empty
    bool done = false;
    std::uint64_t sum = 0;
    std::uint64_t taken = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < takers; ++t) {
      threads.emplace_back([&] {
        std::unique_lock lock(mutex);
        for (;;) {
          ready.wait(lock, [&] { return slot != 0 || done; });
          if (slot == 0) return;
          sum += slot;
          ++taken;
          slot = 0;
          room.notify_one();
        }
      });
    }
    for (std::uint64_t item = 1; item <= kItems; ++item) {
      std::unique_lock lock(mutex);
      room.wait(lock, [&] { return slot == 0; });
      slot = item;
      ready.notify_one();
    }
    {
      std::unique_lock lock(mutex);
      room.wait(lock, [&] { return slot == 0; });
      done = true;
    }
    ready.notify_all();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(taken, kItems);
    EXPECT_EQ(sum, kItems * (kItems + 1) / 2);
  }
}

}  // namespace
