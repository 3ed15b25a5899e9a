// The engine's command line:
//
//   pst SUBCOMMAND [--json] [--progress] [OPTIONS] [--dry-run]
//       [--password-file FILE|-] [--remove-password] -- INPUT...
//
// An option with a value is always two elements, the name and then the value
// (which may be empty, or begin with "-"). Every option may come once; "--"
// ends the options, and everything after it is an input, also a word that
// looks like an option. Values from a closed set, sizes and offsets are
// checked here, so an operation only ever sees a command it can run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pst::engine {

struct Command {
  std::string op;
  bool json = false;
  bool progress = false;
  bool dry_run = false;
  bool remove_password = false;
  std::optional<std::string> password_file;    // "-" is standard input
  std::map<std::string, std::string> options;  // by key without "--"; checked values
  std::vector<std::string> inputs;

  [[nodiscard]] const std::string* option(std::string_view key) const;
};

// Asked for help or the version: the text to print, exit 0.
struct InfoRequest {
  std::string text;
};

// Bad usage: one line naming the option, exit 2. `op` is the subcommand when
// it was known, and `json` whether a report was asked for.
struct UsageError {
  std::string message;
  std::string op;
  bool json = false;
};

using Parsed = std::variant<Command, InfoRequest, UsageError>;

struct RunContext;

// What an option's value may be: anything, one of `choices`, a size, a
// whole number above 0, or a UTC offset.
enum class Value : std::uint8_t { any, choice, size, count, offset };

struct OptionSpec {
  std::string_view key;  // without "--"
  Value value = Value::any;
  std::vector<std::string_view> choices;
  bool required = false;
  std::string_view meaning;
  std::string_view value_name = {};  // what the help calls a value that is not a choice
  std::string_view otherwise = {};   // what holds when the option is not given
};

// One subcommand: what the command line takes, what its help says, and what
// runs it. The table of them (`operations()`, operations.h) is the one list
// the parser, the help and the dispatch all read.
struct Operation {
  std::string_view name;
  std::string_view summary;
  std::vector<OptionSpec> options;
  bool dry_run = false;  // takes --dry-run
  std::size_t min_inputs = 1;
  std::size_t max_inputs = 1;
  // A rule across options that each passed their own check: the usage
  // error's message, else none.
  std::optional<std::string> (*check)(const Command& command) = nullptr;
  void (*run)(RunContext& run) = nullptr;
};

[[nodiscard]] const Operation* find_operation(std::span<const Operation> operations, std::string_view name);

// `args` are the arguments after the program's name; `operations` the
// subcommands it may name, in the order the help lists them.
[[nodiscard]] Parsed parse_command_line(std::span<const std::string_view> args, std::span<const Operation> operations);

// A size of the form N, NK, NM or NG (powers of 1024), in bytes; none when
// the text is not one or the bytes overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_size(std::string_view text);
// `Z`, or `+HH:MM` / `-HH:MM` with HH at most 14 and MM below 60, in minutes
// east of UTC.
[[nodiscard]] std::optional<std::int32_t> parse_utc_offset(std::string_view text);

[[nodiscard]] std::string version_text();
[[nodiscard]] std::string general_help(std::span<const Operation> operations);

}  // namespace pst::engine
