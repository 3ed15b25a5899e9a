// The origin guard: the first code that sees a call. It refuses calls from
// the message frame (the `mailview` scheme) and from documents with an
// opaque origin ("null"), and hands every other call to the dispatcher.
#pragma once

#include <string_view>

#include "commands/command_call.h"

namespace quellbox::commands {

inline constexpr std::string_view kNotForMessages = "Not available to a message.";

// Whether one header value is refused: visible ASCII and TAB only (any other
// byte leaves the value untested), trimmed of spaces and tabs, ASCII case
// folded; then "null" exactly, or a prefix "mailview:",
// "http://mailview.localhost" or "https://mailview.localhost".
[[nodiscard]] bool refused_origin(std::string_view value);

// Tests Origin, then Referer (first value of each). A refused call is
// answered with `kNotForMessages` and true comes back; otherwise the call
// goes to `dispatch_command` and its result comes back. The call is moved
// from only when it was handled.
[[nodiscard]] bool guard_invoke_origin(CommandCall&& call);

// What the transport calls for every call: the guard, and the shell's
// "not found" answer for a name the dispatcher does not know.
void answer_call(CommandCall call);

}  // namespace quellbox::commands
