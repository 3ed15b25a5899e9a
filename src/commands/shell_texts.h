// The shell's own answers, chosen once and used by every command: an
// unknown command, a bad argument, a state that was never registered, and a
// capability this build does not have yet.
#pragma once

#include <string>
#include <string_view>

namespace quellbox::commands {

// "command {name} not found"
[[nodiscard]] std::string unknown_command_text(std::string_view command);

// "invalid args `{key}` for command `{command}`: {reason}"
[[nodiscard]] std::string argument_text(std::string_view command, std::string_view key, std::string_view reason);

// "state not managed for command `{command}`"
[[nodiscard]] std::string missing_state_text(std::string_view command);

// "{capability} is not part of this build yet (`{command}`)."
[[nodiscard]] std::string unbuilt_text(std::string_view command, std::string_view capability);

}  // namespace quellbox::commands
