// The job list, shared by the page's commands and the job's threads.
//
// One mutex over all of it. A holder that failed leaves its mark, which
// every user ignores: the list is used as it stands (`Jobs::lock`).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "commands/guarded.h"
#include "jobs/job.h"
#include "jobs/spec.h"

namespace quellbox::jobs {

// Shared by the one who may ask for a stop and the thread that waits for
// the engine; setting it is one atomic store.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

[[nodiscard]] inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct JobList {
  std::vector<Job> jobs;                         // in creation order; stored jobs first
  std::map<std::uint64_t, Spec> specs;           // by id, every job queued in this run
  std::map<std::uint64_t, Unlock> unlocks;       // by id, until the job starts
  std::map<std::uint64_t, StopFlag> stop_flags;  // by id, of the job that was started
  std::uint64_t next_id = 0;                     // the id given last
  bool busy = false;                             // a taken job has not ended
};

struct Jobs : commands::Guarded<JobList> {};

// A copy of the list, in list order.
[[nodiscard]] std::vector<Job> jobs_snapshot(Jobs& jobs);

}  // namespace quellbox::jobs
