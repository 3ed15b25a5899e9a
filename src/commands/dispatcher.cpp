/*
 * Finds a call's command by name in a constant table and runs its handler, either at once on the
 * calling thread or in a task of the runtime. Both ways end in `run`, which turns an exception
 * into a rejection. The table lives as long as the program, so a task may hold a pointer into it.
 */
#include "commands/dispatcher.h"

#include <array>
#include <exception>

#include "commands/about.h"
#include "commands/app.h"
#include "commands/classify.h"
#include "commands/file_dialogs.h"
#include "commands/files.h"
#include "commands/inspect.h"
#include "commands/shell_texts.h"
#include "jobs/commands.h"
#include "jobs/jobs.h"
#include "jobs/preview.h"
#include "viewer/commands.h"
#include "viewer/frame.h"
#include "viewer/open.h"

namespace quellbox::commands {
namespace {

constexpr auto M = Runs::main_thread;
constexpr auto T = Runs::task;

// `pick` and `save_as` wait for a dialog that runs on the main thread, so they must stay tasks:
// run there, they would wait for themselves.
constexpr std::array<Command, 24> kCommands = {{
    {"pick", T, pick},
    {"save_as", T, save_as},
    {"classify", M, classify},
    {"reveal", M, reveal},
    {"open_path", M, open_path},
    {"open_site", M, open_site},
    {"free_path", M, free_path},
    {"app_info", M, app_info},
    {"inspect", T, inspect},
    {"view_open", T, viewer::view_open},
    {"view_close", M, viewer::view_close},
    {"view_page", T, viewer::view_page},
    {"view_search", T, viewer::view_search},
    {"view_message", T, viewer::view_message},
    {"view_attachment", T, viewer::view_attachment},
    {"view_save_attachment", T, viewer::view_save_attachment},
    {"view_frame", M, viewer::view_frame},
    {"start_job", M, jobs::start_job},
    {"jobs", M, jobs::list_jobs},
    {"cancel_job", M, jobs::cancel_job},
    {"clear_jobs", M, jobs::clear_jobs},
    {"preview", T, jobs::preview},
    {"cancel_preview", M, jobs::cancel_preview},
    {"save_report", T, jobs::save_report},
}};

// A handler that throws has failed; the call it leaves unanswered says so.
void run(const Command& command, CommandCall& call) noexcept {
  try {
    command.handler(call);
  } catch (const std::exception& e) {
    // A handler that answered before it threw keeps that answer: this reject then finds no sink
    // and is dropped.
    call.reject("command " + std::string(command.name) + " failed: " + e.what());
  } catch (...) {
    call.reject("command " + std::string(command.name) + " failed");
  }
}

}  // namespace

std::span<const Command> command_table() { return kCommands; }

void manage_shared_states(App& app) {
  app.manage(std::make_shared<jobs::Jobs>());
  app.manage(std::make_shared<jobs::Preview>());
  app.manage(std::make_shared<viewer::Open>());
  app.manage(std::make_shared<viewer::Frame>());
}

// A new command whose name falls outside the length bounds is never found unless they are moved
// too: "pick" and "jobs" have 4 bytes, "view_save_attachment" has 20.
const Command* find_command(std::string_view name) {
  // The names are 4 to 20 bytes long; the length test settles most lookups.
  if (name.size() < 4 || name.size() > 20) return nullptr;
  for (const Command& command : kCommands) {
    if (command.name.size() == name.size() && command.name == name) return &command;
  }
  return nullptr;
}

bool dispatch_command(CommandCall&& incoming) {
  const Command* command = find_command(incoming.command);
  if (command == nullptr) return false;
  CommandCall call = std::move(incoming);
  if (command->runs == Runs::main_thread) {
    run(*command, call);
    return true;
  }
  if (call.app == nullptr) {
    call.reject(missing_state_text(call.command));
    return true;
  }
  TaskRuntime& tasks = call.app->desktop().tasks;
  // The closure owns the call, so a task dropped before it runs destroys the call, which then
  // rejects itself.
  tasks.spawn([command, call = std::move(call)]() mutable { run(*command, call); });
  return true;
}

}  // namespace quellbox::commands
