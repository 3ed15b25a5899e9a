#include "pst/reader/check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "check/sha256.h"
#include "check/steps.h"
#include "pst/format/byte_source.h"
#include "pst/reader/file.h"
#include "pst/format/progress.h"

namespace pst {
namespace {

using check::CheckOutcome;
using check::StepControl;

constexpr std::uint64_t kHashChunk = std::uint64_t{1} << 20;

// Step 1: the SHA-256 of every byte, read in 1 MiB pieces through one
// buffer. The error is that of the first piece that could not be read whole.
Result<std::string> hash_file(const ReadAt& source, std::uint64_t size) {
  check::Sha256 digest;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(size, kHashChunk)));
  for (std::uint64_t offset = 0; offset < size; offset += kHashChunk) {
    const auto chunk = std::span(buffer).first(static_cast<std::size_t>(std::min(size - offset, kHashChunk)));
    if (auto read = source.read_at(offset, chunk); !read) {
      // The source's own error names its recorded length; the report names
      // the length the check works with.
      return fail(read_out_of_bounds(offset, chunk.size(), size));
    }
    digest.update(chunk);
    report_progress("hash", offset + chunk.size(), size);
  }
  return digest.hex_digest();
}

// The checks on a thread of their own while the calling thread hashes. The
// thread publishes how far it is; the calling thread makes the progress
// reports from that, after its own "hash" reports, so that its sink hears
// the same calls in the same order as from a check on one thread.
class ChecksAside {
 public:
  ChecksAside(const ReadAt& source, const OpenOptions& options)
      : thread_([this, &source, &options] { run(source, options); }) {}

  ChecksAside(const ChecksAside&) = delete;
  ChecksAside& operator=(const ChecksAside&) = delete;
  ~ChecksAside() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }

  // After a failed hash: nothing of the checks is wanted.
  void abandon() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }

  // Relays the progress until the checks end, then hands over their
  // outcome, or throws what ended the thread.
  CheckOutcome finish() {
    std::uint64_t blocks = 0;
    std::uint64_t nodes = 0;
    for (bool finished = false; !finished;) {
      {
        std::unique_lock lock(mutex_);
        finished = ended_.wait_for(lock, std::chrono::milliseconds(20), [this] { return finished_; });
      }
      // Nodes are published only after the last block, so reading the
      // node count first never lets a node report overtake a block one.
      const std::uint64_t nodes_done = nodes_done_.load(std::memory_order_acquire);
      const std::uint64_t blocks_done = blocks_done_.load(std::memory_order_acquire);
      while (blocks < blocks_done) report_progress(check::kBlocksStep, ++blocks, blocks_total_.load());
      while (nodes < nodes_done) report_progress(check::kNodesStep, ++nodes, nodes_total_.load());
    }
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(outcome_);
  }

 private:
  void run(const ReadAt& source, const OpenOptions& options) {
    const StepControl control{
        .progress =
            [this](std::string_view step, std::uint64_t done, std::uint64_t total) {
              const bool blocks = step == check::kBlocksStep;
              (blocks ? blocks_total_ : nodes_total_).store(total, std::memory_order_relaxed);
              (blocks ? blocks_done_ : nodes_done_).store(done, std::memory_order_release);
            },
        .stop = &stop_};
    try {
      outcome_ = check::run_checks(source, options, control);
    } catch (...) {
      failure_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    ended_.notify_all();
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> blocks_done_{0}, blocks_total_{0}, nodes_done_{0}, nodes_total_{0};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;
  CheckOutcome outcome_;
  std::exception_ptr failure_;
  std::thread thread_;  // last: it starts once everything above exists
};

// The checks aside when the file is large enough and a thread can be had.
std::unique_ptr<ChecksAside> start_aside(const ReadAt& source, std::uint64_t size, const OpenOptions& options) {
  if (size < kHashAsideFrom) return nullptr;
  try {
    return std::make_unique<ChecksAside>(source, options);
  } catch (const std::system_error&) {
    return nullptr;  // no thread to be had: the checks follow the hash
  }
}

void fill(Report& report, CheckOutcome outcome) {
  report.format = std::move(outcome.format);
  report.store = std::move(outcome.store);
  report.integrity = outcome.integrity;
  report.warnings = std::move(outcome.warnings);
  report.errors_total = outcome.errors.total();
  report.errors = std::move(outcome.errors).take();
  report.status = report_status(report);
}

}  // namespace

void inspect_file(Report& report, std::string path, std::unique_ptr<ReadAt> source, std::uint64_t size,
                  const OpenOptions& options) {
  report = Report{};
  auto aside = start_aside(*source, size, options);
  auto digest = hash_file(*source, size);
  if (!digest) {
    if (aside) aside->abandon();
    report.errors.push_back({"PST-I001", "PST-I001: cannot read input: " + digest.error().to_string()});
    report.errors_total = 1;
    return;
  }
  report.input = ReportInput{.path = std::move(path), .size_bytes = size, .sha256 = std::move(*digest)};
  const StepControl here{.progress = report_progress};
  fill(report, aside ? aside->finish() : check::run_checks(*source, options, here));
}

Report inspect_path(const std::string& path, const OpenOptions& options) {
  Report report;
  auto source = FileSource::open(path);
  if (source) {
    const std::uint64_t size = source->len();
    inspect_file(report, path, std::make_unique<FileSource>(std::move(*source)), size, options);
    return report;
  }
  // The driver's own report of an empty source, with the reason the file
  // could not be had in place of what the driver found.
  inspect_file(report, path, std::make_unique<MemorySource>(), 0, options);
  report.input.reset();
  report.errors = {{"PST-I001", "PST-I001: cannot read input: " + source.error().message()}};
  report.errors_total = 1;
  return report;
}

}  // namespace pst
