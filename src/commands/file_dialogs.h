// The commands `pick` and `save_as`: native dialogs asked from a task, which
// waits for the user's answer while the dialog runs on the main thread.
#pragma once

#include <string_view>

#include "commands/command_call.h"
#include "quellbox/dialogs.h"

namespace quellbox::commands {

void pick(CommandCall& call);
void save_as(CommandCall& call);

// The one filter of `pick` for `what` (exact, case-sensitive); "folder"
// asks for the folder chooser and has none.
[[nodiscard]] FileFilter pick_filter(std::string_view what);
[[nodiscard]] FileFilter save_filter(std::string_view what);

}  // namespace quellbox::commands
