// The road of a long viewer command. The command's task reads the
// arguments, hands the body to the blocking pool and waits; the body takes
// `Open`, does all its reading and builds a complete answer record while it
// holds the lock; the task writes the JSON after the lock is released.
//
// A body that throws poisons `Open` (the lock marks itself during the
// unwinding) and the exception travels back to the task, where the
// dispatcher turns it into the shell's text for a failed task.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "commands/app.h"
#include "commands/command_call.h"
#include "pst/view/viewer_error.h"
#include "quellbox/outcome.h"
#include "quellbox/tasks.h"
#include "viewer/open.h"

namespace quellbox::viewer {

namespace detail {

template <class R>
struct Lifted;
template <class T>
struct Lifted<Outcome<T>> {
  using type = T;
  static Outcome<T> lift(Outcome<T> r) { return r; }
};
template <class T>
struct Lifted<pst::ViewResult<T>> {
  using type = T;
  static Outcome<T> lift(pst::ViewResult<T> r) {
    if (!r) return tl::unexpected(r.error().to_string());
    return std::move(*r);
  }
};

}  // namespace detail

// Runs `work(store)` under the `Open` lock: the poisoned-lock text, or "No
// file is open in the viewer.", or what `work` gives, a `ViewerError`
// becoming its text. `work` returns an Outcome or a ViewResult.
template <class Work>
[[nodiscard]] auto with_open_store(Open& open, Work&& work) {
  using Raw = std::invoke_result_t<Work&, OpenStore&>;
  using L = detail::Lifted<Raw>;
  using Out = Outcome<typename L::type>;
  auto held = open.lock_unpoisoned();
  if (!held) return Out(tl::unexpected(std::move(held.error())));
  std::optional<OpenStore>& slot = **held;
  if (!slot) return Out(tl::unexpected(std::string(kNoFileOpen)));
  return L::lift(work(*slot));
}

// Runs `body()` on the blocking pool and answers the call: rejected with the
// body's error text unchanged, or resolved with `write(record)`.
template <class Body, class Write>
void answer_from_pool(commands::CommandCall& call, Body body, Write write) {
  auto result = run_blocking(call.app->desktop().tasks, std::move(body));
  if (!result) return call.reject(std::move(result.error()));
  call.resolve(write(*result));
}

}  // namespace quellbox::viewer
