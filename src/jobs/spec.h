// What a job or a preview is to do (`Spec`) and the passwords that come with
// it (`Unlock`), read from the arguments `spec` and `unlock`.
//
// `Spec` is a JSON object tagged by "op", one variant per operation. The
// reader checks presence and JSON types only; the values that must come from
// a closed set are checked when the engine's command line is built
// (jobs/engine.h), which also decides whether a job is accepted.
//
// The reader sees the arguments as parsed: every object's members in byte
// order of their names, a repeated name once with its last value. Members a
// variant does not have are skipped without looking at their values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quellbox/outcome.h"

namespace quellbox::jobs {

// In the order of the op names; the name is also the engine's subcommand.
enum class Op { repair, split, merge, dedup, convert, export_, import };

inline constexpr std::array<std::string_view, 7> kOpNames = {"repair",  "split",  "merge", "dedup",
                                                             "convert", "export", "import"};

[[nodiscard]] constexpr std::string_view to_string(Op op) noexcept { return kOpNames[static_cast<std::size_t>(op)]; }

// Fields in declaration order, which is the order a missing one is named in.
struct RepairSpec {
  std::string source;
  std::string out;
};
struct SplitSpec {
  std::string source;
  std::string out_dir;
  std::optional<std::string> by;
  std::optional<std::string> max_size;
  std::optional<std::uint64_t> max_items;
  std::optional<std::string> utc_offset;
  std::optional<std::string> name;
};
struct MergeSpec {
  std::vector<std::string> inputs;
  std::string out;
  std::string folders;
  std::optional<std::string> on_error;
  std::optional<std::string> name;
};
struct DedupSpec {
  std::string source;
  std::string out;
  std::string mode;
  std::string scope;
};
struct ConvertSpec {
  std::string source;
  std::string out;
};
struct ExportSpec {
  std::string source;
  std::string out;
  std::string format;
};
struct ImportSpec {
  std::vector<std::string> inputs;
  std::string out;
  std::optional<std::string> name;
};

// The alternatives stand in the order of `Op`.
using Spec = std::variant<RepairSpec, SplitSpec, MergeSpec, DedupSpec, ConvertSpec, ExportSpec, ImportSpec>;

[[nodiscard]] inline Op op_of(const Spec& spec) noexcept { return static_cast<Op>(spec.index()); }

// Never stored, logged or sent anywhere.
struct Unlock {
  std::vector<std::string> passwords;
  bool remove_password = false;
};

// The reader's reason for a value that is not a `Spec`.
[[nodiscard]] Outcome<Spec> read_spec(const nlohmann::json& value);

// None for null; the reason for a value that is not an `Unlock`.
[[nodiscard]] Outcome<std::optional<Unlock>> read_unlock(const nlohmann::json& value);

}  // namespace quellbox::jobs
