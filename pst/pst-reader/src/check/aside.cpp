/*
 * Runs a checks job on a second thread and replays its progress on the thread that calls finish().
 * The worker leaves its counts in atomics, then its outcome or exception in plain members that are
 * read after the join. A caller ends with one call of either finish() or abandon(), since a second
 * join would throw.
 */
#include "check/aside.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "pst/format/progress.h"
#include "pst/reader/check.h"

namespace pst::check {

ChecksAside::ChecksAside(ChecksJob job) : job_(std::move(job)), thread_([this] { run(); }) {}

ChecksAside::~ChecksAside() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

void ChecksAside::abandon() {
  stop_.store(true, std::memory_order_relaxed);
  thread_.join();
}

CheckOutcome ChecksAside::finish() {
  std::uint64_t blocks = 0;
  std::uint64_t nodes = 0;
  for (bool finished = false; !finished;) {
    {
      std::unique_lock lock(mutex_);
      // Progress does not notify, so the timeout sets how often counts are relayed; the pass that
      // sees finished_ still relays the last ones.
      finished = ended_.wait_for(lock, std::chrono::milliseconds(20), [this] { return finished_; });
    }
    // Nodes are published only after the last block, so reading the
    // node count first never lets a node report overtake a block one.
    const std::uint64_t nodes_done = nodes_done_.load(std::memory_order_acquire);
    // A count that went from 5 to 8 since the last look is reported as 6, 7 and 8.
    const std::uint64_t blocks_done = blocks_done_.load(std::memory_order_acquire);
    while (blocks < blocks_done) report_progress(kBlocksStep, ++blocks, blocks_total_.load());
    while (nodes < nodes_done) report_progress(kNodesStep, ++nodes, nodes_total_.load());
  }
  thread_.join();
  if (failure_) std::rethrow_exception(failure_);
  return std::move(outcome_);
}

void ChecksAside::run() {
  const StepControl control{.progress =
                                [this](std::string_view step, std::uint64_t done, std::uint64_t total) {
                                  const bool blocks = step == kBlocksStep;
                                  (blocks ? blocks_total_ : nodes_total_).store(total, std::memory_order_relaxed);
                                  (blocks ? blocks_done_ : nodes_done_).store(done, std::memory_order_release);
                                },
                            .stop = &stop_};
  try {
    outcome_ = job_(control);
  } catch (...) {
    // An exception leaving the thread's function would terminate the process, so finish() rethrows
    // it instead.
    failure_ = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  ended_.notify_all();
}

std::unique_ptr<ChecksAside> start_aside(std::uint64_t size, ChecksJob job) {
  if (size < kHashAsideFrom) return nullptr;
  try {
    return std::make_unique<ChecksAside>(std::move(job));
  } catch (const std::system_error&) {
    // The job was moved from by now, so the caller runs its own copy.
    return nullptr;  // no thread to be had: the checks follow the hash
  }
}

}  // namespace pst::check
