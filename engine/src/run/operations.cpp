/*
 * Builds one table that binds each subcommand's name to its options, input limits, optional
 * cross-option check and run function. `main` hands the table to the parser through
 * `operations()`. The command that comes back is then looked up again by name and started through
 * its row's function pointer.
 */
#include "engine/run/operations.h"

#include <limits>
#include <stdexcept>

namespace pst::engine {
namespace {

// No upper limit on inputs: no count held in a `std::size_t` can exceed it.
constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();

// A row can mark one option as required, but not one out of three, so that rule is kept here.
// `--max-size 1G` alone passes, while `--utc-offset Z` alone is refused, since it gives no way to
// cut.
std::optional<std::string> check_split(const Command& command) {
  if (!command.option("by") && !command.option("max-size") && !command.option("max-items")) {
    return "split needs --by, --max-size or --max-items";
  }
  // The stem names files in the output folder, and only there.
  if (const std::string* stem = command.option("name");
      stem && (*stem == "." || *stem == ".." || stem->find('/') != std::string::npos)) {
    // Only a whole name of "." or ".." is refused, so "a..b" passes, while "a/b" would lead into
    // another folder.
    return "--name " + *stem + ": expected a file stem, without /";
  }
  return std::nullopt;
}

// Built on the first call and kept until the program ends, so spans and pointers into it stay
// valid. Fields are set by position: in `true, 2, kAny, nullptr, run_merge` they are `dry_run`,
// `min_inputs`, `max_inputs`, `check` and `run`. A bare `{}` before the last text of an option
// leaves `value_name` empty to reach `otherwise`.
const std::vector<Operation>& table() {
  // A table: the fields of an operation stay together: kept as laid out by hand.
  // clang-format off
  static const std::vector<Operation> operations = {
      {"repair", "recover every complete message of a damaged PST or OST into a new PST (without --out: a scan)",
       {{"out", Value::any, {}, false, "the new PST", "FILE", "only scan, write nothing"}},
       false, 1, 1, nullptr, run_repair},
      {"split", "cut a PST into smaller PSTs; needs one of --by, --max-size, --max-items",
       {{"out", Value::any, {}, true, "the folder for the parts", "DIR"},
        {"by", Value::choice, {"year", "month", "folder"}, false, "how to group the messages", {},
         "one group, cut by size or count alone"},
        {"max-size", Value::size, {}, false, "largest part, N with an optional K, M or G", "SIZE", "no limit"},
        {"max-items", Value::count, {}, false, "most messages in one part", "N", "no limit"},
        {"utc-offset", Value::offset, {}, false, "time zone for years and months, +HH:MM, -HH:MM or Z", "OFFSET",
         "Z"},
        {"name", Value::any, {}, false, "file stem of the parts", "STEM", "the input's file stem"}},
       true, 1, 1, check_split, run_split},
      {"merge", "join several PSTs into one; the first is the main file",
       {{"out", Value::any, {}, true, "the new PST", "FILE"},
        {"folders", Value::choice, {"merge", "separate"}, true, "join folders of the same path, or keep each file apart"},
        {"on-error", Value::choice, {"stop", "skip"}, false, "what a damaged input does", {}, "stop"},
        {"name", Value::any, {}, false, "display name of the new store", "NAME", "the main file's"}},
       true, 2, kAny, nullptr, run_merge},
      {"dedup", "copy a PST without its repeated messages (without --out: a count)",
       {{"mode", Value::choice, {"exact", "content"}, true, "what counts as a copy"},
        {"scope", Value::choice, {"folder", "store"}, true, "where to look for copies"},
        {"out", Value::any, {}, false, "the new PST", "FILE", "only count and list the copies"}},
       false, 1, 1, nullptr, run_dedup},
      {"convert", "write an OST or PST again as a fresh PST",
       {{"out", Value::any, {}, true, "the new PST", "FILE"}},
       true, 1, 1, nullptr, run_convert},
      {"export", "save every message as EML, MBOX or MSG files in one ZIP",
       {{"format", Value::choice, {"eml", "mbox", "msg"}, true, "the files' format"},
        {"out", Value::any, {}, true, "the ZIP", "FILE"}},
       false, 1, 1, nullptr, run_export},
      {"import", "make a PST from EML, MSG and MBOX files and folders of them",
       {{"out", Value::any, {}, true, "the new PST", "FILE"},
        {"name", Value::any, {}, false, "display name of the new store", "NAME", "the new file's stem"}},
       true, 1, kAny, nullptr, run_import},
  };
  // clang-format on
  return operations;
}

}  // namespace

std::span<const Operation> operations() { return table(); }

// What is thrown here or by the operation itself is caught by the caller in main.cpp, which
// reports it as an internal error.
void run_operation(RunContext& run) {
  const Operation* operation = find_operation(operations(), run.command.op);
  // The command line takes only the table's names: another is a fault of
  // the caller, an internal error.
  if (!operation) throw std::invalid_argument("no operation " + run.command.op);
  // Each row of the table sets `run`, so the pointer needs no null test; a new row must set it
  // too.
  operation->run(run);
}

}  // namespace pst::engine
