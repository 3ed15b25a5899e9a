// quellbox-inspect PATH [--password-stdin]
//
// Prints exactly the JSON text that the `inspect` command answers for PATH,
// and a newline. With --password-stdin the password is the first line of
// standard input (without its line end). Exits 0 whatever the report says;
// 2 for a usage error, 1 when the check itself could not be answered.
#include <string.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "commands/inspect.h"
#include "quellbox/json_text.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "quellbox-inspect: %s\nusage: quellbox-inspect PATH [--password-stdin]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> path;
  bool password_stdin = false;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_end && arg == "--") {
      options_end = true;
    } else if (!options_end && arg == "--password-stdin") {
      password_stdin = true;
    } else if (!options_end && arg.size() > 1 && arg[0] == '-') {
      return usage("unknown option");
    } else if (path) {
      return usage("one PATH");
    } else {
      path = std::string(arg);
    }
  }
  if (!path) return usage("no PATH");

  std::optional<std::string> password;
  if (password_stdin) {
    password.emplace();
    std::getline(std::cin, *password);
    if (!password->empty() && password->back() == '\r') password->pop_back();
  }
  try {
    auto answer = quellbox::commands::inspect_blocking(*path, std::move(password));
    if (!answer) {
      std::fprintf(stderr, "quellbox-inspect: %s\n", answer.error().c_str());
      return 1;
    }
    const std::string text = quellbox::json_text(*answer) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quellbox-inspect: %s\n", e.what());
    return 1;
  }
}
