// The commands on files and paths: open a file with the desktop's handler,
// show it in its folder, and propose an output name that overwrites nothing.
#pragma once

#include <string>

#include "commands/command_call.h"

namespace quellbox::commands {

void open_path(CommandCall& call);
void reveal(CommandCall& call);
void free_path(CommandCall& call);

// Whether the path, or the path with ".partial" behind it, exists
// (following links); any failure counts as not there.
[[nodiscard]] bool path_or_partial_exists(const std::string& path);

// The path itself when neither it nor its partial file exists, else the
// first free "{stem} ({n}){suffix}" beside it for n = 2..9999, else the path.
[[nodiscard]] std::string free_output_path(const std::string& path);

}  // namespace quellbox::commands
