// The commands of the job list and the preview: start, list, cancel and
// clear jobs, run and cancel a preview, save a job's report.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_call.h"

namespace quellbox::jobs {

void start_job(commands::CommandCall& call);
void list_jobs(commands::CommandCall& call);  // the command `jobs`
void cancel_job(commands::CommandCall& call);
void clear_jobs(commands::CommandCall& call);
void preview(commands::CommandCall& call);
void cancel_preview(commands::CommandCall& call);
void save_report(commands::CommandCall& call);

// A saved report: two blanks a level, members by name, "{}" and "[]" for
// empty ones, no line feed at the end.
[[nodiscard]] std::string pretty_report(const nlohmann::json& report);

}  // namespace quellbox::jobs
