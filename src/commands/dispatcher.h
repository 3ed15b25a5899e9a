// The dispatcher: the table of the application's commands, by name.
//
// A main-thread command runs inside `dispatch_command` and has answered
// before it returns. A task command is moved into a task of the runtime,
// which reads the arguments, does the work and answers; the dispatcher
// returns at once. A handler that throws leaves its call to be answered
// with the failure's text; nothing escapes to the transport.
#pragma once

#include <span>
#include <string_view>

#include "commands/app.h"
#include "commands/command_call.h"

namespace quellbox::commands {

enum class Runs { main_thread, task };

using Handler = void (*)(CommandCall& call);

struct Command {
  std::string_view name;
  Runs runs;
  Handler handler;
};

// The 24 commands.
[[nodiscard]] std::span<const Command> command_table();

// Exact, case-sensitive lookup; none for an unknown name.
[[nodiscard]] const Command* find_command(std::string_view name);

// True for every name of the table; false, leaving the call untouched and
// unanswered, for any other name.
[[nodiscard]] bool dispatch_command(CommandCall&& call);

// Registers the four shared states the table's commands use, each empty:
// `Jobs`, `Preview`, `Open` and `Frame`. Start-up fills `Jobs` from the job
// file afterwards.
void manage_shared_states(App& app);

}  // namespace quellbox::commands
