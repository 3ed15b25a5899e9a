// Running the engine once, for a job or a preview: its passwords on standard
// input, its progress lines on standard error, its report on standard output,
// the stop flag, and its exit code.
//
// Threads: the caller's thread runs the poll loop and the line handler; one
// thread reads standard output whole, one reads standard error line by line
// (an 8192-byte buffer, "\n" or "\r\n" ends a line, the first line that is
// not UTF-8 ends the reading) and passes the lines through a channel. The
// loop hands waiting lines to the handler, acts on the stop flag, asks
// whether the engine has ended, and sleeps 80 ms.
//
// Progress lines:  pst {op}: started
//                  pst {op}: {stage} {done}[/{total}]
//                  pst {op}: finished in {…}
// Every other line is kept: a failed run without a report shows them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "jobs/engine.h"
#include "jobs/spec.h"

namespace quellbox::jobs {

// Shared by the one who may ask for a stop and the thread that waits for
// the engine; setting it is one atomic store.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

[[nodiscard]] inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

inline constexpr std::size_t kMaxReportDepth = 127;

struct RunResult {
  std::string stdout_text;        // empty when it was not UTF-8
  std::vector<std::string> kept;  // standard error lines that are not progress
  bool killed = false;            // the run acted on its stop flag
  int exit_code = 0;
};

struct Progress {
  std::string stage;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// "pst {first argument}: "
[[nodiscard]] std::string progress_prefix(const Args& args);

// The line grammar: a line without the prefix is appended to `kept`; a
// progress line gives its stage and counts; "started", "finished in…" and a
// rest without a blank give none.
[[nodiscard]] std::optional<Progress> read_engine_line(std::string_view prefix, std::string line,
                                                       std::vector<std::string>& kept);

// The kept lines as one text, joined by "\n".
[[nodiscard]] std::string join_lines(const std::vector<std::string>& lines);

// Called on the caller's thread, in the engine's order.
using LineHandler = std::function<void(std::string_view prefix, std::string line, std::vector<std::string>& kept)>;

// Starts `engine` with `with_password_args(args, unlock)` and waits for its
// end. An error text when the run ends before the engine's end: "The engine
// could not start: {}", "no engine input", "no engine output", or the
// system's text when asking for the engine's state fails.
[[nodiscard]] tl::expected<RunResult, std::string> run_engine(const std::filesystem::path& engine, const Args& args,
                                                              const std::optional<Unlock>& unlock, const StopFlag& stop,
                                                              const LineHandler& on_line);

// Standard output without Unicode white space around it, as exactly one
// JSON value nested at most 127 deep; none for anything else. Objects hold
// their members by name, a repeated name once with its last value.
[[nodiscard]] std::optional<nlohmann::json> parse_report(std::string_view text);

// A JSON text nested at most `max_depth` deep, or none (also for any parse
// error). Members by name; no recursion on the depth of the input.
[[nodiscard]] std::optional<nlohmann::json> parse_bounded(std::string_view text, std::size_t max_depth);

}  // namespace quellbox::jobs
