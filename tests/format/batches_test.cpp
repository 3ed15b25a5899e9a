// Work shared out among threads: every item done once, progress in order on
// the calling thread only, failures and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pst/format/batches.h"

namespace pst {
namespace {

// The threshold lies between 15 and 16 items, the two counts used below. With batches of 7, 1000
// items make 142 full batches and a last one of 6, so a short final batch is covered too.
constexpr BatchPlan kSmallBatches{.batch = 7, .share_from = 16, .max_helpers = 3};

TEST(ShareOut, DoesEveryItemOnceAndReportsProgressInOrderOnTheCallingThread) {
  for (const std::size_t count : {0u, 1u, 15u, 16u, 1000u}) {
    std::vector<std::atomic<int>> done(count);
    // Needs no lock as long as progress comes on the calling thread, which is what
    // progress_elsewhere verifies.
    std::vector<std::size_t> reports;
    const std::thread::id caller = std::this_thread::get_id();
    bool progress_elsewhere = false;
    share_out(
        count, kSmallBatches,
        [&](std::size_t begin, std::size_t end, unsigned worker) {
          // The bound is inclusive: worker 0 is the calling thread, so three helpers bring the
          // highest number to 3.
          EXPECT_LE(worker, kSmallBatches.max_helpers);
          for (std::size_t i = begin; i < end; ++i) done[i].fetch_add(1);
        },
        [&](std::size_t n) {
          progress_elsewhere |= std::this_thread::get_id() != caller;
          reports.push_back(n);
        },
        [] { return false; });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(done[i].load(), 1) << count << " item " << i;
    EXPECT_FALSE(progress_elsewhere);
    // Holds for a count of 0 as well: even then one report must arrive, and its value is 0.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), count);
    // Equal neighbours are accepted, so progress may repeat a value but must not go back.
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1], reports[i]);
  }
}

TEST(ShareOut, SmallAmountsStayOnTheCallingThread) {
  EXPECT_EQ(batch_helpers(15, kSmallBatches), 0u);
  const std::thread::id caller = std::this_thread::get_id();
  share_out(
      15, kSmallBatches,
      [&](std::size_t, std::size_t, unsigned worker) {
        EXPECT_EQ(worker, 0u);
        EXPECT_EQ(std::this_thread::get_id(), caller);
      },
      [](std::size_t) {}, [] { return false; });
}

TEST(ShareOut, AFailureOnAnyThreadReachesTheCallerAfterAllStop) {
  std::atomic<int> running{0};
  EXPECT_THROW(share_out(
                   10'000, kSmallBatches,
                   [&](std::size_t begin, std::size_t, unsigned) {
                     ++running;
                     // 700 is 100 * 7, so it is the start of a batch. With a batch size that does
                     // not divide 700 this line would not fire and nothing would be thrown.
                     if (begin == 700) throw std::runtime_error("item 700");
                     --running;
                   },
                   [](std::size_t) {}, [] { return false; }),
               std::runtime_error);
  // The thrower never came back down; everyone else had finished.
  EXPECT_EQ(running.load(), 1);
}

TEST(ShareOut, AStopEndsTheWorkBetweenBatches) {
  std::atomic<std::size_t> items{0};
  std::atomic<bool> stop{false};
  share_out(
      100'000, kSmallBatches,
      [&](std::size_t begin, std::size_t end, unsigned) {
        items += end - begin;
        // The stop is raised once more than ten batches of 7 are counted. Other threads may still
        // finish batches they hold, so the test asks for fewer than 1,000 items and not for an
        // exact number.
        if (items.load() > 70) stop = true;
      },
      [](std::size_t) {}, [&] { return stop.load(); });
  EXPECT_LT(items.load(), 1'000u);
}

}  // namespace
}  // namespace pst
