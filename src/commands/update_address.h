// Where the page asks for the newest version: the `api` of app_info, and the
// one address besides the site that the page's policy lets it connect to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quellbox::commands {

// The build setting QUELLBOX_UPDATE_API (empty: the site's address), unless
// the environment variable QUELLBOX_UPDATE_API names an accepted address for
// this run (a local update service, say). Read once; the same all run long.
[[nodiscard]] std::string_view update_address();

// `text` itself when it is an https address, or an http address of the
// loopback interface (127.0.0.1, localhost, [::1]): a host, an optional port
// and an optional path of plain segments, with no trailing "/", query or
// anything the policy text could be broken by; else nothing.
[[nodiscard]] std::optional<std::string> accepted_update_address(std::string_view text);

// The scheme, host and port of an accepted address.
[[nodiscard]] std::string address_origin(std::string_view address);

}  // namespace quellbox::commands
