// The job list, shared by the page's commands and the job's threads.
//
// One mutex over all of it. A holder that failed leaves its mark, which
// every user ignores: the list is used as it stands (`Jobs::lock`).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "commands/guarded.h"
#include "jobs/job.h"
#include "jobs/protocol.h"
#include "jobs/spec.h"

namespace quellbox::commands {
class App;
}

namespace quellbox::jobs {

struct JobList {
  std::vector<Job> jobs;                         // in creation order; stored jobs first
  std::map<std::uint64_t, Spec> specs;           // by id, every job queued in this run
  std::map<std::uint64_t, Unlock> unlocks;       // by id, until the job starts
  std::map<std::uint64_t, StopFlag> stop_flags;  // by id, of the job that was started
  std::uint64_t next_id = 0;                     // the id given last
  bool busy = false;                             // a taken job has not ended
};

struct Jobs : commands::Guarded<JobList> {
  // Held for the whole of a save, so two saves never interleave and the
  // later copy is the one that stays on disk.
  std::mutex save_mutex;
};

// A copy of the list, in list order.
[[nodiscard]] std::vector<Job> jobs_snapshot(Jobs& jobs);

// Takes the oldest waiting job, when none is running, and runs it on a
// thread of its own; that thread calls this again at its very end.
void start_next_job(const std::shared_ptr<Jobs>& jobs, commands::App& app);

// The body of a job's thread, for the job `start_next_job` took: `busy` is
// set and `stop` registered under `id`. Returns once the next job started.
void run_job(std::shared_ptr<Jobs> jobs, commands::App* app, std::uint64_t id, Spec spec, std::optional<Unlock> unlock,
             StopFlag stop);

}  // namespace quellbox::jobs
