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

// The subcommands, in the order the application knows them.
inline constexpr std::string_view kSubcommands[] = {"repair", "split", "merge", "dedup",
                                                    "convert", "export", "import"};

struct Command {
  std::string op;
  bool json = false;
  bool progress = false;
  bool dry_run = false;
  bool remove_password = false;
  std::optional<std::string> password_file;     // "-" is standard input
  std::map<std::string, std::string> options;   // by key without "--"; checked values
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

// `args` are the arguments after the program's name.
[[nodiscard]] Parsed parse_command_line(std::span<const std::string_view> args);

// A size of the form N, NK, NM or NG (powers of 1024), in bytes; none when
// the text is not one or the bytes overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_size(std::string_view text);
// `Z`, or `+HH:MM` / `-HH:MM` with HH at most 14 and MM below 60, in minutes
// east of UTC.
[[nodiscard]] std::optional<std::int32_t> parse_utc_offset(std::string_view text);

[[nodiscard]] std::string version_text();
[[nodiscard]] std::string general_help();

}  // namespace pst::engine
