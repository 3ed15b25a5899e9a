// What a job or a preview is to do (`Spec`) and the passwords that come with
// it (`Unlock`), read from the arguments `spec` and `unlock`.
//
// `Spec` is a JSON object tagged by "op". Its reader checks the tag; the
// fields of each operation stay in `fields` until the job runner reads them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quellbox/outcome.h"

namespace quellbox::jobs {

// In the order of the op names; the name is also the engine's subcommand.
enum class Op { repair, split, merge, dedup, convert, export_, import };

inline constexpr std::array<std::string_view, 7> kOpNames = {"repair",  "split",  "merge", "dedup",
                                                             "convert", "export", "import"};

[[nodiscard]] constexpr std::string_view to_string(Op op) noexcept { return kOpNames[static_cast<std::size_t>(op)]; }

struct Spec {
  Op op = Op::repair;
  nlohmann::json fields = nlohmann::json::object();  // the whole object, "op" included
};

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
