#include "operations.h"
namespace pst::engine {
void run_import(RunContext& run) {
  run.report.error(code::kNotInThisBuild, run.command.op + " is not in this build of the engine");
}
}  // namespace pst::engine
