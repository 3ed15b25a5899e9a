#include "engine/copy/driver.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "engine/copy/heap_memory.h"
#include "engine/copy/message_walk.h"
#include "engine/copy/output_password.h"
#include "engine/copy/read_ahead.h"
#include "engine/run/proof_text.h"
#include "pst/format/messaging/folder.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/store.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/ndb/subnode.h"
#include "pst/format/progress.h"
#include "pst/reader/check.h"
#include "pst/reader/file.h"
#include "pst/reader/near_reads.h"
#include "pst/reader/node_tree.h"
#include "pst/writer/embedded.h"

namespace pst::engine {
namespace {

// Readers ahead of the writer: every core but the writer's and the one
// that writes the output out, up to twelve, since reading, digesting and
// laying out a message costs far more than placing it; each takes runs of
// kReadRun messages. The writer wakes a reader once a run, so a longer run
// spares it wakes; the read budget, not the run, bounds the memory held.
unsigned reader_threads() { return std::clamp(std::thread::hardware_concurrency(), 3u, 14u) - 2; }
inline constexpr std::size_t kReadRun = 32;
// Each of the integrity check's three steps, in the progress of "checking
// the output".
constexpr std::uint64_t kCheckStepShare = 1000;

// What the writer sets itself: the store's identity and the entry IDs of its
// special folders, a folder's counts and subfolder flag.
constexpr std::uint16_t kStoreIdentity[] = {0x0FF9, 0x0FFF, 0x35D8, 0x35DF, 0x35E0, 0x35E1,
                                            0x35E2, 0x35E3, 0x35E4, 0x35E5, 0x35E6, 0x35E7};
constexpr std::uint16_t kFolderKept[] = {tag::kContentCount, tag::kContentUnreadCount, tag::kSubfolders};

template <std::size_t N>
void drop(logical::Properties& props, const std::uint16_t (&ids)[N]) {
  std::erase_if(props.properties, [&](const LogicalProperty& p) {
    return std::find(std::begin(ids), std::end(ids), p.prop_id) != std::end(ids);
  });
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

// The output folder of planned `folder`: the top, the wastebasket, or a
// folder added with its source's properties (or the plan's), below its
// planned parent's output folder (`made`, in plan order).
tl::expected<std::uint32_t, std::vector<Issue>> add_planned_folder(writer::StoreWriter& writer,
                                                                   const PlannedFolder& folder,
                                                                   std::span<const OpenedInput> inputs,
                                                                   const std::vector<std::uint32_t>& made,
                                                                   const MessageSource& source) {
  switch (folder.target) {
    case FolderTarget::top: return writer.ipm_subtree();
    case FolderTarget::wastebasket: return writer.deleted_items();
    case FolderTarget::new_folder: break;
  }
  logical::Properties props;
  if (folder.properties) {
    props = *folder.properties;
  } else {
    auto read = node_properties(inputs[folder.input].file, folder.source_nid);
    if (!read) return tl::unexpected(copy_failure(read.error(), folder.path));
    if (!*read) {
      return tl::unexpected(
          copy_failure(CopyError(PstError(err::NodeNotFound{folder.source_nid, "folder"})), folder.path));
    }
    props = std::move(**read);
  }
  drop(props, kFolderKept);
  const std::uint32_t parent = folder.parent != kTop ? made[folder.parent]
                               : folder.outside_ipm  ? writer.root_folder()
                                                     : writer.ipm_subtree();
  auto added = writer.add_folder(parent, std::move(props));
  if (!added) return tl::unexpected(source.write_failed(added.error(), folder.path));
  return *added;
}

// The planned folders as the writer loop makes them, their output NIDs in
// `made`.
class PlannedFolders final : public OutputFolders {
 public:
  PlannedFolders(writer::StoreWriter& writer, const CopyPlan& plan, std::span<const OpenedInput> inputs,
                 const MessageSource& source, std::vector<std::uint32_t>& made)
      : writer_(writer), plan_(plan), inputs_(inputs), source_(source), made_(made) {
    made_.reserve(plan.folders.size());
  }

  tl::expected<void, std::vector<Issue>> make_first(std::size_t count) override {
    while (made_.size() < std::min(count, plan_.folders.size())) {
      auto nid = add_planned_folder(writer_, plan_.folders[made_.size()], inputs_, made_, source_);
      if (!nid) return tl::unexpected(std::move(nid.error()));
      made_.push_back(*nid);
    }
    return {};
  }

 private:
  writer::StoreWriter& writer_;
  const CopyPlan& plan_;
  std::span<const OpenedInput> inputs_;
  const MessageSource& source_;
  std::vector<std::uint32_t>& made_;
};

}  // namespace

tl::expected<std::optional<logical::Properties>, CopyError> node_properties(const PstFile& file, std::uint32_t nid) {
  if (!file.nodes().find(nid)) return std::nullopt;
  auto tree = read_node_tree(file, nid, file.options());
  if (!tree) return tl::unexpected(std::move(tree.error()));
  auto* props = std::get_if<logical::Properties>(&tree->node);
  if (!props) return tl::unexpected(CopyError(CopyError::CannotCopy{"the node is a table, not properties"}));
  return std::move(*props);
}

namespace {

// The new store's properties: the main input's store, without what the
// writer sets itself, under the plan's name; its password kept unless
// removed, `written` learning which input's password the output asks for.
tl::expected<writer::StoreOptions, std::vector<Issue>> store_options(const CopyPlan& plan,
                                                                     std::span<const OpenedInput> inputs,
                                                                     const OutputSettings& settings,
                                                                     WrittenPlan& written) {
  writer::StoreOptions options;
  options.encoding = settings.encoding;
  auto store = plan.new_store ? tl::expected<std::optional<logical::Properties>, CopyError>(std::nullopt)
                              : node_properties(inputs[plan.store_input].file, kNidMessageStore);
  if (!store) return tl::unexpected(copy_failure(store.error(), "message store"));
  if (*store) options.store = std::move(**store);
  drop(options.store, kStoreIdentity);
  if (plan.display_name) set_display_name(options.store, *plan.display_name);
  // A store node that is lost holds no password to keep.
  auto kept_password = keep_enforced_password(options.store, plan, inputs, settings.remove_password || plan.new_store);
  if (!kept_password) return tl::unexpected(copy_failure(kept_password.error(), "message store"));
  written.password_input = *kept_password;
  if (written.password_input) written.open_options.password = inputs[*written.password_input].options.password;
  return options;
}

}  // namespace

tl::expected<WrittenPlan, std::vector<Issue>> write_messages(const CopyPlan& plan, std::span<const OpenedInput> inputs,
                                                             writer::StoreOptions options, MessageSource& source,
                                                             const PendingOutput& out, Progress& progress,
                                                             WrittenPlan result) {
  out.creating();
  auto writer = writer::StoreWriter::create(out.partial_path(), std::move(options));
  if (!writer) return tl::unexpected(source.write_failed(writer.error(), "new PST"));
  out.created();
  auto log = WrittenMessages::create(out.partial_path());
  if (!log) return tl::unexpected(source.write_failed(log.error(), "new PST"));
  result.messages = std::move(*log);
  if (auto begun = source.begin(*writer); !begun) return tl::unexpected(std::move(begun.error()));
  // The writer sets the copy's pace: what is freed goes back on a thread
  // beside it.
  GiveBackAside aside;
  PlannedFolders folders(*writer, plan, inputs, source, result.folders);
  for (;;) {
    auto next = source.next(folders);
    if (!next) return tl::unexpected(std::move(next.error()));
    if (!*next) break;
    MessageSource::Message& message = **next;
    const std::uint32_t folder = result.folders[message.folder];
    auto added = message.prepared ? writer->add_prepared(folder, std::move(*message.prepared))
                                  : writer->add_message_from(folder, message.tree);
    source.give_back(std::move(message.tree));
    if (!added) {
      if (auto ends = source.refused(message, added.error())) return tl::unexpected(std::move(*ends));
      continue;
    }
    const WrittenMessages::Entry entry{static_cast<std::uint32_t>(message.folder), *added, message.digest,
                                       message.source};
    if (auto logged = result.messages.add(entry); !logged) {
      return tl::unexpected(source.write_failed(logged.error(), source.item(message)));
    }
    source.written(message, *added);
  }
  if (auto rest = folders.make_first(plan.folders.size()); !rest) return tl::unexpected(std::move(rest.error()));
  if (auto ended = source.end(*writer); !ended) return tl::unexpected(std::move(ended.error()));
  // While the folders' tables are built.
  aside.ask();
  progress.stage("writing the index", 0, 1);
  // The flush to disk runs while the output is read back and proven (from
  // the page cache); the rename waits for it.
  auto finished = writer->finish(writer::Flush::background);
  if (!finished) return tl::unexpected(source.write_failed(finished.error(), "new PST"));
  result.written = *finished;
  progress.stage("writing the index", 1, 1);
  return result;
}

namespace {

// A plan's messages, read from its PST inputs a window ahead (read_ahead.h)
// and handed over in plan order, but for those `filter` leaves out; its
// progress counts the planned messages, copied or left out.
class PlanMessages final : public MessageSource {
 public:
  PlanMessages(const CopyPlan& plan, std::span<const OpenedInput> inputs, const PendingOutput& out, Progress& progress,
               const MessageFilter* filter, const std::atomic<bool>* stop)
      : plan_(plan),
        inputs_(inputs),
        out_(out),
        progress_(progress),
        filter_(filter),
        stop_(stop),
        total_(plan.message_count()),
        give_back_every_(kGiveBackMessages, &aside_) {}

  tl::expected<void, std::vector<Issue>> begin(writer::StoreWriter& writer) override {
    auto map = plan_.name_to_id_map ? tl::expected<std::optional<logical::Properties>, CopyError>(plan_.name_to_id_map)
                                    : node_properties(inputs_[plan_.store_input].file, kNidNameToIdMap);
    if (!map) return tl::unexpected(copy_failure(map.error(), "name-to-ID map"));
    // A plan's empty map names nothing: the writer's own, which every reader takes, stays.
    if (*map && !(*map)->properties.empty()) {
      if (auto set = writer.set_name_to_id_map(std::move(**map)); !set) {
        return tl::unexpected(write_failed(set.error(), "name-to-ID map"));
      }
    }
    progress_.stage("copying messages", 0, total_);
    const unsigned readers = reader_threads();
    ahead_.emplace(plan_, inputs_, readers, 2 * readers * kReadRun,
                   ReadWork{.digest = true, .key = filter_ ? filter_->key : nullptr, .prepare = writer.encoding()});
    return {};
  }

  tl::expected<std::optional<Message>, std::vector<Issue>> next(OutputFolders& folders) override {
    for (;;) {
      if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
        return tl::unexpected(std::vector<Issue>{
            {std::string(code::kInputDamaged), "the input is damaged: its copy stopped", std::nullopt}});
      }
      if (!enter_folder()) return std::nullopt;
      if (auto made = folders.make_first(folder_ + 1); !made) return tl::unexpected(std::move(made.error()));
      const PlannedMessage message = *at_;
      ++at_;
      ReadAhead::Item item = ahead_->next();
      if (!item.tree) {
        if (filter_ && filter_->unreadable && item.unreadable &&
            filter_->unreadable(folder_, message, item.tree.error())) {
          ++place_;
          progress_.stage("copying messages", ++done_, total_);
          continue;
        }
        return tl::unexpected(copy_failure(item.tree.error(), message_item(plan_.folders[folder_].path, message.nid)));
      }
      if (filter_ && !filter_->keep(folder_, place_++, item.key)) {
        ahead_->give_back(std::move(*item.tree));
        progress_.stage("copying messages", ++done_, total_);
        continue;
      }
      return Message{folder_, std::move(*item.tree), item.digest, message, std::move(item.prepared)};
    }
  }

  void written(const Message& /*message*/, std::uint32_t /*nid*/) override {
    progress_.stage("copying messages", ++done_, total_);
    give_back_every_.at(done_);
  }
  std::optional<std::vector<Issue>> refused(const Message& message, const WriterError& error) override {
    return write_failed(error, item(message));
  }
  std::vector<Issue> write_failed(const WriterError& error, const std::string& item) const override {
    return writer_failure(error, out_.final_path(), item);
  }
  std::string item(const Message& message) const override {
    return message_item(plan_.folders[message.folder].path, message.source.nid);
  }
  void give_back(LogicalTree tree) override { ahead_->give_back(std::move(tree)); }

 private:
  // Past the messages handed out, to the next folder that has one; false
  // past the last.
  bool enter_folder() {
    if (entered_ && at_ != plan_.folders[folder_].messages.end()) return true;
    std::size_t f = entered_ ? folder_ + 1 : 0;
    while (f < plan_.folders.size() && plan_.folders[f].messages.empty()) ++f;
    if (f == plan_.folders.size()) return false;
    entered_ = true;
    folder_ = f;
    at_ = plan_.folders[f].messages.begin();
    place_ = 0;
    return true;
  }

  const CopyPlan& plan_;
  std::span<const OpenedInput> inputs_;
  const PendingOutput& out_;
  Progress& progress_;
  const MessageFilter* filter_;
  const std::atomic<bool>* stop_;
  const std::uint64_t total_;
  std::optional<ReadAhead> ahead_;
  // What its readers and the writer free goes back on a thread beside them.
  GiveBackAside aside_;
  GiveBackEvery give_back_every_;
  bool entered_ = false;
  std::size_t folder_ = 0;
  PlannedMessages::iterator at_;
  std::size_t place_ = 0;  // of the next message in its folder
  std::uint64_t done_ = 0;
};

}  // namespace

tl::expected<WrittenPlan, std::vector<Issue>> write_plan(const CopyPlan& plan, std::span<const OpenedInput> inputs,
                                                         const PendingOutput& out, const OutputSettings& settings,
                                                         Progress& progress, const MessageFilter* filter,
                                                         const std::atomic<bool>* stop) {
  settle_copy_memory();
  WrittenPlan result;
  result.open_options = make_open_options();
  auto options = store_options(plan, inputs, settings, result);
  if (!options) return tl::unexpected(std::move(options.error()));
  PlanMessages source(plan, inputs, out, progress, filter, stop);
  return write_messages(plan, inputs, std::move(*options), source, out, progress, std::move(result));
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
    std::string text;  // what went wrong; empty when the copy reads back but differs
  };
  std::vector<Fault> faults;              // by plan order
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
    const OwnSubnodes subnodes(file_);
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
// The giving back runs beside the hash, which sets the verification's pace.
class VerificationMemory {
 public:
  static constexpr int kVerifyMapFrom = 256 << 10;
  static constexpr int kVerifyMapAfter = 4 << 20;
  static constexpr std::uint64_t kVerifyGiveBackBytes = std::uint64_t{128} << 20;
  VerificationMemory() {
    map_blocks_from(kVerifyMapFrom);
    aside.ask();
  }
  ~VerificationMemory() {
    map_blocks_from(kVerifyMapAfter);
    aside.ask();  // and `aside`'s end waits for it
  }
  VerificationMemory(const VerificationMemory&) = delete;
  VerificationMemory& operator=(const VerificationMemory&) = delete;

  mutable GiveBackAside aside;
};

// Trees that messages share are met again among near neighbours only.
constexpr std::size_t kComparedTreesGeneration = 512;
// Messages whose copies differ that are read again to say where.
constexpr std::size_t kFaultsDetailed = 20;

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

std::string counted(std::uint64_t n, std::string_view what) { return std::to_string(n) + " " + std::string(what); }

// One output's proof: the partial file opened once, and the four checks
// run over it in turn, each adding its record (and its errors) to the
// report. The messages are compared on other threads while the integrity
// check runs on this one.
class OutputProof {
 public:
  OutputProof(const CopyPlan& plan, const WrittenPlan& written, std::span<const InputSource> sources,
              const PendingOutput& out, Progress& progress, RunReport& report, GiveBackAside& give_back)
      : plan_(plan),
        written_(written),
        sources_(sources),
        out_(out),
        progress_(progress),
        report_(report),
        give_back_(give_back) {
    record.path = out.final_path();
    record.message_count = plan.message_count();
  }

  // opens: the output opens and its message store reads; when it does not,
  // the checks after it are recorded as not run.
  bool opens();
  bool integrity_check();
  bool messages_compared();
  bool counts_match();

  OutputRecord record;

 private:
  // A failed message's copy and source, with what is said of it.
  struct Faults {
    ComparedMessages compared;
    std::vector<PlannedMessage> sources;  // the source message of each fault
    std::vector<std::string> texts;       // what went wrong with each
  };
  [[nodiscard]] Faults faults(ComparedMessages compared) const;
  void say_where_copies_differ(Faults& faults);
  [[nodiscard]] std::string walk_difference(std::uint32_t copy_nid, const PlannedMessage& source);
  [[nodiscard]] std::optional<std::string> tree_difference(std::uint32_t copy_nid, const PlannedMessage& source);
  [[nodiscard]] const PstFile* source_file(std::size_t input);
  // What each planned folder holds in the output, as counted for "counts match".
  struct FolderCounts {
    std::vector<const StoreFolder*>
        found;  // the output's folder of each (in the store or `outside_`); none for the top
    std::vector<std::uint64_t> expected, listed, held;  // written there; of them listed; listed in all
    std::uint64_t planned_new = 0;                      // folders the plan adds
    std::uint64_t folders = 0;                          // folders the output has
  };
  [[nodiscard]] std::optional<FolderCounts> count_folders_written();
  [[nodiscard]] std::string counts_fault(const FolderCounts& counts) const;

  const CopyPlan& plan_;
  const WrittenPlan& written_;
  std::span<const InputSource> sources_;
  const PendingOutput& out_;
  Progress& progress_;
  RunReport& report_;
  GiveBackAside& give_back_;
  std::optional<CheckOpen> opened_;
  std::optional<MessageStore> store_;
  std::vector<StoreFolder> outside_;  // the output's folders beside the top, which `FolderCounts` points into
  const PstFile* file_ = nullptr;
  std::optional<MessageComparison> comparison_;
  std::map<std::size_t, std::optional<PstFile>> reopened_;  // inputs opened again, to say where a copy differs
  // The folders' counts, read beside the hash, which sets the proof's
  // length; last, so that it ends before what it reads goes.
  std::future<std::optional<FolderCounts>> counting_;
};

bool OutputProof::opens() {
  progress_.stage("checking the output", 0, 3 * kCheckStepShare);
  auto source = FileSource::open(out_.partial_path());
  tl::expected<CheckOpen, PstError> opened = tl::unexpected(PstError(err::NotPst{}));
  tl::expected<MessageStore, PstError> store = tl::unexpected(PstError(err::NotPst{}));
  // The output is opened once, beside the inputs, for the check and the
  // comparison both; none of them keeps its indexes whole.
  OpenOptions paged = written_.open_options;
  paged.paged_indexes = true;
  const NearReads* near_reads = nullptr;  // the file's, under what the check reads through
  if (source) {
    record.size_bytes = source->len();
    // The comparison's threads read the messages on through the file, as
    // they were written, side by side: each through a window of its own.
    auto near = std::make_unique<NearReads>(std::make_unique<FileSource>(std::move(*source)));
    near_reads = near.get();
    // Opening walks both B-trees, whose pages lie side by side as they
    // were written: the reads go on through them a window at a time.
    const NearReads::Scope reading_on(*near_reads, NearReads::kAhead);
    opened = CheckOpen::open(std::move(near), record.size_bytes, paged);
    if (opened) store = read_message_store(opened->file(), FolderMessages::counted);
  }
  if (!source || !opened || !store) {
    const std::string why = !source   ? source.error().message()
                            : !opened ? opened.error().to_string()
                                      : store.error().to_string();
    report_.check("opens", false, why);
    report_.error(code::kOutputCheckFailed, "the new PST does not open: " + why, out_.final_path());
    for (std::string_view name : {"integrity check", "messages compared", "counts match"}) {
      report_.check_not_run(std::string(name), "the output could not be opened");
    }
    return false;
  }
  opened_.emplace(std::move(*opened));
  store_.emplace(std::move(*store));
  file_ = &opened_->file();
  {
    // The comparison reads each message once, on several threads: a map it
    // kept, or a long record of trees found valid, would only grow with the
    // messages read before the check's peak and never be asked for again.
    SubnodeState& subnodes = file_->subnode_state();
    const std::lock_guard guard(subnodes.lock);
    subnodes.maps.set_capacity(0);
    subnodes.validated.set_generation(kComparedTreesGeneration);
  }
  std::string detail = "the message store and " + counted(count_folders(store_->folders), "folders") + " read";
  if (written_.password_input && *written_.password_input < sources_.size()) {
    detail += "; it asks for the password of " + sources_[*written_.password_input].path;
  }
  report_.check("opens", true, detail);
  comparison_.emplace(*file_, *near_reads, plan_, written_);
  const auto count = [this] { return count_folders_written(); };
  try {
    counting_ = std::async(std::launch::async, count);
  } catch (const std::system_error&) {
    counting_ = std::async(std::launch::deferred, count);  // no thread to be had: counted when told
  }
  return true;
}

bool OutputProof::integrity_check() {
  // The check reads the file in pieces on several threads beside the
  // comparison's; its progress counts bytes while it hashes the file.
  // Its steps count in units of their own ("hash" the file's bytes, then
  // "check blocks" and "check nodes" one by one): each is a third of one
  // total, so that the stage's total stays what it was at its start.
  GiveBackEvery give_back(VerificationMemory::kVerifyGiveBackBytes, &give_back_);
  ScopedProgressSink sink([&](std::string_view step, std::uint64_t done, std::uint64_t total) {
    const std::uint64_t before = step == "hash" ? 0 : step == "check blocks" ? 1 : 2;
    progress_.stage("checking the output",
                    before * kCheckStepShare + (total == 0 ? 0 : std::min(done, total) * kCheckStepShare / total),
                    3 * kCheckStepShare);
    give_back.at(done);
  });
  // The output was just written: it lies in the page cache, where the
  // node pass reads the internal blocks again for about what keeping them
  // costs, so the check keeps none (kept, they grow with the file up to
  // their bound), nor the order of the file's nodes.
  Report check;
  inspect_open(check, out_.partial_path(), *opened_, CheckMemory{.kept_block_bytes = 0, .nodes_in_file_order = false});
  for (const Note& note : check.warnings) report_.warning(note.code, note.message, out_.final_path());
  const bool sound = check.errors_total == 0 && check.status != ReportStatus::Failed;
  std::string detail = counted(check.integrity.blocks.checked, "blocks") + ", " +
                       counted(check.integrity.nodes.checked, "nodes") + " checked, " +
                       counted(check.errors_total, "errors") + ", " + counted(check.warnings.size(), "warnings");
  report_.check("integrity check", sound, detail);
  if (!sound) {
    for (const Note& note : check.errors) report_.error(note.code, note.message, out_.final_path());
    report_.error(code::kOutputCheckFailed, "the check of the new PST found errors", out_.final_path());
  }
  if (check.input) record.sha256 = check.input->sha256;
  if (check.store) record.folders = check.store->folders;
  return sound;
}

const PstFile* OutputProof::source_file(std::size_t input) {
  auto [it, fresh] = reopened_.try_emplace(input);
  if (fresh) {
    if (auto s = FileSource::open(sources_[input].path)) {
      if (auto f = PstFile::open(std::make_unique<FileSource>(std::move(*s)), sources_[input].options)) {
        it->second.emplace(std::move(*f));
      }
    }
  }
  return it->second ? &*it->second : nullptr;
}

OutputProof::Faults OutputProof::faults(ComparedMessages compared) const {
  Faults out;
  // The source message of each fault: a plan still holding its lists says
  // what it planned; a released one leaves it to the record of what was
  // written.
  const std::vector<std::uint64_t> starts = folder_starts(plan_);
  out.sources.reserve(compared.faults.size());
  for (const ComparedMessages::Fault& fault : compared.faults) {
    const PlannedFolder& folder = plan_.folders[fault.entry.folder];
    const std::uint64_t m = fault.index - starts[fault.entry.folder];
    out.sources.push_back(m < folder.messages.size() ? folder.messages[m] : fault.entry.source);
    out.texts.push_back(fault.text.empty() ? std::string("differs from its source") : fault.text);
  }
  out.compared = std::move(compared);
  return out;
}

std::string OutputProof::walk_difference(std::uint32_t copy_nid, const PlannedMessage& source) {
  const PstFile* input = source_file(source.input);
  std::vector<std::string> copy_lines, source_lines;
  const NamedIds* renamed = source.input < plan_.named_ids.size() && !plan_.named_ids[source.input].empty()
                                ? &plan_.named_ids[source.input]
                                : nullptr;
  if (input && walk_message(*file_, copy_nid, nullptr, &copy_lines) &&
      walk_message(*input, source.nid, renamed, &source_lines)) {
    return first_walk_difference(source_lines, copy_lines);
  }
  return {};
}

std::optional<std::string> OutputProof::tree_difference(std::uint32_t copy_nid, const PlannedMessage& source) {
  const PstFile* input = source_file(source.input);
  auto copy = read_node_tree(*file_, copy_nid, file_->options());
  auto original = input ? read_node_tree(*input, source.nid, input->options())
                        : tl::unexpected(CopyError(CopyError::CannotCopy{"the input does not open again"}));
  if (!original || !copy) return std::nullopt;
  return first_difference(writer::comparable(std::move(*original)), writer::comparable(std::move(*copy)));
}

// Saying where a copy differs reads both again: worth it for the first few.
void OutputProof::say_where_copies_differ(Faults& faults) {
  std::vector<std::size_t> detailed;
  for (std::size_t i = 0; i < faults.compared.faults.size() && detailed.size() < kFaultsDetailed; ++i) {
    if (faults.compared.faults[i].text.empty()) detailed.push_back(i);
  }
  if (written_.source_trees) {
    std::vector<PlannedMessage> wanted;
    for (const std::size_t i : detailed) wanted.push_back(faults.sources[i]);
    written_.source_trees(wanted, [&](std::size_t at, const LogicalTree& original) {
      const std::size_t i = detailed.at(at);
      if (auto copy = read_node_tree(*file_, faults.compared.faults[i].entry.nid, file_->options())) {
        faults.texts[i] += ": " + first_difference(writer::comparable(original), writer::comparable(std::move(*copy)));
      }
    });
    return;
  }
  for (const std::size_t i : detailed) {
    const std::uint32_t copy_nid = faults.compared.faults[i].entry.nid;
    if (written_.proof == WrittenPlan::Proof::walk) {
      if (std::string d = walk_difference(copy_nid, faults.sources[i]); !d.empty()) faults.texts[i] += ": " + d;
    } else if (auto d = tree_difference(copy_nid, faults.sources[i])) {
      faults.texts[i] += ": " + *d;
    }
  }
}

bool OutputProof::messages_compared() {
  Faults found = faults(comparison_->finish(progress_));
  comparison_.reset();
  const std::vector<std::string> names =
      written_.source_names ? written_.source_names(found.sources) : std::vector<std::string>();
  say_where_copies_differ(found);
  // Where a differing message costs only itself, it is a warning and
  // counts as compared, as in an export; a copy that does not read back
  // fails the run either way.
  const bool warns = written_.differing == WrittenPlan::Differing::warns;
  const std::uint64_t total = record.message_count;
  ComparedTally tally(total);
  const std::vector<ComparedMessages::Fault>& faults = found.compared.faults;
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const std::string item =
        i < names.size() ? names[i] : message_item(plan_.folders[faults[i].entry.folder].path, found.sources[i].nid);
    if (warns && faults[i].text.empty()) {
      tally.differs(item + ": " + found.texts[i]);
      report_.warning(code::kOutputCheckFailed, "a copied message " + found.texts[i], item);
      continue;
    }
    tally.fault(item + " " + found.texts[i]);
    report_.error(code::kOutputCheckFailed, "a copied message " + found.texts[i], item);
    ++report_.counts.failed;
  }
  tally.equal(total - faults.size());
  std::string detail = tally.detail(warns ? "equal" : "messages equal their source");
  const bool compared_all = !found.compared.unreadable && written_.messages.size() == total;
  if (!compared_all) {
    detail =
        "the written messages cannot be read back: " +
        found.compared.unreadable.value_or(counted(written_.messages.size(), "written, not ") + std::to_string(total));
    report_.error(code::kOutputCheckFailed, detail, out_.final_path());
  }
  report_.check("messages compared", compared_all && tally.whole(), detail);
  reopened_.clear();
  return compared_all && tally.whole();
}

// Every written message looked up in the sorted list of what its folder
// lists in the output, one folder's list held at a time: the messages were
// written folder by folder. None when the written messages cannot be read
// back.
std::optional<OutputProof::FolderCounts> OutputProof::count_folders_written() {
  const std::size_t n = plan_.folders.size();
  FolderCounts counts;
  counts.found.assign(n, nullptr);
  counts.expected.assign(n, 0);
  counts.listed.assign(n, 0);
  counts.held.assign(n, 0);
  outside_ = folders_outside_ipm(*file_, *store_);
  for (std::size_t i = 0; i < n; ++i) {
    if (plan_.folders[i].target == FolderTarget::top) continue;
    if (plan_.folders[i].target == FolderTarget::new_folder) ++counts.planned_new;
    counts.found[i] = plan_.folders[i].outside_ipm ? find_folder(outside_, written_.folders[i])
                                                   : find_folder(store_->folders, written_.folders[i]);
  }
  counts.folders = count_folders(store_->folders) + count_folders(outside_);
  std::vector<bool> read(n, false);
  std::optional<std::size_t> held;
  std::vector<std::uint32_t> list;
  auto list_of = [&](std::size_t i) -> const std::vector<std::uint32_t>& {
    if (held != i) {
      list = std::vector<std::uint32_t>();
      if (plan_.folders[i].target == FolderTarget::top) {
        list = listed_sorted(*file_, store_->ipm_subtree, true);
      } else if (counts.found[i]) {
        list = listed_sorted(*file_, counts.found[i]->nid, false);
      }
      held = i;
      counts.held[i] = list.size();
      read[i] = true;
    }
    return list;
  };
  std::vector<WrittenMessages::Entry> batch;
  for (std::uint64_t at = 0; at < written_.messages.size(); at += batch.size()) {
    batch.resize(1024);
    if (auto got = written_.messages.read(at, batch); !got || batch.empty()) return std::nullopt;
    for (const WrittenMessages::Entry& e : batch) {
      if (e.folder >= n) continue;
      ++counts.expected[e.folder];
      const std::vector<std::uint32_t>& in_folder = list_of(e.folder);
      counts.listed[e.folder] += std::binary_search(in_folder.begin(), in_folder.end(), e.nid);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!read[i]) (void)list_of(i);
  }
  return counts;
}

// The first way the output's folders differ from the plan, or "".
std::string OutputProof::counts_fault(const FolderCounts& counts) const {
  for (std::size_t i = 0; i < plan_.folders.size(); ++i) {
    const PlannedFolder& folder = plan_.folders[i];
    const std::string name = folder.path.empty() ? std::string("the top") : "folder " + folder.path;
    if (folder.target != FolderTarget::top) {
      if (!counts.found[i]) return name + " is missing";
      if (counts.found[i]->content_count != counts.expected[i]) {
        return name + " counts " + std::to_string(counts.found[i]->content_count) + " messages, not " +
               std::to_string(counts.expected[i]);
      }
    }
    // The writer gives every message a NID of its own, so the written
    // ones all listed and no more listed is the same list.
    if (counts.listed[i] != counts.expected[i] || counts.held[i] != counts.expected[i]) {
      return name + " lists " + std::to_string(counts.held[i]) + " messages, not " + std::to_string(counts.expected[i]);
    }
  }
  // Besides the planned folders the output holds only the writer's own
  // Deleted Items, when no planned folder went there.
  const std::uint64_t expected_folders = counts.planned_new + 1;
  if (counts.folders != expected_folders) {
    return "the output has " + counted(counts.folders, "folders") + ", not " + std::to_string(expected_folders);
  }
  return {};
}

bool OutputProof::counts_match() {
  const std::optional<FolderCounts> counts = counting_.get();
  const std::string fault = counts ? counts_fault(*counts) : "the written messages cannot be read back";
  const bool ok = fault.empty();
  report_.check(
      "counts match", ok,
      ok ? counted(counts->folders, "folders") + " and " + counted(record.message_count, "messages") + " as planned"
         : fault);
  if (!ok) {
    report_.error(code::kOutputCheckFailed, "the new PST's folders differ from the plan: " + fault, out_.final_path());
  }
  return ok;
}

}  // namespace

bool verify_output(const CopyPlan& plan, const WrittenPlan& written, std::span<const InputSource> sources,
                   const PendingOutput& out, Progress& progress, RunReport& report) {
  const VerificationMemory memory;
  OutputProof proof(plan, written, sources, out, progress, report, memory.aside);
  bool passed = proof.opens();
  if (passed) {
    passed = proof.integrity_check();
    passed &= proof.messages_compared();
    passed &= proof.counts_match();
  }
  report.outputs.push_back(std::move(proof.record));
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
