// The command `inspect`: the integrity check of one file, answered with the
// inspect report (schema version 1) for every file, readable or not.
#pragma once

#include <optional>
#include <string>

#include "commands/command_call.h"
#include "quellbox/outcome.h"

namespace quellbox::commands {

// Arguments `path` (string) and `password` (string or null, may be missing).
// Runs as a task; the file is read on the blocking pool.
void inspect(CommandCall& call);

// The whole work of one call, on the thread that calls it: the password's
// candidates, the open and the check. Answers the report as a JSON value
// whose objects list their members in byte order of the names, or the text
// of a conversion that failed. The password is used for the candidates and
// then wiped; it reaches nothing else.
[[nodiscard]] Outcome<Answer> inspect_blocking(const std::string& path, std::optional<std::string> password);

}  // namespace quellbox::commands
