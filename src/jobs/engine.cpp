/*
 * Turns a job's spec into what is needed to run the engine and to tidy up after it. The spec
 * becomes an argument list, which may then get the password options, and the engine is looked for
 * beside the running executable. Around a run the order matters: standing_at comes before it, and
 * its result goes to clean_after_run with the same spec, since both walk partial_paths by index.
 * The only state kept between calls is the replaced executable path, under its mutex.
 */
#include "jobs/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "commands/paths.h"

namespace quellbox::jobs {
namespace {

using Failure = tl::unexpected<std::string>;

// Gathers the arguments and the text of the first refused choice. After a refusal later choices
// are skipped, so the first text stays; plain options may still be appended, which does no harm
// because engine_args then drops the list.
struct Builder {
  Args args;
  std::optional<std::string> failure;

  void option(std::string_view key, std::string value) { push_option(args, key, std::move(value)); }
  void optional(std::string_view key, const std::optional<std::string>& value) {
    if (value) option(key, *value);
  }
  void choice(std::string_view key, std::string_view label, const std::string& value,
              std::initializer_list<std::string_view> allowed) {
    if (failure) return;
    auto checked = check_choice(label, value, allowed);
    if (!checked) {
      failure = checked.error();
      return;
    }
    option(key, std::move(*checked));
  }
};

// "{stem}" of a split's source: the file name up to its last ".", whole
// when the only "." leads it or there is none.
std::string split_base(const SplitSpec& split) {
  // A given name is used whole, dots included. Only a name taken from the source loses its ending:
  // "a.2019.pst" gives "a.2019", and ".pst" stays ".pst".
  if (split.name) return *split.name;
  auto name = commands::file_name(split.source);
  if (!name) return {};
  auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(*name);
  return std::string(name->substr(0, dot));
}

// An empty folder gives the bare name, not "/name", which would point at the root. A folder that
// ends in "/" gets no second one.
std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The kind the engine names in the first line of a split's journal.
constexpr std::string_view kSplitJournal = "split";

// Guards replaced_executable, which one thread may set while another looks up the engine.
std::mutex replaced_mutex;
std::optional<std::filesystem::path> replaced_executable;

}  // namespace

void push_option(Args& args, std::string_view key, std::string value) {
  args.push_back("--" + std::string(key));
  args.push_back(std::move(value));
}

// The list of expected words grows while the loop looks for a match and is used only when none is
// found. Label "split by" with value "week" gives "split by week: expected year or month or
// folder".
tl::expected<std::string, std::string> check_choice(std::string_view label, const std::string& value,
                                                    std::initializer_list<std::string_view> allowed) {
  std::string expected;
  for (std::string_view a : allowed) {
    if (a == value) return value;
    if (!expected.empty()) expected += " or ";
    expected += a;
  }
  return Failure(std::string(label) + " " + value + ": expected " + expected);
}

tl::expected<std::optional<Args>, std::string> engine_args(const Spec& spec, bool preview) {
  const Op op = op_of(spec);
  if (op == Op::export_ && preview) return std::optional<Args>();
  Builder b;
  // The subcommand must stay the first element: progress_prefix reads it from there to recognise
  // the engine's progress lines.
  b.args = {std::string(to_string(op)), "--json", "--progress"};
  std::vector<std::string> inputs;
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, RepairSpec>) {
          // A repair preview differs from the job by the absence of "--out" alone; it gets no
          // "--dry-run" below. Dedup works the same way.
          if (!preview) b.option("out", s.out);
          inputs = {s.source};
        } else if constexpr (std::is_same_v<T, SplitSpec>) {
          b.option("out", s.out_dir);
          if (s.by) b.choice("by", "split by", *s.by, {"year", "month", "folder"});
          b.optional("max-size", s.max_size);
          if (s.max_items) b.option("max-items", std::to_string(*s.max_items));
          b.optional("utc-offset", s.utc_offset);
          b.optional("name", s.name);
          inputs = {s.source};
        } else if constexpr (std::is_same_v<T, MergeSpec>) {
          b.option("out", s.out);
          b.choice("folders", "folders", s.folders, {"merge", "separate"});
          if (s.on_error) b.choice("on-error", "if a file is damaged", *s.on_error, {"stop", "skip"});
          b.optional("name", s.name);
          inputs = s.inputs;
        } else if constexpr (std::is_same_v<T, DedupSpec>) {
          b.choice("mode", "duplicates", s.mode, {"exact", "content"});
          b.choice("scope", "look in", s.scope, {"folder", "store"});
          if (!preview) b.option("out", s.out);
          inputs = {s.source};
        } else if constexpr (std::is_same_v<T, ConvertSpec>) {
          b.option("out", s.out);
          inputs = {s.source};
        } else if constexpr (std::is_same_v<T, ExportSpec>) {
          b.choice("format", "format", s.format, {"eml", "mbox", "msg"});
          b.option("out", s.out);
          inputs = {s.source};
        } else {
          b.option("out", s.out);
          b.optional("name", s.name);
          inputs = s.inputs;
        }
      },
      spec);
  // Checked before the list is finished, because a refused choice was left out of it and the list
  // would be incomplete.
  if (b.failure) return Failure(*b.failure);
  // These four keep their "--out" in a preview, so this option is what tells the preview from the
  // real job.
  if (preview && (op == Op::split || op == Op::merge || op == Op::convert || op == Op::import)) {
    b.args.push_back("--dry-run");
  }
  // Ends the options, so an input whose name starts with "-" is still taken as a file. Whatever is
  // an option has to be added before this point.
  b.args.push_back("--");
  for (auto& input : inputs) b.args.push_back(std::move(input));
  return std::optional<Args>(std::move(b.args));
}

// The passwords themselves stay out of the list, since other processes can often read a command
// line; run_engine writes them to the engine's standard input, which "-" stands for. With one
// password, {"x", "--", "a.pst"} becomes {"x", "--password-file", "-", "--", "a.pst"}.
Args with_password_args(const Args& args, const std::optional<Unlock>& unlock) {
  Args out = args;
  if (!unlock || unlock->passwords.empty()) return out;
  Args insert = {"--password-file", "-"};
  if (unlock->remove_password) insert.push_back("--remove-password");
  auto at = std::find(out.begin(), out.end(), "--");
  out.insert(at, insert.begin(), insert.end());
  return out;
}

tl::expected<std::filesystem::path, std::string> running_executable() {
  {
    // The lock covers only the look at the replacement; the link is read after it is released.
    std::lock_guard lock(replaced_mutex);
    if (replaced_executable) return *replaced_executable;
  }
  std::error_code ec;
  // The overload with an error code is used so that a failure comes back as a text and not as an
  // exception.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Failure(ec.message());
  return path;
}

void replace_running_executable(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(replaced_mutex);
  replaced_executable = std::move(path);
}

tl::expected<std::filesystem::path, std::string> engine_path() {
  auto executable = running_executable();
  if (!executable) return Failure(executable.error());
  std::filesystem::path engine = executable->parent_path() / "pst";
  struct stat st {};
  // Every failure of stat gives this one message, a folder that may not be searched as well as an
  // absent file.
  if (::stat(engine.c_str(), &st) != 0) return Failure(std::string(kEngineMissing));
  return engine;
}

std::vector<std::string> spec_outputs(const Spec& spec) {
  if (const auto* split = std::get_if<SplitSpec>(&spec)) return {split->out_dir};
  return {std::visit(
      [](const auto& s) -> std::string {
        // The visitor is compiled for every alternative of the variant, so one without a member
        // `out` needs a branch of its own. A split has already been answered above.
        if constexpr (requires { s.out; }) {
          return s.out;
        } else {
          return {};
        }
      },
      spec)};
}

// Output "/d/a.pst" gives "/d/a.pst.partial". A split of "/m/mail.pst" into "/d" without a name
// gives "/d/mail.split.json".
std::vector<std::string> partial_paths(const Spec& spec) {
  const auto* split = std::get_if<SplitSpec>(&spec);
  if (split == nullptr) {
    std::vector<std::string> out;
    for (const auto& output : spec_outputs(spec)) out.push_back(output + ".partial");
    return out;
  }
  return {join(split->out_dir, split_base(*split) + ".split.json")};
}

// Keeps one entry for each path, in the order of partial_paths, and an empty one where no identity
// was found. It has to be taken before the engine starts, or the run's own files would count as
// older ones.
Standing standing_at(const Spec& spec) {
  Standing out;
  for (const std::string& path : partial_paths(spec)) out.push_back(support::identity_at(path));
  return out;
}

std::vector<std::string> clean_after_run(const Spec& spec, const Standing& before) {
  std::vector<std::string> removed;
  const std::vector<std::string> paths = partial_paths(spec);
  // Entry i of `before` belongs to path i. A path beyond the end of `before` counts as one where
  // nothing stood, so an empty `before` makes each file found here the run's.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto now = support::identity_at(paths[i]);
    // What stood there before the run is not the run's, even when it is
    // a journal the run could read.
    if (!now || (i < before.size() && before[i] == now)) continue;
    if (std::holds_alternative<SplitSpec>(spec)) {
      support::Undone undone = support::undo_journal(paths[i], kSplitJournal);
      for (std::string& path : undone.removed) removed.push_back(std::move(path));
      // The journal is listed after the files it recorded, and only when the undo was carried
      // through; in other states it is not reported as removed.
      if (undone.state == support::JournalState::undone) removed.push_back(paths[i]);
    } else if (::unlink(paths[i].c_str()) == 0) {
      // The engine creates its partial file new and refuses to run when one
      // is there, so one that appeared during the run is the run's.
      removed.push_back(paths[i]);
    }
  }
  return removed;
}

std::string file_name_of(std::string_view path) {
  if (auto name = commands::file_name(path)) return std::string(*name);
  return std::string(path);
}

std::string job_title(const Spec& spec) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, RepairSpec>) {
          return "Repair " + file_name_of(s.source);
        } else if constexpr (std::is_same_v<T, SplitSpec>) {
          std::string name = file_name_of(s.source);
          if (s.by && (*s.by == "year" || *s.by == "month")) return "Split " + name + " by " + *s.by;
          if (s.by && *s.by == "folder") return "Split " + name + " by top folder";
          // Reached without a `by`, and also for a value outside the known three, because a title
          // is made without checking the choice.
          return "Split " + name + " by size";
        } else if constexpr (std::is_same_v<T, MergeSpec>) {
          return "Merge " + std::to_string(s.inputs.size()) + " files into " + file_name_of(s.out);
        } else if constexpr (std::is_same_v<T, DedupSpec>) {
          return "Remove duplicates from " + file_name_of(s.source);
        } else if constexpr (std::is_same_v<T, ConvertSpec>) {
          return "Convert " + file_name_of(s.source) + " to PST";
        } else if constexpr (std::is_same_v<T, ExportSpec>) {
          std::string format = s.format;
          for (char& c : format) {
            // Changes the letters a to z only, whatever the locale: "eml" becomes "EML".
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          }
          return "Save " + file_name_of(s.source) + " as " + format;
        } else {
          // front() is called for exactly one input, so an empty list gives "0 sources" and does
          // not touch a missing element.
          std::string from =
              s.inputs.size() == 1 ? file_name_of(s.inputs.front()) : std::to_string(s.inputs.size()) + " sources";
          return "Make " + file_name_of(s.out) + " from " + from;
        }
      },
      spec);
}

}  // namespace quellbox::jobs
