// One queued or finished job, its status and its JSON form.
//
// The JSON object always has the thirteen members in this order, absent
// values as null:
//   id, op, title, outputs, status, stage, done, total,
//   queued_at, started_at, finished_at, report, error
// Times are whole milliseconds since 1970-01-01 UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quellbox/outcome.h"

namespace quellbox::commands {
class App;
}

namespace quellbox::jobs {

// In this order; a job is finished when its status is `passed` or later.
enum class JobStatus { waiting, running, passed, warnings, incomplete, failed, cancelled };

[[nodiscard]] std::string_view to_string(JobStatus status) noexcept;
[[nodiscard]] constexpr bool is_finished(JobStatus status) noexcept { return status >= JobStatus::passed; }

struct Job {
  std::uint64_t id = 0;
  std::string op;
  std::string title;
  std::vector<std::string> outputs;
  JobStatus status = JobStatus::waiting;
  std::optional<std::string> stage;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t queued_at = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> finished_at;
  // The engine's report as parsed: members of each object by name.
  std::optional<nlohmann::json> report;
  std::optional<std::string> error;
};

[[nodiscard]] nlohmann::ordered_json to_json(const Job& job);

// Now, in milliseconds since 1970-01-01 UTC; 0 for a clock set earlier.
[[nodiscard]] std::uint64_t now_ms();

// Sends the event `job` with the whole job to every web view. Never call it
// while `Jobs` is locked.
Outcome<> emit_job_event(commands::App& app, const Job& job);

}  // namespace quellbox::jobs
