#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "quellbox/tasks.h"

namespace quellbox {

// An elastic pool: a thread is started when work arrives and no thread is
// idle (up to `cap`); a thread idle for `linger` ends. Ended threads are
// joined by the next start or by the destructor, so none is ever detached.
class ThreadPoolRuntime::Pool {
 public:
  explicit Pool(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  ~Pool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // Queued work still runs: each item may own a call that must be answered.
    drained_.wait(lock, [&] { return live_ == 0; });
    std::vector<std::thread> threads = std::move(finished_);
    lock.unlock();
    for (auto& t : threads) t.join();
  }

  void push(Task work) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
      ended = std::move(finished_);
      finished_.clear();
      // An idle thread counts as taken once woken for an earlier item, so
      // a new thread starts whenever the queue outgrows the idle ones: two
      // tasks that arrive together never wait for each other.
      if (queue_.size() > idle_ && live_ < cap_) {
        ++live_;
        // A thread that ends parks its handle in finished_; the next push
        // or the destructor joins it.
        running_.emplace_back([this] { run(); });
      }
      if (idle_ > 0) wake_.notify_one();
    }
    for (auto& t : ended) t.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) break;
        ++idle_;
        bool woke = wake_.wait_for(lock, linger_, [&] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woke) break;
        continue;
      }
      Task work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        work();
      } catch (...) {
        // A task that throws ends here; whatever it owned answers from its
        // destructor (a command call rejects itself).
      }
      work = Task();
      lock.lock();
    }
    retire_self();
  }

  // Moves this thread's handle to finished_ (lock held).
  void retire_self() {
    auto id = std::this_thread::get_id();
    for (std::size_t i = 0; i < running_.size(); ++i) {
      if (running_[i].get_id() == id) {
        finished_.push_back(std::move(running_[i]));
        running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    --live_;
    if (live_ == 0) drained_.notify_all();
  }

  const std::size_t cap_;
  const std::chrono::seconds linger_{10};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Task> queue_;
  std::vector<std::thread> running_;
  std::vector<std::thread> finished_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

ThreadPoolRuntime::ThreadPoolRuntime() : ThreadPoolRuntime(Limits{}) {}

ThreadPoolRuntime::ThreadPoolRuntime(Limits limits)
    : workers_(std::make_unique<Pool>(limits.workers)), blocking_(std::make_unique<Pool>(limits.blocking)) {}

// Workers go first: their tasks may still hand work to the blocking pool.
ThreadPoolRuntime::~ThreadPoolRuntime() {
  workers_.reset();
  blocking_.reset();
}

void ThreadPoolRuntime::spawn(Task task) { workers_->push(std::move(task)); }

void ThreadPoolRuntime::spawn_blocking(Task work) { blocking_->push(std::move(work)); }

}  // namespace quellbox
