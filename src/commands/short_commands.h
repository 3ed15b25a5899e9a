// The short commands of the surface, answered at once on the main thread.
#pragma once

#include <string_view>

#include "commands/command_call.h"

namespace quellbox::commands {

void open_path(CommandCall& call);
void reveal(CommandCall& call);
void open_site(CommandCall& call);
void free_path(CommandCall& call);
void app_info(CommandCall& call);
void cancel_job(CommandCall& call);
void cancel_preview(CommandCall& call);

// The address of the maker's site: scheme and host, no trailing slash.
[[nodiscard]] std::string_view site_address() noexcept;
[[nodiscard]] std::string_view app_version() noexcept;

// Whether the path, or the path with ".partial" behind it, exists
// (following links); any failure counts as not there.
[[nodiscard]] bool path_or_partial_exists(const std::string& path);

// The path itself when neither it nor its partial file exists, else the
// first free "{stem} ({n}){suffix}" beside it for n = 2..9999, else the path.
[[nodiscard]] std::string free_output_path(const std::string& path);

}  // namespace quellbox::commands
