// quellbox-inspect PATH [--password-stdin]
//
// Prints exactly the JSON text that the `inspect` command answers for PATH,
// and a newline. With --password-stdin the password is the first line of
// standard input (without its line end). Exits 0 when the report's status
// is "passed" or "passed_with_warnings", 3 when it is "failed" (the report
// is printed all the same), 2 for a usage error, 1 when the check itself
// could not be answered.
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

// The report was printed and says "failed".
constexpr int kFailedStatus = 3;

int usage(const char* why) {
  std::fprintf(stderr,
               "quellbox-inspect: %s\n"
               "usage: quellbox-inspect PATH [--password-stdin]\n"
               "exit status: 0 the check passed (with or without warnings), %d it failed,\n"
               "             2 a usage error, 1 no report could be made\n",
               why, kFailedStatus);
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
    if (std::fflush(stdout) != 0) return 1;
    const auto status = answer->find("status");
    return status != answer->end() && *status == "failed" ? kFailedStatus : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quellbox-inspect: %s\n", e.what());
    return 1;
  }
}
