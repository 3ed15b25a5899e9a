// The report of one engine run: one JSON object, every member always there
// (an empty list or 0 when there is nothing to say), so the application can
// read it without testing for members. Its status follows from what it
// holds, and the exit code from the status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pst/reader/report.h"

namespace pst::engine {

// The engine's own codes; engine/README.md has the table.
namespace code {
inline constexpr std::string_view kBadOption = "PST-E001";
inline constexpr std::string_view kCannotReadInput = "PST-E002";
inline constexpr std::string_view kInputDamaged = "PST-E003";
inline constexpr std::string_view kOutputExists = "PST-E004";
inline constexpr std::string_view kOutputIsInput = "PST-E005";
inline constexpr std::string_view kCannotWriteOutput = "PST-E006";
inline constexpr std::string_view kNotMailFile = "PST-E007";
inline constexpr std::string_view kMessageNotCopied = "PST-E008";
inline constexpr std::string_view kPasswordNeeded = "PST-E009";
inline constexpr std::string_view kOutputCheckFailed = "PST-E011";
inline constexpr std::string_view kInternal = "PST-E012";
inline constexpr std::string_view kNotPst = "PST-E013";
inline constexpr std::string_view kPartOverLimit = "PST-E014";
}  // namespace code

struct Issue {
  std::string code;
  std::string message;
  std::optional<std::string> item;  // the source or message it is about
};

struct Counts {
  std::uint64_t input_items = 0;
  std::uint64_t output_items = 0;
  std::uint64_t recovered = 0;
  std::uint64_t removed = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
};

struct InputRecord {
  std::string path;
  std::uint64_t size_bytes = 0;
};

struct OutputRecord {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t message_count = 0;
  std::string sha256;
  std::vector<Folder> folders;  // the output's tree as its check report gives it
};

struct CheckRecord {
  std::string name;
  bool ran = false;
  bool passed = false;
  std::string detail;
};

enum class RunStatus : std::uint8_t { passed, warnings, incomplete, failed };

// A list of the details with an item a message: made item by item as the
// report is written out, never held whole as JSON.
struct StreamedDetail {
  std::string key;  // in `details`, or in the object of `details` that `within` names
  // Calls `item` with each item of the list in order.
  std::function<void(const std::function<void(const nlohmann::json&)>& item)> each;
  std::vector<std::string> within = {};  // keys down from `details` to an object it holds, outermost first
};

struct RunReport {
  std::string op;
  std::uint64_t elapsed_ms = 0;
  bool dry_run = false;
  std::vector<InputRecord> inputs;
  std::vector<Issue> errors;
  std::vector<Issue> warnings;
  Counts counts;
  std::vector<OutputRecord> outputs;
  std::vector<CheckRecord> checks;
  nlohmann::json details = nlohmann::json::object();
  std::optional<StreamedDetail> streamed;  // one more member of `details`
  std::vector<std::string> summary;        // what the details say, a line each, for a person

  void error(std::string_view code, std::string message, std::optional<std::string> item = std::nullopt);
  void warning(std::string_view code, std::string message, std::optional<std::string> item = std::nullopt);
  // A check that ran (a failed one fails the run), or one that could not.
  void check(std::string name, bool passed, std::string detail);
  void check_not_run(std::string name, std::string detail);
};

// failed with any error, else incomplete when a check could not run, else
// warnings with any warning, else passed.
[[nodiscard]] RunStatus run_status(const RunReport& report) noexcept;
[[nodiscard]] std::string_view to_string(RunStatus status) noexcept;
// 0 passed, 3 warnings, 4 incomplete, 1 failed.
[[nodiscard]] int exit_code(RunStatus status) noexcept;

[[nodiscard]] nlohmann::json to_json(const RunReport& report);
// The text of to_json(report).dump(), written to `out` as it is made, so a
// streamed list of the details costs a few kilobytes however long it is.
// Whether every byte was written.
bool write_json(const RunReport& report, std::FILE* out);
// A few lines for a person: the status, the counts, what the operation
// says of its details, the outputs and checks, every error and warning once.
[[nodiscard]] std::string human_summary(const RunReport& report);

// An issue's message without its code in front: a reader's note carries it
// already, and the report gives the code on its own.
[[nodiscard]] std::string_view issue_message(const Issue& issue) noexcept;

// "1 message", "2 messages".
[[nodiscard]] std::string counted(std::uint64_t n, std::string_view one, std::string_view many);

}  // namespace pst::engine
