// Waiting in a task for an answer that only the main thread can give (a
// dialog). The request is posted; the task blocks until the answer comes or
// until the request is dropped unanswered, which gives `if_dropped`.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quellbox/main_thread.h"
#include "quellbox/unique_function.h"

namespace quellbox {

// `ask` runs on the main thread with a callback that takes the answer; it
// may call it at once or later. Never call this on the main thread itself.
template <class T>
[[nodiscard]] T wait_on_main(MainThread& main, UniqueFunction<void(UniqueFunction<void(T)>)> ask, T if_dropped) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> answer;
    void give(T value) {
      std::lock_guard lock(mutex);
      if (!answer) answer.emplace(std::move(value));
      ready.notify_all();
    }
  };
  // Gives the answer once; destroyed unused, it gives `if_dropped`.
  struct Reply {
    std::shared_ptr<Shared> shared;
    T fallback;
    Reply(std::shared_ptr<Shared> s, T f) : shared(std::move(s)), fallback(std::move(f)) {}
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) = delete;
    ~Reply() {
      if (shared) shared->give(std::move(fallback));
    }
    void operator()(T value) {
      if (auto s = std::exchange(shared, nullptr)) s->give(std::move(value));
    }
  };
  auto shared = std::make_shared<Shared>();
  main.post([reply = Reply(shared, if_dropped), ask = std::move(ask)]() mutable {
    ask(UniqueFunction<void(T)>(std::move(reply)));
  });
  std::unique_lock lock(shared->mutex);
  shared->ready.wait(lock, [&] { return shared->answer.has_value(); });
  return std::move(*shared->answer);
}

}  // namespace quellbox
