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
  unsigned threads = options_.threads ? options_.threads : std::thread::hardware_concurrency();
  threads = std::clamp(threads, 1u, 16u);
  options_.window = std::max<std::size_t>(options_.window, 1);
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

bool MailReadAhead::push(Job job) {
  std::vector<LogicalTree> spent;  // freed once the lock is let go
  std::unique_lock lock(mutex_);
  // One job always fits, however large, so that a big message still goes.
  room_.wait(lock, [&] {
    const std::uint64_t pending = queued_ - taken_;
    return stop_ || pending == 0 ||
           (pending < options_.window && in_flight_bytes_ + job.bytes <= options_.window_bytes);
  });
  if (stop_) return false;
  job.seq = queued_++;
  in_flight_bytes_ += job.bytes;
  // Cutting an MBOX keeps the walk busy: then the parsers free them.
  if (job.text.empty()) spent.swap(spent_);
  jobs_.push_back(std::move(job));
  lock.unlock();
  work_.notify_one();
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
      if (!push(std::move(job))) return;
      continue;
    }
    std::ifstream in(source.path, std::ios::binary);
    if (!in) {
      if (!push(notice_job(i, source, skipped(source.path, "skipped: cannot be read")))) return;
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
      if (!push(std::move(job))) return;
    }
    if (in.bad() && !push(notice_job(i, source, skipped(source.path, "skipped: the rest cannot be read")))) return;
  }
  std::vector<LogicalTree> spent;
  std::lock_guard lock(mutex_);
  walked_ = true;
  spent.swap(spent_);
  work_.notify_all();
  ready_.notify_all();
}

void MailReadAhead::work() {
  std::vector<LogicalTree> spent;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return stop_ || !jobs_.empty() || walked_; });
      if (stop_ || jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (!job.text.empty()) spent.swap(spent_);
    }
    spent.clear();
    ReadItem item = process(job);
    bool next_ready = false;
    {
      std::lock_guard lock(mutex_);
      done_.emplace(job.seq, std::pair{std::move(item), job.bytes});
      next_ready = job.seq == taken_;
    }
    // The writer waits for the next item in input order alone.
    if (next_ready) ready_.notify_one();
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
  const auto ready = [&] { return stop_ || done_.contains(taken_) || (walked_ && taken_ == queued_); };
  writer_waited_ = !ready();
  ready_.wait(lock, ready);
  auto at = done_.find(taken_);
  if (at == done_.end()) return std::nullopt;
  ReadItem item = std::move(at->second.first);
  in_flight_bytes_ -= at->second.second;
  done_.erase(at);
  ++taken_;
  lock.unlock();
  room_.notify_one();
  return item;
}

}  // namespace pst::engine
