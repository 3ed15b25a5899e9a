// Work over many items of one file (blocks to check, messages to list) is
// bound by small reads and decoding, each independent of the others, so a
// large amount is shared out among the calling thread and a few helpers.
// Items are handed out in batches, front to back; the calling thread alone
// reports progress, once per item and in order, after each of its batches.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace pst {

struct BatchPlan {
  std::size_t batch = 128;        // items handed out at a time
  std::size_t share_from = 1024;  // fewer items are done by the calling thread alone
  unsigned max_helpers = 3;       // threads besides the calling one
};

// How many helper threads `share_out` asks for with `count` items.
[[nodiscard]] inline unsigned batch_helpers(std::size_t count, const BatchPlan& plan) {
  if (count < plan.share_from) return 0;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min(plan.max_helpers, cores - 1) : 0;
}

// Calls `work(begin, end, worker)` for consecutive batches of [0, count)
// until none is left or `stopped()` is true; worker 0 is the calling thread,
// 1..batch_helpers(count, plan) the helpers (fewer when threads cannot be
// had). `progress(done)` runs on the calling thread only, with the number of
// items completed so far: after each of its own batches and once at the end.
// An exception from any worker is rethrown here once every worker is done.
template <class Work, class Progress, class Stopped>
void share_out(std::size_t count, const BatchPlan& plan, Work&& work, Progress&& progress, Stopped&& stopped) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> completed{0};
  const auto run = [&](unsigned worker) {
    for (;;) {
      const std::size_t begin = next.fetch_add(plan.batch, std::memory_order_relaxed);
      if (begin >= count || stopped()) return;
      const std::size_t end = std::min(count, begin + plan.batch);
      work(begin, end, worker);
      const std::size_t done = completed.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin);
      if (worker == 0) progress(done);
    }
  };

  const unsigned wanted = batch_helpers(count, plan);
  std::vector<std::exception_ptr> failures(wanted + 1);
  std::vector<std::thread> helpers;
  helpers.reserve(wanted);
  for (unsigned h = 1; h <= wanted; ++h) {
    try {
      helpers.emplace_back([&, h] {
        try {
          run(h);
        } catch (...) {
          failures[h] = std::current_exception();
          next.store(count, std::memory_order_relaxed);  // the others stop after their batch
        }
      });
    } catch (const std::system_error&) {
      break;  // fewer threads to be had: the others take more batches
    }
  }
  try {
    run(0);
  } catch (...) {
    failures[0] = std::current_exception();
    next.store(count, std::memory_order_relaxed);
  }
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  progress(completed.load(std::memory_order_acquire));
}

}  // namespace pst
