// pst: the engine. Runs one operation, writes its report (JSON with --json,
// else a short summary) on standard output, progress and messages for a
// person on standard error, and exits 0 passed, 3 warnings, 4 incomplete,
// 1 failed, 2 bad usage.
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/cli.h"
#include "engine/run/inputs.h"
#include "engine/run/operations.h"
#include "engine/run/progress.h"
#include "engine/run/run_report.h"

namespace {

using namespace pst::engine;

void print(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

void print_report(const RunReport& report, bool json) {
  if (json) {
    (void)write_json(report, stdout);
  } else {
    print(stdout, human_summary(report));
  }
}

int usage_error(const UsageError& error) {
  print(stderr, error.message + "\n");
  if (error.json) {
    RunReport report;
    report.op = error.op;
    report.error(code::kBadOption, error.message);
    print_report(report, true);
  }
  return 2;
}

int run(const Command& command) {
  const auto start = std::chrono::steady_clock::now();
  Progress progress(command.op, progress_form(command.progress));
  RunReport report;
  report.op = command.op;
  report.dry_run = command.dry_run;
  std::vector<std::string> passwords;
  if (command.password_file) {
    auto read = read_passwords(*command.password_file);
    if (!read) return usage_error({"pst: " + command.op + ": " + read.error().message, command.op, command.json});
    passwords = std::move(*read);
  }
  progress.started();
  try {
    RunContext context{command, std::move(passwords), progress, report};
    run_operation(context);
  } catch (const std::bad_alloc&) {
    report.error(code::kInternal, "out of memory");
  } catch (const std::exception& e) {
    report.error(code::kInternal, std::string("internal error: ") + e.what());
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  report.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  progress.finished(elapsed);
  // Without --json the summary on standard output lists every error; with
  // it they go to standard error too, once each, for a person watching.
  for (const Issue& issue : command.json ? report.errors : std::vector<Issue>{}) {
    // Messages never begin with the progress prefix "pst {op}: ".
    print(stderr, "pst: " + command.op + ": " + issue.code + ": " + std::string(issue_message(issue)) +
                      (issue.item ? " (" + *issue.item + ")" : "") + "\n");
  }
  print_report(report, command.json);
  return exit_code(run_status(report));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const Parsed parsed = parse_command_line(args, operations());
  if (const auto* info = std::get_if<InfoRequest>(&parsed)) {
    print(stdout, info->text);
    return 0;
  }
  if (const auto* error = std::get_if<UsageError>(&parsed)) return usage_error(*error);
  return run(std::get<Command>(parsed));
}
