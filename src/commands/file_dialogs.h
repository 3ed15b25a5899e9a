// The commands `pick` and `save_as`: native dialogs asked from a task, which
// waits for the user's answer while the dialog runs on the main thread.
#pragma once

#include <filesystem>
#include <optional>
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

// A local path stays, a file:// address becomes its path; anything else is
// no file-system path and gives none.
[[nodiscard]] std::optional<std::filesystem::path> chosen_path(const ChosenItem& item);

// Shows the save dialog from a task and waits for the user: the chosen path
// as the system names it (bytes, not page text), or none when the dialog was
// cancelled or its answer is no file-system path. Never on the main thread.
[[nodiscard]] std::optional<std::filesystem::path> ask_save_path(CommandCall& call, SaveFileDialog dialog);

}  // namespace quellbox::commands
