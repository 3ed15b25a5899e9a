// split: each part is planned from the whole store (folder order, the top's
// own messages first), written as a whole PST with the folder paths of its
// messages as `{part}.partial` and proven like a convert's output; the parts
// are renamed only once every one has passed. While the run lasts,
// `{stem}.split.json` in the output folder records every file it created, so
// whoever cleans up after a killed run removes what it left and nothing
// else; a second run of the split does so itself. A run that fails removes
// what it wrote: a split is kept whole or not at all.
#include "engine/rewrite/split.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

#include "engine/rewrite/shared.h"
#include "engine/run/cli.h"
#include "pst/format/batches.h"
#include "support/cut_utf8.h"
#include "support/path_json.h"
#include "support/run_journal.h"

namespace pst::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What a part file costs besides its messages (the empty store, its
// indexes and maps), and each message besides its own bytes (its index
// entries, its contents row, block trailers): kept free under a size limit.
constexpr std::uint64_t kPartOverhead = 256 * 1024;
constexpr std::uint64_t kMessageOverhead = 512;

// A part's label is cut to what every file system takes in a name with the
// stem around it, as the ZIP export's names are.
constexpr std::size_t kMaxLabelBytes = 120;

// The kind the journal's first line names, which the application's cleanup
// checks before it trusts a word of it.
constexpr std::string_view kSplitJournal = "split";

struct Entry {
  std::size_t folder = 0;  // in the whole plan
  std::size_t index = 0;   // in that folder's messages
  std::uint64_t size = 0;
};

struct Group {
  std::string key;  // sorts the groups
  std::string label;
  std::vector<Entry> messages;
  std::vector<std::size_t> folders;  // whole-plan folders it holds even when empty
};

struct Part {
  std::string label;
  std::vector<Entry> messages;
  std::vector<std::size_t> folders;
  std::uint64_t estimated_bytes = 0;
  std::string path;
};

SplitBy split_by(const Command& command) {
  const std::string* by = command.option("by");
  if (!by) return SplitBy::size;
  if (*by == "year") return SplitBy::year;
  if (*by == "month") return SplitBy::month;
  return SplitBy::folder;
}

std::size_t top_folder_of(const CopyPlan& plan, std::size_t i) {
  while (plan.folders[i].parent != kTop) i = plan.folders[i].parent;
  return i;
}

// The part's own plan: its messages in their folders, every folder's
// parents above it, the top always.
CopyPlan part_plan(const CopyPlan& whole, const Part& part) {
  CopyPlan plan;
  plan.out = part.path;
  plan.store_input = whole.store_input;
  std::vector<std::size_t> mapped(whole.folders.size(), kTop);
  auto ensure = [&](auto& self, std::size_t i) -> std::size_t {
    if (mapped[i] != kTop) return mapped[i];
    const PlannedFolder& source = whole.folders[i];
    const std::size_t parent = source.parent == kTop ? kTop : self(self, source.parent);
    PlannedFolder folder;
    folder.path = source.path;
    folder.parent = parent;
    folder.target = source.target;
    folder.input = source.input;
    folder.source_nid = source.source_nid;
    folder.outside_ipm = source.outside_ipm;
    folder.properties = source.properties;
    plan.folders.push_back(std::move(folder));
    return mapped[i] = plan.folders.size() - 1;
  };
  ensure(ensure, 0);
  for (std::size_t f : part.folders) ensure(ensure, f);
  for (const Entry& e : part.messages) {
    plan.folders[ensure(ensure, e.folder)].messages.push_back(whole.folders[e.folder].messages[e.index]);
  }
  return plan;
}

// `stored`: what a message takes in a file for each byte of its size, as
// the source shows it (its size over its messages' sizes).
std::vector<Part> cut_into_parts(std::vector<Group> groups, const Command& command, SplitBy by, double stored) {
  auto in_file = [&](const Entry& e) { return static_cast<std::uint64_t>(static_cast<double>(e.size) * stored); };
  std::optional<std::uint64_t> max_bytes, max_items;
  if (const std::string* size = command.option("max-size")) {
    max_bytes = parse_size(*size);
    *max_bytes -= std::min(kPartOverhead, *max_bytes / 4);
  }
  if (const std::string* items = command.option("max-items")) max_items = std::stoull(*items);
  std::vector<Part> parts;
  for (Group& group : groups) {
    if (group.messages.empty()) continue;
    std::vector<std::uint64_t> costs;
    costs.reserve(group.messages.size());
    for (const Entry& e : group.messages) costs.push_back(in_file(e) + kMessageOverhead);
    const std::vector<std::size_t> counts = cut_group(costs, max_bytes, max_items);
    std::size_t at = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
      Part part;
      if (by == SplitBy::size) {
        part.label = std::to_string(k + 1);
      } else {
        part.label = counts.size() == 1 ? group.label : group.label + "-" + std::to_string(k + 1);
      }
      part.messages.assign(group.messages.begin() + static_cast<std::ptrdiff_t>(at),
                           group.messages.begin() + static_cast<std::ptrdiff_t>(at + counts[k]));
      at += counts[k];
      for (const Entry& e : part.messages) part.estimated_bytes += in_file(e);
      part.folders = group.folders;
      parts.push_back(std::move(part));
    }
  }
  // Two folder names may come out the same once made fit for a file name,
  // or once cut.
  std::set<std::string> labels;
  for (Part& part : parts) {
    const std::string whole = part.label;
    for (int n = 1;; ++n) {
      const std::string suffix = n == 1 ? std::string() : " (" + std::to_string(n) + ")";
      std::string label(support::cut_utf8(whole, kMaxLabelBytes - suffix.size()));
      while (!label.empty() && (label.back() == ' ' || label.back() == '.')) label.pop_back();
      label += suffix;
      if (labels.insert(label).second) {
        part.label = std::move(label);
        break;
      }
    }
  }
  return parts;
}

// The messages grouped by the rule of `by`, each group in folder order.
// The folders beside the top of the personal folders (free/busy data,
// views) belong to the store rather than to a date or a top folder: they
// and their messages go to `beside`, for the first part.
// Messages whose facts are read at a time, on a few threads: each is a few
// small reads of its property context, independent of the others'.
constexpr std::size_t kFactsRun = 4096;
constexpr BatchPlan kFactsPlan{.batch = 64, .share_from = 256, .max_helpers = 7};

struct FactsRun {
  std::vector<tl::expected<MessageFacts, CopyError>> facts;

  // The facts of up to kFactsRun of `messages`, from `first` on.
  void read(const PstFile& file, const PlannedMessages& messages, std::size_t first) {
    const std::size_t count = std::min(kFactsRun, messages.size() - first);
    facts.assign(count, MessageFacts{});
    share_out(
        count, kFactsPlan,
        [&](std::size_t begin, std::size_t end, unsigned /*worker*/) {
          for (std::size_t i = begin; i < end; ++i) facts[i] = message_facts(file, messages[first + i].nid);
        },
        [](std::size_t) {}, [] { return false; });
  }
};

tl::expected<std::vector<Group>, std::vector<Issue>> group_messages(const CopyPlan& plan, const OpenedInput& input,
                                                                    SplitBy by, std::int32_t offset, Progress& progress,
                                                                    Group& beside) {
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index_of;
  auto group_for = [&](const std::string& key, const std::string& label) -> Group& {
    auto [it, fresh] = index_of.try_emplace(key, groups.size());
    if (fresh) groups.push_back({key, label, {}, {}});
    return groups[it->second];
  };
  if (by == SplitBy::folder) {
    group_for("top", "top");
    for (std::size_t i = 1; i < plan.folders.size(); ++i) {
      if (plan.folders[i].outside_ipm) continue;
      const std::size_t top = top_folder_of(plan, i);
      group_for(std::to_string(top), file_label(plan.folders[top].path)).folders.push_back(i);
    }
  } else if (by == SplitBy::size) {
    group_for("", "");
  }
  const std::uint64_t total = plan.message_count();
  std::uint64_t done = 0;
  progress.stage("reading messages", 0, total);
  FactsRun run;
  for (std::size_t f = 0; f < plan.folders.size(); ++f) {
    const PlannedFolder& folder = plan.folders[f];
    if (folder.outside_ipm) beside.folders.push_back(f);
    for (std::size_t m = 0; m < folder.messages.size(); ++m) {
      if (m % kFactsRun == 0) run.read(input.file, folder.messages, m);
      auto& facts = run.facts[m % kFactsRun];
      if (!facts) return tl::unexpected(unreadable_message(facts.error(), folder.path, folder.messages[m].nid));
      const Entry entry{f, m, facts->size};
      if (folder.outside_ipm) {
        beside.messages.push_back(entry);
        progress.stage("reading messages", ++done, total);
        continue;
      }
      switch (by) {
        case SplitBy::size: groups.front().messages.push_back(entry); break;
        case SplitBy::folder: {
          const std::size_t top = f == 0 ? 0 : top_folder_of(plan, f);
          group_for(top == 0 ? "top" : std::to_string(top), "").messages.push_back(entry);
          break;
        }
        case SplitBy::year:
        case SplitBy::month: {
          const std::string label = date_label(facts->time, offset, by);
          // "undated" sorts after every date.
          group_for(facts->time ? label : "~", label).messages.push_back(entry);
          break;
        }
      }
      progress.stage("reading messages", ++done, total);
    }
  }
  if (by == SplitBy::year || by == SplitBy::month) {
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.key < b.key; });
  }
  return groups;
}

json parts_json(const std::vector<Part>& parts) {
  json out = json::array();
  for (const Part& part : parts) {
    json entry = {{"label", part.label}, {"estimated_bytes", part.estimated_bytes}, {"messages", part.messages.size()}};
    support::put_path(entry, "path", part.path);
    out.push_back(std::move(entry));
  }
  return out;
}

// What a split stopped earlier left here under this stem, removed as its
// journal records it, before this run plans a file. Anything else under the
// journal's name refuses the run and stays.
bool clear_stopped_run(RunReport& report, const std::string& journal) {
  const support::Undone undone = support::undo_journal(journal, kSplitJournal);
  switch (undone.state) {
    case support::JournalState::absent:
    case support::JournalState::undone: return true;
    case support::JournalState::live:
      report.error(code::kOutputExists, "another split is writing into this folder under the same name now", journal);
      return false;
    case support::JournalState::foreign:
      report.error(code::kOutputExists,
                   "the split's journal would be written here, and something else has the name; it was left as it "
                   "is: move it or choose another name",
                   journal);
      return false;
  }
  return false;
}

}  // namespace

std::string date_label(std::uint64_t filetime, std::int32_t offset_minutes, SplitBy by) {
  using namespace std::chrono;
  if (filetime == 0) return "undated";
  // Seconds since 1601, then the civil date; the offset may carry a
  // message across midnight, a month's end or a year's.
  const std::int64_t seconds =
      static_cast<std::int64_t>(filetime / 10'000'000) - 11'644'473'600 + std::int64_t{offset_minutes} * 60;
  const year_month_day date{floor<days>(sys_seconds{std::chrono::seconds{seconds}})};
  char text[16];
  if (by == SplitBy::month) {
    std::snprintf(text, sizeof text, "%04d-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()));
  } else {
    std::snprintf(text, sizeof text, "%04d", static_cast<int>(date.year()));
  }
  return text;
}

std::vector<std::size_t> cut_group(std::span<const std::uint64_t> sizes, std::optional<std::uint64_t> max_bytes,
                                   std::optional<std::uint64_t> max_items) {
  std::vector<std::size_t> counts;
  if (sizes.empty()) return counts;
  std::uint64_t total = 0;
  for (std::uint64_t s : sizes) total += s;
  // The fewest parts the limits allow.
  std::uint64_t n = 1;
  if (max_bytes && *max_bytes) n = std::max<std::uint64_t>(n, (total + *max_bytes - 1) / *max_bytes);
  if (max_items && *max_items) n = std::max<std::uint64_t>(n, (sizes.size() + *max_items - 1) / *max_items);
  // Part k ends where the group's first k shares of n end, counted from the
  // group's start, so that a rounded share does not leave the rest to the
  // last part (66 items by 10: 10, 9, 10, 9, 10, 9, 9, not six of 10 and 6).
  // Where a limit cuts a part short (messages that do not fill a share),
  // more parts follow: then the shares of one more part are tried, a few
  // times, for parts as even as the limits allow.
  auto cut = [&](std::uint64_t parts) {
    std::vector<std::size_t> out;
    std::uint64_t bytes = 0, bytes_before = 0;
    std::size_t items = 0, items_before = 0;
    for (std::uint64_t s : sizes) {
      const std::uint64_t k = out.size() + 1;
      const bool over = (max_bytes && bytes + s > *max_bytes) || (max_items && items + 1 > *max_items);
      const bool even = (max_bytes && bytes_before + bytes >= (total * k + parts - 1) / parts) ||
                        (max_items && items_before + items >= (sizes.size() * k + parts - 1) / parts);
      if (items > 0 && parts > 1 && (over || even)) {
        out.push_back(items);
        bytes_before += bytes;
        items_before += items;
        bytes = 0;
        items = 0;
      }
      bytes += s;
      ++items;
    }
    out.push_back(items);
    return out;
  };
  constexpr int kTries = 16;
  counts = cut(n);
  for (int t = 0; t < kTries && counts.size() > n && n < sizes.size(); ++t) {
    std::vector<std::size_t> more = cut(++n);
    if (more.size() > counts.size()) break;
    counts = std::move(more);
  }
  return counts;
}

std::string file_label(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    const bool bad =
        c < 0x20 || c == 0x7F || std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos;
    out += bad ? '_' : static_cast<char>(c);
  }
  const auto first = out.find_first_not_of(" .");
  if (first == std::string::npos) return "folder";
  out.erase(0, first);
  out.erase(out.find_last_not_of(" .") + 1);
  return out;
}

namespace {

// The application offers a new folder beside the source for the parts
// ("Sound parts"): the split makes that one folder, never a tree of them,
// so a mistyped parent is an error; and a run that keeps no part takes the
// folder it made away again while it is empty.
struct MadeFolder {
  const std::string& path;
  const RunReport& report;
  bool made = false;
  ~MadeFolder() {
    if (made && report.outputs.empty()) (void)::rmdir(path.c_str());
  }
};

// The output folder there, made when missing; false, with the error in the
// report, when it cannot be.
bool make_out_folder(RunReport& report, MadeFolder& folder) {
  const std::string& out_dir = folder.path;
  struct stat st {};
  if (::stat(out_dir.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkdir(out_dir.c_str(), 0777) != 0) {
      report.errors.push_back(write_failure(out_dir, "folder " + out_dir + ": " + std::strerror(errno)));
      return false;
    }
    folder.made = true;
  } else if (!S_ISDIR(st.st_mode)) {
    report.errors.push_back(write_failure(out_dir, out_dir + " is not a folder"));
    return false;
  }
  return true;
}

// The parts of the groups, with their paths, the folders beside the top
// and their items in the first part.
std::vector<Part> plan_parts(std::vector<Group> groups, const Group& beside, const OpenedInput& input,
                             const Command& command, SplitBy by, const std::string& stem) {
  // A message's size leaves out what the file adds around it (tables,
  // index entries, block trailers), some 10% for mail; the source says how
  // much, bounded either way so that a file full of free space cannot
  // make every message a part of its own.
  std::uint64_t sizes = 0;
  for (const Group& group : groups) {
    for (const Entry& e : group.messages) sizes += e.size;
  }
  const double stored =
      sizes == 0 ? 1.0 : std::clamp(static_cast<double>(input.size_bytes) / static_cast<double>(sizes), 1.0, 2.0);
  std::vector<Part> parts = cut_into_parts(std::move(groups), command, by, stored);
  if (!beside.folders.empty()) {
    if (parts.empty())
      parts.push_back({by == SplitBy::size ? "1" : by == SplitBy::folder ? "top" : "undated", {}, {}, 0, {}});
    Part& first = parts.front();
    for (const Entry& e : beside.messages)
      first.estimated_bytes += static_cast<std::uint64_t>(static_cast<double>(e.size) * stored);
    first.messages.insert(first.messages.end(), beside.messages.begin(), beside.messages.end());
    first.folders.insert(first.folders.end(), beside.folders.begin(), beside.folders.end());
  }
  const std::string& out_dir = *command.option("out");
  for (Part& part : parts) part.path = (fs::path(out_dir) / (stem + "-" + part.label + ".pst")).string();
  return parts;
}

// Every message in exactly one part: counted by its place in the whole plan.
bool each_message_once(const CopyPlan& whole, const std::vector<Part>& parts) {
  const std::uint64_t total = whole.message_count();
  std::vector<std::uint64_t> starts;
  for (std::uint64_t sum = 0; const PlannedFolder& folder : whole.folders) {
    starts.push_back(sum);
    sum += folder.messages.size();
  }
  std::vector<std::uint8_t> placed(total, 0);
  std::uint64_t in_parts = 0;
  for (const Part& part : parts) {
    for (const Entry& e : part.messages) ++placed[starts[e.folder] + e.index];
    in_parts += part.messages.size();
  }
  return in_parts == total && std::all_of(placed.begin(), placed.end(), [](std::uint8_t n) { return n == 1; });
}

// The journal of a run about to write `parts`, each part's partial file
// recorded in it from now on; none, with the error in the report.
std::optional<support::RunJournal> open_journal(RunReport& report, const std::string& journal_path,
                                                const std::string& in_path, const std::vector<Part>& parts) {
  // Created new before the first part, and every part's partial file
  // recorded in it the moment the writer made it: a kill at any point
  // leaves only files it names, or files it names renamed.
  json header = json::object();
  support::put_path(header, "source", in_path);
  header["parts"] = parts_json(parts);
  auto journal = support::RunJournal::create(journal_path, kSplitJournal, std::move(header));
  if (!journal) {
    const int saved = errno;
    report.errors.push_back(saved == EEXIST
                                ? Issue{std::string(code::kOutputExists),
                                        "a file appeared under the split's journal's name meanwhile", journal_path}
                                : write_failure(journal_path, std::strerror(saved)));
    return std::nullopt;
  }
  return std::move(*journal);
}

// Every part is written and proven as its partial file; only when all
// have passed are they renamed, so a run that stops, fails or is killed
// leaves no part under its final name. The messages written, or none.
std::optional<std::uint64_t> write_parts(RunContext& run, std::vector<OpenedInput>& inputs, const CopyPlan& whole,
                                         const std::vector<Part>& parts, std::vector<PendingOutput>& pending) {
  std::uint64_t written = 0;
  std::size_t proven = 0;
  for (; proven < parts.size(); ++proven) {
    CopyPlan plan = part_plan(whole, parts[proven]);
    if (!write_proven(plan, inputs, pending[proven], run,
                      {.filter = nullptr, .written = {}, .close_inputs = false, .commit = false}))
      break;
    written += plan.message_count();
  }
  std::size_t renamed = 0;
  if (proven == parts.size()) {
    for (; renamed < parts.size(); ++renamed) {
      if (auto committed = pending[renamed].commit(); !committed) {
        run.report.errors.push_back(std::move(committed.error()));
        break;
      }
    }
  }
  if (renamed == parts.size()) return written;
  // Those renamed are this run's own while they are the files it made.
  for (std::size_t i = 0; i < renamed; ++i) pending[i].withdraw();
  for (PendingOutput& part : pending) part.abandon();
  run.report.outputs.clear();
  return std::nullopt;
}

// A part that came out over --max-size, unless the plan said so.
void warn_over_limit(RunReport& report, const std::vector<Part>& parts, std::uint64_t limit) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool said = parts[i].messages.size() == 1 && parts[i].estimated_bytes > limit;  // before the run
    if (report.outputs[i].size_bytes > limit && !said) {
      report.warning(code::kPartOverLimit,
                     "the part came out at " + std::to_string(report.outputs[i].size_bytes) + " bytes, over --max-size",
                     parts[i].path);
    }
  }
}

// The run's half: the journal, every part written and proven, then renamed;
// `limit` the --max-size, 0 for none.
void write_split(RunContext& run, std::vector<OpenedInput>& inputs, const CopyPlan& whole,
                 const std::vector<Part>& parts, std::span<const FileIdentity> ids, const std::string& stem,
                 std::uint64_t limit) {
  RunReport& report = run.report;
  const std::string journal_path = (fs::path(*run.command.option("out")) / (stem + ".split.json")).string();
  if (!clear_stopped_run(report, journal_path)) return;
  std::vector<PendingOutput> pending;
  pending.reserve(parts.size());
  for (const Part& part : parts) {
    auto prepared = prepare_into(report, part.path, ids);
    if (!prepared) return;
    pending.push_back(std::move(*prepared));
  }
  auto journal = open_journal(report, journal_path, run.command.inputs.front(), parts);
  if (!journal) return;
  for (PendingOutput& part : pending) part.record_in(&*journal);
  if (const auto written = write_parts(run, inputs, whole, parts, pending)) {
    if (limit) warn_over_limit(report, parts, limit);
    const std::uint64_t total = whole.message_count();
    report.counts.output_items = *written;
    report.check("every message in one part", *written == total,
                 std::to_string(*written) + " of " + std::to_string(total) + " messages in " +
                     std::to_string(parts.size()) + " parts");
  }
  journal->finish();
}

}  // namespace

void run_split(RunContext& run) {
  RunReport& report = run.report;
  const Command& command = run.command;
  const std::string& in_path = command.inputs.front();
  const SplitBy by = split_by(command);
  const std::int32_t offset = command.option("utc-offset") ? *parse_utc_offset(*command.option("utc-offset")) : 0;
  const std::string* name = command.option("name");
  // The stem the application cleans up after: the name given, also when it
  // is empty, else the source's file name up to its last ".".
  const std::string stem = name ? *name : fs::path(in_path).stem().string();

  auto start = start_run(run, nullptr);
  if (!start) return;
  MadeFolder folder{*command.option("out"), report};
  if (!command.dry_run && !make_out_folder(report, folder)) return;
  run.progress.stage("reading folders", 0, 1);
  auto opened = open_into(report, in_path, run.passwords);
  if (!opened) return;
  std::vector<OpenedInput> inputs;
  inputs.push_back(std::move(*opened));
  const CopyPlan whole = plan_whole_store(inputs.front(), 0, "");
  run.progress.stage("reading folders", 1, 1);
  const std::uint64_t total = whole.message_count();
  report.counts.input_items = total;

  Group beside;
  auto groups = group_messages(whole, inputs.front(), by, offset, run.progress, beside);
  if (!groups) {
    for (Issue& issue : groups.error()) report.errors.push_back(std::move(issue));
    return;
  }
  const std::vector<Part> parts = plan_parts(std::move(*groups), beside, inputs.front(), command, by, stem);
  const bool once = each_message_once(whole, parts);
  report.details = {{"parts", parts_json(parts)}, {"left_out", whole.left_out.to_json()}};
  summarize_left_out(report, whole.left_out);
  // A message larger than the limit cannot be cut: it gets a part of its
  // own, said before the run as well as after it. --max-size is above 0
  // when given: 0 is none.
  const std::uint64_t limit = command.option("max-size") ? parse_size(*command.option("max-size")).value_or(0) : 0;
  for (const Part& part : parts) {
    if (limit && part.messages.size() == 1 && part.estimated_bytes > limit) {
      report.warning(code::kPartOverLimit,
                     "the part holds one message of about " + std::to_string(part.estimated_bytes) +
                         " bytes, larger than --max-size, which no part can split",
                     part.path);
    }
  }
  if (!once) {
    report.error(code::kInternal, "the plan does not place every message in exactly one part");
    return;
  }
  if (command.dry_run) {
    report.counts.output_items = total;
    return;
  }
  write_split(run, inputs, whole, parts, start->inputs, stem, limit);
}

}  // namespace pst::engine
