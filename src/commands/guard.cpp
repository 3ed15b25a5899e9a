/*
 * Turns a call away when its Origin or Referer header names a refused origin, and otherwise passes
 * it on to the dispatcher. A refusal and a dispatched command both give true; false means an
 * unknown name and a call still whole, which `answer_call` then rejects itself.
 */
#include "commands/guard.h"

#include <array>

#include "commands/dispatcher.h"
#include "commands/shell_texts.h"

namespace quellbox::commands {

bool refused_origin(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) return false;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.empty()) return false;

  // The longest prefix is 26 bytes; only that much needs folding.
  std::array<char, 26> folded{};
  std::size_t n = std::min(value.size(), folded.size());
  for (std::size_t i = 0; i < n; ++i) {
    char c = value[i];
    // Folding lets "MailView:x" match the prefix "mailview:".
    folded[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view head(folded.data(), n);
  if (value.size() == 4 && head == "null") return true;
  for (std::string_view prefix : {"mailview:", "http://mailview.localhost", "https://mailview.localhost"}) {
    if (head.starts_with(prefix)) return true;
  }
  return false;
}

bool guard_invoke_origin(CommandCall&& call) {
  for (std::string_view name : {"origin", "referer"}) {
    const std::string* value = call.headers.first(name);
    if (value != nullptr && refused_origin(*value)) {
      CommandCall refused = std::move(call);
      refused.reject(std::string(kNotForMessages));
      return true;
    }
  }
  return dispatch_command(std::move(call));
}

void answer_call(CommandCall call) {
  // `std::move` is only a cast here: a false result means nothing was moved out, so the name and
  // the responder are still there to reject with.
  if (!guard_invoke_origin(std::move(call))) call.reject(unknown_command_text(call.command));
}

}  // namespace quellbox::commands
