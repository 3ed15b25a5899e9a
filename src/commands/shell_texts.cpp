/*
 * Builds the wording of refusals by plain appending, so names and reasons appear in the text
 * exactly as they were passed, with no quoting or escaping.
 */
#include "commands/shell_texts.h"

namespace quellbox::commands {

std::string unknown_command_text(std::string_view command) {
  std::string text = "command ";
  text.append(command);
  text.append(" not found");
  return text;
}

std::string argument_text(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key);
  text.append("` for command `");
  text.append(command);
  text.append("`: ");
  text.append(reason);
  return text;
}

std::string missing_state_text(std::string_view command) {
  std::string text = "state not managed for command `";
  text.append(command);
  text.append("`");
  return text;
}

// The capability opens the sentence although it is the second parameter: ("scan", "Scanning")
// gives "Scanning is not part of this build yet (`scan`)."
std::string unbuilt_text(std::string_view command, std::string_view capability) {
  std::string text(capability);
  text.append(" is not part of this build yet (`");
  text.append(command);
  text.append("`).");
  return text;
}

}  // namespace quellbox::commands
