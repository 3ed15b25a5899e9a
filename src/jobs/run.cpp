// One job from start to end, on a thread of its own.
//
// The queue is busy from the moment `start_next_job` takes a job until that
// job's thread has saved the result and shown its notification; only then is
// the next job started. `Jobs` is locked only for short updates in memory,
// and no event is sent while it is held.
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <thread>

#include "commands/app.h"
#include "jobs/engine.h"
#include "jobs/jobs.h"
#include "jobs/store.h"

namespace quellbox::jobs {
namespace {

struct Ending {
  JobStatus status = JobStatus::failed;
  std::optional<nlohmann::json> report;
  std::optional<std::string> error;
};

Ending failed(std::string error) { return {JobStatus::failed, std::nullopt, std::move(error)}; }

std::string_view notification_body(JobStatus status) {
  switch (status) {
    case JobStatus::passed: return "Done. Every result was checked.";
    case JobStatus::warnings: return "Done, with notes in the report.";
    case JobStatus::incomplete: return "Finished, but not every check ran. See the report.";
    default: return "It did not finish. Nothing was kept. See Jobs for why.";
  }
}

Ending outcome_of(RunResult run) {
  Ending out;
  out.report = parse_report(run.stdout_text);
  if (run.killed) {
    out.status = JobStatus::cancelled;
  } else if (run.exit_code == 0) {
    out.status = JobStatus::passed;
  } else if (run.exit_code == 3) {
    out.status = JobStatus::warnings;
  } else if (run.exit_code == 4) {
    out.status = JobStatus::incomplete;
  } else {
    out.status = JobStatus::failed;
    if (!out.report) {
      if (std::string text = join_lines(run.kept); !text.empty()) out.error = std::move(text);
    }
  }
  return out;
}

// Changes the first job with `id` under the lock and sends the copy after.
template <class Change>
void update_job(Jobs& jobs, commands::App& app, std::uint64_t id, Change change) {
  std::optional<Job> copy;
  {
    auto list = jobs.lock();
    for (Job& job : list->jobs) {
      if (job.id != id) continue;
      change(job);
      copy = job;
      break;
    }
  }
  if (copy) (void)emit_job_event(app, *copy);
}

Ending run_engine_for(Jobs& jobs, commands::App& app, std::uint64_t id, const Spec& spec,
                      const std::optional<Unlock>& unlock, const StopFlag& stop) {
  auto args = engine_args(spec, false);
  if (!args) return failed(args.error());
  if (!*args) return failed("nothing to run");
  auto engine = engine_path();
  if (!engine) return failed(engine.error());
  auto run = run_engine(*engine, **args, unlock, stop,
                        [&](std::string_view prefix, std::string line, std::vector<std::string>& kept) {
                          auto progress = read_engine_line(prefix, std::move(line), kept);
                          if (!progress) return;
                          update_job(jobs, app, id, [&](Job& job) {
                            job.stage = progress->stage;
                            job.done = progress->done;
                            job.total = progress->total;
                          });
                        });
  if (!run) return failed(run.error());
  return outcome_of(std::move(*run));
}

void free_queue(Jobs& jobs, std::uint64_t id) {
  auto list = jobs.lock();
  list->busy = false;
  list->stop_flags.erase(id);
}

}  // namespace

void run_job(std::shared_ptr<Jobs> jobs, commands::App* app, std::uint64_t id, Spec spec, std::optional<Unlock> unlock,
             StopFlag stop) {
  // A job withdrawn after the queue took it and before it turned running
  // stays cancelled and never runs.
  bool withdrawn = false;
  std::optional<Job> started;
  {
    auto list = jobs->lock();
    for (Job& job : list->jobs) {
      if (job.id != id) continue;
      if (job.status == JobStatus::cancelled) {
        withdrawn = true;
      } else {
        job.status = JobStatus::running;
        job.started_at = now_ms();
        started = job;
      }
      break;
    }
  }
  if (withdrawn) {
    free_queue(*jobs, id);
    start_next_job(jobs, *app);
    return;
  }
  if (started) (void)emit_job_event(*app, *started);

  const Standing before = standing_at(spec);

  Ending end;
  try {
    end = run_engine_for(*jobs, *app, id, spec, unlock, stop);
  } catch (const std::exception& e) {
    end = failed(std::string("The engine could not start: ") + e.what());
  } catch (...) {
    end = failed("The engine could not start");
  }
  // Passwords go no further than the engine's input.
  unlock.reset();

  // An engine that ended with a report removed what it wrote itself; one
  // that was stopped or died did not.
  if (end.status == JobStatus::cancelled || (end.status == JobStatus::failed && !end.report)) {
    (void)clean_after_run(spec, before);
  }

  update_job(*jobs, *app, id, [&](Job& job) {
    job.status = end.status;
    job.report = std::move(end.report);
    job.error = std::move(end.error);
    job.finished_at = now_ms();
  });
  save_jobs(*jobs, *app);

  for (const Job& job : jobs_snapshot(*jobs)) {
    if (job.id != id) continue;
    Notifier& notifier = app->desktop().notifier;
    if (job.status != JobStatus::cancelled && notifier.main_window() == MainWindow::unfocused) {
      (void)notifier.notify(job.title, std::string(notification_body(job.status)));
    }
    break;
  }

  free_queue(*jobs, id);
  start_next_job(jobs, *app);
}

void start_next_job(const std::shared_ptr<Jobs>& jobs, commands::App& app) {
  std::uint64_t id = 0;
  Spec spec;
  std::optional<Unlock> unlock;
  StopFlag stop;
  {
    auto list = jobs->lock();
    if (list->busy) return;
    auto waiting = std::find_if(list->jobs.begin(), list->jobs.end(),
                                [](const Job& job) { return job.status == JobStatus::waiting; });
    if (waiting == list->jobs.end()) return;
    id = waiting->id;
    auto found = list->specs.find(id);
    if (found == list->specs.end()) return;
    spec = found->second;
    if (auto u = list->unlocks.find(id); u != list->unlocks.end()) {
      unlock = std::move(u->second);
      list->unlocks.erase(u);
    }
    list->busy = true;
    stop = make_stop_flag();
    list->stop_flags[id] = stop;
  }
  try {
    std::thread(run_job, jobs, &app, id, std::move(spec), std::move(unlock), std::move(stop)).detach();
  } catch (const std::exception& e) {
    // No thread for the job: it fails here, and the queue is free again.
    update_job(*jobs, app, id, [&](Job& job) {
      job.status = JobStatus::failed;
      job.error = std::string("The engine could not start: ") + e.what();
      job.finished_at = now_ms();
    });
    free_queue(*jobs, id);
  }
}

}  // namespace quellbox::jobs
