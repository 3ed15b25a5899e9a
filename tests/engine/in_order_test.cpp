// Export's pipeline hands results back in the order the jobs were given,
// however the workers finish, with or without workers and a bound on the
// weight of the results waiting (which holds the workers back until the
// taker has taken enough; the taker runs a job no worker has begun).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/export/pipeline.h"

namespace pst::engine::testing {
namespace {

TEST(InOrder, ResultsComeInOrderAndHeldBackWorkersResume) {
  struct Case {
    unsigned threads;
    std::size_t window;
    std::size_t max_weight;
  };
  // No workers (the taker runs every job), a weight bound one result
  // reaches, one several do, and none.
  for (const Case c : {Case{0, 4, SIZE_MAX}, Case{8, 64, 1}, Case{8, 64, 10'000}, Case{16, 256, SIZE_MAX}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, weight bound " + std::to_string(c.max_weight));
    InOrder<std::string> order(c.threads, c.window, c.max_weight, [](const std::string& r) { return r.size(); });
    std::vector<std::string> taken;
    const auto take = [&](std::string r) { taken.push_back(std::move(r)); };
    constexpr int kJobs = 2'000;
    for (int i = 0; i < kJobs; ++i) {
      order.give(
          [i] {
            // Later jobs finish first now and then.
            if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            return std::string(100 + i % 300, static_cast<char>('a' + i % 26)) + std::to_string(i);
          },
          take);
    }
    order.drain(take);
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) {
      const std::string number = std::to_string(i);
      ASSERT_TRUE(taken[i].ends_with(number)) << i;
    }
  }
}

}  // namespace
}  // namespace pst::engine::testing
