/*
 * Handles calls that queue, list, cancel and clear jobs, run a preview, and save a job's report.
 * Job calls share one locked list, where a job, its spec, its unlock data and its stop flag are
 * tied by the job's id; the preview calls share a slot holding the newest run's stop flag.
 * Arguments are checked before shared state is changed. Events, engine runs and dialogs happen
 * after the lock is released, so the list or slot is not held during them.
 */
#include "jobs/commands.h"

#include <exception>
#include <optional>
#include <utility>

#include "commands/args.h"
#include "commands/file_dialogs.h"
#include "commands/paths.h"
#include "commands/save_file.h"
#include "commands/state.h"
#include "jobs/engine.h"
#include "jobs/jobs.h"
#include "jobs/preview.h"
#include "jobs/store.h"
#include "quellbox/json_text.h"
#include "support/json.h"

namespace quellbox::jobs {

using commands::Answer;
using commands::ArgReader;
using commands::CommandCall;
using commands::take_state;

namespace {

Spec read_spec_arg(ArgReader& args) {
  return args.custom<Spec>("spec", true, [](const commands::Json& value, Spec& out) -> Outcome<> {
    auto spec = read_spec(value);
    if (!spec) return tl::unexpected(spec.error());
    out = std::move(*spec);
    return {};
  });
}

std::optional<Unlock> read_unlock_arg(ArgReader& args) {
  return args.custom<std::optional<Unlock>>("unlock", false,
                                            [](const commands::Json& value, std::optional<Unlock>& out) -> Outcome<> {
                                              auto unlock = read_unlock(value);
                                              if (!unlock) return tl::unexpected(unlock.error());
                                              out = std::move(*unlock);
                                              return {};
                                            });
}

Answer jobs_answer(const std::vector<Job>& jobs) {
  Answer array = Answer::array();
  for (const Job& job : jobs) array.push_back(to_json(job));
  return array;
}

struct PreviewRun {
  std::string stdout_text;
  std::vector<std::string> kept;
  std::optional<int> code;  // none when the run acted on its stop flag
};

tl::expected<PreviewRun, std::string> run_engine_preview(commands::App& app, const Args& args,
                                                         const std::optional<Unlock>& unlock, const StopFlag& stop) {
  auto engine = engine_path();
  if (!engine) return tl::unexpected(engine.error());
  auto run = run_engine(*engine, args, unlock, stop,
                        [&app](std::string_view prefix, std::string line, std::vector<std::string>& kept) {
                          // A line that yields no progress sends no event. For the rest the
                          // payload is a three-element array: stage, done, total.
                          auto progress = read_engine_line(prefix, std::move(line), kept);
                          if (!progress) return;
                          Answer payload = Answer::array({progress->stage, progress->done, progress->total});
                          (void)app.desktop().events.emit("preview", payload);
                        });
  if (!run) return tl::unexpected(run.error());
  PreviewRun out;
  out.stdout_text = std::move(run->stdout_text);
  out.kept = std::move(run->kept);
  // A stopped engine's exit code is withheld, which lets the preview's answer tell a stop from a
  // failure.
  if (!run->killed) out.code = run->exit_code;
  return out;
}

}  // namespace

void start_job(CommandCall& call) {
  auto jobs = take_state<Jobs>(call);
  if (!jobs) return;
  ArgReader args(call);
  auto spec = read_spec_arg(args);
  auto unlock = read_unlock_arg(args);
  if (args.reject_if_failed(call)) return;
  // Built just to test the spec: one that engine arguments cannot be made from is rejected before
  // it gets an id or a place in the list.
  if (auto checked = engine_args(spec, false); !checked) return call.reject(checked.error());

  Job job;
  job.op = std::string(to_string(op_of(spec)));
  job.title = job_title(spec);
  job.outputs = spec_outputs(spec);
  job.status = JobStatus::waiting;
  job.queued_at = now_ms();
  {
    auto list = jobs->lock();
    // Id, spec, unlock and list entry are added in one hold, so no other holder sees the job
    // without its spec. With next_id at 4 the job gets 5.
    job.id = ++list->next_id;
    list->specs[job.id] = spec;
    if (unlock) list->unlocks[job.id] = std::move(*unlock);
    list->jobs.push_back(job);
  }
  (void)emit_job_event(*call.app, job);
  // Called after the lock is gone, since it is given the same list and the mutex is not recursive.
  // The reply uses the local copy, so it says waiting even if the job has started by then.
  start_next_job(jobs, *call.app);
  call.resolve(to_json(job));
}

void list_jobs(CommandCall& call) {
  auto jobs = take_state<Jobs>(call);
  if (!jobs) return;
  call.resolve(jobs_answer(jobs_snapshot(*jobs)));
}

void cancel_job(CommandCall& call) {
  auto jobs = take_state<Jobs>(call);
  if (!jobs) return;
  ArgReader args(call);
  auto id = args.u64("id");
  if (args.reject_if_failed(call)) return;

  std::optional<Job> withdrawn;
  {
    auto list = jobs->lock();  // a failed holder's mark is ignored
    for (auto& job : list->jobs) {
      if (job.id != id) continue;
      if (job.status == JobStatus::running) {
        // A running job gets its flag set but keeps its status here; an id without a flag or a job
        // is no error, and the call still resolves with null.
        if (auto flag = list->stop_flags.find(id); flag != list->stop_flags.end()) flag->second->store(true);
      } else if (job.status == JobStatus::waiting) {
        // Test and change in one hold, so a job its runner is starting is
        // never marked cancelled while it runs.
        job.status = JobStatus::cancelled;
        job.finished_at = now_ms();
        withdrawn = job;
      }
      break;
    }
  }
  if (withdrawn) (void)emit_job_event(*call.app, *withdrawn);
  call.resolve(nullptr);
}

void clear_jobs(CommandCall& call) {
  auto jobs = take_state<Jobs>(call);
  if (!jobs) return;
  {
    auto list = jobs->lock();
    // Jobs go first, because the lookups below ask which ids remain. If job 1 is finished and job
    // 2 waits, the entries of 1 are dropped and those of 2 stay.
    std::erase_if(list->jobs, [](const Job& job) { return is_finished(job.status); });
    const auto listed = [&](std::uint64_t id) {
      return std::any_of(list->jobs.begin(), list->jobs.end(), [id](const Job& job) { return job.id == id; });
    };
    std::erase_if(list->specs, [&](const auto& entry) { return !listed(entry.first); });
    std::erase_if(list->unlocks, [&](const auto& entry) { return !listed(entry.first); });
  }
  save_jobs(*jobs, *call.app);
  (void)call.app->desktop().events.emit("jobs-cleared", nullptr);
  call.resolve(nullptr);
}

void preview(CommandCall& call) {
  auto state = take_state<Preview>(call);
  if (!state) return;
  ArgReader args(call);
  auto spec = read_spec_arg(args);
  auto unlock = read_unlock_arg(args);
  if (args.reject_if_failed(call)) return;
  auto built = engine_args(spec, true);
  if (!built) return call.reject(built.error());
  // No arguments and no error means there is nothing to preview, answered with null; an older
  // preview keeps running, as the slot is untouched.
  if (!*built) return call.resolve(nullptr);

  StopFlag stop = make_stop_flag();
  {
    auto held = state->lock_unpoisoned();
    if (!held) return call.reject(held.error());
    // The newest preview wins: the one before it ends its engine.
    if (auto older = std::exchange(**held, stop)) (*older)->store(true);
  }

  tl::expected<PreviewRun, std::string> run = tl::unexpected(std::string());
  try {
    run = run_blocking(call.app->desktop().tasks, [&] { return run_engine_preview(*call.app, **built, unlock, stop); });
  } catch (const std::exception& e) {
    return call.reject(std::string("the preview's task failed: ") + e.what());
  }
  // The unlock data is dropped once the run is over, before the reply is built.
  unlock.reset();
  if (!run) return call.reject(run.error());

  auto report = parse_report(run->stdout_text);
  Answer answer = Answer::object();
  answer["code"] = run->code ? Answer(*run->code) : Answer(nullptr);
  answer["report"] = report ? Answer(*report) : Answer(nullptr);
  // Exit code 2 with no readable report gives the code and the kept lines; a stopped run gives a
  // null code and a null error.
  if (!report && run->code) {
    answer["error"] = join_lines(run->kept);
  } else {
    answer["error"] = nullptr;
  }
  call.resolve(std::move(answer));
}

std::string pretty_report(const nlohmann::json& report) { return support::json_text(report, 2); }

void cancel_preview(CommandCall& call) {
  auto preview = take_state<Preview>(call);
  if (!preview) return;
  {
    auto held = preview->lock();
    // The slot is taken with lock rather than lock_unpoisoned, so a poisoned one is skipped
    // without rejecting the call. Taking the flag out empties the slot, so cancelling twice sets
    // it once.
    if (!held.poisoned()) {
      if (auto flag = std::exchange(*held, std::nullopt)) (*flag)->store(true);
    }
  }
  call.resolve(nullptr);
}

void save_report(CommandCall& call) {
  auto jobs = take_state<Jobs>(call);
  if (!jobs) return;
  ArgReader args(call);
  auto id = args.u64("id");
  auto name = args.string("name");
  if (args.reject_if_failed(call)) return;

  // Copied so the dialog can stay open without holding the list, and clearing the jobs meanwhile
  // does not affect it. An unknown id and a job without a report get the same rejection.
  std::optional<nlohmann::json> report;
  {
    auto list = jobs->lock();
    for (const Job& job : list->jobs) {
      if (job.id != id) continue;
      report = job.report;
      break;
    }
  }
  if (!report) return call.reject("This job has no report.");

  SaveFileDialog dialog;
  dialog.start_folder = call.app->desktop().folders.documents();
  dialog.suggested_name = commands::clean_file_name(name) + " report.json";
  dialog.filter = FileFilter{"Report", {"json"}};
  auto chosen = commands::ask_save_path(call, std::move(dialog));
  if (!chosen) return call.resolve(nullptr);
  const std::string text = pretty_report(*report);
  // A view of the text's bytes, so the text has to live until the write returns.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto saved = commands::save_file_whole(*chosen, bytes); !saved) return call.reject(std::move(saved.error()));
  call.resolve(commands::path_text(chosen->native()));
}

}  // namespace quellbox::jobs
