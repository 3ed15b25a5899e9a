// A value behind one mutex that remembers a holder that failed.
//
// When a task throws while it holds the lock, the lock is released during
// the unwinding and the value is marked poisoned: its contents may be half
// changed. The mark never clears. Each state's users decide what it means:
// the job list is used as it stands (`lock`), the viewer and the preview
// refuse with `kPoisoned` (`lock_unpoisoned`).
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "quellbox/outcome.h"

namespace quellbox::commands {

inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    [[nodiscard]] T& operator*() const noexcept { return owner_->value_; }
    [[nodiscard]] T* operator->() const noexcept { return &owner_->value_; }
    // Whether a holder before this one failed.
    [[nodiscard]] bool poisoned() const noexcept { return owner_->poisoned_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner) : lock_(owner.mutex_), owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
    // Destroyed after the destructor's body, so the mark is set before the
    // mutex is released.
    std::unique_lock<std::mutex> lock_;
    Guarded* owner_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock whatever the mark says.
  [[nodiscard]] Lock lock() { return Lock(*this); }

  // Takes the lock, or refuses with `kPoisoned` when a holder failed.
  [[nodiscard]] Outcome<Lock> lock_unpoisoned() {
    Lock held(*this);
    if (held.poisoned()) return tl::unexpected(std::string(kPoisoned));
    return held;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;  // written and read under mutex_
};

}  // namespace quellbox::commands
