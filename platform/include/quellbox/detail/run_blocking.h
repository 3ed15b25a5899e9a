/*
 * Carries a closure to the pool and its result or exception back, while the calling thread sleeps
 * on a condition variable. One state block links the two sides: the pool thread stores the value
 * or failure before it sets `done`, so a caller that sees `done` finds the outcome complete.
 */
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

namespace quellbox {

template <class F>
std::invoke_result_t<F&> run_blocking(TaskRuntime& runtime, F work) {
  using R = std::invoke_result_t<F&>;
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  };
  // Shared ownership keeps the mutex alive while the pool thread unlocks it, even if the caller
  // has already returned.
  auto shared = std::make_shared<Shared>();
  runtime.spawn_blocking([shared, work = std::move(work)]() mutable {
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<R>) {
        work();
      } else {
        auto result = work();
        std::lock_guard lock(shared->mutex);
        shared->value.emplace(std::move(result));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(shared->mutex);
    shared->failure = failure;
    shared->done = true;
    shared->ready.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  shared->ready.wait(lock, [&] { return shared->done; });
  if (shared->failure) std::rethrow_exception(shared->failure);
  if constexpr (!std::is_void_v<R>) return std::move(*shared->value);
}

}  // namespace quellbox
