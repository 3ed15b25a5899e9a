// The operations behind the subcommands. Each fills the run's report; the
// report's status gives the exit code.
#pragma once

#include <span>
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

// Every subcommand with its options and its run, in the order the
// application knows them: what the command line takes, the help lists and
// the dispatch runs.
[[nodiscard]] std::span<const Operation> operations();

// Runs the operation `run.command.op` names, which the command line took
// from `operations()`.
void run_operation(RunContext& run);

void run_convert(RunContext& run);
void run_repair(RunContext& run);
void run_split(RunContext& run);
void run_merge(RunContext& run);
void run_dedup(RunContext& run);
void run_export(RunContext& run);
void run_import(RunContext& run);

}  // namespace pst::engine
