// Work done on every core, its results taken in the order it was given:
// export makes (or checks) each message on any thread while one thread
// writes (or reports) them in archive order. At most `window` jobs are
// given and not yet taken, and while the results waiting to be taken weigh
// more than `max_weight` bytes no worker begins another: together they
// bound the memory, however large a few messages are.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace pst::engine {

// Worker threads for a run of this machine: every core, within reason.
[[nodiscard]] inline unsigned export_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 16u); }

template <class Result>
class InOrder {
 public:
  using Job = std::function<Result()>;
  using Weigh = std::function<std::size_t(const Result&)>;

  InOrder(unsigned threads, std::size_t window, std::size_t max_weight = SIZE_MAX, Weigh weigh = nullptr)
      : window_(std::max<std::size_t>(window, 1)), max_weight_(max_weight), weigh_(std::move(weigh)) {
    for (unsigned t = 0; t < threads; ++t) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads to be had; the taker runs what is left
      }
    }
  }
  ~InOrder() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;

  void limit_given(std::size_t bytes) { max_given_ = bytes; }

  // Gives a job; when the window is full, the oldest result goes to
  // `taken` first, on this thread. `bytes` is what the job itself holds
  // (what it was given to work on): while the jobs given and not taken hold
  // more than `max_given`, the oldest results are taken first.
  template <class Taken>
  void give(Job job, Taken&& taken, std::size_t bytes = 0) {
    if (given_.size() >= window_) taken(take());
    while (!given_.empty() && given_bytes_ + bytes > max_given_) taken(take());
    auto slot = std::make_shared<Slot>();
    slot->job = std::move(job);
    slot->given = bytes;
    given_bytes_ += bytes;
    {
      std::lock_guard lock(mutex_);
      given_.push_back(slot);
      waiting_.push_back(slot);
    }
    wake_.notify_one();
  }

  // Hands every result not yet taken to `taken`, oldest first.
  template <class Taken>
  void drain(Taken&& taken) {
    while (!given_.empty()) taken(take());
  }

 private:
  struct Slot {
    Job job;
    std::optional<Result> result;
    std::exception_ptr failure;
    std::size_t weight = 0;
    std::size_t given = 0;
    bool started = false, done = false;
  };

  static void run(Slot& slot) {
    try {
      slot.result.emplace(slot.job());
    } catch (...) {
      slot.failure = std::current_exception();
    }
    slot.job = nullptr;
  }

  Result take() {
    std::shared_ptr<Slot> slot = given_.front();
    given_.pop_front();
    given_bytes_ -= slot->given;
    std::unique_lock lock(mutex_);
    if (!slot->started) {
      // No worker has begun it (or there are none): run it here.
      slot->started = true;
      std::erase(waiting_, slot);
      lock.unlock();
      run(*slot);
    } else {
      finished_.wait(lock, [&] { return slot->done; });
    }
    if (slot->weight) {
      // Only a weight that held the workers back wakes them all; else they
      // wait for jobs, and each job given wakes one.
      const bool held_back = held_ >= max_weight_;
      held_ -= slot->weight;
      const bool freed = held_back && held_ < max_weight_;
      lock.unlock();
      if (freed) wake_.notify_all();
    }
    if (slot->failure) std::rethrow_exception(slot->failure);
    return std::move(*slot->result);
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The oldest job is always run, by the taker when no worker may.
      wake_.wait(lock, [&] { return stopping_ || (!waiting_.empty() && held_ < max_weight_); });
      if (stopping_) return;
      std::shared_ptr<Slot> slot = waiting_.front();
      waiting_.pop_front();
      slot->started = true;
      lock.unlock();
      run(*slot);
      const std::size_t weight = weigh_ && slot->result ? weigh_(*slot->result) : 0;
      lock.lock();
      slot->weight = weight;
      held_ += weight;
      slot->done = true;
      finished_.notify_all();
    }
  }

  std::size_t window_;
  std::size_t max_weight_;
  Weigh weigh_;
  std::size_t held_ = 0;  // weight of the results done and not taken
  std::size_t max_given_ = SIZE_MAX;
  std::size_t given_bytes_ = 0;              // the taker's own: held by the jobs given and not taken
  std::deque<std::shared_ptr<Slot>> given_;  // the taker's own, oldest first
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::deque<std::shared_ptr<Slot>> waiting_;  // given and not begun
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace pst::engine
