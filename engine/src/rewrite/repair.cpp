// repair: without --out a scan that writes nothing; with --out every message
// proven complete copied into a new PST in its folder, then proven against
// its source as convert's output is.
//
// Every message is read whole, as the copy will read it, before a verdict:
// a file the integrity check finds sound and whose every message reads is
// "no_damage" and its run is a convert. Any other file is opened for
// recovery (header mended, indexes rebuilt where a B-tree is lost) and
// salvaged message by message: only a message read whole goes into the
// plan, so nothing is half-copied. Folders whose parent is lost go under
// "Recovered folders", messages whose folder is lost under "Recovered
// items"; named properties a damaged name-to-ID map no longer names are
// left out. Whatever is lost is a warning, so such a run is never "passed".
// What the salvage passes over (search folders, associated items) is
// counted in `details.left_out` as a whole-store plan counts it.

#include <atomic>
#include <cstdio>
#include <future>
#include <unordered_map>

#include "engine/copy/copy_plan.h"
#include "engine/copy/driver.h"
#include "engine/rewrite/merge_names.h"
#include "engine/rewrite/shared.h"
#include "engine/run/inputs.h"
#include "engine/run/operations.h"
#include "engine/run/safe_output.h"
#include "pst/format/messaging/folder.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "pst/reader/check.h"
#include "pst/reader/file.h"
#include "pst/reader/recovery.h"

namespace pst::engine {
namespace {

using nlohmann::json;

constexpr std::string_view kRecoveredFolders = "Recovered folders";
constexpr std::string_view kRecoveredItems = "Recovered items";

LogicalProperty unicode_property(std::uint16_t id, std::string_view ascii) {
  LogicalProperty p;
  p.prop_id = id;
  p.prop_type = kPtypString;
  for (char c : ascii) p.value.insert(p.value.end(), {static_cast<std::uint8_t>(c), 0});
  return p;
}

// A folder the repair makes itself: its name and the mail container class.
logical::Properties made_folder(std::string_view name) {
  logical::Properties props;
  props.properties.push_back(unicode_property(tag::kDisplayName, name));
  props.properties.push_back(unicode_property(tag::kContainerClass, "IPF.Note"));
  return props;
}

std::string joined(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

bool password_error(const PstError& error) {
  const PstError& root = error.root();
  return root.is<err::PasswordRequired>() || root.is<err::WrongPassword>();
}

// Each salvaged folder's path in the output.
std::vector<std::string> output_paths(const Salvage& salvage) {
  std::vector<std::string> paths;
  paths.reserve(salvage.folders.size());
  for (const SalvagedFolder& folder : salvage.folders) {
    const std::string parent = folder.parent != kNoFolder            ? paths[folder.parent]
                               : folder.place == FolderPlace::orphan ? std::string(kRecoveredFolders)
                                                                     : std::string();
    paths.push_back(joined(parent, folder.name));
  }
  return paths;
}

// Where a message is listed: its folder's path in the output, or, for a
// message a lost folder's table names, that folder's name.
const std::string& where(const SalvagedMessage& m, const std::string& folder) {
  return m.lost_folder.empty() ? folder : m.lost_folder;
}

json counts_json(std::uint64_t recoverable, std::uint64_t unrecoverable, std::uint64_t missing, std::uint64_t folders) {
  return {{"messages_recoverable", recoverable},
          {"messages_unrecoverable", unrecoverable},
          {"messages_missing", missing},
          {"folders_recoverable", folders}};
}

// What the salvage passed over, in the terms a plan of the whole store
// counts it: a sound file's scan and a damaged one's say the same. A folder
// inside the top that cannot be read is not among them: its messages and
// subfolders are recovered elsewhere, and a warning names it.
LeftOut left_out_of(const Salvage& salvage) {
  return {.search_folders = salvage.left_behind.search_folders,
          .associated_items = salvage.left_behind.associated_items,
          .unreadable_folders = salvage.left_behind.unreadable_beside};
}

json damaged_details(const Salvage& salvage, const std::vector<std::string>& paths) {
  json unrecoverable = json::array(), missing = json::array();
  auto list = [&](const std::vector<SalvagedMessage>& messages, const std::string& folder) {
    for (const SalvagedMessage& m : messages) {
      if (m.state == SalvageState::unrecoverable) {
        unrecoverable.push_back({{"subject", m.subject},
                                 {"folder", where(m, folder)},
                                 {"problem", {{"code", m.problem->code}, {"message", m.problem->message}}}});
      } else if (m.state == SalvageState::missing) {
        missing.push_back({{"subject", m.subject}, {"folder", where(m, folder)}});
      }
    }
  };
  list(salvage.top, "");
  for (std::size_t i = 0; i < salvage.folders.size(); ++i) list(salvage.folders[i].messages, paths[i]);
  list(salvage.stray, std::string(kRecoveredItems));
  return {{"status", "damaged"},
          {"counts", counts_json(salvage.count(SalvageState::recoverable), salvage.count(SalvageState::unrecoverable),
                                 salvage.count(SalvageState::missing), salvage.folders.size())},
          {"unrecoverable_messages", std::move(unrecoverable)},
          {"missing_messages", std::move(missing)},
          {"left_out", left_out_of(salvage).to_json()}};
}

void plan_messages(PlannedFolder& planned, const std::vector<SalvagedMessage>& messages) {
  for (const SalvagedMessage& m : messages) {
    if (m.state == SalvageState::recoverable) planned.messages.push_back({0, m.nid});
  }
}

CopyPlan plan_salvage(const Salvage& salvage, const std::vector<std::string>& paths, std::string out) {
  CopyPlan plan;
  plan.out = std::move(out);
  plan.left_out = left_out_of(salvage);
  PlannedFolder top;
  top.target = FolderTarget::top;
  top.source_nid = salvage.store.ipm_subtree;
  plan_messages(top, salvage.top);
  plan.folders.push_back(std::move(top));

  auto made = [&](std::string_view name) {
    PlannedFolder folder;
    folder.path = std::string(name);
    folder.properties = made_folder(name);
    plan.folders.push_back(std::move(folder));
    return plan.folders.size() - 1;
  };
  std::uint32_t wastebasket = salvage.store.wastebasket;
  if (wastebasket == 0) {
    for (const SalvagedFolder& f : salvage.folders) {
      if (f.parent == kNoFolder && f.place == FolderPlace::in_tree && f.name == "Deleted Items") wastebasket = f.nid;
    }
  }
  std::vector<std::size_t> planned_index(salvage.folders.size());
  std::optional<std::size_t> lost_folders;
  for (std::size_t i = 0; i < salvage.folders.size(); ++i) {
    const SalvagedFolder& f = salvage.folders[i];
    PlannedFolder planned;
    planned.path = paths[i];
    planned.source_nid = f.nid;
    // The folders beside the top hang from the output's root, as in the source.
    planned.outside_ipm = f.place == FolderPlace::beside;
    if (f.parent != kNoFolder) {
      planned.parent = planned_index[f.parent];
    } else if (f.place == FolderPlace::orphan) {
      if (!lost_folders) lost_folders = made(kRecoveredFolders);
      planned.parent = *lost_folders;
    } else if (f.nid == wastebasket) {
      planned.target = FolderTarget::wastebasket;
    }
    plan_messages(planned, f.messages);
    plan.folders.push_back(std::move(planned));
    planned_index[i] = plan.folders.size() - 1;
  }
  PlannedFolder strays;
  plan_messages(strays, salvage.stray);
  if (!strays.messages.empty()) {
    const std::size_t items = made(kRecoveredItems);
    plan.folders[items].messages = std::move(strays.messages);
  }
  return plan;
}

// Writes the plan, proves it and only then gives it its name. A recovered
// input is kept open: its mended indexes exist only in memory.
void write_recovered(CopyPlan& plan, std::vector<OpenedInput>& inputs, PendingOutput& pending, RunContext& run) {
  if (write_proven(plan, inputs, pending, run,
                   {.filter = nullptr, .written = {}, .close_inputs = false, .commit = true})) {
    run.report.counts.recovered = run.report.counts.output_items;
  }
}

// The name-to-ID map when it does not read whole: the names its readable
// streams still give, and the named IDs the copy must leave out.
struct NameRepair {
  std::optional<SalvagedNames> names;  // none: the map reads whole (or there is none)
  std::string why;                     // the reader's reason, with its code
  Note problem;
};

NameRepair repair_names(const PstFile& file) {
  NameRepair out;
  if (!file.nodes().find(kNidNameToIdMap)) return out;
  auto whole = node_properties(file, kNidNameToIdMap);
  if (whole) return out;
  out.problem = whole.error().pst() ? note_from_error(*whole.error().pst())
                                    : Note{std::string(code::kInputDamaged), whole.error().to_string()};
  std::vector<std::uint8_t> streams[3];
  if (auto ctx = open_node_properties(file, kNidNameToIdMap, "name-to-ID map")) {
    constexpr std::uint16_t kStreams[] = {tag::kNameidStreamGuid, tag::kNameidStreamEntry, tag::kNameidStreamString};
    for (std::size_t i = 0; i < 3; ++i) {
      auto value = pc_find_property(*ctx, kStreams[i], kPtypBinary);
      if (value && *value) streams[i] = std::move(**value);
    }
  }
  out.names = names_that_read(streams[0], streams[1], streams[2]);
  return out;
}

SalvageOptions salvage_options(const NameRepair& names) {
  SalvageOptions options;
  if (names.names) {
    options.named_kept = [kept = names.names->kept](std::uint16_t id) {
      return std::binary_search(kept.begin(), kept.end(), id);
    };
  }
  return options;
}

// "Inbox: plain, Archive: old one and 3 more"; the IPM subtree's own are "(top)".
std::string first_messages(const Salvage& salvage, const std::vector<std::string>& paths,
                           const std::function<bool(const SalvagedMessage&)>& which) {
  constexpr std::size_t kNamed = 3;
  std::vector<std::string> named;
  std::uint64_t more = 0;
  auto list = [&](const std::vector<SalvagedMessage>& messages, const std::string& folder) {
    for (const SalvagedMessage& m : messages) {
      if (!which(m)) continue;
      if (named.size() < kNamed) {
        named.push_back(folder_label(where(m, folder)) + ": " +
                        (m.subject.empty() ? std::string("(no subject)") : m.subject));
      } else {
        ++more;
      }
    }
  };
  list(salvage.top, "");
  for (std::size_t i = 0; i < salvage.folders.size(); ++i) list(salvage.folders[i].messages, paths[i]);
  list(salvage.stray, std::string(kRecoveredItems));
  std::string text;
  for (const std::string& n : named) text += (text.empty() ? "" : ", ") + n;
  if (more > 0) text += " and " + std::to_string(more) + " more";
  return text;
}

// What a recovery lost, each as one warning naming what and where: the run
// is then "warnings", never "passed".
void warn_losses(RunReport& report, const Salvage& salvage, const std::vector<std::string>& paths,
                 const NameRepair& names, const std::string& path, const std::vector<std::uint32_t>& older) {
  auto is_older = [&](const SalvagedMessage& m) {
    return m.state == SalvageState::recoverable && std::binary_search(older.begin(), older.end(), m.nid);
  };
  std::uint64_t from_older = 0;
  auto count_older = [&](const std::vector<SalvagedMessage>& list) {
    from_older += static_cast<std::uint64_t>(std::count_if(list.begin(), list.end(), is_older));
  };
  count_older(salvage.top);
  for (const SalvagedFolder& f : salvage.folders) count_older(f.messages);
  count_older(salvage.stray);
  if (from_older > 0) {
    report.warning(code::kInputDamaged,
                   counted(from_older, "message comes", "messages come") +
                       " from an index page older than the newest one naming " + (from_older == 1 ? "it" : "them") +
                       ", whose copy is no longer whole in the file: " + (from_older == 1 ? "it" : "each") +
                       " may be an older version (" + first_messages(salvage, paths, is_older) + ")",
                   path);
  }
  const std::uint64_t lost = salvage.count(SalvageState::unrecoverable) + salvage.count(SalvageState::missing);
  if (lost > 0) {
    const std::string which =
        first_messages(salvage, paths, [](const SalvagedMessage& m) { return m.state != SalvageState::recoverable; });
    report.warning(code::kInputDamaged,
                   counted(lost, "message cannot", "messages cannot") + " be recovered (" + which +
                       "); the report lists " + (lost == 1 ? "it" : "each of them"),
                   path);
  }
  for (const LostFolder& folder : salvage.lost_folders) {
    // A folder whose properties are lost may have lost its name with them:
    // its NID still tells one such folder from another.
    char nid[16];
    std::snprintf(nid, sizeof nid, "0x%X", folder.nid);
    const std::string name =
        folder.name.empty() ? "the folder " + std::string(nid) : "the folder \"" + folder.name + "\"";
    std::string where = "its own properties cannot be read";
    if (folder.messages > 0) {
      where += "; its " + counted(folder.messages, "message is", "messages are") + " under \"" +
               std::string(kRecoveredItems) + "\"";
    }
    report.warning(code::kInputDamaged,
                   name + ": " + where + ", its subfolders under \"" + std::string(kRecoveredFolders) + "\"", path);
  }
  if (salvage.store_made) {
    report.warning(code::kInputDamaged,
                   "the message store cannot be read: its folders and messages were recovered under a new one, "
                   "and the store's password, if it had one, could not be checked",
                   path);
  }
  if (names.names) {
    std::uint64_t properties = 0, messages = 0;
    auto add = [&](const std::vector<SalvagedMessage>& list) {
      for (const SalvagedMessage& m : list) {
        if (m.state != SalvageState::recoverable || m.named_dropped == 0) continue;
        properties += m.named_dropped;
        ++messages;
      }
    };
    add(salvage.top);
    for (const SalvagedFolder& f : salvage.folders) add(f.messages);
    add(salvage.stray);
    std::string text = "the name-to-ID map cannot be read whole (" + names.problem.message + ")";
    if (properties == 0) {
      text += "; no message holds a named property it lost";
    } else {
      text += "; " + counted(properties, "named property", "named properties") + " of " +
              counted(messages, "message", "messages") + " were left out (" +
              first_messages(salvage, paths,
                             [](const SalvagedMessage& m) {
                               return m.state == SalvageState::recoverable && m.named_dropped > 0;
                             }) +
              ")";
    }
    report.warning(code::kInputDamaged, std::move(text), path);
  }
}

// The scan for a person: its counts, then the first messages it cannot
// recover, by folder and subject, with the reason.
void summarize_damage(RunReport& report, const Salvage& salvage, const std::vector<std::string>& paths) {
  constexpr std::size_t kListed = 5;
  const std::uint64_t unrecoverable = salvage.count(SalvageState::unrecoverable);
  const std::uint64_t missing = salvage.count(SalvageState::missing);
  report.summary.push_back("scan: damaged; " +
                           counted(salvage.count(SalvageState::recoverable), "message", "messages") + " recoverable, " +
                           std::to_string(unrecoverable) + " unrecoverable, " + std::to_string(missing) + " missing; " +
                           counted(salvage.folders.size(), "folder", "folders") + " readable");
  summarize_left_out(report, left_out_of(salvage));
  std::size_t listed = 0;
  auto list = [&](const std::vector<SalvagedMessage>& messages, const std::string& folder) {
    for (const SalvagedMessage& m : messages) {
      if (m.state == SalvageState::recoverable) continue;
      if (listed++ >= kListed) continue;
      const std::string subject = m.subject.empty() ? "(no subject)" : m.subject;
      const std::string why =
          m.state == SalvageState::missing
              ? std::string("not in the file")
              : m.problem->code + ": " + std::string(issue_message({m.problem->code, m.problem->message, {}}));
      report.summary.push_back("cannot be recovered: " + folder_label(where(m, folder)) + ": " + subject + " (" + why +
                               ")");
    }
  };
  list(salvage.top, "");
  for (std::size_t i = 0; i < salvage.folders.size(); ++i) list(salvage.folders[i].messages, paths[i]);
  list(salvage.stray, std::string(kRecoveredItems));
  if (listed > kListed) {
    report.summary.push_back("and " + std::to_string(listed - kListed) + " more; the report lists each of them");
  }
}

// What the salvage found, in the report.
void report_damage(RunReport& report, const Salvage& salvage, const std::vector<std::string>& paths,
                   const NameRepair& names, const std::string& path, const std::vector<std::uint32_t>& older) {
  report.details = damaged_details(salvage, paths);
  const std::uint64_t recoverable = salvage.count(SalvageState::recoverable);
  const std::uint64_t lost = salvage.count(SalvageState::unrecoverable) + salvage.count(SalvageState::missing);
  report.counts.input_items = recoverable + lost;
  report.counts.skipped = lost;
  warn_losses(report, salvage, paths, names, path, older);
  summarize_damage(report, salvage, paths);
}

// The messages the copy could not read, each marked as the salvage's own
// read of it would have marked it.
void mark_unread(Salvage& salvage, const std::unordered_map<std::uint32_t, CopyError>& unread) {
  if (unread.empty()) return;
  auto mark = [&](std::vector<SalvagedMessage>& messages) {
    for (SalvagedMessage& m : messages) {
      if (m.state != SalvageState::recoverable) continue;
      if (auto at = unread.find(m.nid); at != unread.end()) mark_unrecoverable(m, at->second);
    }
  };
  mark(salvage.top);
  for (SalvagedFolder& folder : salvage.folders) mark(folder.messages);
  mark(salvage.stray);
}

void drop_unread(CopyPlan& plan, const std::unordered_map<std::uint32_t, CopyError>& unread) {
  if (unread.empty()) return;
  for (PlannedFolder& folder : plan.folders) {
    PlannedMessages kept;
    for (const PlannedMessage& message : folder.messages) {
      if (!unread.contains(message.nid)) kept.push_back(message);
    }
    folder.messages = std::move(kept);
  }
}

// Reports what the salvage found and, given an output, copies every message
// it read whole. A salvage that did not read its messages (`read_messages`
// off) leaves them to the copy, which reads each one anyway: one that does
// not read whole is left out and counted unrecoverable, as the salvage's
// read would have counted it, so the source is read once.
void recover(RunContext& run, std::optional<PendingOutput>& pending, OpenedInput input, Salvage salvage,
             const NameRepair& names, const std::vector<std::uint32_t>& older = {}, bool read = true) {
  RunReport& report = run.report;
  const std::vector<std::string> paths = output_paths(salvage);
  if (!pending) {
    report_damage(report, salvage, paths, names, input.path, older);
    return;
  }
  CopyPlan plan = plan_salvage(salvage, paths, pending->final_path());
  plan.new_store = salvage.store_made;
  if (names.names) {
    plan.name_to_id_map = names.names->map;
    plan.named_ids = {names.names->ids};
  }
  input.store = salvage.store;
  const std::string path = input.path;
  std::vector<OpenedInput> inputs;
  inputs.push_back(std::move(input));
  if (read) {
    report_damage(report, salvage, paths, names, path, older);
    // The plan and the report hold what the copy needs; a large file's
    // salvage (a record a message) need not stay through it.
    { const Salvage spent = std::move(salvage); }
    write_recovered(plan, inputs, *pending, run);
    return;
  }
  std::unordered_map<std::uint32_t, CopyError> unread;
  const MessageFilter judge{
      .key = nullptr,
      .keep = [](std::size_t, std::size_t, const TreeDigest&) { return true; },
      .unreadable = [&](std::size_t, const PlannedMessage& message,
                        const CopyError& error) { return unread.try_emplace(message.nid, error), true; }};
  auto proven = write_then_prove(plan, inputs, *pending, run,
                                 {.filter = &judge,
                                  .written =
                                      [&](CopyPlan& written) {
                                        drop_unread(written, unread);
                                        mark_unread(salvage, unread);
                                        report_damage(report, salvage, paths, names, path, older);
                                        { const Salvage spent = std::move(salvage); }
                                      },
                                  .close_inputs = false,
                                  .commit = true});
  if (proven) {
    if (*proven) report.counts.recovered = report.counts.output_items;
    return;
  }
  // The copy stopped short: the messages it did not reach are read here,
  // so that the report still says which of them read whole.
  mark_unread(salvage, unread);
  read_salvaged(inputs.front().file, salvage, {}, salvage_options(names));
  report_damage(report, salvage, paths, names, path, older);
  for (Issue& issue : proven.error()) report.errors.push_back(std::move(issue));
}

// A run's salvage leaves reading the messages to the copy, unless a
// name-to-ID map that does not read whole wants each read for the named
// properties it loses.
bool copy_reads(const std::optional<PendingOutput>& pending, const NameRepair& names) {
  return pending.has_value() && !names.names;
}

Result<Salvage> salvage_with_progress(RunContext& run, const PstFile& file, const NameRepair& names, bool read = true) {
  SalvageOptions options = salvage_options(names);
  options.read_messages = read;
  return salvage_store(
      file, [&](std::uint64_t done, std::uint64_t total) { run.progress.stage("reading messages", done, total); },
      options);
}

bool whole(const Salvage& salvage) {
  return salvage.count(SalvageState::unrecoverable) == 0 && salvage.count(SalvageState::missing) == 0 &&
         salvage.lost_folders.empty() && !salvage.store_made;
}

void report_no_damage(RunReport& report, const CopyPlan& plan) {
  report.counts.input_items = plan.message_count();
  report.details = {{"status", "no_damage"},
                    {"counts", counts_json(plan.message_count(), 0, 0, plan.folders.size() - 1)},
                    {"unrecoverable_messages", json::array()},
                    {"missing_messages", json::array()},
                    {"left_out", plan.left_out.to_json()}};
  report.summary.push_back("scan: no damage; " + counted(plan.message_count(), "message", "messages") +
                           " recoverable in " + counted(plan.folders.size() - 1, "folder", "folders"));
  summarize_left_out(report, plan.left_out);
}

bool source_damage(const std::vector<Issue>& issues) {
  return std::any_of(issues.begin(), issues.end(), [](const Issue& i) { return i.code == code::kInputDamaged; });
}

// The check's verdict on a file, made on a thread of its own: it ends at
// the first error it meets, and says so at once through `damaged`.
class Verdict {
 public:
  explicit Verdict(const OpenedInput& opened)
      : check_(std::async(std::launch::async, [this, path = opened.path, options = opened.options] {
          const bool sound = check_finds_no_error(path, options);
          if (!sound) damaged_.store(true, std::memory_order_relaxed);
          return sound;
        })) {}
  Verdict(const Verdict&) = delete;
  Verdict& operator=(const Verdict&) = delete;
  ~Verdict() {
    if (check_.valid()) check_.wait();
  }

  [[nodiscard]] const std::atomic<bool>& damaged() const noexcept { return damaged_; }
  // Waits for the check.
  [[nodiscard]] bool sound() {
    if (check_.valid()) sound_ = check_.get();
    return sound_;
  }

 private:
  std::atomic<bool> damaged_{false};
  bool sound_ = false;
  std::future<bool> check_;
};

// A file the check finds sound is "no_damage" only when every message reads
// as the copy reads it; otherwise it is recovered as it stands (true), and a
// file the check refuses is left to the recovery open (false). A run copies
// beside the check, the copy reading every message anyway: it stops once the
// check finds damage, is proven only once the check finds none, and turns
// to the salvage when a message of the input does not read.
bool repair_sound(RunContext& run, std::optional<PendingOutput>& pending, OpenedInput opened) {
  run.progress.stage("checking the file", 0, 1);
  Verdict verdict(opened);
  const NameRepair names = repair_names(opened.file);
  std::optional<Result<Salvage>> salvage;
  // A scan reads every message while the check runs.
  if (!pending) salvage.emplace(salvage_with_progress(run, opened.file, names));
  if (pending && !names.names) {
    std::vector<OpenedInput> inputs;
    inputs.push_back(std::move(opened));
    CopyPlan plan = plan_whole_store(inputs.front(), 0, pending->final_path());
    auto proven = write_then_prove(plan, inputs, *pending, run,
                                   {.filter = nullptr,
                                    .written = [&](CopyPlan& written) { report_no_damage(run.report, written); },
                                    .close_inputs = false,
                                    .commit = true,
                                    .stop = &verdict.damaged(),
                                    .judged = [&] { return verdict.sound(); }});
    if (proven) {
      if (*proven) run.report.counts.recovered = run.report.counts.output_items;
      return true;
    }
    const bool sound = verdict.sound();
    if (sound && !source_damage(proven.error())) {
      for (Issue& issue : proven.error()) run.report.errors.push_back(std::move(issue));
      return true;
    }
    // The partial copy is gone: the recovery, or the salvage when only a
    // message does not read, writes the output anew.
    opened = std::move(inputs.front());
    const FileIdentity ids[] = {opened.identity};
    auto again = prepare_into(run.report, pending->final_path(), ids);
    if (!again) return true;
    pending.emplace(std::move(*again));
    if (!sound) return false;
  } else if (!verdict.sound()) {
    return false;
  }
  run.progress.stage("checking the file", 1, 1);
  if (!salvage && copy_reads(pending, names)) {
    // The whole-store copy found a message that does not read: the copy of
    // the salvage judges every message as it reads it.
    auto found = salvage_with_progress(run, opened.file, names, /*read=*/false);
    if (!found) return false;
    recover(run, pending, std::move(opened), std::move(*found), names, {}, /*read=*/false);
    return true;
  }
  if (!salvage) salvage.emplace(salvage_with_progress(run, opened.file, names));
  if (!*salvage) return false;
  if (names.names || !whole(**salvage)) {
    recover(run, pending, std::move(opened), std::move(**salvage), names);
    return true;
  }
  salvage.reset();
  std::vector<OpenedInput> inputs;
  inputs.push_back(std::move(opened));
  CopyPlan plan = plan_whole_store(inputs.front(), 0, pending ? pending->final_path() : std::string());
  report_no_damage(run.report, plan);
  if (pending) write_recovered(plan, inputs, *pending, run);
  return true;
}

void repair_damaged(RunContext& run, std::optional<PendingOutput>& pending, const std::string& path,
                    const FileIdentity& identity) {
  RunReport& report = run.report;
  run.progress.stage("reading folders", 0, 1);
  const std::size_t attempts = run.passwords.empty() ? 1 : run.passwords.size();
  for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
    auto source = FileSource::open(path);
    if (!source) {
      report.error(code::kCannotReadInput, "cannot read the input: " + source.error().message(), path);
      return;
    }
    const std::uint64_t size = source->len();
    OpenOptions options = run.passwords.empty() ? make_open_options() : make_open_options(run.passwords[attempt]);
    auto opened = open_for_recovery(
        std::make_unique<FileSource>(std::move(*source)), options,
        [&](std::uint64_t done, std::uint64_t total) { run.progress.stage("scanning the file", done, total); });
    if (!opened) {
      const Note note = note_from_error(opened.error());
      report.error(note.code, note.message, path);
      report.error(code::kNotPst,
                   size == 0 ? "the input is an empty file (0 bytes): there is nothing to recover"
                             : "the input is not a PST or OST file this program can recover",
                   path);
      return;
    }
    const NameRepair names = repair_names(opened->file);
    const bool read = !copy_reads(pending, names);
    auto salvage = salvage_with_progress(run, opened->file, names, read);
    if (!salvage) {
      if (password_error(salvage.error()) && attempt + 1 < attempts) continue;
      const Note note = note_from_error(salvage.error());
      report.error(note.code, note.message, path);
      if (password_error(salvage.error())) {
        report.error(code::kPasswordNeeded, "the input is protected by a password, and no password given opens it",
                     path);
      } else {
        report.error(code::kInputDamaged, "the message store of the input cannot be read; nothing can be recovered",
                     path);
      }
      return;
    }
    for (const Note& note : opened->warnings) report.warning(note.code, note.message, path);
    recover(run, pending, {path, size, identity, options, std::move(opened->file), {}}, std::move(*salvage), names,
            opened->older, read);
    return;
  }
}

}  // namespace

void run_repair(RunContext& run) {
  RunReport& report = run.report;
  const std::string& in_path = run.command.inputs.front();
  auto start = start_run(run, run.command.option("out"));
  if (!start) return;
  std::optional<PendingOutput>& pending = start->output;
  run.progress.stage("reading folders", 0, 1);
  auto opened = open_input(in_path, run.passwords);
  if (!opened) {
    // A wrong or missing password, or no PST at all, is no damage to repair.
    for (const Issue& issue : opened.error()) {
      if (issue.code == code::kPasswordNeeded || issue.code == code::kNotPst) {
        for (Issue& i : opened.error()) report.errors.push_back(std::move(i));
        return;
      }
    }
  } else if (repair_sound(run, pending, std::move(*opened))) {
    return;
  }
  repair_damaged(run, pending, in_path, start->inputs.front());
}

}  // namespace pst::engine
