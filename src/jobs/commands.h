// The commands of the job list and the preview that the jobs subsystem
// answers. `cancel_job` and `cancel_preview` belong to the command surface.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_call.h"

namespace quellbox::jobs {

void start_job(commands::CommandCall& call);
void list_jobs(commands::CommandCall& call);  // the command `jobs`
void clear_jobs(commands::CommandCall& call);
void preview(commands::CommandCall& call);
void save_report(commands::CommandCall& call);

// A saved report: two blanks a level, members by name, "{}" and "[]" for
// empty ones, no line feed at the end.
[[nodiscard]] std::string pretty_report(const nlohmann::json& report);

}  // namespace quellbox::jobs
