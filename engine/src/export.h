// What export and import share: the first steps of a run that writes one
// output from its inputs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "operations.h"
#include "safe_output.h"

namespace pst::engine {

// Records every input with its size (a folder's as 0); none, with the
// errors in the report, when one is missing.
[[nodiscard]] std::optional<std::vector<FileIdentity>> record_inputs(RunContext& run,
                                                                     const std::vector<std::string>& inputs);

// Records every input with its size, and judges the output against them
// before anything is read or written. None, with the errors in the report,
// when an input is missing or the output may not be written.
[[nodiscard]] std::optional<PendingOutput> prepare_output(RunContext& run, const std::vector<std::string>& inputs,
                                                          const std::string& out);

}  // namespace pst::engine
