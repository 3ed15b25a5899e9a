#include "engine/import/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "engine/copy/heap_memory.h"
#include "engine/import/tree.h"
#include "pst/mail/eml_reader.h"
#include "pst/mail/mbox_reader.h"
#include "pst/mail/msg_reader.h"

namespace pst::engine {
namespace {

// An EML or MSG larger than this is not read: no mail program writes one,
// and reading it would hold it whole.
constexpr std::uint64_t kMaxMailFile = std::uint64_t{200} << 20;
// One message of an MBOX is cut here.
constexpr std::size_t kMaxMboxMessage = std::size_t{128} << 20;

ReadNotice skipped(std::string item, std::string reason) { return {std::move(reason), std::move(item), true, false}; }

// The whole file into `bytes`; the reason it is skipped when it cannot be.
std::string read_whole(const std::string& path, std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "skipped: cannot be read";
  struct stat st {};
  std::string error;
  if (::fstat(fd, &st) != 0) {
    error = "skipped: cannot be read";
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxMailFile) {
    error = "skipped: larger than 200 MiB";
  } else {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    if (read_up_to(fd, bytes.data(), bytes.size()) < bytes.size()) error = "skipped: cannot be read";
  }
  ::close(fd);
  return error;
}

}  // namespace

MailReadAhead::MailReadAhead(const ImportSources& sources, ReadOptions options) : sources_(sources), options_(options) {
  // Each thread allocates from an arena of its own, and glibc raises its
  // threshold for mapping a block to the largest block freed: a large
  // message would then leave its size behind in every arena, several times
  // the window. Blocks over the default threshold are mapped and given back.
  static std::once_flag fixed;
  std::call_once(fixed, [] { map_blocks_from(128 << 10); });
  // The walk and the writer have a core each while the parsers are busy.
  const unsigned cores = std::thread::hardware_concurrency();
  unsigned threads = options_.threads ? options_.threads : cores > 3 ? cores - 2 : 1;
  threads = std::clamp(threads, 1u, 16u);
  options_.run = std::max<std::size_t>(options_.run, 1);
  if (options_.window == 0) options_.window = 2 * threads * options_.run;
  options_.run = std::min(options_.run, options_.window);
  slots_.resize(options_.window);
  threads_.emplace_back([this] { walk(); });
  for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
}

MailReadAhead::~MailReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  work_.notify_all();
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

// One run always fits when nothing is between the walk and the writer,
// however large, so that a big message still goes.
bool MailReadAhead::fits(std::size_t jobs, std::uint64_t bytes) const noexcept {
  const std::uint64_t pending = queued_ - taken_;
  return pending == 0 || (pending + jobs <= options_.window && in_flight_bytes_ + bytes <= options_.window_bytes);
}

bool MailReadAhead::push(Run& run) {
  if (run.jobs.empty()) return true;
  std::unique_lock lock(mutex_);
  if (!stop_ && !fits(run.jobs.size(), run.bytes)) {
    walk_wants_ = run.jobs.size();
    walk_wants_bytes_ = run.bytes;
    room_.wait(lock, [&] { return stop_ || fits(run.jobs.size(), run.bytes); });
    walk_wants_ = 0;
  }
  if (stop_) return false;
  run.first = queued_;
  queued_ += run.jobs.size();
  in_flight_bytes_ += run.bytes;
  runs_.push_back(std::move(run));
  const bool wake = parsers_waiting_ > 0;
  lock.unlock();
  if (wake) work_.notify_one();
  run = Run{};
  return true;
}

MailReadAhead::Job MailReadAhead::notice_job(std::size_t file, const MailSource& source, ReadNotice notice) {
  Job job;
  job.file = file;
  job.source.folder = source.folder;
  job.notices.push_back(std::move(notice));
  return job;
}

void MailReadAhead::walk() {
  // A run goes once it holds `run` messages or a share of the window's
  // bytes, so that a few large messages still spread over the parsers.
  const std::uint64_t run_bytes = std::max<std::uint64_t>(options_.window_bytes / options_.window * options_.run, 1);
  Run run;
  const auto add = [&](Job job) {
    run.bytes += job.bytes;
    run.jobs.push_back(std::move(job));
    return run.jobs.size() < options_.run && run.bytes < run_bytes ? true : push(run);
  };
  SourceFiles::Reader files(sources_.files);
  for (std::size_t i = 0; i < sources_.files.size(); ++i) {
    std::optional<MailSource> next = files.next();
    if (!next) break;  // the list cannot be read back: the import says so
    const MailSource& source = *next;
    if (source.kind != MailKind::mbox) {
      Job job;
      job.file = i;
      job.item = source.path;
      job.parse = true;
      job.bytes = source.size;
      job.source = std::move(*next);
      if (!add(std::move(job))) return;
      continue;
    }
    std::ifstream in(source.path, std::ios::binary);
    if (!in) {
      if (!add(notice_job(i, source, skipped(source.path, "skipped: cannot be read")))) return;
      continue;
    }
    mail::MboxReader reader(in, kMaxMboxMessage);
    std::uint64_t n = 0;
    while (auto entry = reader.next()) {
      Job job;
      job.file = i;
      job.source = source;
      job.item = source.path + ": message " + std::to_string(++n);
      if (entry->cut) job.notices.push_back({"a message longer than 128 MiB is cut there", job.item, false, false});
      job.parse = true;
      job.bytes = entry->text.size();
      job.text = std::move(entry->text);
      if (!add(std::move(job))) return;
    }
    if (in.bad() && !add(notice_job(i, source, skipped(source.path, "skipped: the rest cannot be read")))) return;
  }
  if (!push(run)) return;
  std::vector<LogicalTree> spent;  // no parser takes another run: freed here
  std::lock_guard lock(mutex_);
  walked_ = true;
  spent.swap(spent_);
  work_.notify_all();
  ready_.notify_all();
}

void MailReadAhead::work() {
  std::vector<LogicalTree> spent;
  for (;;) {
    Run run;
    {
      std::unique_lock lock(mutex_);
      ++parsers_waiting_;
      work_.wait(lock, [&] { return stop_ || !runs_.empty() || walked_; });
      --parsers_waiting_;
      if (stop_ || runs_.empty()) return;
      run = std::move(runs_.front());
      runs_.pop_front();
      spent.swap(spent_);
    }
    spent.clear();
    for (std::size_t k = 0; k < run.jobs.size(); ++k) {
      ReadItem item = process(run.jobs[k]);
      const std::uint64_t place = run.first + k;
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        slots_[place % options_.window] = {std::move(item), run.jobs[k].bytes};
        wake = writer_waiting_ && place == taken_;
      }
      // The writer waits for the next item in input order alone.
      if (wake) ready_.notify_one();
    }
  }
}

ReadItem MailReadAhead::process(Job& job) const {
  ReadItem out;
  out.file = job.file;
  out.folder = job.source.folder;
  out.notices = std::move(job.notices);
  out.item = std::move(job.item);
  if (!job.parse) return out;
  const MailSource& source = job.source;
  std::vector<std::uint8_t> file_bytes;
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(job.text.data()), job.text.size());
  if (source.kind != MailKind::mbox) {
    if (auto read = read_whole(source.path, file_bytes); !read.empty()) {
      out.notices.push_back(skipped(source.path, std::move(read)));
      return out;
    }
    bytes = file_bytes;
  }
  auto message = source.kind == MailKind::msg ? mail::read_msg(bytes) : mail::read_eml(bytes);
  if (!message) {
    out.notices.push_back(skipped(out.item, "skipped: " + message.error().message));
    return out;
  }
  out.read = true;
  for (mail::MailNote& note : message->notes) {
    out.notices.push_back(
        {.message = std::move(note.message), .item = out.item, .skipped = false, .part_left_out = true});
  }
  if (!options_.lay_out) return out;
  // Freed before the layout, which makes copies of its own.
  std::vector<std::uint8_t>().swap(file_bytes);
  std::string().swap(job.text);
  if (uses_named_properties(*message)) {
    out.message = std::move(*message);
    return out;
  }
  out.tree = message_tree(std::move(*message), nullptr);
  out.digest = comparable_digest(*out.tree);
  return out;
}

void MailReadAhead::discard(LogicalTree tree) {
  // A writer that had to wait for its message has the time to free it
  // itself; so has one past the walk's end, when nothing would take it.
  if (writer_waited_) return;
  std::lock_guard lock(mutex_);
  if (!walked_) spent_.push_back(std::move(tree));
}

std::optional<ReadItem> MailReadAhead::next() {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[taken_ % options_.window];
  const auto ready = [&] { return stop_ || slot.item.has_value() || (walked_ && taken_ == queued_); };
  writer_waited_ = !ready();
  if (writer_waited_) {
    writer_waiting_ = true;
    ready_.wait(lock, ready);
    writer_waiting_ = false;
  }
  if (!slot.item) return std::nullopt;
  std::optional<ReadItem> item = std::move(slot.item);
  slot.item.reset();
  in_flight_bytes_ -= slot.bytes;
  ++taken_;
  const bool wake = walk_wants_ > 0 && fits(walk_wants_, walk_wants_bytes_);
  lock.unlock();
  if (wake) room_.notify_one();
  return item;
}

}  // namespace pst::engine
