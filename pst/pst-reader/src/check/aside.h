// The checks on a thread of their own while the calling thread hashes.
//
// The thread only publishes how far it is; the calling thread makes the
// progress reports from that, after its own "hash" reports, so that its sink
// hears the same calls in the same order as from a check on one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "check/steps.h"
#include "pst/format/byte_source.h"
#include "pst/format/ndb/open_options.h"
#include "pst/reader/check.h"

namespace pst::check {

// The checks as one call, given how to report and when to stop.
using ChecksJob = std::function<CheckOutcome(const StepControl&)>;

class ChecksAside {
 public:
  explicit ChecksAside(ChecksJob job);

  ChecksAside(const ChecksAside&) = delete;
  ChecksAside& operator=(const ChecksAside&) = delete;
  ~ChecksAside();

  // After a failed hash: nothing of the checks is wanted.
  void abandon();

  // Relays the progress until the checks end, then hands over their
  // outcome, or throws what ended the thread.
  [[nodiscard]] CheckOutcome finish();

 private:
  void run();

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> blocks_done_{0}, blocks_total_{0}, nodes_done_{0}, nodes_total_{0};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;
  CheckOutcome outcome_;
  std::exception_ptr failure_;
  ChecksJob job_;
  std::thread thread_;  // last: it starts once everything above exists
};

// The checks aside when the file is large enough and a thread can be had;
// null means the checks follow the hash on the calling thread.
[[nodiscard]] std::unique_ptr<ChecksAside> start_aside(std::uint64_t size, ChecksJob job);

}  // namespace pst::check
