// The task runtime: workers for the long commands and a pool for their
// blocking work (file reading, engine runs), kept apart so that a worker that
// waits for the pool can never starve it.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "quellbox/unique_function.h"

namespace quellbox {

class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;

  // Starts `task` on a worker, detached. A task that throws is ended there;
  // the exception goes no further.
  virtual void spawn(Task task) = 0;

  // Starts `work` on the blocking pool, detached, under the same rule.
  virtual void spawn_blocking(Task work) = 0;
};

// Runs `work` on the blocking pool and waits for its result. Call it from a
// worker, never from the main thread. An exception of `work` is thrown again
// here, in the waiting task.
template <class F>
[[nodiscard]] std::invoke_result_t<F&> run_blocking(TaskRuntime& runtime, F work);

// Threads of both kinds are started when work arrives and none is idle, up
// to a cap, and end after a while without work. Destruction finishes the
// work already queued, then joins every thread.
class ThreadPoolRuntime final : public TaskRuntime {
 public:
  struct Limits {
    std::size_t workers = 64;
    std::size_t blocking = 64;
  };
  ThreadPoolRuntime();
  explicit ThreadPoolRuntime(Limits limits);
  ~ThreadPoolRuntime() override;

  void spawn(Task task) override;
  void spawn_blocking(Task work) override;

 private:
  class Pool;
  std::unique_ptr<Pool> workers_;
  std::unique_ptr<Pool> blocking_;
};

}  // namespace quellbox

#include "quellbox/detail/run_blocking.h"
