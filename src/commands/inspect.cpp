/*
 * Runs an integrity check as a task and answers the call with its report as JSON. The handler
 * reads the arguments and hands them to a blocking task, whose value resolves the call and whose
 * error text rejects it.
 */
#include "commands/inspect.h"

#include <string.h>

#include <exception>

#include "commands/app.h"
#include "commands/args.h"
#include "pst/reader/check.h"
#include "quellbox/tasks.h"

namespace quellbox::commands {

Outcome<Answer> inspect_blocking(const std::string& path, std::optional<std::string> password) {
  const pst::OpenOptions options = pst::make_open_options(password);
  // The options are built first, since the wipe leaves nothing to derive them from; explicit_bzero
  // is a write the compiler may not drop.
  if (password) ::explicit_bzero(password->data(), password->size());
  const pst::Report report = pst::inspect_path(path, options);
  try {
    // nlohmann::json holds its members sorted by name; the answer keeps the
    // order in which they are copied into it.
    return Answer(pst::to_json(report));
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

void inspect(CommandCall& call) {
  ArgReader args(call);
  auto path = args.string("path");
  auto password = args.optional_string("password");
  if (args.reject_if_failed(call)) return;
  auto answer =
      run_blocking(call.app->desktop().tasks, [path = std::move(path), password = std::move(password)]() mutable {
        return inspect_blocking(path, std::move(password));
      });
  if (!answer) return call.reject(std::move(answer.error()));
  call.resolve(std::move(*answer));
}

}  // namespace quellbox::commands
