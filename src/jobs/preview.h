// The preview in progress: its stop flag, or none. Setting the flag ends
// that preview's engine run.
#pragma once

#include <optional>

#include "commands/guarded.h"
#include "jobs/jobs.h"

namespace quellbox::jobs {

struct Preview : commands::Guarded<std::optional<StopFlag>> {};

}  // namespace quellbox::jobs
