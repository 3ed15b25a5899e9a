// import: EML, MSG and MBOX files and folders of them into a new PST. The
// sources are sorted into folders first (sources.h), then read on every
// core a bounded window ahead (read.h), each message laid out as a PST
// stores it (tree.h) and handed in input order to the writer loop every
// PST output is written by (`write_messages`, driver.h), through a message
// source of its own (`MailMessages`); of each message only the digest of
// what was handed over stays in memory. The written file is then proven as
// every other output is: it opens, the integrity check finds nothing,
// every message read back equals what was written, every folder holds its
// messages; one that reads back but differs is a warning naming it, and
// the output keeps the others. The dry run reads every source the same way
// and writes nothing.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>

#include "engine/copy/copy_plan.h"
#include "engine/copy/driver.h"
#include "engine/copy/heap_memory.h"
#include "engine/copy/tree_digest.h"
#include "engine/import/import_fault.h"
#include "engine/import/read.h"
#include "engine/import/sources.h"
#include "engine/import/tree.h"
#include "engine/run/operations.h"
#include "engine/run/safe_output.h"
#include "pst/format/messaging/tags.h"
#include "pst/writer/store_writer.h"

namespace pst::engine {
namespace {

std::atomic<ImportFault> import_fault{nullptr};

std::string stem_of(const std::string& path) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

logical::Properties named(std::string_view name, std::optional<std::string_view> container_class) {
  logical::Properties props;
  mail::PropertyBag bag(props);
  bag.text(tag::kDisplayName, name);
  if (container_class) bag.text(tag::kContainerClass, *container_class);
  return props;
}

// Where each imported message came from, kept as runs instead of a name a
// message, so that the proof can name the few that differ as the report
// names them ("path", or "path: message n" in an MBOX): a run is messages
// numbered on from `first`, either files of one message each, one after
// another from `file` (`in_mbox` 0), or messages of the MBOX `file`
// numbered on from `in_mbox`.
class MessageOrigins {
 public:
  // Message `number`, one past the last added, is `item` of file `file`.
  void add(std::uint64_t number, std::size_t file, const std::string& item) {
    const std::uint64_t in_mbox = mbox_number(item);
    if (!runs_.empty()) {
      const Run& last = runs_.back();
      const std::uint64_t k = number - last.first;
      if (last.in_mbox == 0 ? in_mbox == 0 && file == last.file + k
                            : file == last.file && in_mbox == last.in_mbox + k) {
        return;
      }
    }
    runs_.push_back({number, file, in_mbox});
  }

  // The report's names of `messages`, each numbered by its NID; and, where
  // `files` can be read back, each one's source file.
  struct Origin {
    std::string name;
    std::optional<MailSource> source;
  };
  [[nodiscard]] std::vector<Origin> of(const SourceFiles& files, std::span<const PlannedMessage> messages) const {
    std::vector<std::pair<std::size_t, std::uint64_t>> places;  // file, place in its MBOX
    std::set<std::size_t> wanted;
    for (const PlannedMessage& m : messages) {
      auto run = std::upper_bound(runs_.begin(), runs_.end(), m.nid,
                                  [](std::uint64_t n, const Run& r) { return n < r.first; });
      if (run == runs_.begin()) {
        places.emplace_back(SIZE_MAX, 0);
        continue;
      }
      --run;
      const std::uint64_t k = m.nid - run->first;
      places.emplace_back(run->in_mbox == 0 ? run->file + k : run->file, run->in_mbox == 0 ? 0 : run->in_mbox + k);
      wanted.insert(places.back().first);
    }
    std::map<std::size_t, MailSource> found;
    SourceFiles::Reader reader(files);
    for (std::size_t i = 0; !wanted.empty() && i <= *wanted.rbegin(); ++i) {
      std::optional<MailSource> next = reader.next();
      if (!next) break;
      if (wanted.contains(i)) found.emplace(i, std::move(*next));
    }
    std::vector<Origin> out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      auto source = found.find(places[i].first);
      if (source == found.end()) {
        out.push_back({"imported message " + std::to_string(std::uint64_t{messages[i].nid} + 1), std::nullopt});
        continue;
      }
      const MailSource& s = source->second;
      out.push_back({s.kind == MailKind::mbox ? s.path + ": message " + std::to_string(places[i].second) : s.path, s});
    }
    return out;
  }

 private:
  struct Run {
    std::uint64_t first = 0;
    std::size_t file = 0;
    std::uint64_t in_mbox = 0;
  };
  // n of an MBOX's "path: message n"; 0 for any other name.
  static std::uint64_t mbox_number(const std::string& item) {
    constexpr std::string_view mark = ": message ";
    const auto at = item.rfind(mark);
    if (at == std::string::npos || at + mark.size() == item.size()) return 0;
    std::uint64_t n = 0;
    for (std::size_t i = at + mark.size(); i < item.size(); ++i) {
      if (item[i] < '0' || item[i] > '9') return 0;
      n = n * 10 + static_cast<std::uint64_t>(item[i] - '0');
    }
    return n;
  }
  std::vector<Run> runs_;
};

// The trees `messages` were written from, read and laid out again from
// their sources, each handed to `each` with its place among them.
void read_again(const std::vector<MessageOrigins::Origin>& origins, StoreNames& names,
                const std::function<void(std::size_t, const LogicalTree&)>& each) {
  std::map<std::string, std::vector<std::size_t>> wanted;
  ImportSources again;
  std::set<std::string> files;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (!origins[i].source) continue;
    wanted[origins[i].name].push_back(i);
    if (files.insert(origins[i].source->path).second) again.files.add(*origins[i].source);
  }
  MailReadAhead ahead(again, {.lay_out = true, .threads = 1});
  while (!wanted.empty()) {
    std::optional<ReadItem> read = ahead.next();
    if (!read) break;
    auto it = wanted.find(read->item);
    if (!read->read || it == wanted.end()) continue;
    const LogicalTree tree = read->tree ? std::move(*read->tree) : message_tree(std::move(*read->message), &names);
    for (const std::size_t at : it->second) each(at, tree);
    wanted.erase(it);
  }
}

}  // namespace

void set_import_fault(ImportFault fault) noexcept { import_fault.store(fault); }

namespace {

// The folder of each message, in input order, as runs of one folder
// (sources are read folder by folder): the report's list is made from
// them only as it is written out.
struct ImportedRun {
  std::uint32_t folder = 0;
  std::uint64_t messages = 0;
};

// What the writer loop writes of an import: the mail files read on every
// core a bounded window ahead (read.h), each message laid out as a PST
// stores it and handed over in input order. Each message taken goes into
// the plan once written, so that the plan is what the output is proven
// by; a dry run takes every message and writes none. The reading's
// warnings and counts go to the report as the messages are taken; a
// message the writer refuses is a warning that costs only itself.
class MailMessages final : public MessageSource {
 public:
  struct Shared {
    const ImportSources& sources;
    CopyPlan& plan;
    RunReport& report;
    Progress& progress;
    std::vector<ImportedRun>& imported;
    const std::string& out_path;
  };

  MailMessages(Shared shared, StoreNames* names, MessageOrigins* origins)
      : s_(shared), names_(names), origins_(origins), give_back_every_(kGiveBackMessages) {}

  // Whether the writer loop asked for a message (the store and its record
  // of messages were made).
  [[nodiscard]] bool started() const noexcept { return started_; }
  // Whether the run ended for want of a message to keep.
  [[nodiscard]] bool nothing_imported() const noexcept { return nothing_imported_; }

  // A dry run: every source read and counted, nothing laid out; the
  // error that ends it, if one does.
  [[nodiscard]] std::optional<Issue> count_all() {
    while (std::optional<ReadItem> read = take()) record(read->folder);
    return stop_reading();
  }

  // The read-ahead's threads end before the index is written and the
  // output proven; the error of a list of files that could not be read
  // back, if there is one.
  [[nodiscard]] std::optional<Issue> stop_reading() {
    if (reading_ended_) return std::nullopt;
    reading_ended_ = true;
    ahead_.reset();
    s_.progress.stage("reading mail files", s_.sources.files.size(), s_.sources.files.size());
    if (auto lost = s_.sources.files.failure()) return write_failure(s_.out_path, *lost);
    return std::nullopt;
  }

  tl::expected<std::optional<Message>, std::vector<Issue>> next(OutputFolders& folders) override {
    if (!started_) {
      started_ = true;
      if (auto made = folders.make_first(s_.plan.folders.size()); !made) return tl::unexpected(std::move(made.error()));
    }
    std::optional<ReadItem> read = take();
    if (!read) return std::nullopt;
    if (read->message) {
      read->tree = message_tree(std::move(*read->message), names_);
      read->digest = comparable_digest(*read->tree);
    }
    if (const ImportFault fault = import_fault.load(); fault != nullptr) fault(*read->tree, read->item);
    file_ = read->file;
    item_ = std::move(read->item);
    return Message{read->folder, std::move(*read->tree), read->digest, {}, std::nullopt};
  }

  void written(const Message& message, std::uint32_t /*nid*/) override {
    origins_->add(message_number_, file_, item_);
    record(message.folder);
  }
  std::optional<std::vector<Issue>> refused(const Message& /*message*/, const WriterError& error) override {
    if (std::holds_alternative<writer_err::Failed>(error.kind())) return write_failed(error, item_);
    s_.report.warning(code::kMessageNotCopied, "the message cannot be copied into the new PST: " + error.to_string(),
                      item_);
    ++s_.report.counts.failed;
    return std::nullopt;
  }
  std::vector<Issue> write_failed(const WriterError& error, const std::string& /*item*/) const override {
    return {write_failure(s_.out_path, error.to_string())};
  }
  std::string item(const Message& /*message*/) const override { return item_; }
  void give_back(LogicalTree tree) override { ahead_->discard(std::move(tree)); }

  tl::expected<void, std::vector<Issue>> end(writer::StoreWriter& writer) override {
    if (std::optional<Issue> lost = stop_reading()) return tl::unexpected(std::vector<Issue>{std::move(*lost)});
    // A PST of no message is no import: nothing is kept.
    if (s_.plan.message_count() == 0) {
      nothing_imported_ = true;
      return tl::unexpected(
          std::vector<Issue>{{std::string(code::kNotMailFile),
                              s_.report.counts.input_items == 0 ? "nothing to import: no source holds a message"
                                                                : "nothing to import: no message could be copied",
                              std::nullopt}});
    }
    if (auto set = writer.set_name_to_id_map(names_->map_properties()); !set) {
      return tl::unexpected(write_failed(set.error(), "name-to-ID map"));
    }
    return {};
  }

 private:
  // The next message read, its notices reported and counted on the way;
  // none once every source is done.
  std::optional<ReadItem> take() {
    if (!ahead_) ahead_.emplace(s_.sources, ReadOptions{.lay_out = names_ != nullptr});
    // Counted by the items taken, not by the file: one MBOX holds many.
    for (std::optional<ReadItem> read; (read = ahead_->next());) {
      s_.progress.stage("reading mail files", read->file, s_.sources.files.size());
      give_back_every_.at(++items_taken_);
      for (const ReadNotice& notice : read->notices) {
        s_.report.warning(notice.part_left_out ? code::kMessageNotCopied : code::kNotMailFile, notice.message,
                          notice.item);
        s_.report.counts.skipped += notice.skipped ? 1 : 0;
      }
      if (!read->read) continue;
      ++s_.report.counts.input_items;
      return read;
    }
    return std::nullopt;
  }

  // A message of `folder` in the plan, numbered in input order.
  void record(std::size_t folder) {
    s_.plan.folders[folder].messages.push_back({0, static_cast<std::uint32_t>(message_number_++)});
    if (s_.imported.empty() || s_.imported.back().folder != folder) {
      s_.imported.push_back({static_cast<std::uint32_t>(folder), 0});
    }
    ++s_.imported.back().messages;
  }

  Shared s_;
  StoreNames* names_;        // null in a dry run
  MessageOrigins* origins_;  // null in a dry run
  std::optional<MailReadAhead> ahead_;
  GiveBackEvery give_back_every_;
  std::uint64_t items_taken_ = 0;
  std::uint64_t message_number_ = 0;
  std::size_t file_ = 0;  // of the message handed out last
  std::string item_;      // its name in the report
  bool started_ = false;
  bool reading_ended_ = false;
  bool nothing_imported_ = false;
};

// One import's steps and what they share: the sources sorted into folders,
// the plan the output is proven by (one planned folder a source folder, in
// the same order, and its messages as they were written), and where each
// message came from.
class Import {
 public:
  Import(RunContext& run, std::optional<PendingOutput>& pending)
      : run_(run), report_(run.report), out_path_(*run.command.option("out")), pending_(pending) {}

  void run() {
    find_sources();
    plan_folders();
    const MailMessages::Shared shared{sources_, plan_, report_, run_.progress, *imported_, out_path_};
    if (!pending_) {
      if (std::optional<Issue> lost = MailMessages(shared, nullptr, nullptr).count_all()) {
        report_.errors.push_back(std::move(*lost));
      } else {
        report_.counts.output_items = plan_.message_count();
      }
    } else if (!write_and_prove(shared)) {
      return;
    }
    report_imported();
  }

 private:
  void find_sources() {
    run_.progress.stage("finding mail files", 0, 0);
    std::vector<std::string> leave_out{out_path_};
    if (pending_) leave_out.push_back(pending_->partial_path());
    sources_ = find_import_sources(run_.command.inputs, leave_out, pending_ ? pending_->partial_path() : std::string());
    // The walk's threads leave their arenas holding what they freed.
    give_back_free_memory();
    for (const SkippedSource& s : sources_.skipped) {
      report_.warning(code::kNotMailFile, s.reason, s.path);
      ++report_.counts.skipped;
    }
  }

  void plan_folders() {
    plan_.out = out_path_;
    for (const SourceFolder& f : sources_.folders) {
      PlannedFolder planned;
      planned.path = f.path;
      planned.parent = f.parent == SIZE_MAX ? kTop : f.parent;
      planned.properties = named(f.name, "IPF.Note");
      plan_.folders.push_back(std::move(planned));
    }
  }

  // The output written through the copy driver's loop, then proven as
  // every other is; false when the new store could not even be made (the
  // report then says only why).
  bool write_and_prove(const MailMessages::Shared& shared) {
    const std::string* name_option = run_.command.option("name");
    writer::StoreOptions options;
    options.store = named(name_option && !name_option->empty() ? *name_option : stem_of(out_path_), std::nullopt);
    MailMessages source(shared, &names_, &origins_);
    auto written = write_messages(plan_, {}, std::move(options), source, *pending_, run_.progress, proven_as());
    // Ended early, the writer stops reading where it stopped writing.
    (void)source.stop_reading();
    if (!written) {
      if (source.nothing_imported()) pending_->abandon();
      for (Issue& issue : written.error()) report_.errors.push_back(std::move(issue));
      return source.started();
    }
    const InputSource none[] = {{std::string(), make_open_options()}};
    prove_and_commit(plan_, *written, none, *pending_, run_.progress, report_);
    return true;
  }

  // How an import's output is proven: each message set against the tree
  // it was written from. Import is a conversion, as export is: a message
  // whose copy differs costs only itself, named as its source is.
  WrittenPlan proven_as() {
    WrittenPlan written;
    written.proof = WrittenPlan::Proof::tree;
    written.open_options = make_open_options();
    written.differing = WrittenPlan::Differing::warns;
    written.source_names = [this](std::span<const PlannedMessage> messages) {
      std::vector<std::string> out;
      for (MessageOrigins::Origin& o : origins_.of(sources_.files, messages)) out.push_back(std::move(o.name));
      return out;
    };
    written.source_trees = [this](std::span<const PlannedMessage> messages,
                                  const std::function<void(std::size_t, const LogicalTree&)>& each) {
      read_again(origins_.of(sources_.files, messages), names_, each);
    };
    return written;
  }

  void report_imported() {
    report_.details = {{"folders", sources_.folders.size()}};
    std::vector<std::string> paths;
    for (const SourceFolder& f : sources_.folders) paths.push_back(f.path);
    report_.streamed =
        StreamedDetail{"imported", [runs = std::move(imported_), paths = std::move(paths)](const auto& item) {
                         for (const ImportedRun& r : *runs) {
                           const nlohmann::json one = {{"folder", paths[r.folder]}};
                           for (std::uint64_t m = 0; m < r.messages; ++m) item(one);
                         }
                       }};
  }

  RunContext& run_;
  RunReport& report_;
  const std::string& out_path_;
  std::optional<PendingOutput>& pending_;
  ImportSources sources_;
  CopyPlan plan_;
  StoreNames names_;
  std::shared_ptr<std::vector<ImportedRun>> imported_ = std::make_shared<std::vector<ImportedRun>>();
  MessageOrigins origins_;
};

}  // namespace

void run_import(RunContext& run) {
  auto start = start_run(run, run.command.dry_run ? nullptr : run.command.option("out"));
  if (!start) return;
  Import(run, start->output).run();
}

}  // namespace pst::engine
