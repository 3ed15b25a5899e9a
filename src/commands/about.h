// What the application tells of itself: its version and the address of its
// maker's site, whose pages it opens in the browser.
#pragma once

#include <string_view>

#include "commands/command_call.h"

namespace quellbox::commands {

void app_info(CommandCall& call);
void open_site(CommandCall& call);

// The address of the maker's site: scheme and host, no trailing slash.
[[nodiscard]] std::string_view site_address() noexcept;
[[nodiscard]] std::string_view app_version() noexcept;

}  // namespace quellbox::commands
