/*
 * Answers a merge run with a kNotInThisBuild error and nothing else.
 */
#include "operations.h"
namespace pst::engine {
void run_merge(RunContext& run) { run.report.error(code::kNotInThisBuild, "merge is not in this build of the engine"); }
}  // namespace pst::engine
