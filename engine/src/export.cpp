// export: every message of a PST or OST written as mail files in one ZIP,
// keeping the folder tree (search folders stay behind): an EML or an MSG a
// message, or an mboxrd file a folder. The archive is written through
// `{out}.partial`; each entry is made only when the archive writes it, so
// no more than one message is in memory at a time. Then every entry is read
// back from the archive with our own mail readers and set against the
// summary of its source that was kept while writing it.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <openssl/evp.h>

#include "export.h"
#include "export_summary.h"
#include "inputs.h"
#include "copy_plan.h"
#include "operations.h"
#include "pst/export/mail/eml_writer.h"
#include "pst/export/mail/mapi_message.h"
#include "pst/export/mail/msg_writer.h"
#include "pst/export/mail/zip_writer.h"
#include "pst/export/message/export.h"
#include "pst/export/view/listing.h"
#include "pst/export/view/open_store.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/import/mail/eml_reader.h"
#include "pst/import/mail/mbox_reader.h"
#include "pst/import/mail/msg_reader.h"
#include "safe_output.h"

namespace pst::engine {
namespace {

constexpr std::uint16_t kPidTagSubject = 0x0037;

enum class Format : std::uint8_t { eml, mbox, msg };

// One message as the archive holds it.
struct Entry {
  std::string name;  // the entry's name; for an MBOX, the folder's file
  std::uint32_t nid = 0;
  std::size_t folder = 0;
  std::optional<MailSummary> summary;  // set once written; none when it could not be
};

// One for each planned folder, in the plan's order, so the plan's folder indices also hold in
// `folders_`. `entries` holds indices into `entries_`.
struct ArchiveFolder {
  std::string path;             // in the archive, "" for the top
  std::string name;             // the folder's own name
  std::string mbox;             // the MBOX entry of its messages
  std::vector<std::size_t> entries;
  // kTop both for the top itself and for the folders directly below it.
  std::size_t parent = kTop;
};

std::string sha256_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and ends the stream, but `gcount` still tells how many
    // bytes it gave, so they are hashed before the loop stops.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xA3 becomes "a3".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// Carries one export from plan to checked archive. The calls build on each other: `plan` fixes
// folders and entries, `add_all` hands the archive callbacks for them, `start_writing` lets the
// workers run ahead, closing the archive then pulls the bytes through `take`, and only after that
// can `verify` and `folder_tree` use the summaries. A summary in `entries_` is the mark that a
// message was really written.
class Exporter {
 public:
  Exporter(RunContext& run, OpenStore& store, Format format)
      : run_(run), report_(run.report), store_(store), format_(format) {
    // Read once before any worker starts, since `make` uses the names from several threads without
    // a lock. Only the MSG format needs them.
    if (format_ == Format::msg) names_ = mail::read_store_names(store_);
  }

  // The archive's folders and entries, from the copy plan of the store.
  void plan(const CopyPlan& plan, const std::unordered_map<std::uint32_t, std::string>& folder_names) {
    for (const PlannedFolder& planned : plan.folders) {
      ArchiveFolder folder;
      folder.parent = planned.parent;
      if (planned.target != FolderTarget::top) {
        // Looked up by NID because the planned path joins the names with "/", and a name that
        // holds a "/" itself could not be cut out of it again.
        const auto at = folder_names.find(planned.source_nid);
        folder.name = at == folder_names.end() ? "folder" : at->second;
        // The plan puts parents before children, so the parent's archive path is already settled
        // here.
        const std::string parent = planned.parent == kTop ? std::string() : folders_[planned.parent].path;
        folder.path = names_in_zip_.folder(parent, folder.name);
      } else {
        folder.name = "Top of Personal Folders";
      }
      // An empty folder still gets an MBOX file, so it shows in the archive; the top gets one only
      // when it holds messages.
      if (format_ == Format::mbox && (planned.target != FolderTarget::top || !planned.messages.empty())) {
        folder.mbox = (folder.path.empty() ? clean_top() : folder.path) + ".mbox";
      }
      const std::size_t index = folders_.size();
      std::uint64_t number = 0;
      for (const PlannedMessage& m : planned.messages) {
        Entry entry{.name = {}, .nid = m.nid, .folder = index, .summary = std::nullopt};
        if (format_ != Format::mbox) {
          auto subject = light_subject(m.nid);
          if (!subject) {
            // A message that fails here gets no entry and no number: if the second of three cannot
            // be opened, the others are numbered 1 and 2.
            not_written(folder.path, m.nid, subject.error());
            continue;
          }
          entry.name = names_in_zip_.message(folder.path, ++number, *subject, format_ == Format::eml ? ".eml" : ".msg");
        } else {
          entry.name = folder.mbox;
        }
        // The entry's index is the size before the push. Folder after folder, this leaves
        // `entries_` in the same order in which `add_all` registers the messages.
        folder.entries.push_back(entries_.size());
        entries_.push_back(std::move(entry));
      }
      folders_.push_back(std::move(folder));
    }
  }

  [[nodiscard]] std::size_t entry_count() const noexcept { return entries_.size(); }
  // Belongs before the archive closes: the first `take` starts the workers, and they read the
  // count without it being set under their lock. While it is 0 they find nothing to do, and each
  // message would be made on the archive's thread.
  void start_writing() { ahead_.set_count(entries_.size()); }
  // Leaves out the top, which the plan holds as its first folder, so `plan` must have run.
  [[nodiscard]] std::size_t folder_count() const noexcept { return folders_.size() - 1; }

  // Adds every entry to `zip`; their bytes are made when it closes.
  tl::expected<void, std::string> add_all(mail::ZipWriter& zip) {
    for (std::size_t f = 0; f < folders_.size(); ++f) {
      const ArchiveFolder& folder = folders_[f];
      if (format_ == Format::mbox) {
        if (folder.mbox.empty()) continue;
        auto added = zip.add_pieces(folder.mbox, [this, f]() -> mail::ZipWriter::Pieces {
          // Each call gives one message as a piece, with `next` remembering the place in the
          // folder. A message that cannot be made is passed over instead of ending the file; false
          // comes only after the last one.
          return [this, f, next = std::size_t{0}](std::vector<std::uint8_t>& piece) mutable {
            const auto& list = folders_[f].entries;
            while (next < list.size()) {
              if (auto made = take(list[next++])) {
                piece = std::move(*made);
                return true;
              }
            }
            return false;
          };
        });
        if (!added) return added;
        continue;
      }
      // Message entries carry their folder's path in their names, so only a folder without any
      // needs an entry of its own. The top has no path to write.
      if (!folder.path.empty() && folder.entries.empty()) {
        if (auto added = zip.add_folder(folder.path + "/"); !added) return added;
      }
      for (std::size_t e : folder.entries) {
        auto added = zip.add(entries_[e].name, [this, e]() -> std::vector<std::uint8_t> {
          // By now the entry is promised to the archive, so a message that fails this late leaves
          // an empty file. Its summary stays unset, and `verify` therefore does not expect it to
          // read back.
          return take(e).value_or(std::vector<std::uint8_t>{});
        });
        if (!added) return added;
      }
    }
    return {};
  }

  // Reads the archive back and runs the checks; whether every one passed.
  bool verify(const std::string& path) {
    std::unordered_map<std::string, std::size_t> by_name;
    std::unordered_map<std::string, std::size_t> mbox_of;
    // In an MBOX export many entries share a name and only the first lands here; that format looks
    // its files up in `mbox_of` instead.
    for (std::size_t e = 0; e < entries_.size(); ++e) by_name.emplace(entries_[e].name, e);
    for (std::size_t f = 0; f < folders_.size(); ++f) {
      if (!folders_[f].mbox.empty()) mbox_of.emplace(folders_[f].mbox, f);
    }
    std::uint64_t written = 0;
    for (const Entry& e : entries_) written += e.summary.has_value();
    std::uint64_t read = 0, equal = 0, stray = 0, files = 0;
    std::optional<std::string> first_fault;
    auto compare = [&](const Entry& entry, const MailSummary& back) {
      // Counted before the comparison, so a message with wrong content fails "messages compared"
      // but not "counts match".
      ++read;
      const std::string diff = summary_difference(*entry.summary, back);
      if (diff.empty()) {
        ++equal;
        return;
      }
      // The check's detail line quotes only the first fault; the report still gets an error for
      // each one.
      if (!first_fault) first_fault = entry.name + ": " + diff;
      report_.error(code::kOutputCheckFailed, "a written message differs from its source: " + diff, entry.name);
    };
    auto unreadable = [&](const std::string& name, const std::string& why) {
      if (!first_fault) first_fault = name + ": " + why;
      report_.error(code::kOutputCheckFailed, "a written message does not read back: " + why, name);
    };
    std::uint64_t checked = 0;
    // Messages are parsed a batch at a time on a few threads; the archive
    // itself is read in order on this one.
    struct Parse {
      // `entries_` does not grow while checking, so the pointer stays good until the batch is
      // flushed.
      const Entry* entry;
      std::string name;
      std::vector<std::uint8_t> bytes;
      tl::expected<MailSummary, std::string> back = tl::unexpected(std::string());
    };
    std::vector<Parse> batch;
    const bool msg = format_ == Format::msg;
    // Parses the waiting batch, then judges it. The threads only fill in `back`; comparing and
    // reporting wait until they have joined, so the tallies and the report need no lock and faults
    // come out in archive order.
    auto flush = [&] {
      const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
      std::atomic<std::size_t> next{0};
      auto work = [&] {
        // The shared counter gives each index to one thread, which then touches only that element
        // of the batch.
        for (std::size_t k; (k = next.fetch_add(1)) < batch.size();) {
          auto parsed = msg ? mail::read_msg(batch[k].bytes) : mail::read_eml(batch[k].bytes);
          if (parsed) {
            batch[k].back = summary_of(*parsed);
          } else {
            batch[k].back = tl::unexpected(parsed.error().to_string());
          }
        }
      };
      std::vector<std::thread> pool;
      // This thread works too, so four threads means three started. A batch of 8 or fewer is
      // parsed here alone.
      for (unsigned t = 1; t < threads && batch.size() > 8; ++t) pool.emplace_back(work);
      work();
      for (std::thread& t : pool) t.join();
      for (Parse& p : batch) {
        if (p.back) {
          compare(*p.entry, *p.back);
        } else {
          unreadable(p.name, p.back.error());
        }
      }
      batch.clear();
      run_.progress.stage("checking the output", read, written);
    };
    auto queue = [&](const Entry& entry, const std::string& name, std::vector<std::uint8_t> bytes) {
      batch.push_back({&entry, name, std::move(bytes)});
      // Bounds what is held: at most 64 messages' bytes wait to be parsed.
      if (batch.size() >= 64) flush();
    };
    auto opened = mail::read_zip_streams(path, [&](const std::string& name, std::istream& in) {
      ++files;
      // Folder entries count as files read but hold no message to check.
      if (name.ends_with("/")) return;
      if (format_ == Format::mbox) {
        const auto at = mbox_of.find(name);
        if (at == mbox_of.end()) {
          ++stray;
          return;
        }
        // An MBOX gives no name for each message, so they are paired by position with the entries
        // that were written. Were the second of three left out, the second message in the file
        // would be set against the third entry.
        std::vector<const Entry*> expected;
        for (std::size_t e : folders_[at->second].entries) {
          if (entries_[e].summary) expected.push_back(&entries_[e]);
        }
        mail::MboxReader reader(in);
        std::size_t k = 0;
        while (auto message = reader.next()) {
          if (k >= expected.size()) {
            // More messages in the file than were written. Fewer need no case here, as `read` then
            // stays below `written`.
            ++stray;
          } else {
            queue(*expected[k], name, std::vector<std::uint8_t>(message->text.begin(), message->text.end()));
          }
          ++k;
        }
        return;
      }
      const auto at = by_name.find(name);
      if (at == by_name.end()) {
        ++stray;
        return;
      }
      if (!entries_[at->second].summary) return;  // not written: already said so
      queue(entries_[at->second], name,
            std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    });
    // The last batch is usually not full. It has to be judged before the tallies are used, and
    // also when the archive broke off partway, so that faults in what was read are still reported.
    flush();
    checked = files;
    if (!opened) {
      report_.check("opens", false, opened.error());
      report_.check("integrity check", false, opened.error());
      report_.error(code::kOutputCheckFailed, "the archive does not read back: " + opened.error(), run_.command.option("out") ? *run_.command.option("out") : path);
      report_.check_not_run("messages compared", "the archive could not be read");
      report_.check_not_run("counts match", "the archive could not be read");
      return false;
    }
    report_.check("opens", true, "the archive's directory reads, " + std::to_string(files) + " entries");
    report_.check("integrity check", true, std::to_string(checked) + " entries read to their end, every CRC matches");
    std::string detail = std::to_string(equal) + " of " + std::to_string(written) + " messages equal their source";
    if (first_fault) detail += "; first fault: " + *first_fault;
    // `equal` alone is not enough: an entry that read back twice, once right and once wrong, could
    // still bring it up to `written`.
    report_.check("messages compared", equal == written && read == written, detail);
    const bool counts = read == written && stray == 0;
    report_.check("counts match", counts,
                  counts ? std::to_string(written) + " messages in " + std::to_string(folder_count()) + " folders as planned"
                         : std::to_string(read) + " messages read back, " + std::to_string(written) + " written, " +
                               std::to_string(stray) + " unexpected");
    if (!counts) report_.error(code::kOutputCheckFailed, "the archive holds other messages than were written", path);
    report_.counts.output_items = written;
    return equal == written && counts;
  }

  // The archive's folders as a report's folder tree (the top's children).
  [[nodiscard]] std::vector<Folder> folder_tree() const {
    std::vector<Folder> nodes(folders_.size());
    for (std::size_t f = 0; f < folders_.size(); ++f) {
      nodes[f].name = folders_[f].name;
      for (std::size_t e : folders_[f].entries) nodes[f].items += entries_[e].summary.has_value();
    }
    // Walks backwards so that a folder has received its own children before it is moved into its
    // parent. Inserting at the front restores the plan's order: with the top, A, A/B and C, first
    // C goes under the top, then B into A, then A in front of C. Index 0, the top, is not moved.
    for (std::size_t f = folders_.size(); f-- > 1;) {
      const std::size_t parent = folders_[f].parent == kTop ? 0 : folders_[f].parent;
      nodes[parent].folders.insert(nodes[parent].folders.begin(), std::move(nodes[f]));
    }
    return std::move(nodes[0].folders);
  }

 private:
  // The top's archive path is empty, which would leave its MBOX file named just ".mbox".
  std::string clean_top() { return names_in_zip_.folder("", "Top of Personal Folders"); }

  // The subject alone, for the entry's name; this also proves the message's
  // node opens before its entry is promised.
  tl::expected<std::string, std::string> light_subject(std::uint32_t nid) {
    auto ctx = open_node_properties(store_.file, nid, "message");
    if (!ctx) return tl::unexpected(ctx.error().to_string());
    // A message without a subject is not a failure; it goes on with an empty one.
    return strip_subject_prefix(pc_get_text(*ctx, kPidTagSubject).value_or(""));
  }

  // Called while planning and from `take`, not from the workers, so the report and its count need
  // no lock. The item reads like "Inbox: message 0x200024".
  void not_written(const std::string& folder, std::uint32_t nid, const std::string& why) {
    char text[32];
    std::snprintf(text, sizeof text, "message 0x%X", nid);
    const std::string item = (folder.empty() ? std::string("(top)") : folder) + ": " + text;
    report_.warning(code::kMessageNotCopied, "a message cannot be read and is left out: " + why, item);
    ++report_.counts.failed;
  }

  // One message made into its file's bytes, on any thread: the store is
  // only read, at offsets, and nothing else is shared.
  struct Made {
    std::optional<std::vector<std::uint8_t>> bytes;  // none: the message could not be read
    std::string failure;
    std::optional<MailSummary> summary;
    std::vector<ExportNote> notes;
    std::string subject;
  };

  // Const, and it puts its findings into the result instead of the report, since several workers
  // run it at once. A failure leaves `bytes` unset and the reason in `failure`; the MSG path
  // leaves notes and subject empty.
  Made make(std::size_t e) const {
    Made made;
    const Entry& entry = entries_[e];
    if (format_ == Format::msg) {
      auto message = mail::read_mapi_message(store_, entry.nid, names_);
      if (!message) {
        made.failure = message.error().to_string();
        return made;
      }
      // Taken from the message as read from the store, not from the bytes made of it, so that
      // `verify` compares the file with its source.
      made.summary = summary_of(*message);
      made.bytes = mail::write_msg(*message);
      return made;
    }
    auto message = export_message(store_, entry.nid, MailExportOptions{});
    if (!message) {
      made.failure = message.error().to_string();
      return made;
    }
    // Must come before the notes and the subject are moved out of the message below.
    made.summary = summary_of(*message);
    std::string text = mail::write_eml(*message);
    if (format_ == Format::mbox) text = mail::mboxrd_entry(*message, text);
    made.bytes = std::vector<std::uint8_t>(text.begin(), text.end());
    made.notes = std::move(message->notes);
    made.subject = std::move(message->subject);
    return made;
  }

  // The bytes of entry `e`, made ahead by the workers; what it says goes
  // into the report here, on the archive's thread. The archive asks for
  // the entries in the order they were added, which is `entries_` order.
  std::optional<std::vector<std::uint8_t>> take(std::size_t e) {
    // Raised for failures as well, so the progress still reaches the full number of entries.
    run_.progress.stage("writing messages", ++done_, entries_.size());
    Made made = ahead_.take(e, [this](std::size_t k) { return make(k); });
    Entry& entry = entries_[e];
    if (!made.bytes) {
      not_written(folders_[entry.folder].path, entry.nid, made.failure);
      return std::nullopt;
    }
    // In an MBOX the entry's name is that of the whole folder file, so the subject is added to
    // tell which message a note is about.
    const std::string item = format_ == Format::mbox ? entry.name + ": " + made.subject : entry.name;
    for (const ExportNote& note : made.notes) report_.warning(note.code, note.message, item);
    entry.summary = std::move(made.summary);
    return std::move(made.bytes);
  }

  // Workers that make the next few entries while the archive compresses
  // and writes the one before.
  class Ahead {
   public:
    using Job = std::function<Made(std::size_t)>;
    ~Ahead() { stop(); }

    Made take(std::size_t e, const Job& job) {
      std::unique_lock lock(mutex_);
      if (!started_) start(job);
      // Taking entry e opens e + 1 to e + 32 to the workers, so they get ahead while the archive
      // compresses this one.
      cursor_ = e + 1;
      wake_.notify_all();
      auto at = slots_.find(e);
      // A worker creates the slot when it claims an entry, so no slot means no one has begun it.
      // The very first entry takes this way, as the workers start while this thread holds the lock
      // and the window already begins after it.
      if (at == slots_.end() || at->second.state == State::idle) {
        // Not begun by a worker (the archive asked out of order): make it here.
        slots_.erase(e);
        // Claimed before the lock is let go, so that no worker picks the same entry while it is
        // made here.
        claimed_.insert(e);
        lock.unlock();
        Made made = job(e);
        return made;
      }
      done_.wait(lock, [&] { return slots_[e].state == State::done; });
      Made made = std::move(slots_[e].made);
      // Erased once taken, so finished messages do not pile up behind the cursor.
      slots_.erase(e);
      wake_.notify_all();
      return made;
    }

    void set_count(std::size_t n) { count_ = n; }

   private:
    enum class State : std::uint8_t { idle, working, done };
    struct Slot {
      State state = State::idle;
      Made made;
    };
    // How far the workers may run ahead, and so the bound on messages held in memory: at most the
    // window's worth made or in the making beyond the cursor.
    static constexpr std::size_t kWindow = 32;

    void start(const Job& job) {
      started_ = true;
      const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
      // Each worker keeps its own copy of the job, because the one passed in is a temporary of the
      // first `take` and is gone when that returns.
      for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this, job] { work(job); });
    }

    void work(const Job& job) {
      std::unique_lock lock(mutex_);
      while (!stopping_) {
        // The first entry in the window that nobody has begun.
        std::optional<std::size_t> pick;
        // Starts at the later of the two marks: entries before `cursor_` have been asked for
        // already, and those before `next_` were handed out earlier.
        for (std::size_t k = std::max(cursor_, next_); k < count_ && k < cursor_ + kWindow; ++k) {
          if (!claimed_.contains(k)) {
            pick = k;
            break;
          }
        }
        if (!pick) {
          // Needs no condition of its own: after waking, for whatever reason, the loop looks at
          // `stopping_` and the window again.
          wake_.wait(lock);
          continue;
        }
        claimed_.insert(*pick);
        next_ = *pick + 1;
        slots_[*pick].state = State::working;
        // The message is made without the lock, otherwise the workers would run one after another
        // and the taker would wait for each.
        lock.unlock();
        Made made = job(*pick);
        lock.lock();
        auto at = slots_.find(*pick);
        if (at != slots_.end()) {
          at->second.made = std::move(made);
          at->second.state = State::done;
        }
        done_.notify_all();
      }
    }

    void stop() {
      {
        // Set under the lock, so a worker that has just found nothing to do cannot miss the
        // wake-up before it sleeps. A worker in the middle of a message finishes it first, and the
        // join waits for that.
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      wake_.notify_all();
      for (std::thread& t : workers_) t.join();
      workers_.clear();
    }

    // Guards the slots, the claims, both marks and `stopping_`. `count_` is set before the workers
    // exist.
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::map<std::size_t, Slot> slots_;
    std::set<std::size_t> claimed_;
    std::size_t cursor_ = 0, next_ = 0, count_ = 0;
    bool started_ = false, stopping_ = false;
    std::vector<std::thread> workers_;
  };

  RunContext& run_;
  RunReport& report_;
  OpenStore& store_;
  Format format_;
  mail::NameMap names_;
  mail::EntryNames names_in_zip_;
  std::vector<ArchiveFolder> folders_;
  std::vector<Entry> entries_;
  std::uint64_t done_ = 0;
  Ahead ahead_;  // last: its workers end before what they read goes
};

// Flattens the folder tree into a map from NID to name; should an NID come twice, the first name
// stays.
void collect_names(const std::vector<StoreFolder>& folders, std::unordered_map<std::uint32_t, std::string>& out) {
  for (const StoreFolder& f : folders) {
    out.emplace(f.nid, f.name);
    collect_names(f.children, out);
  }
}

}  // namespace

// Goes on after a failing input, so one run names each input that cannot be read. The result is
// none if the report holds any error, even one from before this call.
std::optional<std::vector<FileIdentity>> record_inputs(RunContext& run, const std::vector<std::string>& inputs) {
  RunReport& report = run.report;
  std::vector<FileIdentity> ids;
  for (const std::string& path : inputs) {
    report.inputs.push_back({path, 0});
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      report.error(code::kCannotReadInput, "cannot read the input: " + std::string(std::strerror(errno)), path);
      continue;
    }
    // Only a regular file's size is recorded; for anything else it stays 0.
    if (S_ISREG(st.st_mode)) report.inputs.back().size_bytes = static_cast<std::uint64_t>(st.st_size);
    // Device and inode name the file itself, whatever path or link leads to it, which lets the
    // output be held against the inputs.
    ids.push_back({st.st_dev, st.st_ino});
  }
  if (!report.errors.empty()) return std::nullopt;
  return ids;
}

std::optional<PendingOutput> prepare_output(RunContext& run, const std::vector<std::string>& inputs,
                                            const std::string& out) {
  auto ids = record_inputs(run, inputs);
  if (!ids) return std::nullopt;
  // The output is judged before the inputs are read: a wrong output is the
  // quickest thing to tell and costs nothing.
  auto pending = PendingOutput::prepare(out, *ids);
  if (!pending) {
    run.report.errors.push_back(std::move(pending.error()));
    return std::nullopt;
  }
  return std::move(*pending);
}

// Runs the export from command to finished archive. The first input and the options "out" and
// "format" must be present, as they are read without a test. The archive gets its final name only
// after `verify` has passed; until then the work is done on the partial file.
void run_export(RunContext& run) {
  RunReport& report = run.report;
  const std::string& in_path = run.command.inputs.front();
  const std::string& out_path = *run.command.option("out");
  const std::string& format_name = *run.command.option("format");
  // Any name other than "mbox" and "msg" means EML.
  const Format format = format_name == "mbox" ? Format::mbox : format_name == "msg" ? Format::msg : Format::eml;
  auto pending = prepare_output(run, run.command.inputs, out_path);
  if (!pending) return;

  run.progress.stage("reading folders", 0, 1);
  auto opened = open_input(in_path, run.passwords);
  if (!opened) {
    for (Issue& issue : opened.error()) report.errors.push_back(std::move(issue));
    return;
  }
  std::unordered_map<std::uint32_t, std::string> folder_names;
  collect_names(opened->store.folders, folder_names);
  // Has to run before the store is moved out of `opened` below, because it reads the top's
  // contents table from that file.
  CopyPlan plan = plan_whole_store(*opened, 0, out_path);
  report.counts.input_items = plan.message_count();
  OpenStore store{
      .file = std::move(opened->file),
      .size = opened->size_bytes,
      .options = opened->options,
      .store_name = std::move(opened->store.name),
      .wastebasket = opened->store.wastebasket,
      .folders = {},
      .folder_map = {},
      .listing_cache = {},
      .contents = {},
  };
  Exporter exporter(run, store, format);
  exporter.plan(plan, folder_names);
  run.progress.stage("reading folders", 1, 1);

  auto zip = mail::ZipWriter::create(pending->partial_path());
  if (!zip) {
    report.errors.push_back(write_failure(out_path, zip.error()));
    return;
  }
  if (auto added = exporter.add_all(*zip); !added) {
    report.errors.push_back(write_failure(out_path, added.error()));
    return;
  }
  run.progress.stage("writing messages", 0, exporter.entry_count());
  exporter.start_writing();
  // The messages are made and written inside this call, as the archive now asks the callbacks from
  // `add_all` for their bytes.
  if (auto closed = zip->close(); !closed) {
    pending->abandon();
    report.errors.push_back(write_failure(out_path, closed.error()));
    return;
  }
  // Filled in before the check, so a run that fails it still reports them. "messages" is the
  // planned number, including those that could not be read.
  report.details = {{"format", format_name},
                    {"folders", exporter.folder_count()},
                    {"messages", plan.message_count()}};

  const bool passed = exporter.verify(pending->partial_path());
  if (!passed) {
    pending->abandon();
    return;
  }
  OutputRecord record;
  record.path = out_path;
  // Size and hash come from the partial file, so both have to be taken before `commit`.
  if (struct stat st {}; ::stat(pending->partial_path().c_str(), &st) == 0) record.size_bytes = st.st_size;
  // `verify` set this count, so it holds the messages written, not those planned.
  record.message_count = report.counts.output_items;
  record.sha256 = sha256_file(pending->partial_path());
  record.folders = exporter.folder_tree();
  if (auto committed = pending->commit(); !committed) {
    report.errors.push_back(std::move(committed.error()));
    return;
  }
  // Recorded only after the commit, so a report does not name an output that failed to get its
  // final place.
  report.outputs.push_back(std::move(record));
}

}  // namespace pst::engine
