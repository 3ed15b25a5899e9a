// A condition threads wait on under a mutex, like std::condition_variable,
// whose waking never makes the waking thread wait. glibc's condition
// variables (before 2.41) can hold a thread in notify_one until earlier
// waiters have left, and where one thread sets the pace of many (a writer
// taking from its readers) that wait was a fifth of its time. This waits on
// a counter the waker bumps, through the futex behind std::atomic::wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace support {

class Wakeup {
 public:
  // With `lock` held; returns with it held once `ready()` is true. Like a
  // condition variable's, a wake can find `ready()` still false.
  template <class Ready>
  void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) {
      // Read under the lock after `ready()` failed: a waker changes what
      // `ready()` reads under the same lock before it bumps the counter, so
      // a change made after this check also moves the counter past `seen`.
      const std::uint32_t seen = epoch_.load(std::memory_order_relaxed);
      lock.unlock();
      epoch_.wait(seen, std::memory_order_relaxed);
      lock.lock();
    }
  }

  // After the change under the lock; with the lock held or not.
  void notify_one() noexcept {
    epoch_.fetch_add(1, std::memory_order_relaxed);
    epoch_.notify_one();
  }
  void notify_all() noexcept {
    epoch_.fetch_add(1, std::memory_order_relaxed);
    epoch_.notify_all();
  }

 private:
  std::atomic<std::uint32_t> epoch_{0};
};

}  // namespace support
