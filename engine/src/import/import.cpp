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
#include "engine/copy/heap_memory.h"
#include "engine/copy/driver.h"
#include "engine/run/safe_output.h"
#include "engine/import/import_fault.h"
#include "engine/import/read.h"
#include "engine/import/sources.h"
#include "engine/import/tree.h"
#include "engine/run/operations.h"
#include "pst/format/messaging/tags.h"
#include "pst/writer/store_writer.h"
#include "engine/copy/tree_digest.h"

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
      if (last.in_mbox == 0 ? in_mbox == 0 && file == last.file + k : file == last.file && in_mbox == last.in_mbox + k) {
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

void run_import(RunContext& run) {
  RunReport& report = run.report;
  const std::string& out_path = *run.command.option("out");
  const std::string* name_option = run.command.option("name");
  const std::string store_name = name_option && !name_option->empty() ? *name_option : stem_of(out_path);

  auto start = start_run(run, run.command.dry_run ? nullptr : &out_path);
  if (!start) return;
  std::optional<PendingOutput>& pending = start->output;

  run.progress.stage("finding mail files", 0, 0);
  std::vector<std::string> leave_out{out_path};
  if (pending) leave_out.push_back(pending->partial_path());
  const ImportSources sources =
      find_import_sources(run.command.inputs, leave_out, pending ? pending->partial_path() : std::string());
  // The walk's threads leave their arenas holding what they freed.
  give_back_free_memory();
  for (const SkippedSource& s : sources.skipped) {
    report.warning(code::kNotMailFile, s.reason, s.path);
    ++report.counts.skipped;
  }

  // The plan the driver proves the output by: one planned folder a source
  // folder, in the same order, and its messages as they were written.
  CopyPlan plan;
  plan.out = out_path;
  for (const SourceFolder& f : sources.folders) {
    PlannedFolder planned;
    planned.path = f.path;
    planned.parent = f.parent == SIZE_MAX ? kTop : f.parent;
    planned.properties = named(f.name, "IPF.Note");
    plan.folders.push_back(std::move(planned));
  }
  WrittenPlan written;
  written.proof = WrittenPlan::Proof::tree;
  written.open_options = make_open_options();

  std::optional<writer::StoreWriter> store;
  std::optional<Issue> write_error;
  if (pending) {
    writer::StoreOptions options;
    options.store = named(store_name, std::nullopt);
    auto created = writer::StoreWriter::create(pending->partial_path(), std::move(options));
    if (!created) {
      report.errors.push_back(write_failure(out_path, created.error().to_string()));
      return;
    }
    pending->created();
    store.emplace(std::move(*created));
    if (auto log = WrittenMessages::create(pending->partial_path())) {
      written.messages = std::move(*log);
    } else {
      report.errors.push_back(write_failure(out_path, log.error().to_string()));
      return;
    }
    for (std::size_t i = 0; i < plan.folders.size() && !write_error; ++i) {
      const PlannedFolder& f = plan.folders[i];
      const std::uint32_t parent = f.parent == kTop ? store->ipm_subtree() : written.folders[f.parent];
      auto added = store->add_folder(parent, *f.properties);
      if (!added) {
        write_error = write_failure(out_path, added.error().to_string());
      } else {
        written.folders.push_back(*added);
      }
    }
  }

  StoreNames names;
  // The folder of each message, in input order, as runs of one folder
  // (sources are read folder by folder): the report's list is made from
  // them only as it is written out.
  struct Run {
    std::uint32_t folder = 0;
    std::uint64_t messages = 0;
  };
  auto imported = std::make_shared<std::vector<Run>>();
  std::uint64_t message_number = 0;
  MessageOrigins origins;
  // The read-ahead's threads end with this loop, before the proof.
  // Counted by the items taken, not by the file: one MBOX holds many.
  GiveBackEvery give_back(kGiveBackMessages);
  std::uint64_t items_taken = 0;
  for (MailReadAhead ahead(sources, {.lay_out = store.has_value()}); !write_error;) {
    std::optional<ReadItem> read = ahead.next();
    if (!read) break;
    run.progress.stage("reading mail files", read->file, sources.files.size());
    give_back.at(++items_taken);
    for (const ReadNotice& notice : read->notices) {
      report.warning(notice.part_left_out ? code::kMessageNotCopied : code::kNotMailFile, notice.message, notice.item);
      report.counts.skipped += notice.skipped ? 1 : 0;
    }
    if (!read->read) continue;
    ++report.counts.input_items;
    const std::size_t folder = read->folder;
    if (store) {
      if (read->message) {
        read->tree = message_tree(std::move(*read->message), &names);
        read->digest = comparable_digest(*read->tree);
      }
      if (const ImportFault fault = import_fault.load(); fault != nullptr) fault(*read->tree, read->item);
      auto added = store->add_message_from(written.folders[folder], *read->tree);
      ahead.discard(std::move(*read->tree));
      if (!added) {
        if (std::holds_alternative<writer_err::Failed>(added.error().kind())) {
          write_error = write_failure(out_path, added.error().to_string());
        } else {
          report.warning(code::kMessageNotCopied,
                         "the message cannot be copied into the new PST: " + added.error().to_string(), read->item);
          ++report.counts.failed;
        }
        continue;
      }
      if (auto logged = written.messages.add({static_cast<std::uint32_t>(folder), *added, read->digest});
          !logged) {
        write_error = write_failure(out_path, logged.error().to_string());
        continue;
      }
    }
    if (store) origins.add(message_number, read->file, read->item);
    plan.folders[folder].messages.push_back({0, static_cast<std::uint32_t>(message_number++)});
    if (imported->empty() || imported->back().folder != folder) imported->push_back({static_cast<std::uint32_t>(folder), 0});
    ++imported->back().messages;
  }
  if (auto lost = sources.files.failure(); lost && !write_error) write_error = write_failure(out_path, *lost);
  run.progress.stage("reading mail files", sources.files.size(), sources.files.size());
  [&] {
    if (write_error) {
      report.errors.push_back(std::move(*write_error));
      return;
    }
    if (!store) {
      report.counts.output_items = plan.message_count();
      return;
    }
    // A PST of no message is no import: nothing is kept.
    if (plan.message_count() == 0) {
      store.reset();
      pending->abandon();
      report.error(code::kNotMailFile,
                   report.counts.input_items == 0 ? "nothing to import: no source holds a message"
                                                  : "nothing to import: no message could be copied");
      return;
    }

    if (auto set = store->set_name_to_id_map(names.map_properties()); !set) {
      report.errors.push_back(write_failure(out_path, set.error().to_string()));
      return;
    }
    // What the readers freed, before the folders' tables are built.
    give_back_free_memory();
    run.progress.stage("writing the index", 0, 1);
    // Proven from the page cache while the file goes to disk.
    auto finished = store->finish(writer::Flush::background);
    if (!finished) {
      report.errors.push_back(write_failure(out_path, finished.error().to_string()));
      return;
    }
    written.written = *finished;
    store.reset();
    // Import is a conversion, as export is: a message whose copy differs
    // costs only itself, named as its source is.
    written.differing = WrittenPlan::Differing::warns;
    written.source_names = [&](std::span<const PlannedMessage> messages) {
      std::vector<std::string> out;
      for (MessageOrigins::Origin& o : origins.of(sources.files, messages)) out.push_back(std::move(o.name));
      return out;
    };
    written.source_trees = [&](std::span<const PlannedMessage> messages,
                               const std::function<void(std::size_t, const LogicalTree&)>& each) {
      read_again(origins.of(sources.files, messages), names, each);
    };
    const InputSource none[] = {{std::string(), make_open_options()}};
    prove_and_commit(plan, written, none, *pending, run.progress, report);
  }();
  report.details = {{"folders", sources.folders.size()}};
  std::vector<std::string> paths;
  for (const SourceFolder& f : sources.folders) paths.push_back(f.path);
  report.streamed = StreamedDetail{
      "imported", [runs = std::move(imported), paths = std::move(paths)](const auto& item) {
        for (const Run& r : *runs) {
          const nlohmann::json one = {{"folder", paths[r.folder]}};
          for (std::uint64_t m = 0; m < r.messages; ++m) item(one);
        }
      }};
}

}  // namespace pst::engine
