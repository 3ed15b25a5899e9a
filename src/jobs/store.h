// The job file: `jobs.json` in the data directory, the finished jobs that
// outlive a restart.
//
// One compact JSON array of `Job` objects, oldest first: the last 100
// finished jobs, each report shortened (no "details", at most 200
// "warnings" and 200 "errors", no "folders" in the items of "outputs").
// It is written to `jobs.json.tmp` and renamed over the old file.
//
// Reading is strict: an element that is not a whole `Job` (a required member
// missing, a member of the record given twice, a wrong type, a status that
// is not one of the seven names) fails the whole file, which then loads
// nothing. The file is not trusted: it is read up to a size limit and a depth
// limit, so a hostile one costs neither unbounded memory nor the stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job.h"

namespace quellbox::commands {
class App;
}

namespace quellbox::jobs {

struct Jobs;

inline constexpr std::size_t kStoredJobs = 100;
inline constexpr std::size_t kStoredNotes = 200;
// Far above what 100 shortened reports need.
inline constexpr std::uintmax_t kJobFileLimit = 256u << 20;

// The jobs of a job file's text, or none when it is not an array of `Job`.
[[nodiscard]] std::optional<std::vector<Job>> parse_job_file(std::string_view text);

// The report as the job file keeps it.
[[nodiscard]] nlohmann::json shorten_report(nlohmann::json report);

// What the file keeps of the list: its last 100 finished jobs, in list
// order, their reports shortened.
[[nodiscard]] std::vector<Job> stored_jobs(const std::vector<Job>& list);

// The compact array of `jobs`.
[[nodiscard]] std::string job_file_text(const std::vector<Job>& jobs);

// Fills the list and `next_id` from the file; on any failure leaves both as
// they are. Sends no event and reports nothing.
void load_jobs(Jobs& jobs, commands::App& app);

// Writes the file from the list; every failure is silent. Never call it
// while holding the lock of `jobs`.
void save_jobs(Jobs& jobs, commands::App& app);

}  // namespace quellbox::jobs
