#include "engine/copy/driver.h"

#include "engine/copy/heap_memory.h"
#include "engine/copy/message_walk.h"
#include "engine/copy/output_password.h"
#include "engine/copy/read_ahead.h"


#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pst/format/messaging/folder.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/store.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/progress.h"
#include "pst/reader/check.h"
#include "pst/reader/file.h"
#include "pst/reader/near_reads.h"
#include "pst/reader/node_tree.h"
#include "pst/writer/embedded.h"

namespace pst::engine {
namespace {

// Readers ahead of the writer: every core but the writer's, since reading
// and digesting a message costs more than writing it; each takes runs of
// kReadRun messages.
unsigned reader_threads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u) - 1; }
inline constexpr std::size_t kReadRun = 16;
// Each of the integrity check's three steps, in the progress of "checking
// the output".
constexpr std::uint64_t kCheckStepShare = 1000;

// What the writer sets itself: the store's identity and the entry IDs of its
// special folders, a folder's counts and subfolder flag.
constexpr std::uint16_t kStoreIdentity[] = {0x0FF9, 0x0FFF, 0x35D8, 0x35DF, 0x35E0, 0x35E1, 0x35E2, 0x35E3,
                                            0x35E4, 0x35E5, 0x35E6, 0x35E7};
constexpr std::uint16_t kFolderKept[] = {tag::kContentCount, tag::kContentUnreadCount, tag::kSubfolders};

template <std::size_t N>
void drop(logical::Properties& props, const std::uint16_t (&ids)[N]) {
  std::erase_if(props.properties, [&](const LogicalProperty& p) {
    return std::find(std::begin(ids), std::end(ids), p.prop_id) != std::end(ids);
  });
}

std::string message_item(const PlannedFolder& folder, std::uint32_t nid) {
  char text[32];
  std::snprintf(text, sizeof text, "message 0x%X", nid);
  return (folder.path.empty() ? std::string("(top)") : folder.path) + ": " + text;
}

// A source that cannot be read is damage: the reader's error and the
// engine's pointer to repair. A writer error is the output's.
std::vector<Issue> copy_failure(const CopyError& error, const std::string& item) {
  if (const PstError* pst = error.pst()) {
    const Note note = note_from_error(*pst);
    return {{note.code, note.message, item},
            {std::string(code::kInputDamaged),
             "a message of the input cannot be read; Repair recovers every complete message", item}};
  }
  return {{std::string(code::kMessageNotCopied), error.to_string(), item}};
}

std::vector<Issue> writer_failure(const WriterError& error, const std::string& out, const std::string& item) {
  if (std::holds_alternative<writer_err::Failed>(error.kind())) return {write_failure(out, error.to_string())};
  return {{std::string(error.code()), error.to_string(), item},
          {std::string(code::kMessageNotCopied), "the message cannot be copied into the new PST", item}};
}

}  // namespace

tl::expected<std::optional<logical::Properties>, CopyError> node_properties(const PstFile& file,
                                                                             std::uint32_t nid) {
  if (!file.nodes().find(nid)) return std::nullopt;
  auto tree = read_node_tree(file, nid, file.options());
  if (!tree) return tl::unexpected(std::move(tree.error()));
  auto* props = std::get_if<logical::Properties>(&tree->node);
  if (!props) return tl::unexpected(CopyError(CopyError::CannotCopy{"the node is a table, not properties"}));
  return std::move(*props);
}

tl::expected<WrittenPlan, std::vector<Issue>> write_plan(const CopyPlan& plan, std::span<const OpenedInput> inputs,
                                                         const PendingOutput& out, const OutputSettings& settings,
                                                         Progress& progress, const MessageFilter* filter) {
  settle_copy_memory();
  const OpenedInput& main = inputs[plan.store_input];
  writer::StoreOptions options;
  options.encoding = settings.encoding;
  auto store = plan.new_store ? tl::expected<std::optional<logical::Properties>, CopyError>(std::nullopt)
                              : node_properties(main.file, kNidMessageStore);
  if (!store) return tl::unexpected(copy_failure(store.error(), "message store"));
  if (*store) options.store = std::move(**store);
  drop(options.store, kStoreIdentity);
  if (plan.display_name) set_display_name(options.store, *plan.display_name);
  WrittenPlan result;
  result.open_options = make_open_options();
  // A store node that is lost holds no password to keep.
  auto kept_password = keep_enforced_password(options.store, plan, inputs, settings.remove_password || plan.new_store);
  if (!kept_password) return tl::unexpected(copy_failure(kept_password.error(), "message store"));
  result.password_input = *kept_password;
  if (result.password_input) result.open_options.password = inputs[*result.password_input].options.password;

  out.creating();
  auto writer = writer::StoreWriter::create(out.partial_path(), std::move(options));
  if (!writer) return tl::unexpected(writer_failure(writer.error(), out.final_path(), "new PST"));
  out.created();
  auto log = WrittenMessages::create(out.partial_path());
  if (!log) return tl::unexpected(writer_failure(log.error(), out.final_path(), "new PST"));
  result.messages = std::move(*log);
  auto map = plan.name_to_id_map ? tl::expected<std::optional<logical::Properties>, CopyError>(plan.name_to_id_map)
                                 : node_properties(main.file, kNidNameToIdMap);
  if (!map) return tl::unexpected(copy_failure(map.error(), "name-to-ID map"));
  // A plan's empty map names nothing: the writer's own, which every reader takes, stays.
  if (*map && !(*map)->properties.empty()) {
    if (auto set = writer->set_name_to_id_map(std::move(**map)); !set) {
      return tl::unexpected(writer_failure(set.error(), out.final_path(), "name-to-ID map"));
    }
  }

  const std::uint64_t total = plan.message_count();
  std::uint64_t done = 0;
  progress.stage("copying messages", 0, total);
  const unsigned readers = reader_threads();
  ReadAhead ahead(plan, inputs, readers, 2 * readers * kReadRun,
                  {.digest = true, .key = filter ? filter->key : nullptr});
  GiveBackEvery give_back(kGiveBackMessages);
  result.folders.reserve(plan.folders.size());
  for (std::size_t i = 0; i < plan.folders.size(); ++i) {
    const PlannedFolder& folder = plan.folders[i];
    const OpenedInput& input = inputs[folder.input];
    std::uint32_t nid = 0;
    switch (folder.target) {
      case FolderTarget::top: nid = writer->ipm_subtree(); break;
      case FolderTarget::wastebasket: nid = writer->deleted_items(); break;
      case FolderTarget::new_folder: {
        logical::Properties props;
        if (folder.properties) {
          props = *folder.properties;
        } else {
          auto read = node_properties(input.file, folder.source_nid);
          if (!read || !*read) {
            if (!read) return tl::unexpected(copy_failure(read.error(), folder.path));
            return tl::unexpected(copy_failure(CopyError(PstError(err::NodeNotFound{folder.source_nid, "folder"})),
                                               folder.path));
          }
          props = std::move(**read);
        }
        drop(props, kFolderKept);
        const std::uint32_t parent = folder.parent != kTop ? result.folders[folder.parent]
                                     : folder.outside_ipm ? writer->root_folder()
                                                          : writer->ipm_subtree();
        auto added = writer->add_folder(parent, std::move(props));
        if (!added) return tl::unexpected(writer_failure(added.error(), out.final_path(), folder.path));
        nid = *added;
        break;
      }
    }
    result.folders.push_back(nid);
    std::size_t place = 0;
    for (const PlannedMessage& message : folder.messages) {
      ReadAhead::Item item = ahead.next();
      if (!item.tree) {
        return tl::unexpected(copy_failure(item.tree.error(), message_item(folder, message.nid)));
      }
      if (filter && !filter->keep(i, place++, item.key)) {
        ahead.give_back(std::move(*item.tree));
        progress.stage("copying messages", ++done, total);
        continue;
      }
      const TreeDigest digest = item.digest;
      auto added = writer->add_message_from(nid, *item.tree);
      ahead.give_back(std::move(*item.tree));
      if (!added) {
        return tl::unexpected(writer_failure(added.error(), out.final_path(), message_item(folder, message.nid)));
      }
      if (auto logged = result.messages.add({static_cast<std::uint32_t>(i), *added, digest, message}); !logged) {
        return tl::unexpected(writer_failure(logged.error(), out.final_path(), message_item(folder, message.nid)));
      }
      progress.stage("copying messages", ++done, total);
      give_back.at(done);
    }
  }
  // Before the folders' tables are built.
  give_back_free_memory();
  progress.stage("writing the index", 0, 1);
  // The flush to disk runs while the output is read back and proven (from
  // the page cache); the rename waits for it.
  auto finished = writer->finish(writer::Flush::background);
  if (!finished) return tl::unexpected(writer_failure(finished.error(), out.final_path(), "new PST"));
  result.written = *finished;
  progress.stage("writing the index", 1, 1);
  return result;
}

namespace {

const StoreFolder* find_folder(const std::vector<StoreFolder>& folders, std::uint32_t nid) {
  for (const StoreFolder& folder : folders) {
    if (folder.nid == nid) return &folder;
    if (const StoreFolder* found = find_folder(folder.children, nid)) return found;
  }
  return nullptr;
}

std::uint64_t count_folders(const std::vector<StoreFolder>& folders) {
  std::uint64_t n = folders.size();
  for (const StoreFolder& folder : folders) n += count_folders(folder.children);
  return n;
}

// The number in plan order of each planned folder's first message.
std::vector<std::uint64_t> folder_starts(const CopyPlan& plan) {
  std::vector<std::uint64_t> starts;
  starts.reserve(plan.folders.size());
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < plan.folders.size(); ++i) {
    starts.push_back(sum);
    sum += plan.folder_message_count(i);
  }
  return starts;
}

struct ComparedMessages {
  struct Fault {
    std::uint64_t index;  // the message's number in plan order
    WrittenMessages::Entry entry;
    std::string text;     // what went wrong; empty when the copy reads back but differs
  };
  std::vector<Fault> faults;  // by plan order
  std::optional<std::string> unreadable;  // why the written messages could not all be read back
};

// Every written message read back and its digest set against its source's,
// on every core, while the calling thread runs the integrity check of the
// same file: both only read it, at offsets, and share nothing but it. The
// threads take the written messages a run at a time, in the order written,
// which lie side by side in the file; each one's place in its folder is
// counted as they are handed out. `finish` joins the work on the calling
// thread, with the progress.
class MessageComparison {
 public:
  MessageComparison(const PstFile& file, const ReadAt& reads, const CopyPlan& plan, const WrittenPlan& written)
      : file_(file),
        reads_(reads),
        written_(written),
        total_(written.messages.size()),
        starts_(folder_starts(plan)),
        placed_(plan.folders.size(), 0) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    try {
      for (unsigned t = 1; t < threads && total_ > 2 * kRun; ++t) pool_.emplace_back([this] { work(nullptr); });
    } catch (const std::system_error&) {
      // Fewer threads: the calling thread does the rest in `finish`.
    }
  }
  MessageComparison(const MessageComparison&) = delete;
  MessageComparison& operator=(const MessageComparison&) = delete;
  ~MessageComparison() {
    {
      std::lock_guard lock(mutex_);
      taken_ = total_;
    }
    join();
  }

  ComparedMessages finish(Progress& progress) {
    work(&progress);
    join();
    progress.stage("comparing messages", total_, total_);
    std::sort(result_.faults.begin(), result_.faults.end(),
              [](const ComparedMessages::Fault& a, const ComparedMessages::Fault& b) { return a.index < b.index; });
    return std::move(result_);
  }

 private:
  static constexpr std::size_t kRun = 64;

  struct Job {
    std::uint64_t index;
    WrittenMessages::Entry entry;
  };

  void join() {
    for (std::thread& t : pool_) {
      if (t.joinable()) t.join();
    }
  }

  // The next run of written messages, with their places in plan order.
  bool take(std::vector<Job>& jobs) {
    jobs.clear();
    std::lock_guard lock(mutex_);
    if (taken_ >= total_ || result_.unreadable) return false;
    std::vector<WrittenMessages::Entry> batch(static_cast<std::size_t>(std::min<std::uint64_t>(kRun, total_ - taken_)));
    if (auto read = written_.messages.read(taken_, batch); !read || batch.empty()) {
      result_.unreadable = read ? std::string("fewer than were written") : read.error().to_string();
      return false;
    }
    taken_ += batch.size();
    for (const WrittenMessages::Entry& e : batch) {
      if (e.folder >= placed_.size()) {
        result_.unreadable = "a message of no planned folder";
        return false;
      }
      jobs.push_back({starts_[e.folder] + placed_[e.folder]++, e});
    }
    return true;
  }

  void check_one(const Job& job) {
    std::optional<std::string> fault;
    try {
      if (written_.proof == WrittenPlan::Proof::walk) {
        auto walked = walk_message(file_, job.entry.nid, nullptr);
        if (!walked) {
          fault = "cannot be read back: " + walked.error();
        } else if (*walked != job.entry.digest) {
          fault = std::string();
        }
      } else if (auto copy = read_comparable_digest(file_, job.entry.nid); !copy) {
        fault = "cannot be read back: " + copy.error().to_string();
      } else if (*copy != job.entry.digest) {
        fault = std::string();
      }
    } catch (const std::exception& e) {
      fault = std::string("cannot be read back: ") + e.what();
    }
    if (fault) {
      std::lock_guard lock(mutex_);
      result_.faults.push_back({job.index, job.entry, std::move(*fault)});
    }
    done_.fetch_add(1, std::memory_order_relaxed);
  }

  // Progress goes out from the calling thread only, between its messages.
  void work(Progress* progress) {
    // A run's messages lie side by side, in the order they are walked.
    const NearReads::Scope ahead(reads_, NearReads::kAhead);
    std::vector<Job> jobs;
    while (take(jobs)) {
      for (const Job& job : jobs) {
        if (progress) progress->stage("comparing messages", done_.load(std::memory_order_relaxed), total_);
        check_one(job);
      }
    }
  }

  const PstFile& file_;
  const ReadAt& reads_;  // what `file_` reads through
  const WrittenPlan& written_;
  const std::uint64_t total_;
  std::vector<std::uint64_t> starts_;
  std::mutex mutex_;  // over the handing out and the result
  std::vector<std::uint64_t> placed_;
  std::uint64_t taken_ = 0;
  ComparedMessages result_;
  std::atomic<std::uint64_t> done_{0};
  std::vector<std::thread> pool_;  // last: its threads start once everything above exists
};

// The verification's threads (the check's and the comparison's) each take
// an arena of their own and build and free large buffers in turns, while
// the writer's freed buffers have raised glibc's threshold for mapping a
// block on its own far above those: left so, the arenas keep much of what
// the verification frees, and its resident peak lies near half above its
// live heap. So for its length a block of kVerifyMapFrom bytes or more is
// mapped and unmapped on its own, and what the copy left free goes back to
// the system first; after it, what it freed goes back too, and blocks are
// mapped from kVerifyMapAfter, about where the writer's buffers had set it.
class VerificationMemory {
 public:
  static constexpr int kVerifyMapFrom = 256 << 10;
  static constexpr int kVerifyMapAfter = 4 << 20;
  static constexpr std::uint64_t kVerifyGiveBackBytes = std::uint64_t{128} << 20;
  VerificationMemory() {
    give_back_free_memory();
    map_blocks_from(kVerifyMapFrom);
  }
  ~VerificationMemory() {
    map_blocks_from(kVerifyMapAfter);
    give_back_free_memory();
  }
  VerificationMemory(const VerificationMemory&) = delete;
  VerificationMemory& operator=(const VerificationMemory&) = delete;
};

// Messages that differ named in the check's detail; the warnings name each.
constexpr std::size_t kDifferingNamed = 3;

// Trees that messages share are met again among near neighbours only.
constexpr std::size_t kComparedTreesGeneration = 512;

// The messages the contents table of output folder `nid` lists, sorted: all
// of them at the top, elsewhere those the store walk counts as messages.
std::vector<std::uint32_t> listed_sorted(const PstFile& file, std::uint32_t nid, bool top) {
  std::vector<std::uint32_t> messages;
  auto rows = contents_row_ids(file, with_nid_type(nid, kNidTypeContentsTable), file.options().max_table_rows);
  if (rows && *rows) {
    messages.reserve((*rows)->size());
    for (const std::uint32_t row_id : **rows) {
      if (top || nid_type(row_id) == kNidTypeNormalMessage) messages.push_back(row_id);
    }
  }
  std::sort(messages.begin(), messages.end());
  return messages;
}

std::string counted(std::uint64_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what);
}

}  // namespace

bool verify_output(const CopyPlan& plan, const WrittenPlan& written, std::span<const InputSource> sources,
                   const PendingOutput& out, Progress& progress, RunReport& report) {
  const std::string& path = out.partial_path();
  OutputRecord record;
  record.path = out.final_path();
  record.message_count = plan.message_count();
  const std::size_t first_check = report.checks.size();
  auto not_run = [&](std::string_view after) {
    for (std::string_view name : {"integrity check", "messages compared", "counts match"}) {
      if (name == after) continue;
      bool present = false;
      for (std::size_t i = first_check; i < report.checks.size(); ++i) present |= report.checks[i].name == name;
      if (!present) report.check_not_run(std::string(name), "the output could not be opened");
    }
  };

  const VerificationMemory memory;
  // opens
  progress.stage("checking the output", 0, 3 * kCheckStepShare);
  auto source = FileSource::open(path);
  tl::expected<CheckOpen, PstError> opened = tl::unexpected(PstError(err::NotPst{}));
  tl::expected<MessageStore, PstError> store = tl::unexpected(PstError(err::NotPst{}));
  // The output is opened once, beside the inputs, for the check and the
  // comparison both; none of them keeps its indexes whole.
  OpenOptions paged = written.open_options;
  paged.paged_indexes = true;
  const NearReads* near_reads = nullptr;  // the file's, under what the check reads through
  if (source) {
    record.size_bytes = source->len();
    // The comparison's threads read the messages on through the file, as
    // they were written, side by side: each through a window of its own.
    auto near = std::make_unique<NearReads>(std::make_unique<FileSource>(std::move(*source)));
    near_reads = near.get();
    opened = CheckOpen::open(std::move(near), record.size_bytes, paged);
    if (opened) store = read_message_store(opened->file(), FolderMessages::counted);
  }
  if (!source || !opened || !store) {
    const std::string why = !source ? source.error().message()
                            : !opened ? opened.error().to_string()
                                      : store.error().to_string();
    report.check("opens", false, why);
    report.error(code::kOutputCheckFailed, "the new PST does not open: " + why, out.final_path());
    not_run("");
    report.outputs.push_back(std::move(record));
    return false;
  }
  const PstFile* const file = &opened->file();
  {
    // The comparison reads each message once, on several threads: a map it
    // kept, or a long record of trees found valid, would only grow with the
    // messages read before the check's peak and never be asked for again.
    SubnodeState& subnodes = file->subnode_state();
    const std::lock_guard guard(subnodes.lock);
    subnodes.maps.set_capacity(0);
    subnodes.validated.set_generation(kComparedTreesGeneration);
  }
  std::string opens = "the message store and " + counted(count_folders(store->folders), "folders") + " read";
  if (written.password_input && *written.password_input < sources.size()) {
    opens += "; it asks for the password of " + sources[*written.password_input].path;
  }
  report.check("opens", true, opens);
  // The messages are compared on other threads while the check runs on
  // this one.
  std::optional<MessageComparison> comparison;
  comparison.emplace(*file, *near_reads, plan, written);

  // integrity check
  bool passed = true;
  {
    // The check reads the file in pieces on several threads beside the
    // comparison's; its progress counts bytes while it hashes the file.
    // Its steps count in units of their own ("hash" the file's bytes, then
    // "check blocks" and "check nodes" one by one): each is a third of one
    // total, so that the stage's total stays what it was at its start.
    GiveBackEvery give_back(VerificationMemory::kVerifyGiveBackBytes);
    ScopedProgressSink sink([&](std::string_view step, std::uint64_t done, std::uint64_t total) {
      const std::uint64_t before = step == "hash" ? 0 : step == "check blocks" ? 1 : 2;
      progress.stage("checking the output", before * kCheckStepShare + (total == 0 ? 0 : std::min(done, total) * kCheckStepShare / total),
                     3 * kCheckStepShare);
      give_back.at(done);
    });
    // The output was just written: it lies in the page cache, where the
    // node pass reads the internal blocks again for about what keeping them
    // costs, so the check keeps none (kept, they grow with the file up to
    // their bound), nor the order of the file's nodes.
    Report check;
    inspect_open(check, path, *opened, CheckMemory{.kept_block_bytes = 0, .nodes_in_file_order = false});
    for (const Note& note : check.warnings) report.warning(note.code, note.message, out.final_path());
    const bool sound = check.errors_total == 0 && check.status != ReportStatus::Failed;
    std::string detail = counted(check.integrity.blocks.checked, "blocks") + ", " +
                         counted(check.integrity.nodes.checked, "nodes") + " checked, " +
                         counted(check.errors_total, "errors") + ", " + counted(check.warnings.size(), "warnings");
    report.check("integrity check", sound, detail);
    if (!sound) {
      passed = false;
      for (const Note& note : check.errors) report.error(note.code, note.message, out.final_path());
      report.error(code::kOutputCheckFailed, "the check of the new PST found errors", out.final_path());
    }
    if (check.input) record.sha256 = check.input->sha256;
    if (check.store) record.folders = check.store->folders;
  }

  // messages compared
  {
    ComparedMessages compared = comparison->finish(progress);
    comparison.reset();
    const std::uint64_t total = record.message_count;
    std::map<std::size_t, std::optional<PstFile>> reopened;
    const std::vector<std::uint64_t> starts = folder_starts(plan);
    auto source_file = [&](std::size_t input) -> const PstFile* {
      auto [it, fresh] = reopened.try_emplace(input);
      if (fresh) {
        if (auto s = FileSource::open(sources[input].path)) {
          if (auto f = PstFile::open(std::make_unique<FileSource>(std::move(*s)), sources[input].options)) {
            it->second.emplace(std::move(*f));
          }
        }
      }
      return it->second ? &*it->second : nullptr;
    };
    // The source message of each fault: a plan still holding its lists says
    // what it planned; a released one leaves it to the record of what was
    // written.
    std::vector<PlannedMessage> source_messages;
    source_messages.reserve(compared.faults.size());
    for (const ComparedMessages::Fault& fault : compared.faults) {
      const PlannedFolder& folder = plan.folders[fault.entry.folder];
      const std::uint64_t m = fault.index - starts[fault.entry.folder];
      source_messages.push_back(m < folder.messages.size() ? folder.messages[m] : fault.entry.source);
    }
    const std::vector<std::string> names =
        written.source_names ? written.source_names(source_messages) : std::vector<std::string>();
    // Saying where a copy differs reads both again: worth it for the first few.
    std::vector<std::string> faults;
    std::vector<std::size_t> detailed;
    for (std::size_t i = 0; i < compared.faults.size(); ++i) {
      faults.push_back(compared.faults[i].text);
      if (!faults[i].empty()) continue;
      faults[i] = "differs from its source";
      if (detailed.size() < 20) detailed.push_back(i);
    }
    if (written.source_trees) {
      std::vector<PlannedMessage> wanted;
      for (const std::size_t i : detailed) wanted.push_back(source_messages[i]);
      written.source_trees(wanted, [&](std::size_t at, const LogicalTree& original) {
        const std::size_t i = detailed.at(at);
        if (auto copy = read_node_tree(*file, compared.faults[i].entry.nid, file->options())) {
          faults[i] += ": " + first_difference(writer::comparable(original), writer::comparable(std::move(*copy)));
        }
      });
      detailed.clear();
    }
    for (const std::size_t i : detailed) {
      const std::uint32_t copy_nid = compared.faults[i].entry.nid;
      const PlannedMessage& source_message = source_messages[i];
      const PstFile* input = source_file(source_message.input);
      if (written.proof == WrittenPlan::Proof::walk) {
        std::vector<std::string> copy_lines, source_lines;
        const NamedIds* renamed = source_message.input < plan.named_ids.size() &&
                                          !plan.named_ids[source_message.input].empty()
                                      ? &plan.named_ids[source_message.input]
                                      : nullptr;
        if (input && walk_message(*file, copy_nid, nullptr, &copy_lines) &&
            walk_message(*input, source_message.nid, renamed, &source_lines)) {
          if (std::string d = first_walk_difference(source_lines, copy_lines); !d.empty()) faults[i] += ": " + d;
        }
      } else {
        auto copy = read_node_tree(*file, copy_nid, file->options());
        auto original = input ? read_node_tree(*input, source_message.nid, input->options())
                              : tl::unexpected(CopyError(CopyError::CannotCopy{"the input does not open again"}));
        if (original && copy) {
          faults[i] += ": " + first_difference(writer::comparable(std::move(*original)), writer::comparable(std::move(*copy)));
        }
      }
    }
    // Where a differing message costs only itself, it is a warning and
    // counts as compared, as in an export; a copy that does not read back
    // fails the run either way.
    const bool warns = written.differing == WrittenPlan::Differing::warns;
    std::optional<std::string> first_fault;
    std::uint64_t differs = 0;
    std::vector<std::string> differing;  // the first few, for the check's detail
    for (std::size_t i = 0; i < compared.faults.size(); ++i) {
      const std::string item = i < names.size()
                                   ? names[i]
                                   : message_item(plan.folders[compared.faults[i].entry.folder], source_messages[i].nid);
      if (warns && compared.faults[i].text.empty()) {
        ++differs;
        if (differing.size() < kDifferingNamed) differing.push_back(item + ": " + faults[i]);
        report.warning(code::kOutputCheckFailed, "a copied message " + faults[i], item);
        continue;
      }
      if (!first_fault) first_fault = item + " " + faults[i];
      report.error(code::kOutputCheckFailed, "a copied message " + faults[i], item);
      ++report.counts.failed;
    }
    const std::uint64_t equal = total - compared.faults.size();
    std::string detail = warns ? std::to_string(equal) + " of " + std::to_string(total) + " equal"
                               : std::to_string(equal) + " of " + counted(total, "messages equal their source");
    if (differs) {
      detail += "; " + std::to_string(differs) + (differs == 1 ? " differs: " : " differ: ");
      for (std::size_t i = 0; i < differing.size(); ++i) detail += (i ? "; " : "") + differing[i];
      if (differs > differing.size()) detail += "; …";
    }
    if (first_fault) detail += "; first fault: " + *first_fault;
    const bool compared_all = !compared.unreadable && written.messages.size() == total;
    if (!compared_all) {
      detail = "the written messages cannot be read back: " +
               compared.unreadable.value_or(counted(written.messages.size(), "written, not ") + std::to_string(total));
      report.error(code::kOutputCheckFailed, detail, out.final_path());
    }
    report.check("messages compared", compared_all && equal + differs == total, detail);
    passed &= compared_all && equal + differs == total;
  }

  // counts match
  {
    std::string fault;
    std::uint64_t planned_new = 0;
    // Every written message looked up in the sorted list of what its
    // folder lists in the output, one folder's list held at a time: the
    // messages were written folder by folder.
    const std::size_t n = plan.folders.size();
    std::vector<const StoreFolder*> out_folders(n, nullptr);
    const std::vector<StoreFolder> outside = folders_outside_ipm(*file, *store);
    for (std::size_t i = 0; i < n; ++i) {
      if (plan.folders[i].target == FolderTarget::top) continue;
      if (plan.folders[i].target == FolderTarget::new_folder) ++planned_new;
      out_folders[i] = plan.folders[i].outside_ipm ? find_folder(outside, written.folders[i])
                                                   : find_folder(store->folders, written.folders[i]);
    }
    std::vector<std::uint64_t> expected(n, 0), listed(n, 0), found(n, 0);
    std::vector<bool> read(n, false);
    std::optional<std::size_t> held;
    std::vector<std::uint32_t> list;
    auto list_of = [&](std::size_t i) -> const std::vector<std::uint32_t>& {
      if (held != i) {
        list = std::vector<std::uint32_t>();
        if (plan.folders[i].target == FolderTarget::top) {
          list = listed_sorted(*file, store->ipm_subtree, true);
        } else if (out_folders[i]) {
          list = listed_sorted(*file, out_folders[i]->nid, false);
        }
        held = i;
        found[i] = list.size();
        read[i] = true;
      }
      return list;
    };
    std::vector<WrittenMessages::Entry> batch;
    for (std::uint64_t at = 0; at < written.messages.size() && fault.empty(); at += batch.size()) {
      batch.resize(1024);
      if (auto got = written.messages.read(at, batch); !got || batch.empty()) {
        fault = "the written messages cannot be read back";
        break;
      }
      for (const WrittenMessages::Entry& e : batch) {
        if (e.folder >= n) continue;
        ++expected[e.folder];
        const std::vector<std::uint32_t>& in_folder = list_of(e.folder);
        listed[e.folder] += std::binary_search(in_folder.begin(), in_folder.end(), e.nid);
      }
    }
    for (std::size_t i = 0; i < n && fault.empty(); ++i) {
      if (!read[i]) (void)list_of(i);
    }
    list = std::vector<std::uint32_t>();
    for (std::size_t i = 0; i < plan.folders.size() && fault.empty(); ++i) {
      const PlannedFolder& folder = plan.folders[i];
      const std::string name = folder.path.empty() ? std::string("the top") : "folder " + folder.path;
      if (folder.target != FolderTarget::top) {
        if (!out_folders[i]) {
          fault = name + " is missing";
          break;
        }
        if (out_folders[i]->content_count != expected[i]) {
          fault = name + " counts " + std::to_string(out_folders[i]->content_count) + " messages, not " +
                  std::to_string(expected[i]);
          break;
        }
      }
      // The writer gives every message a NID of its own, so the written
      // ones all listed and no more listed is the same list.
      if (listed[i] != expected[i] || found[i] != expected[i]) {
        fault = name + " lists " + std::to_string(found[i]) + " messages, not " + std::to_string(expected[i]);
      }
    }
    // Besides the planned folders the output holds only the writer's own
    // Deleted Items, when no planned folder went there.
    const std::uint64_t folders = count_folders(store->folders) + count_folders(outside);
    const std::uint64_t expected_folders = planned_new + 1;
    if (fault.empty() && folders != expected_folders) {
      fault = "the output has " + counted(folders, "folders") + ", not " + std::to_string(expected_folders);
    }
    const bool ok = fault.empty();
    report.check("counts match", ok,
                 ok ? counted(folders, "folders") + " and " +
                          counted(record.message_count, "messages") + " as planned"
                    : fault);
    if (!ok) report.error(code::kOutputCheckFailed, "the new PST's folders differ from the plan: " + fault, out.final_path());
    passed &= ok;
  }
  report.outputs.push_back(std::move(record));
  return passed;
}

bool prove_output(const CopyPlan& plan, const WrittenPlan& written, std::span<const InputSource> sources,
                  PendingOutput& out, Progress& progress, RunReport& report) {
  // Outputs recorded before this one (earlier parts of a split) stay.
  const std::size_t records = report.outputs.size();
  const bool proven = verify_output(plan, written, sources, out, progress, report);
  if (written.written.flush) {
    if (auto flushed = written.written.flush->wait(); !flushed) {
      for (Issue& issue : writer_failure(flushed.error(), out.final_path(), "new PST"))
        report.errors.push_back(std::move(issue));
      out.abandon();
      report.outputs.resize(records);
      return false;
    }
  }
  if (!proven) {
    out.abandon();
    report.outputs.resize(records);
    return false;
  }
  return true;
}

bool prove_and_commit(const CopyPlan& plan, const WrittenPlan& written, std::span<const InputSource> sources,
                      PendingOutput& out, Progress& progress, RunReport& report) {
  const std::size_t records = report.outputs.size();
  if (!prove_output(plan, written, sources, out, progress, report)) return false;
  if (auto committed = out.commit(); !committed) {
    report.errors.push_back(std::move(committed.error()));
    report.outputs.resize(records);
    return false;
  }
  report.counts.output_items = plan.message_count();
  return true;
}

}  // namespace pst::engine
