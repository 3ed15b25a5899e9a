// The operations behind the subcommands. Each fills the run's report; the
// report's status gives the exit code. An operation the dispatch does not
// know answers PST-E010, which the command line's own check of the
// subcommand leaves unreachable today.
#pragma once

#include <string>
#include <vector>

#include "engine/run/cli.h"
#include "engine/run/progress.h"
#include "engine/run/run_report.h"

namespace pst::engine {

struct RunContext {
  const Command& command;
  std::vector<std::string> passwords;  // from --password-file, in order
  Progress& progress;
  RunReport& report;
};

void run_operation(RunContext& run);

void run_convert(RunContext& run);
void run_repair(RunContext& run);
void run_split(RunContext& run);
void run_merge(RunContext& run);
void run_dedup(RunContext& run);
void run_export(RunContext& run);
void run_import(RunContext& run);

}  // namespace pst::engine
