/*
 * Copies the job list under its lock, so callers can read it without holding that lock.
 */
#include "jobs/jobs.h"

namespace quellbox::jobs {

std::vector<Job> jobs_snapshot(Jobs& jobs) {
  auto list = jobs.lock();
  return list->jobs;
}

}  // namespace quellbox::jobs
