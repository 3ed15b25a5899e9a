/*
 * Gives a job the form in which the page receives it. The status becomes a word and the job one
 * JSON object, which is then emitted as an event through the app's desktop. Nothing is stored
 * here, so each event carries the job as it was passed in.
 */
#include "jobs/job.h"

#include <chrono>

#include "commands/app.h"

namespace quellbox::jobs {

std::string_view to_string(JobStatus status) noexcept {
  switch (status) {
    case JobStatus::waiting: return "waiting";
    case JobStatus::running: return "running";
    case JobStatus::passed: return "passed";
    case JobStatus::warnings: return "warnings";
    case JobStatus::incomplete: return "incomplete";
    case JobStatus::failed: return "failed";
    case JobStatus::cancelled: return "cancelled";
  }
  // Reached only for a value outside the enum; the switch covers each named status.
  return "failed";
}

namespace {

// Writes an absent value as null, so the member is still present in the object.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

nlohmann::ordered_json to_json(const Job& job) {
  // An ordered object keeps members as they are inserted, so the order of the lines below is the
  // order in the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = job.id;
  out["op"] = job.op;
  out["title"] = job.title;
  out["outputs"] = job.outputs;
  out["status"] = to_string(job.status);
  out["stage"] = or_null(job.stage);
  out["done"] = job.done;
  out["total"] = job.total;
  out["queued_at"] = job.queued_at;
  out["started_at"] = or_null(job.started_at);
  out["finished_at"] = or_null(job.finished_at);
  // The report's objects keep their name order: ordered_json takes the
  // members in the order the sorted value gives them.
  out["report"] = job.report ? nlohmann::ordered_json(*job.report) : nlohmann::ordered_json(nullptr);
  out["error"] = or_null(job.error);
  return out;
}

// Reads the wall clock, which can be set back, so a later call may give a smaller number.
std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Outcome<> emit_job_event(commands::App& app, const Job& job) { return app.desktop().events.emit("job", to_json(job)); }

}  // namespace quellbox::jobs
