// merge: several PSTs joined into one new PST. The first usable input is
// the main file: its store's properties (its name unless --name), its
// folders and its name-to-ID map are the output's starting point. With
// --folders merge, every further input's folders join the folder of the
// same path (names compared without letter case; the spelling seen first
// is kept), its Deleted Items the output's; with --folders separate, each
// further input goes whole under a top folder named after its store.
// Search folders are not copied. A damaged input fails the run under
// --on-error stop before anything is kept; under skip it is left out with
// a warning naming it, and when the damage only shows while copying, the
// output is written again without it.
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "engine/rewrite/merge_names.h"
#include "engine/rewrite/shared.h"
#include "pst/format/messaging/folder.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/store.h"
#include "pst/format/messaging/tags.h"
#include "pst/reader/node_tree.h"

namespace pst::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string folded(const std::string& utf8) {
  std::string out;
  icu::UnicodeString::fromUTF8(utf8).foldCase().toUTF8String(out);
  return out;
}

// A folder's own name: its path past its parent's.
std::string leaf_name(const CopyPlan& plan, std::size_t i) {
  const PlannedFolder& f = plan.folders[i];
  return f.parent == kTop ? f.path : f.path.substr(plan.folders[f.parent].path.size() + 1);
}

std::string joined(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// The key of a folder's output path: the folders beside the top of the
// personal folders are a tree of their own, never joined with the top's.
std::string path_key(bool outside_ipm, const std::string& path) {
  return outside_ipm ? "\x01" + folded(path) : folded(path);
}

class MergedPlan {
 public:
  MergedPlan(CopyPlan main) : plan_(std::move(main)) {
    for (std::size_t i = 1; i < plan_.folders.size(); ++i) {
      index_.emplace(path_key(plan_.folders[i].outside_ipm, plan_.folders[i].path), i);
      if (plan_.folders[i].target == FolderTarget::wastebasket) wastebasket_ = i;
    }
  }

  void join(CopyPlan other) {
    plan_.left_out += other.left_out;
    std::vector<std::size_t> mapped(other.folders.size(), kTop);
    mapped[0] = 0;
    append(0, other.folders[0]);
    for (std::size_t i = 1; i < other.folders.size(); ++i) join_folder(other, i, mapped);
  }

  void separate(CopyPlan other, const std::string& name, std::size_t input) {
    plan_.left_out += other.left_out;
    std::string unique = name;
    for (int n = 2; index_.contains(folded(unique)); ++n) unique = name + " (" + std::to_string(n) + ")";
    PlannedFolder top;
    top.input = input;
    logical::Properties props;
    set_display_name(props, unique);
    props.properties.push_back(text_property(tag::kContainerClass, "IPF.Note"));
    top.properties = std::move(props);
    top.messages = std::move(other.folders[0].messages);
    const std::size_t at = add(std::move(top), kTop, unique);
    std::vector<std::size_t> mapped(other.folders.size(), at);
    for (std::size_t i = 1; i < other.folders.size(); ++i) {
      PlannedFolder& f = other.folders[i];
      // The store's own folders beside the top join the output's, as
      // with --folders merge: they are no part of the input's mail tree.
      if (f.outside_ipm) {
        join_folder(other, i, mapped);
        continue;
      }
      const std::size_t parent = f.parent == kTop ? at : mapped[f.parent];
      const std::string path = joined(plan_.folders[parent].path, leaf_name(other, i));
      f.target = FolderTarget::new_folder;
      mapped[i] = add(std::move(f), parent, path);
    }
  }

  CopyPlan take() { return std::move(plan_); }

 private:
  // Folder `i` of `other` joined to the output's folder of the same path,
  // or added as a new one.
  void join_folder(CopyPlan& other, std::size_t i, std::vector<std::size_t>& mapped) {
    {
      PlannedFolder& f = other.folders[i];
      if (f.target == FolderTarget::wastebasket && wastebasket_ != kTop) {
        mapped[i] = wastebasket_;
      } else {
        const std::size_t parent = f.parent == kTop ? kTop : mapped[f.parent];
        const std::string path =
            joined(parent == kTop ? std::string() : plan_.folders[parent].path, leaf_name(other, i));
        auto found = index_.find(path_key(f.outside_ipm, path));
        if (found != index_.end()) {
          mapped[i] = found->second;
        } else {
          mapped[i] = add(std::move(f), parent, path);
          if (plan_.folders[mapped[i]].target == FolderTarget::wastebasket) wastebasket_ = mapped[i];
          return;
        }
      }
    }
    append(mapped[i], other.folders[i]);
  }

  std::size_t add(PlannedFolder f, std::size_t parent, const std::string& path) {
    f.parent = parent;
    f.path = path;
    if (f.target == FolderTarget::top) f.target = FolderTarget::new_folder;
    const std::string key = path_key(f.outside_ipm, path);
    plan_.folders.push_back(std::move(f));
    index_.emplace(key, plan_.folders.size() - 1);
    return plan_.folders.size() - 1;
  }

  void append(std::size_t to, const PlannedFolder& from) {
    plan_.folders[to].messages.append(from.messages.begin(), from.messages.end());
  }

  CopyPlan plan_;
  std::unordered_map<std::string, std::size_t> index_;  // folded output path -> planned folder
  std::size_t wastebasket_ = kTop;
};

// The planned folder tree as the report gives a store's: names, item
// counts, subfolders.
json plan_tree(const CopyPlan& plan) {
  std::vector<std::vector<std::size_t>> children(plan.folders.size());
  std::vector<std::size_t> tops;
  for (std::size_t i = 1; i < plan.folders.size(); ++i) {
    (plan.folders[i].parent == kTop || plan.folders[i].parent == 0 ? tops : children[plan.folders[i].parent])
        .push_back(i);
  }
  auto node = [&](auto& self, std::size_t i) -> json {
    json sub = json::array();
    for (std::size_t c : children[i]) sub.push_back(self(self, c));
    return {{"name", leaf_name(plan, i)}, {"items", plan.folders[i].messages.size()}, {"folders", std::move(sub)}};
  };
  json out = json::array();
  for (std::size_t t : tops) out.push_back(node(node, t));
  return out;
}

struct Usable {
  OpenedInput input;
  std::size_t given = 0;  // its place among the command's inputs
};

std::string store_label(const OpenedInput& input) {
  return input.store.name.empty() ? fs::path(input.path).stem().string() : input.store.name;
}

tl::expected<CopyPlan, std::vector<Issue>> build_plan(std::vector<Usable>& usable, bool separate,
                                                      const std::string& out, const Command& command) {
  std::vector<std::optional<logical::Properties>> maps;
  for (Usable& u : usable) {
    auto map = node_properties(u.input.file, kNidNameToIdMap);
    if (!map) {
      const std::string item = u.input.path;
      std::vector<Issue> issues;
      if (const PstError* pst = map.error().pst()) {
        const Note note = note_from_error(*pst);
        issues.push_back({note.code, note.message, item});
      }
      issues.push_back({std::string(code::kInputDamaged), "the input's name-to-ID map cannot be read", item});
      return tl::unexpected(std::move(issues));
    }
    maps.push_back(std::move(*map));
  }
  std::vector<const logical::Properties*> map_ptrs;
  for (const auto& m : maps) map_ptrs.push_back(m ? &*m : nullptr);
  JoinedNames names = join_named_properties(map_ptrs);

  // Stores of one name (every new Outlook file is "Personal Folders") would
  // be told apart only by " (2)", " (3)": those are named by their files.
  std::map<std::string, std::size_t> named;
  for (const Usable& u : usable) ++named[folded(u.input.store.name)];
  auto label = [&](const OpenedInput& input) {
    return named[folded(input.store.name)] > 1 ? fs::path(input.path).stem().string() : store_label(input);
  };
  MergedPlan merged(plan_whole_store(usable[0].input, 0, out));
  for (std::size_t k = 1; k < usable.size(); ++k) {
    CopyPlan other = plan_whole_store(usable[k].input, k, "");
    if (separate) {
      merged.separate(std::move(other), label(usable[k].input), k);
    } else {
      merged.join(std::move(other));
    }
  }
  CopyPlan plan = merged.take();
  plan.name_to_id_map = std::move(names.map);
  plan.named_ids = std::move(names.ids);
  if (const std::string* name = command.option("name")) plan.display_name = *name;
  return plan;
}

// After a failed write: the first input with a planned message or folder
// that cannot be read, if any.
std::optional<std::size_t> unreadable_input(const CopyPlan& plan, const std::vector<Usable>& usable) {
  for (const PlannedFolder& folder : plan.folders) {
    if (folder.source_nid && !folder.properties && folder.target == FolderTarget::new_folder &&
        !node_properties(usable[folder.input].input.file, folder.source_nid)) {
      return folder.input;
    }
    for (const PlannedMessage& m : folder.messages) {
      const PstFile& file = usable[m.input].input.file;
      if (!read_node_tree(file, m.nid, file.options())) return m.input;
    }
  }
  return std::nullopt;
}

// A plan takes each input's message lists; a plan made again reads them again.
void read_stores_again(std::vector<Usable>& usable) {
  std::erase_if(usable, [](Usable& u) {
    auto store = read_message_store(u.input.file);
    if (store) u.input.store = std::move(*store);
    return !store;
  });
}

// Where a message, its named properties renamed, holds two properties (or
// table columns) of one ID: what the writer would refuse.
std::optional<std::string> repeated_property(const LogicalTree& tree) {
  char text[64];
  if (const auto* props = std::get_if<logical::Properties>(&tree.node)) {
    for (std::size_t i = 1; i < props->properties.size(); ++i) {
      if (props->properties[i - 1].prop_id >= props->properties[i].prop_id) {
        std::snprintf(text, sizeof text, "property 0x%04X repeated", props->properties[i].prop_id);
        return text;
      }
    }
  } else if (const auto* table = std::get_if<logical::Table>(&tree.node)) {
    for (std::size_t i = 1; i < table->columns.size(); ++i) {
      if ((table->columns[i - 1] >> 16) >= (table->columns[i] >> 16)) {
        std::snprintf(text, sizeof text, "table column 0x%04X repeated", table->columns[i] >> 16);
        return text;
      }
    }
  }
  for (const LogicalTree& sub : tree.subnodes) {
    if (auto found = repeated_property(sub)) return found;
  }
  return std::nullopt;
}

// The preview's part of the copy: every message of an input whose named
// properties move is read and renamed as the run renames it, so that a
// preview that passes never promises a message the run cannot write. The
// first input with a message that cannot be, and why.
std::optional<std::pair<std::size_t, std::vector<Issue>>> renamed_faults(const CopyPlan& plan,
                                                                         const std::vector<Usable>& usable,
                                                                         Progress& progress) {
  std::uint64_t total = 0, done = 0;
  for (const PlannedFolder& folder : plan.folders) {
    for (const PlannedMessage& m : folder.messages)
      total += m.input < plan.named_ids.size() && !plan.named_ids[m.input].empty();
  }
  progress.stage("renaming named properties", 0, total);
  for (const PlannedFolder& folder : plan.folders) {
    for (const PlannedMessage& m : folder.messages) {
      if (m.input >= plan.named_ids.size() || plan.named_ids[m.input].empty()) continue;
      const PstFile& file = usable[m.input].input.file;
      auto tree = read_node_tree(file, m.nid, file.options());
      if (!tree) return std::pair{std::size_t{m.input}, unreadable_message(tree.error(), folder.path, m.nid)};
      rename_named(*tree, plan.named_ids[m.input]);
      if (auto fault = repeated_property(*tree)) {
        char nid[32];
        std::snprintf(nid, sizeof nid, "message 0x%X", m.nid);
        return std::pair{std::size_t{m.input}, std::vector<Issue>{{std::string(code::kMessageNotCopied),
                                                                   "the message cannot be copied into the new PST: " +
                                                                       *fault + " once its named properties are mapped",
                                                                   folder_label(folder.path) + ": " + nid}}};
      }
      progress.stage("renaming named properties", ++done, total);
    }
  }
  return std::nullopt;
}

bool password_issue(const std::vector<Issue>& issues) {
  return std::any_of(issues.begin(), issues.end(), [](const Issue& i) { return i.code == code::kPasswordNeeded; });
}

// A damaged input under --on-error skip: its issues become warnings naming it.
void leave_out(RunReport& report, std::vector<Issue> issues, const std::string& path) {
  for (Issue& issue : issues) report.warnings.push_back(std::move(issue));
  report.warning(code::kInputDamaged, "skipped: the input is damaged and is left out of the merge", path);
  ++report.counts.skipped;
}

// Input `at` left out (skip), the others' stores read again for a new plan.
void drop_input(RunReport& report, std::vector<Usable>& usable, std::size_t at, std::vector<Issue> issues) {
  leave_out(report, std::move(issues), usable[at].input.path);
  usable.erase(usable.begin() + static_cast<std::ptrdiff_t>(at));
  read_stores_again(usable);
}

// Each input recorded as every run's are; a missing one is left out under
// skip. One store given twice (by name again, through a link) would have
// every message twice: a slip, refused before anything is read. The
// identities of the readable inputs, and which those are; none after an
// error.
struct Recorded {
  std::vector<FileIdentity> ids;
  std::vector<bool> readable;
};
std::optional<Recorded> record_merge_inputs(RunReport& report, const Command& command, bool skip) {
  Recorded recorded;
  std::vector<std::string> id_paths;  // the argument of each
  for (const std::string& path : command.inputs) {
    RunReport probe;
    auto id = record_input(probe, path);
    report.inputs.push_back(probe.inputs.front());
    recorded.readable.push_back(id.has_value());
    if (id) {
      if (auto seen = std::find(recorded.ids.begin(), recorded.ids.end(), *id); seen != recorded.ids.end()) {
        report.error(code::kBadOption,
                     "the same file as " + id_paths[static_cast<std::size_t>(seen - recorded.ids.begin())] +
                         " is given again: each store is merged once",
                     path);
        return std::nullopt;
      }
      recorded.ids.push_back(*id);
      id_paths.push_back(path);
    } else if (skip) {
      leave_out(report, std::move(probe.errors), path);
    } else {
      for (Issue& issue : probe.errors) report.errors.push_back(std::move(issue));
      return std::nullopt;
    }
  }
  return recorded;
}

// The readable inputs opened; one that does not open is left out under
// skip, unless no password given opens it. None after an error.
std::optional<std::vector<Usable>> open_merge_inputs(RunContext& run, const std::vector<bool>& readable, bool skip) {
  const std::vector<std::string>& paths = run.command.inputs;
  std::vector<Usable> usable;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!readable[i]) continue;
    run.progress.stage("reading folders", i, paths.size());
    auto opened = open_input(paths[i], run.passwords);
    if (opened) {
      note_mended_names(run.report, *opened);
      usable.push_back({std::move(*opened), i});
    } else if (skip && !password_issue(opened.error())) {
      leave_out(run.report, std::move(opened.error()), paths[i]);
    } else {
      for (Issue& issue : opened.error()) run.report.errors.push_back(std::move(issue));
      return std::nullopt;
    }
  }
  run.progress.stage("reading folders", paths.size(), paths.size());
  return usable;
}

void report_plan(RunReport& report, const CopyPlan& plan, const std::vector<Usable>& usable) {
  report.counts.input_items = plan.message_count();
  json inputs_json = json::array();
  for (const Usable& u : usable) inputs_json.push_back({{"path", u.input.path}, {"store", u.input.store.name}});
  report.details = {{"folders", plan_tree(plan)},
                    {"messages", plan.message_count()},
                    {"merged", inputs_json},
                    {"left_out", plan.left_out.to_json()}};
}

void move_errors(RunReport& report, std::vector<Issue> issues) {
  for (Issue& issue : issues) report.errors.push_back(std::move(issue));
}

}  // namespace

void run_merge(RunContext& run) {
  RunReport& report = run.report;
  const Command& command = run.command;
  const std::string& out = *command.option("out");
  const bool skip = command.option("on-error") && *command.option("on-error") == "skip";
  const bool separate = *command.option("folders") == "separate";

  const std::optional<Recorded> recorded = record_merge_inputs(report, command, skip);
  if (!recorded) return;
  std::optional<PendingOutput> pending = command.dry_run ? std::nullopt : prepare_into(report, out, recorded->ids);
  if (!command.dry_run && !pending) return;
  std::optional<std::vector<Usable>> opened = open_merge_inputs(run, recorded->readable, skip);
  if (!opened) return;
  std::vector<Usable>& usable = *opened;

  // Each pass plans the inputs still usable; under skip, one that fails
  // the plan, the preview or the write is left out and the merge planned
  // again without it.
  for (;;) {
    if (usable.empty()) {
      report.error(code::kInputDamaged, "no input is left to merge");
      return;
    }
    auto plan = build_plan(usable, separate, out, command);
    if (!plan) {
      if (!skip) return move_errors(report, std::move(plan.error()));
      const std::string path = plan.error().back().item.value_or("");
      auto bad = std::find_if(usable.begin(), usable.end(), [&](const Usable& u) { return u.input.path == path; });
      drop_input(report, usable, static_cast<std::size_t>(bad - usable.begin()), std::move(plan.error()));
      continue;
    }
    report_plan(report, *plan, usable);
    if (command.dry_run) {
      if (auto fault = renamed_faults(*plan, usable, run.progress)) {
        if (!skip) return move_errors(report, std::move(fault->second));
        drop_input(report, usable, fault->first, std::move(fault->second));
        continue;
      }
      report.counts.output_items = plan->message_count();
      summarize_left_out(report, plan->left_out);
      return;
    }
    std::vector<OpenedInput> inputs;
    for (Usable& u : usable) inputs.push_back(std::move(u.input));
    // The plan is final once written: an input left out on the way changes it.
    auto proven = write_then_prove(*plan, inputs, *pending, run,
                                   {.filter = nullptr,
                                    .written = [&](CopyPlan& written) { summarize_left_out(report, written.left_out); },
                                    .close_inputs = true,
                                    .commit = true});
    if (proven) return;
    for (std::size_t k = 0; k < inputs.size(); ++k) usable[k].input = std::move(inputs[k]);
    const std::optional<std::size_t> bad = skip ? unreadable_input(*plan, usable) : std::nullopt;
    if (!bad) return move_errors(report, std::move(proven.error()));
    drop_input(report, usable, *bad, std::move(proven.error()));
    pending.reset();
    auto again = prepare_into(report, out, recorded->ids);
    if (!again) return;
    pending.emplace(std::move(*again));
  }
}

}  // namespace pst::engine
