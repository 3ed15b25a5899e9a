// export: every message of a PST or OST written as mail files in one ZIP,
// keeping the folder tree (search folders stay behind): an EML or an MSG a
// message, or an mboxrd file a folder. The archive is written front to back
// into `{out}.partial` and nothing else: the messages are made and
// compressed a few dozen ahead on every core and written in turn, so memory
// stays bounded whatever the store holds. Then every entry is read back
// from the archive, expanded and parsed with our own mail readers on every
// core, and set against the summary of its source kept while writing it.
#include "pst/export/message/export.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "engine/copy/copy_plan.h"
#include "engine/copy/heap_memory.h"
#include "engine/export/pipeline.h"
#include "engine/export/summary.h"
#include "engine/run/inputs.h"
#include "engine/run/operations.h"
#include "engine/run/proof_text.h"
#include "engine/run/safe_output.h"
#include "pst/export/mail/eml_writer.h"
#include "pst/export/mail/mapi_message.h"
#include "pst/export/mail/zip_deflate.h"
#include "pst/export/mail/zip_names.h"
#include "pst/export/mail/zip_read.h"
#include "pst/export/mail/zip_scan.h"
#include "pst/export/mail/zip_writer.h"
#include "pst/format/le.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "pst/mail/eml_reader.h"
#include "pst/mail/mbox_reader.h"
#include "pst/mail/msg_reader.h"
#include "pst/mail/msg_writer.h"
#include "pst/reader/properties.h"
#include "pst/view/listing.h"
#include "pst/view/open_store.h"
#include "pst/writer/spool.h"
#include "support/sha256.h"

namespace pst::engine {
namespace {

constexpr std::size_t kBatch = 8;  // messages handed to a worker at a time
// Compressed messages made ahead and not yet written: beyond this the
// workers wait for the archive.
constexpr std::size_t kHeldBytes = std::size_t{64} << 20;

enum class Format : std::uint8_t { eml, mbox, msg };

// Half of a SHA-256: enough to tell two summaries or two names apart, and
// a store of 400,000 messages keeps a few megabytes of them.
using Digest = std::array<std::uint8_t, 16>;
Digest digest_of(const Hash& hash) {
  Digest out;
  std::copy_n(hash.begin(), out.size(), out.begin());
  return out;
}
// What an entry must hold: its message's summary under its name (an EML's
// or MSG's; an MBOX's messages go without).
Digest entry_digest(const MailSummary& summary, std::string_view name) {
  const Hash of_summary = summary_digest(summary);
  std::vector<std::uint8_t> both(of_summary.begin(), of_summary.end());
  both.insert(both.end(), name.begin(), name.end());
  return digest_of(sha256_of(both));
}

// One message as the archive holds it, for the read-back: its node and
// the digest of what its entry must hold. These wait in an unnamed file
// beside the archive in the order written (which is the order the archive
// is read back in), as do the messages to write: memory stays the same
// whatever the count.
struct Entry {
  std::uint32_t nid = 0;
  Digest digest{};  // entry_digest
};
constexpr std::size_t kEntryBytes = 4 + std::tuple_size_v<Digest>;

struct ArchiveFolder {
  std::string path;            // in the archive, "" for the top
  std::string name;            // the folder's own name
  std::string mbox;            // the MBOX entry of its messages
  std::uint64_t first = 0;     // its first message among those to write
  std::uint64_t messages = 0;  // to write
  std::size_t parent = kTop;
  std::uint64_t written = 0;        // of its messages, so far
  std::uint64_t first_written = 0;  // its first among the written entries
};

std::string sha256_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  support::Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) hasher.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return hasher.hex_digest();
}

class Exporter {
 public:
  Exporter(RunContext& run, OpenStore& store, Format format, writer::Spool to_write, writer::Spool written)
      : run_(run),
        report_(run.report),
        store_(store),
        format_(format),
        to_write_(std::move(to_write)),
        written_(std::move(written)) {
    if (format_ == Format::msg) names_ = mail::read_store_names(store_);
  }

  // The archive's folders and entries, from the copy plan of the store.
  tl::expected<void, std::string> plan(const CopyPlan& plan,
                                       const std::unordered_map<std::uint32_t, std::string>& folder_names) {
    for (const PlannedFolder& planned : plan.folders) {
      ArchiveFolder folder;
      folder.parent = planned.parent;
      if (planned.target != FolderTarget::top) {
        const auto at = folder_names.find(planned.source_nid);
        folder.name = at == folder_names.end() ? "folder" : at->second;
        const std::string parent = planned.parent == kTop ? std::string() : folders_[planned.parent].path;
        folder.path = names_in_zip_.folder(parent, folder.name);
      } else {
        folder.name = "Top of Personal Folders";
      }
      if (format_ == Format::mbox && (planned.target != FolderTarget::top || !planned.messages.empty())) {
        folder.mbox = (folder.path.empty() ? clean_top() : folder.path) + ".mbox";
      }
      // An EML or MSG is named when it is written, from its subject.
      folder.first = planned_;
      folder.messages = planned.messages.size();
      // One at a time: a folder's whole list would cost four bytes a
      // message, and a piece that ran past the spool's buffer would grow it.
      for (const PlannedMessage& message : planned.messages) {
        std::uint8_t nid[4];
        for (std::size_t i = 0; i < 4; ++i) nid[i] = static_cast<std::uint8_t>(message.nid >> (8 * i));
        if (auto put = to_write_.append(nid); !put) return tl::unexpected(put.error().to_string());
      }
      planned_ += folder.messages;
      folders_.push_back(std::move(folder));
    }
    return {};
  }

  [[nodiscard]] std::uint64_t entry_count() const noexcept { return planned_; }
  [[nodiscard]] std::size_t folder_count() const noexcept { return folders_.size() - 1; }

  // Writes every entry into `zip` in folder order: the messages are made
  // and compressed on the workers, and written here as they come in turn.
  tl::expected<void, std::string> write_all(mail::ZipWriter& zip) {
    // Messages go to the workers a few at a time: one hand-over each would
    // cost more in waking threads than the smallest message takes.
    auto weigh = [](const std::vector<Made>& batch) {
      std::size_t bytes = 0;
      for (const Made& m : batch) bytes += m.bytes ? m.bytes->data.size() : 0;
      return bytes;
    };
    InOrder<std::vector<Made>> pipe(export_threads(), 2 * export_threads(), kHeldBytes, weigh);
    tl::expected<void, std::string> written;
    auto taken = [&](std::vector<Made> batch) {
      for (Made& made : batch) {
        if (written) written = put(zip, std::move(made));
      }
    };
    std::vector<Step> batch;
    writer::SpoolReader to_write(to_write_, 4);
    auto give = [&] {
      pipe.give(
          [this, steps = std::move(batch)] {
            std::vector<Made> out(steps.size());
            for (std::size_t k = 0; k < steps.size(); ++k) {
              if (steps[k].kind == Step::message) out[k] = make(steps[k]);
              out[k].step = steps[k];
            }
            return out;
          },
          taken);
      batch.clear();
    };
    auto step = [&](Step::Kind kind, std::size_t index, std::uint32_t nid = 0) {
      batch.push_back({kind, index, nid});
      if (batch.size() == kBatch) give();
    };
    for (std::size_t f = 0; f < folders_.size() && written; ++f) {
      const ArchiveFolder& folder = folders_[f];
      if (format_ == Format::mbox) {
        if (folder.mbox.empty()) continue;  // the top, without messages
        step(Step::begin_mbox, f);
      }
      for (std::uint64_t m = 0; m < folder.messages; ++m) {
        auto nid = to_write.next();
        if (!nid || nid->size() < 4) {
          written = tl::unexpected(nid ? std::string("the messages to write end early") : nid.error().to_string());
          break;
        }
        step(Step::message, f, read_u32_le(*nid, 0));
      }
      if (format_ == Format::mbox) {
        step(Step::end_mbox, f);
      } else if (!folder.path.empty()) {
        step(Step::folder, f);
      }
      if (!written) break;
    }
    if (!batch.empty()) give();
    pipe.drain(taken);
    return written;
  }

  // Reads the archive back and runs the checks; whether every one passed.
  // The archive is read in order on this thread; the entries are
  // expanded, parsed and summed up on the workers.
  bool verify(const std::string& path) {
    ReadBack back(written_count_);
    Pipe pipe(export_threads(), 4 * export_threads());
    auto opened = format_ == Format::mbox ? read_mbox_archive(path, back, pipe) : read_zip_archive(path, back, pipe);
    run_.progress.stage("checking the output", back.read, written_count_);
    if (opened && read_back_failure_) opened = tl::unexpected(*read_back_failure_);
    return report_read_back(opened, back, path);
  }

  // The archive's folders as a report's folder tree (the top's children).
  [[nodiscard]] std::vector<Folder> folder_tree() const {
    std::vector<Folder> nodes(folders_.size());
    for (std::size_t f = 0; f < folders_.size(); ++f) {
      nodes[f].name = folders_[f].name;
      nodes[f].items = folders_[f].written;
    }
    for (std::size_t f = folders_.size(); f-- > 1;) {
      const std::size_t parent = folders_[f].parent == kTop ? 0 : folders_[f].parent;
      nodes[parent].folders.insert(nodes[parent].folders.begin(), std::move(nodes[f]));
    }
    return std::move(nodes[0].folders);
  }

 private:
  std::string clean_top() { return names_in_zip_.folder("", "Top of Personal Folders"); }

  // The subject alone, for the entry's name; this also proves the message's
  // node opens before its entry is promised.
  tl::expected<std::string, std::string> light_subject(std::uint32_t nid) const {
    auto ctx = open_node_properties(store_.file, nid, "message");
    if (!ctx) return tl::unexpected(ctx.error().to_string());
    return strip_subject_prefix(node_text(*ctx, tag::kSubject, string8_codepage(*ctx)).value_or(""));
  }

  void not_written(const std::string& folder, std::uint32_t nid, const std::string& why) {
    const std::string item = message_item(folder, nid);
    report_.warning(code::kMessageNotCopied, "a message cannot be read and is left out: " + why, item);
    ++report_.counts.failed;
  }

  // Written entries in the order they went into the archive (folder by
  // folder), from `first`, `count` of them, read back a buffer at a time:
  // each claimed by the archive's next entry that is no folder.
  class Cursor {
   public:
    Cursor(Exporter& exporter, std::uint64_t first, std::uint64_t count)
        : exporter_(exporter), at_(first), end_(first + count) {}
    // The next written entry, else none.
    std::optional<Entry> claim() {
      if (used_ == buffer_.size()) {
        const std::uint64_t n = std::min<std::uint64_t>(end_ - at_, kRead);
        if (n == 0 || exporter_.read_back_failure_) return std::nullopt;
        buffer_.resize(static_cast<std::size_t>(n) * kEntryBytes);
        if (auto r = exporter_.written_.read(at_ * kEntryBytes, buffer_); !r) {
          exporter_.read_back_failure_ = r.error().to_string();
          buffer_.clear();
          return std::nullopt;
        }
        at_ += n;
        used_ = 0;
      }
      const std::span<const std::uint8_t> e(buffer_.data() + used_, kEntryBytes);
      used_ += kEntryBytes;
      Entry entry{.nid = read_u32_le(e, 0), .digest = {}};
      std::copy(e.begin() + 4, e.end(), entry.digest.begin());
      return entry;
    }

   private:
    static constexpr std::uint64_t kRead = 4096;  // entries read at a time
    Exporter& exporter_;
    std::uint64_t at_, end_;
    std::size_t used_ = 0;
    std::vector<std::uint8_t> buffer_;
  };

  // What the archive is given in turn: a message, or where an MBOX file
  // begins or ends, or a folder without messages.
  struct Step {
    enum Kind : std::uint8_t { message, begin_mbox, end_mbox, folder } kind = message;
    std::size_t index = 0;  // of the folder
    std::uint32_t nid = 0;  // of the message
  };

  // One message made into its file's bytes, compressed, on any thread: the
  // store is only read, at offsets, and nothing else is shared.
  struct Made {
    Step step;
    std::optional<mail::Deflated> bytes;  // none: the message could not be read
    std::string failure;
    std::optional<MailSummary> summary;
    std::vector<ExportNote> notes;
    std::string subject;  // for an EML or MSG, as its entry's name takes it
  };

  // What the message of `nid` must carry, read from the store again.
  tl::expected<MailSummary, std::string> source_summary(std::uint32_t nid) const {
    if (format_ == Format::msg) {
      auto message = mail::read_mapi_message(store_, nid, names_);
      if (!message) return tl::unexpected(message.error().to_string());
      return summary_of(*message);
    }
    auto message = export_message(store_, nid, MailExportOptions{});
    if (!message) return tl::unexpected(message.error().to_string());
    return summary_of(*message);
  }

  Made make(const Step& step) const {
    Made made;
    made.step = step;
    if (format_ != Format::mbox) {
      auto subject = light_subject(step.nid);
      if (!subject) {
        made.failure = subject.error();
        return made;
      }
      made.subject = std::move(*subject);
    }
    auto pack = [&](std::span<const std::uint8_t> bytes) {
      made.bytes = format_ == Format::mbox ? mail::deflate_piece(bytes) : mail::deflate_entry(bytes);
    };
    if (format_ == Format::msg) {
      auto message = mail::read_mapi_message(store_, step.nid, names_);
      if (!message) {
        made.failure = message.error().to_string();
        return made;
      }
      made.summary = summary_of(*message);
      pack(mail::write_msg(*message));
      return made;
    }
    auto message = export_message(store_, step.nid, MailExportOptions{});
    if (!message) {
      made.failure = message.error().to_string();
      return made;
    }
    made.summary = summary_of(*message);
    std::string text = mail::write_eml(*message);
    if (format_ == Format::mbox) text = mail::mboxrd_entry(*message, text);
    pack({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    made.notes = std::move(message->notes);
    if (format_ == Format::mbox) made.subject = std::move(message->subject);
    return made;
  }

  // One step into the archive, in archive order; what a message says goes
  // into the report here, on the archive's thread. A message that cannot
  // be read gets no entry.
  tl::expected<void, std::string> put(mail::ZipWriter& zip, Made made) {
    const std::size_t index = made.step.index;
    switch (made.step.kind) {
      case Step::begin_mbox: return zip.begin_entry(folders_[index].mbox);
      case Step::end_mbox: return zip.end_entry();
      case Step::folder:
        // Only a folder without messages needs an entry of its own.
        if (folders_[index].written) return {};
        return zip.add_folder(folders_[index].path + "/");
      case Step::message: break;
    }
    run_.progress.stage("writing messages", ++done_, planned_);
    give_back_.at(done_);
    ArchiveFolder& folder = folders_[index];
    if (!made.bytes) {
      not_written(folder.path, made.step.nid, made.failure);
      return {};
    }
    if (folder.written++ == 0) folder.first_written = written_count_;
    std::string name = folder.mbox;
    if (format_ != Format::mbox) {
      name = names_in_zip_.message(folder.path, folder.written, made.subject, format_ == Format::eml ? ".eml" : ".msg");
    }
    const std::string item = format_ == Format::mbox ? name + ": " + made.subject : name;
    for (const ExportNote& note : made.notes) report_.warning(note.code, note.message, item);
    const Digest digest = entry_digest(*made.summary, format_ == Format::mbox ? std::string_view() : name);
    std::array<std::uint8_t, kEntryBytes> record{};
    for (std::size_t i = 0; i < 4; ++i) record[i] = static_cast<std::uint8_t>(made.step.nid >> (8 * i));
    std::copy(digest.begin(), digest.end(), record.begin() + 4);
    if (auto kept = written_.append(record); !kept) return tl::unexpected(kept.error().to_string());
    ++written_count_;
    return format_ == Format::mbox ? zip.add_piece(*made.bytes) : zip.add_deflated(name, *made.bytes);
  }

  // What the read-back counts, on the archive's thread. A message whose
  // copy differs, or does not read back, costs only itself: it is named as
  // a warning and the archive keeps the others.
  struct ReadBack {
    explicit ReadBack(std::uint64_t written) : tally(written) {}
    ComparedTally tally;
    std::uint64_t read = 0, stray = 0, files = 0, damaged = 0;
  };

  // One entry of the archive on its way through the workers.
  struct Parse {
    std::optional<Entry> entry;  // none: an entry nothing was written for
    std::string name;
    std::optional<mail::RawEntry> raw;                                            // as read, until it is expanded
    tl::expected<std::string, std::string> back = tl::unexpected(std::string());  // where it differs
    bool damaged = false;
    bool counted = false;  // an entry of the archive not yet counted in `files`
    bool folder = false;
  };
  using Pipe = InOrder<std::vector<Parse>>;

  // Where the entry's message differs from its source ("" where it does
  // not); only a digest of the source was kept, so a copy that does not
  // match it exactly is set against its source read again.
  tl::expected<std::string, std::string> compare_entry(const Entry& entry, std::span<const std::uint8_t> bytes,
                                                       std::string_view name) const {
    const bool msg = format_ == Format::msg;
    if (!msg) {
      // Most entries read the quick way; the rest, and any that do not
      // agree with their source, go through the full reader.
      if (auto quick = quick_summary(bytes); quick && entry_digest(*quick, name) == entry.digest) {
        return std::string();
      }
    }
    auto parsed = msg ? mail::read_msg(bytes) : mail::read_eml(bytes);
    if (!parsed) return tl::unexpected(parsed.error().to_string());
    const MailSummary back = summary_of(*parsed);
    if (entry_digest(back, name) == entry.digest) return std::string();
    auto source = source_summary(entry.nid);
    if (!source) return "its source no longer reads: " + source.error();
    std::string difference = summary_difference(*source, back);
    if (difference.empty() && entry_digest(*source, name) != entry.digest) {
      difference = "it is not under the name it was written as";
    }
    return difference;
  }

  // Parsed entries back from the workers, in archive order.
  void take(ReadBack& back, std::vector<Parse> batch) {
    for (Parse& p : batch) {
      back.files += p.counted;
      if (p.folder) continue;
      if (p.counted && !p.entry) ++back.stray;
      if (p.damaged) {
        ++back.damaged;
        back.tally.fault(p.name + ": " + p.back.error());
        report_.error(code::kOutputCheckFailed, "an entry of the archive is damaged: " + p.back.error(), p.name);
      } else if (!p.entry) {
        continue;
      } else if (p.back && p.back->empty()) {
        ++back.read;
        back.tally.equal();
      } else if (p.back) {
        ++back.read;
        back.tally.differs(p.name + ": " + *p.back);
        report_.warning(code::kOutputCheckFailed, "a written message differs from its source: " + *p.back, p.name);
      } else {
        ++back.read;
        back.tally.differs(p.name + ": does not read back: " + p.back.error());
        report_.warning(code::kOutputCheckFailed, "a written message does not read back: " + p.back.error(), p.name);
      }
      if (back.read % 256 == 0) run_.progress.stage("checking the output", back.read, written_count_);
    }
  }

  // An MBOX archive: each folder's file read as a stream, its messages
  // parsed on the workers a batch at a time.
  tl::expected<void, std::string> read_mbox_archive(const std::string& path, ReadBack& back, Pipe& pipe) {
    std::unordered_map<std::string, std::size_t> mbox_of;
    for (std::size_t f = 0; f < folders_.size(); ++f) {
      if (!folders_[f].mbox.empty()) mbox_of.emplace(folders_[f].mbox, f);
    }
    auto taken = [&](std::vector<Parse> batch) { take(back, std::move(batch)); };
    std::vector<std::function<Parse()>> batch;
    auto give = [&] {
      pipe.give(
          [jobs = std::move(batch)] {
            std::vector<Parse> out;
            out.reserve(jobs.size());
            for (const auto& job : jobs) out.push_back(job());
            return out;
          },
          taken);
      batch.clear();
    };
    auto opened = mail::read_zip_streams(path, [&](const std::string& name, std::istream& in) {
      ++back.files;
      if (name.ends_with("/")) return;
      const auto at = mbox_of.find(name);
      if (at == mbox_of.end()) {
        ++back.stray;
        return;
      }
      const ArchiveFolder& folder = folders_[at->second];
      Cursor expected(*this, folder.first_written, folder.written);
      mail::MboxReader reader(in);
      while (auto message = reader.next()) {
        std::optional<Entry> entry = expected.claim();
        if (!entry) {
          ++back.stray;
          continue;
        }
        batch.push_back([this, entry = *entry, name, text = std::move(message->text)] {
          return Parse{
              .entry = entry,
              .name = name,
              .raw = std::nullopt,
              .back = compare_entry(entry, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, {}),
              .damaged = false};
        });
        if (batch.size() == kBatch) give();
      }
    });
    if (!batch.empty()) give();
    pipe.drain(taken);
    return opened;
  }

  // An EML or MSG archive, read here in the order of its directory, which
  // is the order the entries were written in; a batch of entries at a time
  // goes to a worker to be expanded and parsed.
  tl::expected<void, std::string> read_zip_archive(const std::string& path, ReadBack& back, Pipe& pipe) {
    auto scan = mail::ZipScan::open(path);
    if (!scan) return tl::unexpected(scan.error());
    auto taken = [&](std::vector<Parse> batch) { take(back, std::move(batch)); };
    Cursor cursor(*this, 0, written_count_);
    std::vector<Parse> pending;
    std::size_t pending_bytes = 0;
    pipe.limit_given(kHeldBytes);
    auto hand_over = [&] {
      pipe.give(
          [this, jobs = std::move(pending)]() mutable {
            for (Parse& p : jobs) {
              if (p.damaged || p.folder) continue;
              auto bytes = mail::inflate_entry(*p.raw);
              if (!bytes) {
                p.back = tl::unexpected(bytes.error());
                p.damaged = true;
              } else if (p.entry) {
                p.back = compare_entry(*p.entry, *bytes, p.name);
              }
              p.raw.reset();
            }
            return std::move(jobs);
          },
          taken, pending_bytes);
      pending.clear();
      pending_bytes = 0;
    };
    for (std::uint64_t index = 0;; ++index) {
      auto raw = scan->next();
      if (raw && !*raw) break;
      Parse& p = pending.emplace_back();
      p.counted = true;
      if (!raw) {
        // What follows a damaged record cannot be found.
        p.name = "entry " + std::to_string(index + 1);
        p.back = tl::unexpected(raw.error());
        p.damaged = true;
        break;
      }
      p.name = (*raw)->name;
      if (p.name.ends_with("/")) {
        p.folder = true;
      } else {
        p.entry = cursor.claim();
        pending_bytes += (*raw)->stored.size() + (*raw)->size;  // read, and to be expanded
        p.raw = std::move(**raw);
      }
      if (pending.size() == kBatch || pending_bytes >= (std::size_t{1} << 20)) hand_over();
    }
    if (!pending.empty()) hand_over();
    pipe.drain(taken);
    return {};
  }

  // The four checks from what the read-back found; whether all passed.
  bool report_read_back(const tl::expected<void, std::string>& opened, const ReadBack& back, const std::string& path) {
    const std::uint64_t written = written_count_;
    if (!opened) {
      report_.check("opens", false, opened.error());
      report_.check("integrity check", false, opened.error());
      report_.error(code::kOutputCheckFailed, "the archive does not read back: " + opened.error(),
                    run_.command.option("out") ? *run_.command.option("out") : path);
      report_.check_not_run("messages compared", "the archive could not be read");
      report_.check_not_run("counts match", "the archive could not be read");
      return false;
    }
    report_.check("opens", true, "the archive's directory reads, " + std::to_string(back.files) + " entries");
    if (back.damaged) {
      report_.check("integrity check", false,
                    std::to_string(back.damaged) + " of " + std::to_string(back.files) +
                        " entries do not expand to their length and CRC");
    } else {
      report_.check("integrity check", true,
                    std::to_string(back.files) + " entries read to their end, every CRC matches");
    }
    report_.check("messages compared", back.tally.whole() && back.read == written, back.tally.detail());
    const bool counts = back.read == written && back.stray == 0;
    report_.check(
        "counts match", counts,
        counts ? std::to_string(written) + " messages in " + std::to_string(folder_count()) + " folders as planned"
               : std::to_string(back.read) + " messages read back, " + std::to_string(written) + " written, " +
                     std::to_string(back.stray) + " unexpected");
    if (!counts) report_.error(code::kOutputCheckFailed, "the archive holds other messages than were written", path);
    report_.counts.output_items = written;
    return back.tally.whole() && counts && back.damaged == 0;
  }

  RunContext& run_;
  RunReport& report_;
  OpenStore& store_;
  Format format_;
  mail::NameMap names_;
  mail::EntryNames names_in_zip_;
  std::vector<ArchiveFolder> folders_;
  writer::Spool to_write_;  // the nodes of the messages to write, in order
  writer::Spool written_;   // an Entry a message written, in archive order
  std::uint64_t planned_ = 0;
  std::uint64_t written_count_ = 0;
  std::optional<std::string> read_back_failure_;  // the written entries could not be read back
  std::uint64_t done_ = 0;
  // What the workers free stays in their arenas, scattered among what they
  // still hold; given back now and then, it does not add up over a long run.
  GiveBackEvery give_back_{kGiveBackMessages};
};

void collect_names(const std::vector<StoreFolder>& folders, std::unordered_map<std::uint32_t, std::string>& out) {
  for (const StoreFolder& f : folders) {
    out.emplace(f.nid, f.name);
    collect_names(f.children, out);
  }
}

// The plan of the store's mail tree. The folders beside the top of the
// personal folders (free/busy data, views) are the mail program's, not
// mail: the archive holds the mail tree, and the report counts what it
// leaves in `left_out`.
CopyPlan plan_mail_tree(OpenedInput& opened, const std::string& out_path, nlohmann::json& left_out) {
  CopyPlan plan = plan_whole_store(opened, 0, out_path);
  std::uint64_t beside_folders = 0, beside_items = 0;
  const auto beside =
      std::find_if(plan.folders.begin(), plan.folders.end(), [](const PlannedFolder& f) { return f.outside_ipm; });
  for (auto it = beside; it != plan.folders.end(); ++it) {
    ++beside_folders;
    beside_items += it->messages.size();
  }
  plan.folders.erase(beside, plan.folders.end());
  left_out = plan.left_out.to_json();
  left_out["folders_beside_top"] = beside_folders;
  left_out["items_beside_top"] = beside_items;
  return plan;
}

// The archive written into the partial file; false, with the error in the
// report, when it cannot be.
bool write_archive(RunContext& run, Exporter& exporter, PendingOutput& pending) {
  const std::string& out_path = pending.final_path();
  auto zip = mail::ZipWriter::create(pending.partial_path());
  if (!zip) {
    run.report.errors.push_back(write_failure(out_path, zip.error()));
    return false;
  }
  pending.created();
  run.progress.stage("writing messages", 0, exporter.entry_count());
  if (auto added = exporter.write_all(*zip); !added) {
    run.report.errors.push_back(write_failure(out_path, added.error()));
    return false;
  }
  if (auto closed = zip->close(); !closed) {
    pending.abandon();
    run.report.errors.push_back(write_failure(out_path, closed.error()));
    return false;
  }
  return true;
}

// The archive read back and checked while its digest is taken (both only
// read it), and renamed to its final name when every check passed.
void prove_and_commit_archive(RunReport& report, Exporter& exporter, PendingOutput& pending) {
  auto digest = std::async(std::launch::async, sha256_file, pending.partial_path());
  const bool passed = exporter.verify(pending.partial_path());
  const std::string sha256 = digest.get();
  if (!passed) {
    pending.abandon();
    return;
  }
  OutputRecord record;
  record.path = pending.final_path();
  if (struct stat st{}; ::stat(pending.partial_path().c_str(), &st) == 0) record.size_bytes = st.st_size;
  record.message_count = report.counts.output_items;
  record.sha256 = sha256;
  record.folders = exporter.folder_tree();
  if (auto committed = pending.commit(); !committed) {
    report.errors.push_back(std::move(committed.error()));
    return;
  }
  report.outputs.push_back(std::move(record));
}

}  // namespace

void run_export(RunContext& run) {
  RunReport& report = run.report;
  const std::string& out_path = *run.command.option("out");
  const std::string& format_name = *run.command.option("format");
  const Format format = format_name == "mbox" ? Format::mbox : format_name == "msg" ? Format::msg : Format::eml;
  auto start = start_run(run, &out_path);
  if (!start) return;
  PendingOutput& pending = *start->output;

  run.progress.stage("reading folders", 0, 1);
  auto opened = open_into(report, run.command.inputs.front(), run.passwords);
  if (!opened) return;
  auto to_write = writer::Spool::create(pending.partial_path(), "the messages to export");
  if (!to_write) {
    report.errors.push_back(write_failure(out_path, to_write.error().to_string()));
    return;
  }
  auto written = writer::Spool::create(pending.partial_path(), "the exported messages");
  if (!written) {
    report.errors.push_back(write_failure(out_path, written.error().to_string()));
    return;
  }
  // The plan reads the store while it is still the input's; once the
  // archive's folders are made, the plan and the walk's lists are given
  // back: only the spooled messages are left of them.
  nlohmann::json left_out;
  std::optional<CopyPlan> plan = plan_mail_tree(*opened, out_path, left_out);
  report.counts.input_items = plan->message_count();
  std::unordered_map<std::uint32_t, std::string> folder_names;
  collect_names(opened->store.folders, folder_names);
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
      .unchecked = {},
  };
  Exporter exporter(run, store, format, std::move(*to_write), std::move(*written));
  if (auto planned = exporter.plan(*plan, folder_names); !planned) {
    report.errors.push_back(write_failure(out_path, planned.error()));
    return;
  }
  plan.reset();
  std::unordered_map<std::uint32_t, std::string>().swap(folder_names);
  opened->store = {};  // what is left of the walk of the store's folders
  settle_copy_memory();
  run.progress.stage("reading folders", 1, 1);

  if (!write_archive(run, exporter, pending)) return;
  report.details = {{"format", format_name},
                    {"folders", exporter.folder_count()},
                    {"messages", report.counts.input_items},
                    {"left_out", std::move(left_out)}};
  prove_and_commit_archive(report, exporter, pending);
}

}  // namespace pst::engine
