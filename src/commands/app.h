// The application handle a call carries: the desktop's facilities and the
// shared states, looked up by their type. States are registered once, at
// start-up, before the first call; a lookup of one that was never
// registered finds none, and the call is refused with `missing_state_text`.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "quellbox/desktop.h"

namespace quellbox::commands {

class App {
 public:
  explicit App(Desktop desktop) : desktop_(desktop) {}

  [[nodiscard]] Desktop& desktop() noexcept { return desktop_; }

  template <class State>
  void manage(std::shared_ptr<State> state) {
    std::unique_lock lock(mutex_);
    states_[std::type_index(typeid(State))] = std::move(state);
  }

  // Shared ownership, so a task can keep its state while it waits.
  template <class State>
  [[nodiscard]] std::shared_ptr<State> state() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(State)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<State>>(it->second);
  }

 private:
  Desktop desktop_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace quellbox::commands
