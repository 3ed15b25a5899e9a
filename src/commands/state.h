// Taking a call's shared state, the first step of every handler that has
// one. A state the shell never registered refuses the call.
#pragma once

#include <memory>

#include "commands/app.h"
#include "commands/command_call.h"
#include "commands/shell_texts.h"

namespace quellbox::commands {

// The state, or none after rejecting the call.
template <class State>
[[nodiscard]] std::shared_ptr<State> take_state(CommandCall& call) {
  std::shared_ptr<State> state = call.app != nullptr ? call.app->state<State>() : nullptr;
  if (state == nullptr) call.reject(missing_state_text(call.command));
  return state;
}

}  // namespace quellbox::commands
