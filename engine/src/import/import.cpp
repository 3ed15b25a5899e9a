// import: EML, MSG and MBOX files and folders of them into a new PST. The
// sources are sorted into folders first (sources.h), then read on
// every core a bounded window ahead (read.h), each message laid out
// as a PST stores it (tree.h) and handed to the writer in input
// order; of each message only the digest of what was handed over stays in
// memory. The written file is then proven as every other
// output is (driver.h): it opens, the integrity check finds nothing, every
// message read back equals what was written, every folder holds its
// messages; one that reads back but differs is a warning naming it, and the
// output keeps the others. The dry run reads every source the same way and
// writes nothing.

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

// One import's steps and what they share: the sources sorted into folders,
// the plan the output is proven by (one planned folder a source folder, in
// the same order, and its messages as they were written), the writer while
// it writes, and where each message came from.
class Import {
 public:
  Import(RunContext& run, std::optional<PendingOutput>& pending)
      : run_(run), report_(run.report), out_path_(*run.command.option("out")), pending_(pending) {}

  void run() {
    find_sources();
    plan_folders();
    if (pending_ && !start_writing()) return;
    read_and_write();
    if (write_error_) {
      report_.errors.push_back(std::move(*write_error_));
    } else if (!store_) {
      report_.counts.output_items = plan_.message_count();
    } else {
      finish_and_prove();
    }
    report_imported();
  }

 private:
  // The folder of each message, in input order, as runs of one folder
  // (sources are read folder by folder): the report's list is made from
  // them only as it is written out.
  struct Run {
    std::uint32_t folder = 0;
    std::uint64_t messages = 0;
  };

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
    written_.proof = WrittenPlan::Proof::tree;
    written_.open_options = make_open_options();
  }

  // The new store with its folders; false, with the error in the report,
  // when it cannot be made.
  bool start_writing() {
    const std::string* name_option = run_.command.option("name");
    writer::StoreOptions options;
    options.store = named(name_option && !name_option->empty() ? *name_option : stem_of(out_path_), std::nullopt);
    auto created = writer::StoreWriter::create(pending_->partial_path(), std::move(options));
    if (!created) {
      report_.errors.push_back(write_failure(out_path_, created.error().to_string()));
      return false;
    }
    pending_->created();
    store_.emplace(std::move(*created));
    auto log = WrittenMessages::create(pending_->partial_path());
    if (!log) {
      report_.errors.push_back(write_failure(out_path_, log.error().to_string()));
      return false;
    }
    written_.messages = std::move(*log);
    for (std::size_t i = 0; i < plan_.folders.size() && !write_error_; ++i) {
      const PlannedFolder& f = plan_.folders[i];
      const std::uint32_t parent = f.parent == kTop ? store_->ipm_subtree() : written_.folders[f.parent];
      auto added = store_->add_folder(parent, *f.properties);
      if (!added) {
        write_error_ = write_failure(out_path_, added.error().to_string());
      } else {
        written_.folders.push_back(*added);
      }
    }
    return true;
  }

  // Every source read, on every core a bounded window ahead, and each
  // message handed to the writer in input order (the dry run only counts).
  void read_and_write() {
    // The read-ahead's threads end with this loop, before the proof.
    // Counted by the items taken, not by the file: one MBOX holds many.
    GiveBackEvery give_back(kGiveBackMessages);
    std::uint64_t items_taken = 0;
    for (MailReadAhead ahead(sources_, {.lay_out = store_.has_value()}); !write_error_;) {
      std::optional<ReadItem> read = ahead.next();
      if (!read) break;
      run_.progress.stage("reading mail files", read->file, sources_.files.size());
      give_back.at(++items_taken);
      for (const ReadNotice& notice : read->notices) {
        report_.warning(notice.part_left_out ? code::kMessageNotCopied : code::kNotMailFile, notice.message,
                        notice.item);
        report_.counts.skipped += notice.skipped ? 1 : 0;
      }
      if (!read->read) continue;
      ++report_.counts.input_items;
      if (store_ && !write_message(*read, ahead)) continue;
      const std::size_t folder = read->folder;
      if (store_) origins_.add(message_number_, read->file, read->item);
      plan_.folders[folder].messages.push_back({0, static_cast<std::uint32_t>(message_number_++)});
      if (imported_->empty() || imported_->back().folder != folder) {
        imported_->push_back({static_cast<std::uint32_t>(folder), 0});
      }
      ++imported_->back().messages;
    }
    if (auto lost = sources_.files.failure(); lost && !write_error_) write_error_ = write_failure(out_path_, *lost);
    run_.progress.stage("reading mail files", sources_.files.size(), sources_.files.size());
  }

  // One message laid out and written; false when it is not in the output
  // (a warning says why, or the write failed).
  bool write_message(ReadItem& read, MailReadAhead& ahead) {
    const std::size_t folder = read.folder;
    if (read.message) {
      read.tree = message_tree(std::move(*read.message), &names_);
      read.digest = comparable_digest(*read.tree);
    }
    if (const ImportFault fault = import_fault.load(); fault != nullptr) fault(*read.tree, read.item);
    auto added = store_->add_message_from(written_.folders[folder], *read.tree);
    ahead.discard(std::move(*read.tree));
    if (!added) {
      if (std::holds_alternative<writer_err::Failed>(added.error().kind())) {
        write_error_ = write_failure(out_path_, added.error().to_string());
      } else {
        report_.warning(code::kMessageNotCopied,
                        "the message cannot be copied into the new PST: " + added.error().to_string(), read.item);
        ++report_.counts.failed;
      }
      return false;
    }
    if (auto logged = written_.messages.add({static_cast<std::uint32_t>(folder), *added, read.digest}); !logged) {
      write_error_ = write_failure(out_path_, logged.error().to_string());
      return false;
    }
    return true;
  }

  // The index written, then the output proven as every other is.
  void finish_and_prove() {
    // A PST of no message is no import: nothing is kept.
    if (plan_.message_count() == 0) {
      store_.reset();
      pending_->abandon();
      report_.error(code::kNotMailFile, report_.counts.input_items == 0
                                            ? "nothing to import: no source holds a message"
                                            : "nothing to import: no message could be copied");
      return;
    }
    if (auto set = store_->set_name_to_id_map(names_.map_properties()); !set) {
      report_.errors.push_back(write_failure(out_path_, set.error().to_string()));
      return;
    }
    // What the readers freed, before the folders' tables are built.
    give_back_free_memory();
    run_.progress.stage("writing the index", 0, 1);
    // Proven from the page cache while the file goes to disk.
    auto finished = store_->finish(writer::Flush::background);
    if (!finished) {
      report_.errors.push_back(write_failure(out_path_, finished.error().to_string()));
      return;
    }
    written_.written = *finished;
    store_.reset();
    // Import is a conversion, as export is: a message whose copy differs
    // costs only itself, named as its source is.
    written_.differing = WrittenPlan::Differing::warns;
    written_.source_names = [this](std::span<const PlannedMessage> messages) {
      std::vector<std::string> out;
      for (MessageOrigins::Origin& o : origins_.of(sources_.files, messages)) out.push_back(std::move(o.name));
      return out;
    };
    written_.source_trees = [this](std::span<const PlannedMessage> messages,
                                   const std::function<void(std::size_t, const LogicalTree&)>& each) {
      read_again(origins_.of(sources_.files, messages), names_, each);
    };
    const InputSource none[] = {{std::string(), make_open_options()}};
    prove_and_commit(plan_, written_, none, *pending_, run_.progress, report_);
  }

  void report_imported() {
    report_.details = {{"folders", sources_.folders.size()}};
    std::vector<std::string> paths;
    for (const SourceFolder& f : sources_.folders) paths.push_back(f.path);
    report_.streamed =
        StreamedDetail{"imported", [runs = std::move(imported_), paths = std::move(paths)](const auto& item) {
                         for (const Run& r : *runs) {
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
  WrittenPlan written_;
  std::optional<writer::StoreWriter> store_;
  std::optional<Issue> write_error_;
  StoreNames names_;
  std::shared_ptr<std::vector<Run>> imported_ = std::make_shared<std::vector<Run>>();
  std::uint64_t message_number_ = 0;
  MessageOrigins origins_;
};

}  // namespace

void run_import(RunContext& run) {
  auto start = start_run(run, run.command.dry_run ? nullptr : run.command.option("out"));
  if (!start) return;
  Import(run, start->output).run();
}

}  // namespace pst::engine
