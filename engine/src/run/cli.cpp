/*
 * Turns the words of a command line into a Command to run, an InfoRequest with help or version
 * text, or a UsageError, guided by the table of Operations the caller passes in. A Parser serves
 * one run: it looks for --json, finds the subcommand, takes options and inputs in order, then
 * makes the checks that need the whole line. The first error ends the parse. Option values are
 * checked for form but kept as text, so parse_size and parse_utc_offset serve both the check here
 * and the code that later needs the number.
 */
#include "engine/run/cli.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

namespace pst::engine {
namespace {

std::string join(const std::vector<std::string_view>& words, std::string_view between) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) text += between;
    text += words[i];
  }
  return text;
}

// Laid out by hand in the columns subcommand_help pads to: two blanks, the name filled to 23
// characters, then the meaning.
const std::string kCommonOptions =
    "  --json                 write the report as one JSON value on standard output\n"
    "  --progress             write progress lines on standard error\n"
    "  --password-file FILE   passwords, one a line (\"-\": standard input)\n"
    "  --remove-password      outputs of a protected input get no password\n"
    "  --help                 this text\n";

// Built from the same OptionSpec table that take_option and check_value go by, so an option added
// to the table shows up here by itself. The options common to all subcommands are written out by
// hand: a new one needs changes in take_option, in this usage line and in kCommonOptions.
std::string subcommand_help(const Operation& spec) {
  std::string text = "usage: pst " + std::string(spec.name) + " [--json] [--progress]";
  for (const OptionSpec& option : spec.options) {
    std::string part = "--" + std::string(option.key) + " " +
                       (option.value == Value::choice ? join(option.choices, "|") : std::string(option.value_name));
    text += option.required ? " " + part : " [" + part + "]";
  }
  if (spec.dry_run) text += " [--dry-run]";
  text += " [--password-file FILE|-] [--remove-password] -- ";
  text += spec.max_inputs > 1 ? "INPUT..." : "INPUT";
  text += "\n\n" + std::string(spec.summary) + "\n\noptions:\n";
  for (const OptionSpec& option : spec.options) {
    std::string name = "--" + std::string(option.key) + " " +
                       (option.value == Value::choice ? join(option.choices, "|") : std::string(option.value_name));
    // "--json" would be filled from 6 to 23 characters; a name of 30 becomes 31, so that at least
    // one blank stands before the meaning.
    name.resize(std::max<std::size_t>(name.size() + 1, 23), ' ');
    text += "  " + name + std::string(option.meaning) +
            (option.required            ? " (required)"
             : option.otherwise.empty() ? ""
                                        : " (default: " + std::string(option.otherwise) + ")") +
            "\n";
  }
  if (spec.dry_run) text += "  --dry-run              plan the work and report it; write nothing\n";
  return text + kCommonOptions;
}

// The parse of one command line; `fail` records the first usage error.
class Parser {
 public:
  Parser(std::span<const std::string_view> args, std::span<const Operation> operations)
      : args_(args), operations_(operations) {}

  Parsed run() {
    // --json anywhere before "--" asks for a report, also of a usage error.
    for (std::string_view arg : args_) {
      // What follows "--" is input, so a file named --json does not ask for a report.
      if (arg == "--") break;
      if (arg == "--json") command_.json = true;
    }
    if (args_.empty()) return fail("", "no subcommand given (try pst --help)");
    const std::string_view first = args_[0];
    if (first == "--help" || first == "-h" || first == "help") return InfoRequest{general_help(operations_)};
    if (first == "--version") return InfoRequest{version_text()};
    spec_ = find_operation(operations_, first);
    if (!spec_) {
      // An option in first place, as in "--json split", is told apart from a misspelt subcommand.
      // An empty first word goes on to the unknown subcommand error, and must be ruled out before
      // first[0] is read.
      if (!first.empty() && first[0] == '-')
        return fail("", "no subcommand given before " + std::string(first) + " (try pst --help)");
      std::vector<std::string_view> names;
      for (const Operation& operation : operations_) names.push_back(operation.name);
      return fail("", "unknown subcommand " + std::string(first) + " (expected " + join(names, ", ") + ")");
    }
    command_.op = std::string(first);
    for (std::size_t i = 1; i < args_.size(); ++i) {
      const std::string_view arg = args_[i];
      // Words after this are inputs even when they start with a dash; inputs given before it are
      // kept ahead of them.
      if (arg == "--") {
        for (std::size_t j = i + 1; j < args_.size(); ++j) command_.inputs.emplace_back(args_[j]);
        break;
      }
      // Help answers as soon as it is reached, so missing options or inputs do not matter, but a
      // bad option before it is reported first.
      if (arg == "--help" || arg == "-h") return InfoRequest{subcommand_help(*spec_)};
      // A lone "-" and an empty word count as inputs here; finish refuses the empty one.
      if (arg.size() < 2 || arg[0] != '-') {
        command_.inputs.emplace_back(arg);
        continue;
      }
      if (auto error = take_option(arg, i)) return *error;
    }
    return finish();
  }

 private:
  // The error carries command_.json as it is now, which is why run looks for --json before
  // anything can fail. With op "split" the line reads "pst: split: --out is required".
  UsageError fail(std::string_view op, std::string message) {
    // Not "pst {op}: ": that prefix marks a progress line for whoever reads
    // standard error, and a message must read as a message.
    std::string line = op.empty() ? "pst: " : "pst: " + std::string(op) + ": ";
    return UsageError{line + message, std::string(op), command_.json};
  }
  UsageError fail(std::string message) { return fail(command_.op, std::move(message)); }

  bool once(std::string_view name) { return seen_.insert(std::string(name)).second; }

  // Reads the option at args_[i] (and its value), advancing i past it.
  std::optional<UsageError> take_option(std::string_view arg, std::size_t& i) {
    if (!once(arg)) return fail(std::string(arg) + ": given more than once");
    // Already set by run's first pass; the word comes through here only so that a second one is
    // refused.
    if (arg == "--json") return std::nullopt;
    if (arg == "--progress") {
      command_.progress = true;
      return std::nullopt;
    }
    if (arg == "--remove-password") {
      command_.remove_password = true;
      return std::nullopt;
    }
    if (arg == "--dry-run") {
      if (!spec_->dry_run) return fail("--dry-run: not taken by " + command_.op);
      command_.dry_run = true;
      return std::nullopt;
    }
    const bool password_file = arg == "--password-file";
    const OptionSpec* option = nullptr;
    if (!password_file && arg.starts_with("--")) {
      // The key has to match whole: "--by=year" finds nothing, because a value is a word of its
      // own.
      for (const OptionSpec& o : spec_->options) {
        if (o.key == arg.substr(2)) option = &o;
      }
    }
    if (!password_file && !option) return fail("unknown option " + std::string(arg));
    if (i + 1 >= args_.size()) return fail(std::string(arg) + ": needs a value");
    // The next word is the value whatever it starts with, so that "--utc-offset -05:00" works.
    const std::string_view value = args_[++i];
    if (password_file) {
      if (value.empty()) return fail("--password-file: needs a file, or - for standard input");
      command_.password_file = std::string(value);
      return std::nullopt;
    }
    if (auto error = check_value(*option, value)) return error;
    // emplace would keep an earlier value, but once has already refused a repeated option.
    command_.options.emplace(std::string(option->key), std::string(value));
    return std::nullopt;
  }

  // Checks the form only and stores nothing. Later code counts on the refusal: run_split
  // dereferences the result of parse_utc_offset and hands --max-items to std::stoull without a
  // test, so a form loosened here has to be handled there too.
  std::optional<UsageError> check_value(const OptionSpec& option, std::string_view value) {
    const std::string name = "--" + std::string(option.key);
    switch (option.value) {
      case Value::any:
        // Only an empty --out is refused: for other free text empty can have a meaning, as
        // run_split takes an empty --name for the stem.
        if (option.key == "out" && value.empty()) return fail(name + ": needs a path");
        return std::nullopt;
      case Value::choice:
        if (std::find(option.choices.begin(), option.choices.end(), value) != option.choices.end()) {
          return std::nullopt;
        }
        return fail(name + " " + std::string(value) + ": expected " + join(option.choices, " or "));
      case Value::size:
        // Zero is refused because run_split uses a limit of 0 for none.
        if (auto size = parse_size(value); size && *size > 0) return std::nullopt;
        return fail(name + " " + std::string(value) + ": expected a size above 0, N with an optional K, M or G");
      case Value::count: {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // from_chars stops at the first character that is no digit, so "10x" parses as 10 with end
        // short of the value's end; a number over 64 bits sets ec, and a sign is not accepted.
        if (!value.empty() && ec == std::errc() && end == value.data() + value.size() && n > 0) return std::nullopt;
        return fail(name + " " + std::string(value) + ": expected a whole number above 0");
      }
      case Value::offset:
        if (parse_utc_offset(value)) return std::nullopt;
        return fail(name + " " + std::string(value) + ": expected +HH:MM, -HH:MM or Z");
    }
    return std::nullopt;
  }

  // The order matters to spec_->check: it runs once the required options are known to be present,
  // but before the inputs are counted, so it cannot rely on their number.
  Parsed finish() {
    for (const OptionSpec& option : spec_->options) {
      if (option.required && !command_.options.contains(std::string(option.key))) {
        return fail("--" + std::string(option.key) + " is required");
      }
    }
    if (spec_->check) {
      if (std::optional<std::string> error = spec_->check(command_)) return fail(std::move(*error));
    }
    if (command_.remove_password && !command_.password_file) {
      return fail("--remove-password: needs --password-file");
    }
    const std::size_t n = command_.inputs.size();
    if (n < spec_->min_inputs || n > spec_->max_inputs) {
      if (spec_->max_inputs == 1) return fail("expected one input after --, got " + std::to_string(n));
      return fail("expected at least " + std::to_string(spec_->min_inputs) + " inputs after --, got " +
                  std::to_string(n));
    }
    for (const std::string& input : command_.inputs) {
      if (input.empty()) return fail("an input is an empty path");
    }
    return command_;
  }

  // Views of the caller's words, which must outlive the run; what goes into the Command is copied
  // into strings.
  std::span<const std::string_view> args_;
  std::span<const Operation> operations_;
  // Null until run finds the subcommand; take_option and finish use it without a test, so they may
  // be called only after that.
  const Operation* spec_ = nullptr;
  Command command_;
  std::set<std::string> seen_;
};

}  // namespace

// Null means not given, which differs from given but empty. The pointer leads into options and
// lasts only as long as that entry.
const std::string* Command::option(std::string_view key) const {
  auto it = options.find(std::string(key));
  return it == options.end() ? nullptr : &it->second;
}

const Operation* find_operation(std::span<const Operation> operations, std::string_view name) {
  for (const Operation& operation : operations) {
    if (operation.name == name) return &operation;
  }
  return nullptr;
}

Parsed parse_command_line(std::span<const std::string_view> args, std::span<const Operation> operations) {
  return Parser(args, operations).run();
}

// "10M" gives 10 * 1048576 = 10485760. Suffixes are capitals only, and "K" alone fails because no
// digits are left. Zero is returned as a valid size; check_value is what refuses it.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': unit = std::uint64_t{1} << 10; break;
      case 'M': unit = std::uint64_t{1} << 20; break;
      case 'G': unit = std::uint64_t{1} << 30; break;
      default: break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Tested by division before multiplying, which would wrap: for G the largest n is 17179869183,
  // as one more would make 2^64.
  if (n > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
  return n * unit;
}

// Minutes east of UTC, as date_label adds them: "-05:30" gives 5 * 60 + 30 = 330, returned as
// -330.
std::optional<std::int32_t> parse_utc_offset(std::string_view text) {
  if (text == "Z") return 0;
  // The length is tested first, since the indexes below, up to 5, are read unchecked.
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return std::nullopt;
  auto digits = [&](std::size_t at) -> int {
    const char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
  };
  const int hours = digits(1), minutes = digits(4);
  if (hours < 0 || minutes < 0 || hours > 14 || minutes > 59) return std::nullopt;
  const int total = hours * 60 + minutes;
  return text[0] == '-' ? -total : total;
}

// The macro has to expand to a string literal, as it is joined to its neighbours at compile time.
std::string version_text() { return "pst " QUELLBOX_VERSION "\n"; }

std::string general_help(std::span<const Operation> operations) {
  std::string text =
      "usage: pst SUBCOMMAND [--json] [--progress] [OPTIONS] [--dry-run] [--password-file FILE|-]\n"
      "           [--remove-password] -- INPUT...\n"
      "       pst SUBCOMMAND --help\n"
      "       pst --version\n\nsubcommands:\n";
  for (const Operation& spec : operations) {
    std::string name(spec.name);
    // resize also cuts, so a subcommand's name has to stay under 10 characters to be shown whole
    // with a blank after it.
    name.resize(10, ' ');
    text += "  " + name + std::string(spec.summary) + "\n";
  }
  text +=
      "\nexit codes: 0 passed, 3 passed with notes, 4 not every check could run, 1 failed, 2 bad usage\n"
      "\noptions of every subcommand:\n";
  return text + kCommonOptions;
}

}  // namespace pst::engine
