/*
 * Answers a dedup command with an error and does nothing else.
 */
#include "operations.h"
namespace pst::engine {
void run_dedup(RunContext& run) { run.report.error(code::kNotInThisBuild, "dedup is not in this build of the engine"); }
}  // namespace pst::engine
