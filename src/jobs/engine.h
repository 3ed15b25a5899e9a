// The engine's command line: a `Spec` as the argument list of the engine
// `pst` beside the application, the options that must come from a closed
// set, the password options, where the engine lies, what a job writes, the
// partial files a failed run may leave, and the titles of jobs.
//
//   pst SUBCOMMAND --json --progress OPTIONS [--dry-run]
//       [--password-file - [--remove-password]] -- INPUT...
//
// An option is always two elements, its name and its value; the list never
// holds the engine's own path. Arguments travel to the engine unquoted:
// argv is handed over as it stands, one element each.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "jobs/spec.h"
#include "support/run_journal.h"

namespace quellbox::jobs {

using Args = std::vector<std::string>;

// Appends "--{key}" and then `value`.
void push_option(Args& args, std::string_view key, std::string value);

// A copy of `value` when it equals one of `allowed` exactly; else
// "{label} {value}: expected {a} or {b}[ or {c}]".
[[nodiscard]] tl::expected<std::string, std::string> check_choice(std::string_view label, const std::string& value,
                                                                  std::initializer_list<std::string_view> allowed);

// The argument list of a job (`preview` false) or a preview. None only for
// an export preview, which has none; an error text for a refused choice.
[[nodiscard]] tl::expected<std::optional<Args>, std::string> engine_args(const Spec& spec, bool preview);

// `args` with "--password-file" "-" (and "--remove-password") before the
// first "--", or at the end without one; unchanged unless `unlock` holds at
// least one password.
[[nodiscard]] Args with_password_args(const Args& args, const std::optional<Unlock>& unlock);

inline constexpr std::string_view kEngineMissing =
    "The Quellbox engine is missing from the app's folder. Reinstall the app.";

// The running executable, as /proc/self/exe names it, or the system's text.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> running_executable();
// Makes `running_executable` answer `path` for the rest of the process, or
// the real answer again for none. Tests place an engine beside a stand-in.
void replace_running_executable(std::optional<std::filesystem::path> path);

// The file `pst` in the folder of the running executable when anything is
// there (following links; its kind does not matter), else `kEngineMissing`.
// Looked up anew for every run.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> engine_path();

// What a job writes: `out_dir` for a split, `out` otherwise.
[[nodiscard]] std::vector<std::string> spec_outputs(const Spec& spec);

// The names a stopped run may leave files under: "{out}.partial"; for a
// split only its journal "{out_dir}/{base}.split.json", which records every
// file the run created as it created it. Never fails; the paths need not exist.
[[nodiscard]] std::vector<std::string> partial_paths(const Spec& spec);

// What stands at each of `partial_paths(spec)` before a run, to tell after
// it what the run made.
using Standing = std::vector<std::optional<support::FileIdentity>>;
[[nodiscard]] Standing standing_at(const Spec& spec);

// After a run that was stopped or ended without a report: removes what it
// left and nothing else. A partial file that stands where nothing stood
// before; for a split, every file the run's own journal records that still
// is the file it created (under its partial name or the final name it was
// renamed to), then the journal. A journal that was there before, that
// another run holds, or that is not a split's journal stays, and so does
// everything it would name. Answers the files removed.
std::vector<std::string> clean_after_run(const Spec& spec, const Standing& before);

// The last component of a path ("/" separates), or the whole path when it
// has no name there.
[[nodiscard]] std::string file_name_of(std::string_view path);

// The job's title as the page and the notification show it.
[[nodiscard]] std::string job_title(const Spec& spec);

}  // namespace quellbox::jobs
