// Calls commands the way the page does: by name, with JSON arguments and
// request headers, through the origin guard and the dispatcher, on the test
// desktop. The test's thread is the main thread; `call` pumps it until the
// answer arrives.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands/app.h"
#include "commands/command_call.h"
#include "commands/dispatcher.h"
#include "commands/guard.h"
#include "quellbox/test/test_desktop.h"

namespace quellbox::test {

inline void PrintTo(const OpenerCall& call, std::ostream* out) {
  static constexpr const char* kinds[] = {"open_file", "open_address", "reveal"};
  *out << kinds[static_cast<int>(call.kind)] << "(" << call.text << ")";
}

}  // namespace quellbox::test

namespace quellbox::testing {

using commands::Answer;
using commands::Headers;
using commands::Json;
using Reply = Outcome<commands::Answer>;

inline Headers page_headers() { return {{"Origin", "app://localhost"}, {"Referer", "app://localhost/index.html"}}; }

// The answer of one call, filled from whichever thread answers it.
class Pending {
 public:
  commands::Responder responder() {
    return commands::Responder([state = state_](Reply reply) {
      std::lock_guard lock(state->mutex);
      ++state->answers;
      if (!state->reply) {
        state->reply = std::move(reply);
        state->thread = std::this_thread::get_id();
      }
    });
  }
  [[nodiscard]] bool answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->reply.has_value();
  }
  [[nodiscard]] Reply reply() const {
    std::lock_guard lock(state_->mutex);
    return *state_->reply;
  }
  // The thread that answered.
  [[nodiscard]] std::thread::id thread() const {
    std::lock_guard lock(state_->mutex);
    return state_->thread;
  }
  [[nodiscard]] int answers() const {
    std::lock_guard lock(state_->mutex);
    return state_->answers;
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Reply> reply;
    int answers = 0;
    std::thread::id thread;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class Harness {
 public:
  explicit Harness(test::TestDesktop::Options options = {}) : desk(options), app(desk.desktop()) {
    commands::manage_shared_states(app);
  }

  [[nodiscard]] commands::CommandCall make_call(std::string name, commands::Payload payload, Headers headers,
                                                Pending& pending) {
    commands::CommandCall call;
    call.command = std::move(name);
    call.payload = std::move(payload);
    call.headers = std::move(headers);
    call.web_view = "main";
    call.app = &app;
    call.responder = pending.responder();
    return call;
  }

  // Sends the call and returns without waiting.
  Pending send(std::string name, commands::Payload payload = Json::object(), Headers headers = page_headers()) {
    Pending pending;
    commands::answer_call(make_call(std::move(name), std::move(payload), std::move(headers), pending));
    return pending;
  }

  Reply wait(const Pending& pending) {
    bool done = desk.main.pump_until([&] { return pending.answered(); }, std::chrono::seconds(20));
    if (!done) {
      ADD_FAILURE() << "no answer";
      return tl::unexpected(std::string("<no answer>"));
    }
    EXPECT_EQ(pending.answers(), 1) << "answered more than once";
    return pending.reply();
  }

  Reply call(std::string name, commands::Payload payload = Json::object(), Headers headers = page_headers()) {
    return wait(send(std::move(name), std::move(payload), std::move(headers)));
  }

  test::TestDesktop desk;
  commands::App app;
};

// Sets (or, given none, unsets) one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = old;
    set(value);
  }
  ~ScopedEnv() { set(saved_ ? saved_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const char* value) {
    if (value != nullptr) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

// The error text of a rejected reply, or a marker when it resolved.
inline std::string error_of(const Reply& reply) { return reply ? "<resolved: " + reply->dump() + ">" : reply.error(); }

}  // namespace quellbox::testing
