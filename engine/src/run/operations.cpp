#include "engine/run/operations.h"

namespace pst::engine {

void run_operation(RunContext& run) {
  if (run.command.op == "convert") return run_convert(run);
  if (run.command.op == "repair") return run_repair(run);
  if (run.command.op == "split") return run_split(run);
  if (run.command.op == "merge") return run_merge(run);
  if (run.command.op == "dedup") return run_dedup(run);
  if (run.command.op == "export") return run_export(run);
  if (run.command.op == "import") return run_import(run);
  run.report.error(code::kNotInThisBuild, run.command.op + " is not in this build of the engine");
}

}  // namespace pst::engine
